/*
 * Computes the eigenvalues of a real symmetric matrix in two stages that share one off-diagonal
 * buffer. A Householder pass first reduces the lower triangle in place to a tridiagonal (d, e).
 * Implicit QL with shifts then drives e to zero, leaving the eigenvalues in d. The public entry
 * keeps the off-diagonal buffer in thread-local kept scratch, so repeated calls on one thread
 * reuse its storage, and it sorts the result by descending magnitude. Both stages poll the
 * optional control for cancellation.
 */
#include "symmetry_global/symmetric_eigensolver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/kept_scratch.hpp"

namespace kelvane {

namespace {

// Householder reduction of the lower triangle, eigenvalues-only form: the
// diagonal goes to d, the sub-diagonal to e[0..n-2] and e[n-1] = 0.
void tridiagonalize(double* a, int64_t n, double* d, double* e, const ComputeControl* control) {
    auto A = [a, n](int64_t i, int64_t k) -> double& { return a[i * n + k]; };
    for (int64_t i = n - 1; i >= 1; --i) {
        if (is_cancelled(control)) throw CancelledError();  // each step is O(n^2)
        const int64_t l = i - 1;
        double scale = 0.0;
        // Scaling the row by its L1 norm before forming the sum of squares h keeps that sum away
        // from overflow and underflow.
        for (int64_t k = 0; k <= l; ++k) scale += std::fabs(A(i, k));
        // A row that is already zero left of the diagonal needs no reflection; e[i] records its
        // zero sub-diagonal entry.
        if (scale == 0.0) {
            e[i] = A(i, l);
            continue;
        }
        double h = 0.0;
        for (int64_t k = 0; k <= l; ++k) {
            A(i, k) /= scale;
            h += A(i, k) * A(i, k);
        }
        double f = A(i, l);
        // g takes the sign opposite to f, so the subtraction f - g below adds magnitudes rather
        // than cancelling.
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = g * scale;
        h -= f * g;
        A(i, l) = f - g;
        f = 0.0;
        for (int64_t j = 0; j <= l; ++j) {
            g = 0.0;
            for (int64_t k = 0; k <= j; ++k) g += A(j, k) * A(i, k);
            for (int64_t k = j + 1; k <= l; ++k) g += A(k, j) * A(i, k);
            // e[j] with j < i serves as temporary storage for A*u/h here. Its final sub-diagonal
            // value is written when the outer loop later reaches row j.
            e[j] = g / h;
            f += e[j] * A(i, j);
        }
        const double hh = f / (h + h);
        for (int64_t j = 0; j <= l; ++j) {
            f = A(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (int64_t k = 0; k <= j; ++k) A(j, k) -= g * A(i, k) + f * e[k];
        }
    }
    for (int64_t i = 0; i < n; ++i) d[i] = A(i, i);
    // The shift makes e[k] couple d[k] and d[k+1], which is the layout the QL stage reads. e[0]
    // held only scratch and is dropped.
    for (int64_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
}

// Implicit QL with shifts on the tridiagonal (d, e); d becomes the eigenvalues.
// Each sweep is O(n), so the control is polled by the entries swept.
void tridiagonal_ql(double* d, double* e, int64_t n, const ComputeControl* control) {
    int64_t steps = 0;
    for (int64_t l = 0; l < n; ++l) {
        int iter = 0;
        for (;;) {
            int64_t m = l;
            for (; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // Splitting test: if adding |e[m]| leaves the floating-point sum unchanged, e[m]
                // is negligible and the block ends at m.
                if (std::fabs(e[m]) + dd == dd) break;
            }
            // The work counted toward cancellation is the m - l + 1 entries just scanned.
            if (control != nullptr) poll_cancellation(*control, steps, m - l + 1);
            if (m == l) break;
            // The iteration counter is per eigenvalue: it counts the sweeps spent on d[l] without
            // deflating it.
            if (++iter > 100) throw std::runtime_error("symmetric eigensolver failed to converge");
            double g = (d[l + 1] - d[l]) / (e[l] + e[l]);
            double r = std::hypot(g, 1.0);
            // This is the shift from the leading 2x2 block. copysign makes the denominator a sum
            // of like-signed terms, which avoids cancellation.
            g = e[l] / (g + std::copysign(r, g)) + (d[m] - d[l]);
            double s = 1.0, c = 1.0, p = 0.0;
            for (int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                // The branch divides by whichever of f and g is larger in magnitude, so the ratio
                // stays at most 1 and hypot(ratio, 1) stays finite.
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = r * g;
                    c = 1.0 / r;
                    s = c * s;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + (c + c) * b;
                p = r * s;
                d[i + 1] = g + p;
                g = r * c - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

}  // namespace

void symmetric_eigenvalues(double* matrix, int64_t n, double* eigenvalues, const ComputeControl* control) {
    if (n <= 0) return;
    // Being thread-local means concurrent callers never share the buffer. assign resizes and
    // zeroes it on every call, so no values leak over from an earlier call.
    thread_local KeptScratch<std::vector<double>> kept_off_diagonal;
    std::vector<double>& off_diagonal = *kept_off_diagonal;
    off_diagonal.assign(static_cast<size_t>(n), 0.0);
    std::fill(eigenvalues, eigenvalues + n, 0.0);
    tridiagonalize(matrix, n, eigenvalues, off_diagonal.data(), control);
    tridiagonal_ql(eigenvalues, off_diagonal.data(), n, control);
    // A NaN survives the iteration only for n = 1, so the comparison is a
    // strict weak order whenever there is something to sort.
    std::sort(eigenvalues, eigenvalues + n,
              [](double x, double y) { return std::fabs(x) > std::fabs(y); });
}

}  // namespace kelvane
