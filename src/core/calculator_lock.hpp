// The calculator pattern: one computation at a time per calculator, and a
// closed flag that close() sets from any thread without taking the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "core/fork_safety.hpp"

namespace kelvane {

inline constexpr const char* kCalculatorInUseAtForkMessage =
    "calculator was in use by another thread when the process forked; build a new calculator in the child";

// A calculator's mutex. Its lock word holds the fork generation of the holder,
// so that a fork() child, which inherits the word but not the thread that held
// it, refuses such a lock instead of waiting for ever.
class CalculatorMutex {
public:
    void lock() {
        const uint32_t mine = fork_generation() + 1;  // 0 means free
        uint32_t seen = 0;
        while (!word_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            if (seen == 0) continue;
            if (seen != mine) throw std::runtime_error(kCalculatorInUseAtForkMessage);
            word_.wait(seen, std::memory_order_relaxed);
            seen = 0;
        }
    }
    void unlock() {
        word_.store(0, std::memory_order_release);
        word_.notify_one();
    }

private:
    std::atomic<uint32_t> word_{0};
};

enum class ClosedTest { before_mutex, after_mutex };

// Locks the calculator's mutex and tests its closed flag in the calculator's
// order; a closed calculator raises the runtime error `closed_message`.
inline std::unique_lock<CalculatorMutex> enter_calculator(CalculatorMutex& mutex, const std::atomic<bool>& closed,
                                                          ClosedTest order, const char* closed_message) {
    if (order == ClosedTest::before_mutex && closed.load()) throw std::runtime_error(closed_message);
    std::unique_lock<CalculatorMutex> lock(mutex);
    if (order == ClosedTest::after_mutex && closed.load()) throw std::runtime_error(closed_message);
    return lock;
}

}  // namespace kelvane
