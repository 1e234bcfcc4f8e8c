// The calculator pattern: one computation at a time per calculator, and a
// closed flag that close() sets from any thread without taking the mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace kelvane {

enum class ClosedTest { before_mutex, after_mutex };

// Locks the calculator's mutex and tests its closed flag in the calculator's
// order; a closed calculator raises the runtime error `closed_message`.
inline std::unique_lock<std::mutex> enter_calculator(std::mutex& mutex, const std::atomic<bool>& closed,
                                                     ClosedTest order, const char* closed_message) {
    if (order == ClosedTest::before_mutex && closed.load()) throw std::runtime_error(closed_message);
    std::unique_lock<std::mutex> lock(mutex);
    if (order == ClosedTest::after_mutex && closed.load()) throw std::runtime_error(closed_message);
    return lock;
}

}  // namespace kelvane
