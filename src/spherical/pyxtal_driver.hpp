// compute_pyxtal: checks, a neighbour search per structure, and the per-atom
// rows of the SO(3) power spectrum (kind 0) or the bispectrum (other kinds).
#pragma once

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "spherical/pyxtal_options.hpp"

namespace kelvane {

// Writes n_atoms x pyxtal_feature_count(options) values. Each row is computed
// by one thread (structures in parallel for large batches, else the atoms of
// each structure in turn), so no value depends on the thread count.
void compute_pyxtal_descriptors(const StructureBatch& batch, const PyXtalOptions& options, double* out,
                                ComputeControl& control);

}  // namespace kelvane
