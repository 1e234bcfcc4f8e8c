// Sums over the atoms of one structure that are bitwise the same for any
// thread count, alone or in a batch: the atoms are summed in fixed chunks, and
// the chunks' partial sums are added in chunk order. The chunking depends only
// on the atom count and the width of the sum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

struct AtomChunks {
    int64_t atoms = 0;
    int64_t atoms_per_chunk = 16;
    int64_t count = 0;
    int64_t width = 0;
    int64_t stride = 0;  // a whole number of cache lines, so no two chunks share one

    int64_t begin(int64_t c) const { return c * atoms_per_chunk; }
    int64_t end(int64_t c) const { return std::min(atoms, (c + 1) * atoms_per_chunk); }
};

// The chunk count is bounded so the partial sums stay small. `message` is the
// caller's size error.
inline AtomChunks atom_chunks(int64_t n_atoms, int64_t width, const char* message) {
    AtomChunks c;
    c.atoms = n_atoms;
    c.width = width;
    const int64_t max_chunks = std::clamp<int64_t>((int64_t{4} << 20) / std::max<int64_t>(width, 1), 1, 1024);
    if ((n_atoms + c.atoms_per_chunk - 1) / c.atoms_per_chunk > max_chunks) {
        c.atoms_per_chunk = (n_atoms + max_chunks - 1) / max_chunks;
    }
    c.count = (n_atoms + c.atoms_per_chunk - 1) / c.atoms_per_chunk;
    c.stride = checked_add(width, 7, message) / 8 * 8;
    return c;
}

// Adds to total[0, width) every chunk's sum; run_chunk(c, sum) adds the atoms
// of chunk c into `sum`, width zeroed values. With `parallel` the chunks share
// its threads, each into its own partial sum held in `partials`; without, they
// run one after another on the calling thread through the first width values
// of `partials`, the control tested before each. `partials` is scratch its caller
// keeps, so its storage grows only. A cancellation raises
// CancelledError.
template <class RunChunk>
void add_chunk_sums(const AtomChunks& chunks, double* total, ComputeControl& control,
                    const ParallelLoopOptions* parallel, std::vector<double>& partials, const char* message,
                    RunChunk&& run_chunk) {
    const auto add = [&](const double* part) {
        for (int64_t k = 0; k < chunks.width; ++k) total[k] += part[k];
    };
    if (parallel != nullptr) {
        partials.assign(static_cast<size_t>(checked_mul(chunks.count, chunks.stride, message)), 0.0);
        parallel_for_items(chunks.count, &control, *parallel, [&](int64_t c, int) {
            run_chunk(c, partials.data() + c * chunks.stride);
        });
        for (int64_t c = 0; c < chunks.count; ++c) add(partials.data() + c * chunks.stride);
        return;
    }
    partials.resize(static_cast<size_t>(std::max<int64_t>(chunks.width, int64_t{0})));
    for (int64_t c = 0; c < chunks.count; ++c) {
        throw_if_cancelled(control);
        std::fill(partials.begin(), partials.begin() + chunks.width, 0.0);
        run_chunk(c, partials.data());
        add(partials.data());
    }
}

}  // namespace kelvane
