// Embedded-atom density driver: one row per atom of squared Cartesian moments
// of the neighbour density, summed by total degree.
#pragma once

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/ead_options.hpp"

namespace kelvane {

// `out` holds n_atoms rows of ead_feature_count columns; every value is
// written. Raises CancelledError at once when the control is already
// cancelled, then resets it. Atoms of a single structure, or the structures
// of a batch, run in parallel; each row is built by one thread in a fixed
// order, so rows do not depend on the thread count.
void compute_ead_descriptors(const StructureBatch& batch, const EadOptions& options, double* out,
                             ComputeControl& control);

}  // namespace kelvane
