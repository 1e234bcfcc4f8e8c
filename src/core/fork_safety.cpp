#include "core/fork_safety.hpp"

#include <pthread.h>

#include <atomic>

namespace kelvane {

namespace {

std::atomic<uint32_t> generation{0};

// Runs in the child on its only thread.
void enter_forked_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any region can run.
const bool handler_installed = [] { return pthread_atfork(nullptr, nullptr, &enter_forked_child) == 0; }();

}  // namespace

uint32_t fork_generation() {
    (void)handler_installed;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace kelvane
