// Species counts per structure, or one-hot species rows per atom.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// Writes rows x species.size() values (rows: structures when per_system, else atoms).
void compute_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                bool per_system, double* out, ComputeControl& control);

}  // namespace kelvane
