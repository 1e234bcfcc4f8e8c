// Ewald-sum matrix of one structure: the pairwise electrostatic energy of the
// atoms' point charges Z in the periodic crystal with a neutralising
// background, split into real-space, reciprocal-space, self and background terms.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

struct EwaldParameters {
    double accuracy = 1e-5;  // sets both cut-offs when neither is positive
    double w = 1.0;          // weight of the derived splitting parameter
    double r_cut = 0.0;      // real-space cut-off
    double g_cut = 0.0;      // reciprocal-space cut-off
    double a = 0.0;          // splitting parameter; not positive: derived from n, w and the volume
};

// matrix = n*n row-major values. Raises "r_cut and g_cut must be provided
// together", "r_cut and g_cut are too large for the cell" (a lattice range
// beyond the checked sizes) and "Ewald splitting parameter is out of range"
// (a splitting parameter whose terms overflow). A non-finite cut-off leaves
// the sum it bounds empty. A non-null control stops the long sums with
// CancelledError.
void compute_ewald_sum_matrix(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters,
                              const ComputeControl* control, std::vector<double>& matrix);

// What the sum of structure s holds on its thread beside its matrix, at
// most: the real-space part, the reciprocal terms, one atom's translations
// and per-atom values; without the terms and translations where the
// structure's parameters are refused (its sum raises that).
double ewald_working_bytes(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters);

}  // namespace kelvane
