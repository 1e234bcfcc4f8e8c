/*
 * Builds one structure's Coulomb matrix in caller-owned scratch: it sizes the vector to n*n,
 * slices that structure's atomic numbers and positions out of the batch by its offsets, then fills
 * each row and polls the control once per row.
 */
#include "symmetry_global/matrix_coulomb.hpp"

#include <cmath>

#include "symmetry_global/matrix_finalize.hpp"

namespace kelvane {

void compute_structure_coulomb_matrix(const StructureBatch& batch, int64_t s, double exponent,
                            const ComputeControl* control, std::vector<double>& matrix) {
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    size_structure_matrix(matrix, n, control);
    const int32_t* z = batch.numbers + first;
    // Positions hold three coordinates per atom, so the atom offset is scaled by 3.
    const double* r = batch.positions + 3 * first;
    for (int64_t i = 0; i < n; ++i) {
        if (is_cancelled(control)) throw CancelledError();  // rows of a large structure take long
        const double zi = static_cast<double>(z[i]);
        matrix[i * n + i] = 0.5 * std::pow(zi, exponent);
        // Each pair is computed once and mirrored; with n = 3, pair (0, 2) writes indices 2 and 6.
        for (int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            const double value = zi * static_cast<double>(z[j]) / std::sqrt(dx * dx + dy * dy + dz * dz);
            matrix[i * n + j] = value;
            matrix[j * n + i] = value;
        }
    }
}

}  // namespace kelvane
