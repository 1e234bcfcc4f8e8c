// LODE long-range expansion: kind 4 of compute_featomic_spherical.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "spherical/featomic_options.hpp"

namespace kelvane {

// The LODE steps after the common checks (control already reset): the
// exponent and per-structure k-vector checks on the calling thread, then
// compute_lode_expansion. `atom_species` holds the species index of every
// atom of the batch; `out` has n_atoms rows of options.feature_count(4).
void compute_lode_descriptors(const StructureBatch& batch, const FeatomicOptions& options,
                              const std::vector<int32_t>& atom_species, double* out, ComputeControl& control);

// Zero-fills the output, takes the calling thread's LODE bases and runs the
// structures through the shared rule (core/structure_teams.hpp): one per
// thread, or with their atoms on the team; raises CancelledError after it.
void compute_lode_expansion(const StructureBatch& batch, const FeatomicOptions& options,
                            const std::vector<int32_t>& atom_species, double* out, ComputeControl& control);

}  // namespace kelvane
