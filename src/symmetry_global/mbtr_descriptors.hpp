// MBTR driver: one row per structure (global) or per atom (local) of the
// k1, k2 or k3 spectrum, normalised row by row.
#pragma once

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/mbtr_options.hpp"

namespace kelvane {

// `out` holds (local ? n_atoms : n_structures) rows of mbtr_feature_count
// columns; every value is written. Raises CancelledError at once when the
// control is already cancelled, then resets it. Small structures run in
// parallel, a structure per thread; then each large one (by its own atoms,
// cell and neighbour radius) has its centre atoms share the threads. A global
// row is summed in fixed chunks of centres and a local row is one centre's, so
// rows are bitwise the same for any thread count, alone or in a batch.
void compute_mbtr_descriptors(const StructureBatch& batch, const MbtrOptions& options, double* out,
                              ComputeControl& control);

}  // namespace kelvane
