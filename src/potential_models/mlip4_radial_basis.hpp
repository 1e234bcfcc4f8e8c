// The four MLIP-4 radial bases: constants precomputed when the potential is
// read, and the B basis values of one neighbour pair.
#pragma once

#include <cstdint>

#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

// "RadialBasisCinf" constants: f = mindist/maxdist must lie in [0, 0.8]; the
// recurrence must already hold basis_size entries.
void prepare_mlip4_cinf_basis(Mtp4RadialBasis& basis);

// "RadialBasisVdw" constants: mindist > 0; the recurrence must already hold
// basis_size entries.
void prepare_mlip4_vdw_basis(Mtp4RadialBasis& basis);

// Whether "RadialBasisVdwDamped" has damping parameters for both species
// (always true for the other classes).
bool mlip4_radial_species_covered(const Mtp4RadialBasis& basis, int32_t centre_species, int32_t neighbor_species);

// Invalid-argument error unless the pair's species are covered.
void require_mlip4_radial_species(const Mtp4RadialBasis& basis, int32_t centre_species, int32_t neighbor_species);

// Fills t[0 .. basis_size) for one pair with squared distance a_sq and distance
// r = sqrt(max(a_sq, 0)), 0 < r <= maxdist. Allocates nothing.
void evaluate_mlip4_radial_basis(const Mtp4RadialBasis& basis, double a_sq, double r, int32_t centre_species,
                                 int32_t neighbor_species, double* t);

}  // namespace kelvane
