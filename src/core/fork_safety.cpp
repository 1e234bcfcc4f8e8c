#include "core/fork_safety.hpp"

#include <omp.h>
#include <pthread.h>

#include <atomic>

namespace kelvane {

namespace {

std::atomic<uint32_t> generation{0};
std::atomic<bool> single_threaded{false};
// Whether this thread gave back its workers just before the fork it is making;
// read in the child by the same thread.
thread_local bool workers_released = false;

// Runs in the parent on the forking thread. A process that is single-threaded
// already may hold a record of workers it lacks, which a pause would wait
// for, so it is not asked. The pause releases only the calling thread's idle
// workers; threads other than the forking one do not exist in the child.
void release_workers_before_fork() {
    workers_released = !single_threaded.load(std::memory_order_relaxed) &&
                       omp_pause_resource_all(omp_pause_soft) == 0;
}

// Runs in the child on its only thread.
void enter_forked_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace kelvane
