// Eigenvalues (no eigenvectors) of a small real symmetric matrix: Householder
// reduction to tridiagonal form followed by the implicit QL iteration.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"

namespace kelvane {

// `matrix` holds n*n row-major values of which only the lower triangle and the
// diagonal are read; it is used as workspace and left overwritten. The n
// eigenvalues are written to `eigenvalues`, ordered by descending absolute
// value. Raises std::runtime_error "symmetric eigensolver failed to converge"
// after 100 QL sweeps for one eigenvalue (matrices holding infinities or NaNs
// end this way). n <= 0 writes nothing. A non-null control is tested per
// reduction step (CancelledError).
void symmetric_eigenvalues(double* matrix, int64_t n, double* eigenvalues,
                           const ComputeControl* control = nullptr);

}  // namespace kelvane
