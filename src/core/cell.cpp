/*
 * Determinant and cofactor inverse of a 3x3 cell stored row-major in nine doubles.
 */
#include "core/cell.hpp"

#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

double cell_determinant(const Cell& c) {
    // Expansion along the first row, c[0], c[1], c[2].
    return (c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1] +
           (c[7] * c[3] - c[6] * c[4]) * c[2];
}

Cell invert_cell(const Cell& c) {
    const double det = cell_determinant(c);
    // A cell with two equal rows has det 0 and is refused.
    if (!is_finite(det) || std::fabs(det) < 1e-14) throw std::invalid_argument("cell matrix is singular");
    // Adjugate over det: entry 1 (row 0, column 1) is the cofactor of c[3].
    return Cell{(c[8] * c[4] - c[7] * c[5]) / det, (c[7] * c[2] - c[8] * c[1]) / det,
                (c[5] * c[1] - c[4] * c[2]) / det, (c[6] * c[5] - c[8] * c[3]) / det,
                (c[8] * c[0] - c[6] * c[2]) / det, (c[3] * c[2] - c[5] * c[0]) / det,
                (c[7] * c[3] - c[6] * c[4]) / det, (c[6] * c[1] - c[7] * c[0]) / det,
                (c[4] * c[0] - c[3] * c[1]) / det};
}

}  // namespace kelvane
