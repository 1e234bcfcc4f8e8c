#include "spherical/featomic_pair_list.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

namespace {

// Below this many neighbour entries the table is written on the calling thread.
constexpr size_t kParallelPairEntries = 32768;

}  // namespace

FeatomicPairList compute_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    check_neighbor_cutoff(cutoff);
    control.reset(batch.n_structures);
    const NeighborList list = build_neighbor_list(batch, cutoff, &control, 0, false, true);

    FeatomicPairList result;
    const auto kept = [&](int64_t i, size_t e) {
        const int32_t j = list.neighbors[e];
        const int32_t* shift = &list.shifts[3 * e];
        const bool self = j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
        return !((self && !self_pairs) || (!full_neighbor_list && j < i));
    };
    auto atom_entries = [&](int64_t i) {
        const auto ui = static_cast<size_t>(i);
        return std::pair{static_cast<size_t>(list.offsets[ui]), static_cast<size_t>(list.offsets[ui + 1])};
    };
    // Rows per structure first, then every structure writes its rows in place:
    // the table is the same whichever thread writes which structure.
    std::vector<int64_t>& offsets = result.pair_offsets;
    offsets.assign(static_cast<size_t>(batch.n_structures) + 1, 0);
    const bool parallel = batch.n_structures > 1 && list.neighbors.size() >= kParallelPairEntries;
    auto count_rows = [&](int64_t s) {
        int64_t rows = 0;
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const auto [begin, end] = atom_entries(i);
            for (size_t e = begin; e < end; ++e) rows += kept(i, e) ? 1 : 0;
        }
        offsets[static_cast<size_t>(s) + 1] = rows;
    };
    auto write_rows = [&](int64_t s) {
        double* row = result.pairs.data() + offsets[static_cast<size_t>(s)] * kPairRowWidth;
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const auto [begin, end] = atom_entries(i);
            for (size_t e = begin; e < end; ++e) {
                if (!kept(i, e)) continue;
                write_pair_row(list, i, e, row);
                row += kPairRowWidth;
            }
        }
    };
    ParallelLoopOptions loop{0, false, true};
    if (parallel) {
        parallel_for_items(batch.n_structures, &control, loop, [&](int64_t s, int) { count_rows(s); });
    } else {
        serial_for_items(batch.n_structures, &control, false, count_rows);
    }
    for (size_t s = 0; s < static_cast<size_t>(batch.n_structures); ++s) offsets[s + 1] += offsets[s];
    // Rows are entries of an existing list: the product cannot overflow size_t.
    // Left unset: the threads that write the rows fault in their pages.
    result.pairs.resize(static_cast<size_t>(offsets.back()) * static_cast<size_t>(kPairRowWidth));
    if (parallel) {
        loop.count_completed = true;
        parallel_for_items(batch.n_structures, &control, loop, [&](int64_t s, int) { write_rows(s); });
    } else {
        serial_for_items(batch.n_structures, &control, true, write_rows);
        throw_if_cancelled(control);
    }
    return result;
}

}  // namespace kelvane
