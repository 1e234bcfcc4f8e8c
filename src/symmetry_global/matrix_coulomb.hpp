// Coulomb matrix of one structure from its stored positions (no periodic images).
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// matrix = n*n row-major values: 0.5 * Z_i^exponent on the diagonal and
// Z_i * Z_j / |r_i - r_j| off it (+infinity for coincident atoms).
void compute_structure_coulomb_matrix(const StructureBatch& batch, int64_t s, double exponent,
                            const ComputeControl* control, std::vector<double>& matrix);

}  // namespace kelvane
