// Drivers of the matrix descriptors: one fixed-width row per structure of the
// Coulomb, sine or Ewald-sum matrix, permuted and padded or reduced to its
// eigenvalues. `out` holds n_structures rows of the width the binding sized
// (n_atoms_max for "eigenspectrum", n_atoms_max^2 otherwise).
#pragma once

#include <cstdint>
#include <string>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/matrix_ewald.hpp"

namespace kelvane {

// Codes of the `kind` argument; every other value is the Ewald-sum matrix
// computed serially and without the accuracy check of `ewald`.
enum MatrixKind : int32_t { matrix_kind_sine = 0, matrix_kind_ewald = 1, matrix_kind_coulomb = 2 };

// Serial; resets the control (a cancellation requested before the call is forgotten).
void compute_coulomb_matrix_descriptors(const StructureBatch& batch, int64_t n_atoms_max,
                                        const std::string& permutation, double exponent, double* out,
                                        ComputeControl& control);

// Raises CancelledError at once when the control is already cancelled, then
// resets it. Kind 1 runs its structures on the default OpenMP team.
void compute_matrix_descriptors(const StructureBatch& batch, int64_t n_atoms_max,
                                const std::string& permutation, double exponent, int32_t kind,
                                const EwaldParameters& ewald, double* out, ComputeControl& control);

}  // namespace kelvane
