#include "spherical/featomic_pair_list.hpp"

#include <algorithm>

#include "core/counted_storage.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

namespace {

// Below this many rows the table is written on the calling thread.
constexpr int64_t kParallelPairEntries = 32768;

}  // namespace

FeatomicPairList compute_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    check_neighbor_cutoff(cutoff);
    control.reset(batch.n_structures);
    const NeighborSearchSpec search{cutoff, false, true};

    const auto kept = [&](int64_t i, const AtomNeighbors& nb, size_t e) {
        const int32_t j = nb.neighbors[e];
        const int32_t* shift = &nb.shifts[3 * e];
        const bool self = j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
        return !((self && !self_pairs) || (!full_neighbor_list && j < i));
    };
    // Rows per atom first, then every atom writes its rows at its start: the
    // table is the same whichever thread writes which atom.
    EntryVector<int64_t> row_start(static_cast<size_t>(batch.n_atoms) + 1);
    if (full_neighbor_list && self_pairs) {
        count_neighbor_entries(batch, search, &control, 0, row_start.data());
    } else {
        std::fill(row_start.begin(), row_start.end(), 0);  // also the atoms outside every structure
        parallel_for_atom_neighbors(batch, search, &control, ParallelLoopOptions{0, false, true},
                                    [&](int64_t i, const AtomNeighbors& nb, int) {
                                        int64_t rows = 0;
                                        for (size_t e = 0; e < static_cast<size_t>(nb.size()); ++e) {
                                            rows += kept(i, nb, e) ? 1 : 0;
                                        }
                                        row_start[static_cast<size_t>(i) + 1] = rows;
                                    });
        for (size_t a = 0; a < static_cast<size_t>(batch.n_atoms); ++a) row_start[a + 1] += row_start[a];
    }
    const int64_t rows = row_start.back();

    FeatomicPairList result;
    // Left unset: the threads that write the rows fault in their pages.
    allocate_counted_storage(static_cast<double>(rows) * kPairRowWidth * 8.0, kNeighborEntriesWhat, [&] {
        result.pairs.resize(static_cast<size_t>(rows) * static_cast<size_t>(kPairRowWidth));
    });
    result.pair_offsets.resize(static_cast<size_t>(batch.n_structures) + 1);
    for (int64_t s = 0; s <= batch.n_structures; ++s) {
        result.pair_offsets[static_cast<size_t>(s)] = row_start[static_cast<size_t>(batch.offsets[s])];
    }
    const ParallelLoopOptions loop{rows >= kParallelPairEntries ? 0 : 1, true, true};
    parallel_for_atom_neighbors(batch, search, &control, loop, [&](int64_t i, const AtomNeighbors& nb, int) {
        double* row = result.pairs.data() + row_start[static_cast<size_t>(i)] * kPairRowWidth;
        // guards a count the writing pass cannot exceed
        const double* end = result.pairs.data() + row_start[static_cast<size_t>(i) + 1] * kPairRowWidth;
        for (size_t e = 0; e < static_cast<size_t>(nb.size()) && row != end; ++e) {
            if (!kept(i, nb, e)) continue;
            write_pair_row(nb, i, e, row);
            row += kPairRowWidth;
        }
    });
    return result;
}

}  // namespace kelvane
