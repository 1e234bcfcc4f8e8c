// S^(-1/2) of a small symmetric positive-definite matrix, used to
// orthonormalise radial bases.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

struct SquareMatrix {
    int32_t n = 0;
    std::vector<double> values;  // n*n, row-major
};

// Raises "radial overlap matrix is singular, lower max_radial" for an
// eigenvalue at or below the float64 epsilon.
SquareMatrix symmetric_inverse_sqrt(const SquareMatrix& input);

}  // namespace kelvane
