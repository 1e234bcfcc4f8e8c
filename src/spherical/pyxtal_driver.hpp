// compute_pyxtal: checks, one neighbour list for the batch, and the per-atom
// rows of the SO(3) power spectrum (kind 0) or the bispectrum (other kinds).
#pragma once

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "spherical/pyxtal_options.hpp"

namespace kelvane {

// Writes n_atoms x pyxtal_feature_count(options) values. Structures run in
// order; the atoms of one structure run in parallel, each row on one thread,
// so the rows do not depend on the thread count.
void compute_pyxtal_descriptors(const StructureBatch& batch, const PyXtalOptions& options, double* out,
                                ComputeControl& control);

}  // namespace kelvane
