/*
 * Builds the sine matrix of structure s into `matrix` (n*n, row-major): each off-diagonal entry is
 * Z_i Z_j over the length of sum_k sin^2(pi f_k) c_k, where f is the pair's fractional difference
 * and c_k a cell row, and each diagonal entry is Z_i^exponent / 2.
 */
#include "symmetry_global/matrix_sine.hpp"

#include <cmath>

#include "core/cell.hpp"
#include "symmetry_global/matrix_finalize.hpp"

namespace kelvane {

void compute_sine_matrix(const StructureBatch& batch, int64_t s, double exponent,
                         const ComputeControl* control, std::vector<double>& matrix) {
    constexpr double pi = 3.141592653589793;
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    size_structure_matrix(matrix, n, control);
    const Cell c = cell_at(batch, s);
    const Cell inv = invert_cell(c);
    const int32_t* z = batch.numbers + first;
    const double* r = batch.positions + 3 * first;
    // The entry of (j, i) negates every fractional difference of (i, j), which
    // sin^2 ignores, so each pair is evaluated once and mirrored.
    for (int64_t i = 0; i < n; ++i) {
        if (is_cancelled(control)) throw CancelledError();  // rows of a large structure take long
        const double zi = static_cast<double>(z[i]);
        for (int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            double v[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < 3; ++k) {
                // Component k of the fractional difference: the Cartesian difference times column
                // k of the inverse cell.
                const double f = (dx * inv[k] + dy * inv[3 + k]) + dz * inv[6 + k];
                // sin^2(pi f) has period 1 in f, so a lattice shift changes nothing: f = 0.25 and
                // f = 1.25 both give 0.5.
                const double sn = std::sin(f * pi);
                const double weight = sn * sn;
                for (int x = 0; x < 3; ++x) v[x] += weight * c[3 * k + x];
            }
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // A vanishing length (coincident atoms, or a difference of whole lattice vectors)
            // gives 0 rather than an infinite entry.
            const double value = length > 1e-14 ? static_cast<double>(z[j]) * zi / length : 0.0;
            matrix[i * n + j] = value;
            matrix[j * n + i] = value;
        }
        matrix[i * n + i] = std::pow(zi, exponent) * 0.5;
    }
}

}  // namespace kelvane
