// Sine matrix of one structure: the Coulomb matrix with the distance replaced
// by a lattice-periodic measure built from sin^2 of fractional differences.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// matrix = n*n row-major values; the structure's cell must be invertible.
void compute_sine_matrix(const StructureBatch& batch, int64_t s, double exponent,
                         const ComputeControl* control, std::vector<double>& matrix);

}  // namespace kelvane
