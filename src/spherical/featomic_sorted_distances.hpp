// Ascending neighbour distances of every atom in a fixed number of slots.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "spherical/featomic_options.hpp"

namespace kelvane {

inline constexpr const char* kMaxNeighborsMessage = "max_neighbors must be positive";

// Row width: max_neighbors per species when separated, else max_neighbors.
int64_t sorted_distances_width(int32_t max_neighbors, int64_t n_species, bool separate_neighbor_types);

// Writes n_atoms x width values; uses options.species, cutoff and num_threads.
void compute_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                              int32_t max_neighbors, bool separate_neighbor_types, double* out,
                              ComputeControl& control);

}  // namespace kelvane
