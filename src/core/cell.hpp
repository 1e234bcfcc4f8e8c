// 3x3 cell algebra: rows of a cell are its lattice vectors.
#pragma once

#include <array>
#include <cstdint>

#include "core/structure_batch.hpp"

namespace kelvane {

using Cell = std::array<double, 9>;

inline Cell cell_at(const StructureBatch& batch, int64_t s) {
    Cell c;
    for (int k = 0; k < 9; ++k) c[k] = batch.cells[9 * s + k];
    return c;
}

double cell_determinant(const Cell& c);

// Inverse by cofactors; "cell matrix is singular" when |det| < 1e-14 or det is not finite.
Cell invert_cell(const Cell& c);

}  // namespace kelvane
