// The spherical expansion split into one row per neighbour-list entry.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "spherical/featomic_options.hpp"

namespace kelvane {

struct FeatomicPairExpansion {
    int64_t width = 0;                  // (L+1)^2 * n_radial values per pair
    EntryVector<double> values;         // width values per pair
    std::vector<int64_t> pair_offsets;  // n_structures + 1 row counts
    EntryVector<double> pairs;          // nine pair columns per pair
};

// The rows of each atom's entries, counted, then written in place; a small
// result is written on the calling thread, a larger one on
// options.num_threads.
FeatomicPairExpansion compute_spherical_by_pair(const StructureBatch& batch, const FeatomicOptions& options,
                                                ComputeControl& control);

}  // namespace kelvane
