#include "spherical/featomic_pair_list.hpp"

#include <stdexcept>

#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

FeatomicPairList compute_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    if (!is_finite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    control.reset(batch.n_structures);
    const NeighborList list = build_neighbor_list(batch, cutoff, &control, 0, false, true);

    FeatomicPairList result;
    result.pair_offsets.reserve(static_cast<size_t>(batch.n_structures) + 1);
    result.pair_offsets.push_back(0);
    // Entry counts of an existing list: the product cannot overflow size_t.
    result.pairs.reserve(list.neighbors.size() * static_cast<size_t>(kPairRowWidth));
    int64_t rows = 0;
    serial_for_items(batch.n_structures, &control, true, [&](int64_t s) {
        for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const auto ui = static_cast<size_t>(i);
            for (auto e = static_cast<size_t>(list.offsets[ui]); e < static_cast<size_t>(list.offsets[ui + 1]); ++e) {
                const int32_t j = list.neighbors[e];
                const int32_t* shift = &list.shifts[3 * e];
                const bool self = j == i && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
                if ((self && !self_pairs) || (!full_neighbor_list && j < i)) continue;
                result.pairs.resize(result.pairs.size() + kPairRowWidth);
                write_pair_row(list, i, e, result.pairs.data() + rows * kPairRowWidth);
                ++rows;
            }
        }
        result.pair_offsets.push_back(rows);
    });
    throw_if_cancelled(control);
    return result;
}

}  // namespace kelvane
