// Spherical expansion of the neighbour density on Gaussian-type radial
// functions and real spherical harmonics, with its radial and power spectra;
// kind 4 hands over to the LODE expansion.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "spherical/featomic_options.hpp"

namespace kelvane {

// Writes n_atoms x options.feature_count(kind) values.
void compute_spherical_descriptors(const StructureBatch& batch, const FeatomicOptions& options, int32_t kind,
                                   double* out, ComputeControl& control);

}  // namespace kelvane
