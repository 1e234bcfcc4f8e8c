// The last step of every matrix descriptor: one structure's dense n x n matrix
// becomes one fixed-width output row (permuted and zero-padded, or reduced to
// its eigenvalues).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/numerics.hpp"

namespace kelvane {

enum class MatrixPermutation { none, sorted_l2, eigenspectrum, unknown };

// Exact byte comparison; anything else is `unknown`, refused when a row is finalized.
MatrixPermutation parse_matrix_permutation(const std::string& permutation);

// n*n entries of a structure's matrix. A count beyond 64 bits belongs to a
// structure larger than any n_atoms_max whose square fits, hence the message.
inline int64_t matrix_entry_count(int64_t n) {
    return checked_mul(n, n, "structure exceeds n_atoms_max");
}

// Sizes `matrix` for the n x n entries of a structure. Growing zeroes the new
// entries, a noticeable time for a large structure, so it grows in steps with
// the control polled between them.
void size_structure_matrix(std::vector<double>& matrix, int64_t n, const ComputeControl* control);

// Writes the row of width n_atoms_max ("eigenspectrum") or n_atoms_max^2 (the
// other modes). `matrix` (n*n, row-major) is used as workspace. Raises
// "structure exceeds n_atoms_max", then "permutation must be 'none',
// 'sorted_l2', or 'eigenspectrum'", and the eigensolver's runtime error.
void finalize_matrix_descriptor(std::vector<double>& matrix, int64_t n, int64_t n_atoms_max,
                                MatrixPermutation permutation, double* out_row,
                                const ComputeControl* control = nullptr);

}  // namespace kelvane
