#include "core/fork_safety.hpp"

#include <pthread.h>

#include <atomic>

namespace kelvane {

namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any region can run.
const bool handler_installed = [] { return pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0; }();

}  // namespace

bool in_forked_child() {
    (void)handler_installed;
    return forked_child.load(std::memory_order_relaxed);
}

}  // namespace kelvane
