// Flat table of neighbour pairs (i, j, shift, vector, distance), split by structure.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

inline constexpr int64_t kPairRowWidth = 9;

struct FeatomicPairList {
    EntryVector<double> pairs;          // kPairRowWidth values per row, each written whole
    std::vector<int64_t> pair_offsets;  // n_structures + 1 row counts
};

// The nine columns of entry e of centre atom i's entries (global indices).
inline void write_pair_row(const AtomNeighbors& nb, int64_t i, size_t e, double* row) {
    row[0] = static_cast<double>(i);
    row[1] = static_cast<double>(nb.neighbors[e]);
    for (size_t k = 0; k < 3; ++k) {
        row[2 + k] = static_cast<double>(nb.shifts[3 * e + k]);
        row[5 + k] = nb.vectors[3 * e + k];
    }
    row[8] = std::sqrt(std::fmax(nb.distances_sq[e], 0.0));
}

// The pair list of every structure, counted, then written in place; a large
// table is written on all threads.
FeatomicPairList compute_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, ComputeControl& control);

}  // namespace kelvane
