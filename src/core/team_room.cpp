#include "core/team_room.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#ifdef __GLIBC__
#include <execinfo.h>
#endif

namespace kelvane {

namespace team_room_detail {

std::atomic<uint32_t> worker_releases{0};

}  // namespace team_room_detail

namespace {

using team_room_detail::kept_team;
using team_room_detail::worker_releases;

const double page_bytes = [] {
    const long size = sysconf(_SC_PAGE_SIZE);
    return size > 0 ? static_cast<double>(size) : 4096.0;
}();

// A stack size as the OpenMP runtime reads it from its environment: a decimal
// count, blanks around it, and an optional unit B, K, M or G (K when none).
std::optional<double> stack_size_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*at)) ++at;
    if (*at == '+') ++at;
    if (!std::isdigit(*at)) return std::nullopt;
    double count = 0;
    while (std::isdigit(*at)) count = 10 * count + (*at++ - '0');
    while (std::isspace(*at)) ++at;
    double unit = 1024;
    const int letter = std::tolower(*at);
    if (letter == 'b' || letter == 'k' || letter == 'm' || letter == 'g') {
        unit = letter == 'b' ? 1 : letter == 'k' ? 1024 : letter == 'm' ? 1024.0 * 1024 : 1024.0 * 1024 * 1024;
        ++at;
    }
    while (std::isspace(*at)) ++at;
    // The runtime refuses a size beyond 64 bits as malformed.
    if (*at != '\0' || count * unit >= 0x1p64) return std::nullopt;
    return count * unit;
}

// A worker's first allocation gives it a heap of its own (an arena of the C
// library's allocator): 64 MiB of address space on a 64-bit system.
constexpr double kHeapBytes = 2.0 * 4 * 1024 * 1024 * sizeof(long);

// What one worker started by the runtime maps: its stack (with the static
// thread-local storage at its top) and guard page, and its heap. Read when the
// library is loaded, as the runtime reads its environment: OMP_STACKSIZE, else
// GOMP_STACKSIZE, else, when neither is set, OMP_STACKSIZE_ALL; a size the
// runtime refuses (malformed, or below the minimum) leaves the C library's
// default, which follows RLIMIT_STACK at the start of the process.
const double worker_bytes = [] {
    double stack = 8.0 * 1024 * 1024, guard = page_bytes;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        size_t size = 0, guard_size = 0;
        if (pthread_attr_getstacksize(&defaults, &size) == 0) stack = static_cast<double>(size);
        if (pthread_attr_getguardsize(&defaults, &guard_size) == 0) guard = static_cast<double>(guard_size);
        pthread_attr_destroy(&defaults);
    }
    const char* omp = std::getenv("OMP_STACKSIZE");
    const char* gomp = std::getenv("GOMP_STACKSIZE");
    std::optional<double> asked = stack_size_of(omp);
    if (!asked) asked = stack_size_of(gomp);
    if (!asked && omp == nullptr && gomp == nullptr) asked = stack_size_of(std::getenv("OMP_STACKSIZE_ALL"));
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    if (asked && *asked >= static_cast<double>(least > 0 ? least : 16384)) stack = *asked;
    const auto pages = [](double bytes) { return std::ceil(bytes / page_bytes) * page_bytes; };
    // Its block of this module's thread-local storage and the runtime's
    // record of it take a few pages.
    constexpr double kRecords = 1024.0 * 1024;
    return pages(stack) + pages(guard) + kHeapBytes + kRecords;
}();

// Kept free beyond the workers: a new heap is reserved by mapping twice its
// size and trimming the mapping to an aligned half.
constexpr double kReserveBytes = kHeapBytes;

// The address space the process maps now, as the limit counts it; negative
// when it cannot be read. No allocation, no lock: a fork child may be here.
double mapped_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    double pages = 0;
    const char* at = text;
    if (!std::isdigit(static_cast<unsigned char>(*at))) return -1;
    while (std::isdigit(static_cast<unsigned char>(*at))) pages = 10 * pages + (*at++ - '0');
    return pages * page_bytes;
}

// The first pthread_exit of the process makes the C library load its unwinder
// (libgcc_s), which OpenMP workers use when the thread that opened their team
// ends. Loaded then, with the address space taken, it fails and the library
// aborts the process. backtrace() loads and keeps the same unwinder: done now,
// no later exit needs memory for it.
const bool unwinder_loaded = [] {
#ifdef __GLIBC__
    void* frame = nullptr;
    return backtrace(&frame, 1) > 0;
#else
    return false;
#endif
}();

// Registered when the library is loaded, before any region can run.
const bool fork_noted = [] {
    return pthread_atfork([] { worker_releases.fetch_add(1, std::memory_order_relaxed); }, nullptr, nullptr) == 0;
}();

}  // namespace

namespace team_room_detail {

int team_that_fits(int threads) {
    (void)unwinder_loaded;
    (void)fork_noted;
    KeptTeam& kept = kept_team;
    const uint32_t releases = worker_releases.load(std::memory_order_relaxed);
    const int running = kept.releases == releases ? kept.size : 1;
    int granted = threads;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double mapped = mapped_bytes();
        // Where the mapping cannot be read, the team is opened as asked.
        if (mapped >= 0) {
            const double room = static_cast<double>(limit.rlim_cur) - mapped - kReserveBytes;
            const double fit = room > 0 ? std::floor(room / worker_bytes) : 0;
            granted = static_cast<int>(std::min(static_cast<double>(threads), running + fit));
        }
    }
    if (granted > 1) kept = {granted, releases};
    return granted;
}

}  // namespace team_room_detail

}  // namespace kelvane
