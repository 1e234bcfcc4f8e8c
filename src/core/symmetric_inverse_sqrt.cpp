/*
 * Diagonalises a copy of the matrix by Jacobi rotations. Each rotation zeroes the largest
 * off-diagonal entry, and the same rotations gather the eigenvectors as the columns of v. The
 * result is then built as the sum, over the eigenpairs, of v_i·v_j divided by the square root of
 * the eigenvalue.
 */
#include "core/symmetric_inverse_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace kelvane {

SquareMatrix symmetric_inverse_sqrt(const SquareMatrix& input) {
    const int64_t n = input.n;
    // A matrix of size zero or less gives an empty result.
    if (n <= 0) return SquareMatrix{0, {}};
    std::vector<double> a = input.values;
    std::vector<double> v(n * n, 0.0);
    for (int64_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    auto A = [&](int64_t i, int64_t j) -> double& { return a[i * n + j]; };
    auto V = [&](int64_t i, int64_t j) -> double& { return v[i * n + j]; };

    // The loop is capped at 50·n² rotations. It usually stops sooner, once every off-diagonal
    // entry is at most 1e-14. For n = 1 it never runs, since that matrix is already diagonal.
    const int64_t max_rotations = 50 * n * n;
    for (int64_t rotation = 0; rotation < max_rotations && n > 1; ++rotation) {
        int64_t p = 0, q = 1;
        double largest = 0.0;
        for (int64_t i = 0; i + 1 < n; ++i)
            for (int64_t j = i + 1; j < n; ++j)
                if (std::fabs(A(i, j)) > largest) {
                    largest = std::fabs(A(i, j));
                    p = i;
                    q = j;
                }
        if (largest <= 1e-14) break;
        // This angle makes the rotated (p,q) entry vanish. atan2 also covers equal diagonal
        // entries, giving θ = ±π/4.
        const double theta = std::atan2(2.0 * A(p, q), A(q, q) - A(p, p)) / 2.0;
        const double c = std::cos(theta), s = std::sin(theta);
        const double app = A(p, p), aqq = A(q, q), apq = A(p, q);
        A(p, p) = c * c * app - 2.0 * s * c * apq + s * s * aqq;
        A(q, q) = 2.0 * s * c * apq + s * s * app + c * c * aqq;
        // The entry is set to exactly zero rather than computed, so no rounding residue stays
        // behind.
        A(p, q) = A(q, p) = 0.0;
        for (int64_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double x = A(k, p), y = A(k, q);
            A(p, k) = A(k, p) = x * c - y * s;
            A(q, k) = A(k, q) = x * s + y * c;
        }
        for (int64_t l = 0; l < n; ++l) {
            const double x = V(l, p), y = V(l, q);
            V(l, p) = x * c - y * s;
            V(l, q) = x * s + y * c;
        }
    }

    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The eigenvalues are sorted in descending order, and the sort is stable, so each sum adds its
    // terms in a fixed order.
    std::stable_sort(order.begin(), order.end(), [&](int64_t i, int64_t j) { return A(i, i) > A(j, j); });

    SquareMatrix w{input.n, std::vector<double>(n * n, 0.0)};
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int64_t b : order) {
                const double lambda = A(b, b);
                // Because the test is written as !(λ > ε), a NaN eigenvalue is rejected too.
                if (!(lambda > 2.220446049250313e-16)) {
                    throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
                }
                sum += (V(i, b) * V(j, b)) / std::sqrt(lambda);
            }
            w.values[i * n + j] = sum;
        }
    return w;
}

}  // namespace kelvane
