#include "core/fork_safety.hpp"

#include <pthread.h>

#include <atomic>

namespace kelvane {

namespace {

std::atomic<uint32_t> generation{0};
// Set before this process may start a team of more than one thread. A child
// inherits it with the runtime's record of that team, whose threads it lacks.
std::atomic<bool> threaded_team{false};
// Set in a child of a process that had threaded_team set.
std::atomic<bool> single_threaded{false};

// Runs in the child on its only thread.
void enter_forked_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
    if (threaded_team.load(std::memory_order_relaxed)) single_threaded.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any region can run.
const bool handler_installed = [] { return pthread_atfork(nullptr, nullptr, &enter_forked_child) == 0; }();

}  // namespace

uint32_t fork_generation() {
    (void)handler_installed;
    return generation.load(std::memory_order_relaxed);
}

void note_threaded_team() {
    if (threaded_team.load(std::memory_order_relaxed)) return;
    threaded_team.store(true, std::memory_order_relaxed);
    // A fork by another thread that copies any of the team's start copies the mark too.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool single_threaded_after_fork() {
    return single_threaded.load(std::memory_order_relaxed);
}

}  // namespace kelvane
