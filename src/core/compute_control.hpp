// Progress and cooperative cancellation shared between a caller and a computation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kelvane {

class ComputeControl {
public:
    ComputeControl() = default;
    ComputeControl(const ComputeControl&) = delete;
    ComputeControl& operator=(const ComputeControl&) = delete;

    void reset(int64_t total) {
        cancelled_.store(false, std::memory_order_relaxed);
        completed_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    int64_t completed() const { return completed_.load(std::memory_order_relaxed); }
    int64_t total() const { return total_.load(std::memory_order_relaxed); }
    void add_completed(int64_t n = 1) { completed_.fetch_add(n, std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<int64_t> completed_{0};
    std::atomic<int64_t> total_{0};
};

using ComputeControlPtr = std::shared_ptr<ComputeControl>;

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

inline ComputeControlPtr resolve_compute_control(const ComputeControlPtr& given) {
    return given ? given : std::make_shared<ComputeControl>();
}

inline void throw_if_cancelled(const ComputeControl& control) {
    if (control.cancelled()) throw CancelledError();
}

// The entries that refuse a control cancelled before the call raise at once;
// otherwise they reset it like every other entry.
inline void reset_unless_cancelled(ComputeControl& control, int64_t total) {
    throw_if_cancelled(control);
    control.reset(total);
}

inline bool is_cancelled(const ComputeControl* control) {
    return control != nullptr && control->cancelled();
}

// For long inner loops: tests the flag once every 4096 steps (counted in
// `steps`), so a cancellation stops even one heavy item within moments.
inline void poll_cancellation(const ComputeControl& control, int64_t& steps, int64_t step = 1) {
    steps += step;
    if (steps >= 4096) {
        steps = 0;
        throw_if_cancelled(control);
    }
}

// For long passes over many cheap items: item(i) for i in [begin, end) on the
// calling thread, in blocks of `per_block` items, the control tested before
// each block.
template <class Item>
void for_polled_blocks(int64_t begin, int64_t end, int64_t per_block, const ComputeControl* control, Item&& item) {
    for (int64_t first = begin; first < end; first += per_block) {
        if (is_cancelled(control)) throw CancelledError();
        const int64_t last = std::min(end, first + per_block);
        for (int64_t i = first; i < last; ++i) item(i);
    }
}

}  // namespace kelvane
