// Passes over the whole of an output (clearing it, checking that it is
// finite): on outputs of gigabytes they would hold a call for a second or
// more, so they run in blocks on the call's threads, which fault the pages in
// parallel, and the control is tested before each block.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/compute_control.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

// Values of one block: a fraction of a millisecond of clearing, far more
// than handing a block out costs.
inline constexpr int64_t kValuesPerOutputBlock = int64_t{1} << 15;

// Runs body(begin, end) over the blocks of [0, count). A count of one block
// runs on the calling thread, without a team; so does every pass inside a
// parallel region. With a control, a cancellation raises CancelledError.
template <class Body>
void for_output_blocks(int64_t count, ComputeControl* control, int num_threads, Body&& body) {
    if (count <= kValuesPerOutputBlock) {
        if (is_cancelled(control)) throw CancelledError();
        if (count > 0) body(int64_t{0}, count);
        return;
    }
    const int64_t blocks = (count + kValuesPerOutputBlock - 1) / kValuesPerOutputBlock;
    const ParallelLoopOptions loop{inside_parallel_region() ? 1 : num_threads, false, true, nullptr};
    parallel_for_items(blocks, control, loop, [&](int64_t b, int) {
        const int64_t begin = b * kValuesPerOutputBlock;
        body(begin, std::min(count, begin + kValuesPerOutputBlock));
    });
}

// The one clearing of output values that no driver writes.
inline void clear_output_values(double* out, int64_t count, ComputeControl* control, int num_threads) {
    for_output_blocks(count, control, num_threads,
                      [&](int64_t begin, int64_t end) { std::fill(out + begin, out + end, 0.0); });
}

// require_finite_values over a whole output.
inline void require_finite_output(const double* values, int64_t count, const char* message,
                                  ComputeControl* control, int num_threads) {
    for_output_blocks(count, control, num_threads,
                      [&](int64_t begin, int64_t end) { require_finite_values(values + begin, end - begin, message); });
}

}  // namespace kelvane
