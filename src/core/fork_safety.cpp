#include "core/fork_safety.hpp"

#include <fcntl.h>
#include <link.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvane {

namespace {

std::atomic<uint32_t> generation{0};
std::atomic<bool> single_threaded{false};
// Whether this process was made by a fork that the handlers below saw. Its
// initial thread is then the forking thread of that fork, whose record of
// workers was given back or which runs on one thread.
std::atomic<bool> made_by_handled_fork{false};
// Whether this thread gave back its workers just before the fork it is making;
// read in the child by the same thread.
thread_local bool workers_released = false;
// Whether a region of this module with more than one thread has run to its end
// on this thread, which it could not have done with workers that do not exist.
thread_local bool workers_alive = false;

// The position of the object holding `address` among the loaded objects, in
// the order they were loaded; -1 when none holds it.
struct ObjectSearch {
    uintptr_t address;
    int64_t index = 0;
    int64_t found = -1;
};

int find_object(dl_phdr_info* info, size_t, void* data) {
    auto& search = *static_cast<ObjectSearch*>(data);
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[k];
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && search.address - start < segment.p_memsz) {
            search.found = search.index;
            return 1;
        }
    }
    ++search.index;
    return 0;
}

int64_t load_position(const void* address) {
    ObjectSearch search{reinterpret_cast<uintptr_t>(address)};
    dl_iterate_phdr(&find_object, &search);
    return search.found;
}

// Whether the OpenMP runtime was in the process before this module: only then
// can a region have run before the handlers below were installed, in this
// process or in a parent that forked it without them. Objects loaded with
// this module come after it in the load order.
bool runtime_loaded_before_module() {
    const int64_t runtime = load_position(reinterpret_cast<const void*>(&omp_pause_resource_all));
    const int64_t module = load_position(reinterpret_cast<const void*>(&find_object));
    return runtime < 0 || module < 0 || runtime < module;
}

const bool runtime_came_first = runtime_loaded_before_module();

// Whether the kernel says that this process was made by a fork and has not
// run exec since: PF_FORKNOEXEC in the flags of /proc/self/stat, the ninth
// field, after the command name in parentheses (which may itself hold
// parentheses and spaces, but never after the last one). A process started by
// exec holds no record of workers from before it, whichever library loaded
// the runtime first. Where the flags cannot be read, a fork is assumed: a
// child on one thread is better than a fork that never returns.
bool made_by_fork_without_exec() {
    constexpr unsigned long kForkNoExec = 0x40;
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[512];
    size_t size = 0;
    while (size < sizeof(text) - 1) {
        const ssize_t got = read(fd, text + size, sizeof(text) - 1 - size);
        if (got <= 0) break;
        size += static_cast<size_t>(got);
    }
    close(fd);
    text[size] = '\0';
    const char* field = std::strrchr(text, ')');
    if (field == nullptr) return true;
    ++field;
    // State, parent, group, session, terminal and foreground group come first.
    for (int skip = 0; skip < 6; ++skip) {
        while (*field == ' ') ++field;
        if (*field == '\0') return true;
        while (*field != ' ' && *field != '\0') ++field;
    }
    char* end = nullptr;
    const unsigned long flags = std::strtoul(field, &end, 10);
    if (end == field || (*end != ' ' && *end != '\0')) return true;
    return (flags & kForkNoExec) != 0;
}

// Only such a process, made by a fork before this module was loaded, can hold
// a record of workers on its initial thread that did not survive.
const bool forked_before_load = runtime_came_first && made_by_fork_without_exec();

// The record of a thread's idle workers survives fork() in the forking
// thread, which is the child's initial thread; the workers do not. A pause
// would wait for them for ever. Any other thread was started in this process,
// and so were its workers. The initial thread's record can be such a relic
// only if a fork that the handlers did not see made this process, and not once
// a threaded region has run to its end on it.
bool may_hold_workers_lost_in_a_fork() {
    return forked_before_load && !made_by_handled_fork.load(std::memory_order_relaxed) && !workers_alive &&
           gettid() == getpid();
}

// Runs in the parent on the forking thread. The pause releases only the
// calling thread's idle workers; threads other than the forking one do not
// exist in the child. A process that runs on one thread already is not asked:
// its record of workers may be of workers it lacks.
void release_workers_before_fork() {
    workers_released = !single_threaded.load(std::memory_order_relaxed) && !may_hold_workers_lost_in_a_fork() &&
                       omp_pause_resource_all(omp_pause_soft) == 0;
}

// Runs in the child on its only thread.
void enter_forked_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
    made_by_handled_fork.store(true, std::memory_order_relaxed);
    if (!workers_released) single_threaded.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any region can run.
const bool handler_installed = [] {
    return pthread_atfork(&release_workers_before_fork, nullptr, &enter_forked_child) == 0;
}();

}  // namespace

uint32_t fork_generation() {
    (void)handler_installed;
    return generation.load(std::memory_order_relaxed);
}

bool single_threaded_after_fork() {
    return single_threaded.load(std::memory_order_relaxed);
}

void note_workers_alive_on_this_thread() { workers_alive = true; }

}  // namespace kelvane
