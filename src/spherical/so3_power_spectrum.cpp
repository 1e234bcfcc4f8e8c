/*
 * Builds the radial basis of the SO(3) power spectrum once per call and evaluates one atom's row
 * from it. The basis orthonormalises n_max polynomial radial functions through the inverse square
 * root of their overlap and refuses an ill-conditioned overlap. It stores the result premultiplied
 * by Chebyshev quadrature weights at fixed nodes. For each neighbour a row combines complex
 * spherical harmonics with Gaussian-weighted scaled Bessel values at the nodes into coefficients
 * c_nlm, then keeps Re(sum_m c_nlm conj(c_n'lm)) for n' <= n. So3Scratch must be sized for the
 * same basis before a row is computed.
 */
#include "spherical/so3_power_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "spherical/modified_spherical_bessel.hpp"

namespace kelvane {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoSqrt2Pi = 8.885765876316732;

// Past this the overlap's condition number (about 35^n_max) already exceeds
// 1/epsilon many times over; such an n_max is refused without building it.
constexpr int32_t kSo3LargestBuiltBasis = 16;
// X S X may differ from the identity by this much at most.
constexpr double kSo3OrthonormalityTolerance = 1e-5;
constexpr const char* kIllConditionedMessage = "SO(3) radial basis is ill-conditioned: n_max must be at most 8";

// Packed index of (l, m), 0 <= m <= l, in a lower triangle: tri(2, 1) = 3 + 1 = 4, and tri(L, L) +
// 1 entries hold degrees 0 ... L.
inline size_t tri(int32_t l, int32_t m) { return static_cast<size_t>(l) * (l + 1) / 2 + static_cast<size_t>(m); }

// Number of quadrature nodes, 10 (n_max + l_max + 1); for example 70 for n_max = l_max = 3.
int64_t node_count(int32_t n_max, int32_t l_max) { return 10 * int64_t{n_max} + 10 * int64_t{l_max} + 10; }

// (2a+5)(2a+6)(2a+7), the normalisation of phi_a up to rc.
double phi_norm_factor(int32_t a) {
    // Example a = 1: 7 * 8 * 9 = 504. It is also the overlap's denominator at a = b, so every
    // diagonal entry of the overlap equals 1.
    return static_cast<double>(2 * a + 5) * static_cast<double>(2 * a + 6) * static_cast<double>(2 * a + 7);
}

}  // namespace

std::vector<double> so3_harmonic_normalizers(int32_t l_max) {
    // K_lm = sqrt((2l + 1)/(4 pi) (l - m)!/(l + m)!); the factorial ratio is taken through lgamma
    // so that it stays in range for large l.
    std::vector<double> k(tri(l_max, l_max) + 1);
    for (int32_t l = 0; l <= l_max; ++l)
        for (int32_t m = 0; m <= l; ++m)
            k[tri(l, m)] = std::sqrt(static_cast<double>(2 * l + 1) / (4.0 * kPi) *
                                     std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0)));
    return k;
}

void complex_spherical_harmonics(const double v[3], int32_t l_max, const double* normalizers, double* p,
                                 std::complex<double>* y) {
    const int64_t count = (int64_t{l_max} + 1) * (l_max + 1);
    const double rr = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector has no direction, so only Y_00 = 1/(2 sqrt(pi)) is set, since it does not
    // depend on direction.
    if (rr <= 2.220446049250313e-16) {
        std::fill(y, y + count, std::complex<double>(0.0));
        y[0] = 0.28209479177387814;
        return;
    }
    // sin_t comes from hypot and is never negative; the factor -(2m - 1) in the next recurrence
    // gives the Condon-Shortley phase.
    const double sin_t = std::hypot(v[0], v[1]) / rr;
    const double cos_t = v[2] / rr;
    const double phi = std::atan2(v[1], v[0]);
    p[0] = 1.0;
    for (int32_t m = 1; m <= l_max; ++m) p[tri(m, m)] = -(2.0 * m - 1.0) * sin_t * p[tri(m - 1, m - 1)];
    // Each order m starts from P_mm, sets P_{m+1,m} directly, then runs the three-term recurrence
    // in l, which needs the two previous degrees.
    for (int32_t m = 0; m < l_max; ++m) {
        p[tri(m + 1, m)] = (2.0 * m + 1.0) * cos_t * p[tri(m, m)];
        for (int32_t l = m + 2; l <= l_max; ++l)
            p[tri(l, m)] = ((2.0 * l - 1.0) * cos_t * p[tri(l - 1, m)] - (l + m - 1.0) * p[tri(l - 2, m)]) /
                           static_cast<double>(l - m);
    }
    // cos(m phi) and sin(m phi) do not depend on l.
    double cos_m[kPyXtalMaxSo3Degree + 1];
    // These are fixed arrays of kPyXtalMaxSo3Degree + 1 entries. For kind 0,
    // validate_pyxtal_options refuses an l_max above that limit, and the driver validates before
    // it builds the basis.
    double sin_m[kPyXtalMaxSo3Degree + 1];
    for (int32_t m = 0; m <= l_max; ++m) {
        cos_m[m] = std::cos(m * phi);
        sin_m[m] = std::sin(m * phi);
    }
    for (int32_t l = 0; l <= l_max; ++l) {
        // y holds degree l at l^2 ... l^2 + 2l with m = 0 at l^2 + l, so degrees 0 ... l_max fill
        // (l_max + 1)^2 entries; negative orders use Y_l,-m = (-1)^m conj(Y_lm).
        const int64_t centre = int64_t{l} * l + l;
        for (int32_t m = 0; m <= l; ++m) {
            const double value = normalizers[tri(l, m)] * p[tri(l, m)];
            const std::complex<double> ylm(value * cos_m[m], value * sin_m[m]);
            y[centre + m] = ylm;
            if (m > 0) y[centre - m] = (m % 2 == 0 ? 1.0 : -1.0) * std::conj(ylm);
        }
    }
}

// Diagonalises the symmetric s by Jacobi rotations, each zeroing the largest off-diagonal entry,
// until that entry falls below 1e-15 or after 100 n^2 rotations. The rotations accumulate in v, so
// s = V diag(eigenvalues) V^T, and the result V diag(1/sqrt(eigenvalues)) V^T is s^(-1/2). The
// eigenvalues are handed back for the caller to check; a non-positive one makes the result
// non-finite.
std::vector<double> so3_inverse_sqrt(const std::vector<double>& s, int32_t n, std::vector<double>& eigenvalues) {
    const auto N = static_cast<size_t>(n);
    std::vector<double> a = s;
    std::vector<double> v(N * N, 0.0);
    for (size_t k = 0; k < N; ++k) v[k * N + k] = 1.0;
    const int64_t max_rotations = 100 * int64_t{n} * n;
    for (int64_t rotation = 0; rotation < max_rotations; ++rotation) {
        double largest = 0.0;
        // For n = 1 there is no off-diagonal entry, so largest stays 0 and the loop ends at once
        // without using p or q; s = [1] then gives [1].
        size_t p = 0, q = 1;
        for (size_t i = 0; i < N; ++i)
            for (size_t j = i + 1; j < N; ++j)
                if (std::fabs(a[i * N + j]) > largest) {
                    largest = std::fabs(a[i * N + j]);
                    p = i;
                    q = j;
                }
        if (largest < 1e-15) break;
        // The angle satisfies tan 2 theta = 2 a_pq / (a_qq - a_pp), the Jacobi angle for the pair
        // (p, q).
        const double theta = 0.5 * std::atan2(2.0 * a[p * N + q], a[q * N + q] - a[p * N + p]);
        const double c = std::cos(theta), sn = std::sin(theta);
        // The rotation is applied to the columns p and q and then to the rows p and q. This is a
        // similarity transform, so a stays symmetric and keeps its eigenvalues.
        for (size_t k = 0; k < N; ++k) {
            const double akp = a[k * N + p], akq = a[k * N + q];
            a[k * N + p] = c * akp - sn * akq;
            a[k * N + q] = sn * akp + c * akq;
        }
        for (size_t k = 0; k < N; ++k) {
            const double apk = a[p * N + k], aqk = a[q * N + k];
            a[p * N + k] = c * apk - sn * aqk;
            a[q * N + k] = sn * apk + c * aqk;
        }
        for (size_t k = 0; k < N; ++k) {
            const double vkp = v[k * N + p], vkq = v[k * N + q];
            v[k * N + p] = c * vkp - sn * vkq;
            v[k * N + q] = sn * vkp + c * vkq;
        }
    }
    eigenvalues.resize(N);
    for (size_t k = 0; k < N; ++k) eigenvalues[k] = a[k * N + k];
    std::vector<double> w(N * N, 0.0);
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j) {
            double sum = 0.0;
            for (size_t k = 0; k < N; ++k) sum += v[i * N + k] * v[j * N + k] / std::sqrt(eigenvalues[k]);
            w[i * N + j] = sum;
        }
    return w;
}

std::vector<double> so3_radial_overlap(int32_t n) {
    const auto N = static_cast<size_t>(n);
    std::vector<double> s(N * N);
    for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = 1; b <= n; ++b) {
            const double ab = static_cast<double>(a + b);
            // S_ab = sqrt(k_a k_b) / ((a+b+5)(a+b+6)(a+b+7)), with 1 on the diagonal. Neighbouring
            // functions are nearly parallel: S_12 = sqrt(504 * 990)/720, about 0.98.
            s[static_cast<size_t>(a - 1) * N + static_cast<size_t>(b - 1)] =
                std::sqrt(phi_norm_factor(a) * phi_norm_factor(b)) / ((ab + 5.0) * (ab + 6.0) * (ab + 7.0));
        }
    return s;
}

namespace {

// max |W S W - I| over all entries, or infinity when W is not finite.
double orthonormality_residual(const std::vector<double>& w, const std::vector<double>& s, int32_t n) {
    const auto N = static_cast<size_t>(n);
    std::vector<double> sw(N * N, 0.0);
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            for (size_t k = 0; k < N; ++k) sw[i * N + j] += s[i * N + k] * w[k * N + j];
    double worst = 0.0;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j) {
            double x = 0.0;
            for (size_t k = 0; k < N; ++k) x += w[i * N + k] * sw[k * N + j];
            const double deviation = std::fabs(x - (i == j ? 1.0 : 0.0));
            // A non-finite entry, as from a non-positive eigenvalue, returns infinity at once,
            // which the caller's <= test rejects.
            if (!is_finite(deviation)) return INFINITY;
            worst = std::max(worst, deviation);
        }
    return worst;
}

std::vector<double> checked_so3_inverse_sqrt(const std::vector<double>& s, int32_t n_max) {
    std::vector<double> eigenvalues;
    std::vector<double> w = so3_inverse_sqrt(s, n_max, eigenvalues);
    const bool positive = std::all_of(eigenvalues.begin(), eigenvalues.end(), [](double e) { return e > 0.0; });
    // The negated <= refuses a residual that does not compare as well as one above the tolerance.
    if (!positive || !(orthonormality_residual(w, s, n_max) <= kSo3OrthonormalityTolerance)) {
        throw std::invalid_argument(kIllConditionedMessage);
    }
    return w;
}

}  // namespace

So3RadialBasis build_so3_radial_basis(int32_t n_max, int32_t l_max, double cutoff, double alpha) {
    // A larger n_max is refused before the overlap is diagonalised; at or below this limit the
    // eigenvalue and residual checks decide.
    if (n_max > kSo3LargestBuiltBasis) throw std::invalid_argument(kIllConditionedMessage);
    const std::vector<double> w = checked_so3_inverse_sqrt(so3_radial_overlap(n_max), n_max);
    So3RadialBasis basis;
    basis.n_max = n_max;
    basis.l_max = l_max;
    basis.nodes = node_count(n_max, l_max);
    basis.cutoff = cutoff;
    basis.alpha = alpha;
    basis.normalizer = so3_harmonic_normalizers(l_max);
    for (int32_t l = 0; l <= l_max; ++l)
        basis.degree_factor.push_back(std::sqrt(kTwoSqrt2Pi / std::sqrt(2.0 * static_cast<double>(l) + 1.0)));
    const auto nq = static_cast<size_t>(basis.nodes);
    const auto N = static_cast<size_t>(n_max);
    basis.r.resize(nq);
    basis.g.assign(N * nq, 0.0);
    std::vector<double> phi(N);
    for (size_t q = 0; q < nq; ++q) {
        // Chebyshev-Gauss nodes x_q = cos((2q + 1) pi / (2 nq)) lie in (-1, 1) and are mapped to r
        // in (0, cutoff), so no node falls on either end.
        const double x = std::cos((2.0 * static_cast<double>(q) + 1.0) * kPi / (2.0 * static_cast<double>(nq)));
        const double r = (x + 1.0) * cutoff / 2.0;
        basis.r[q] = r;
        // The sqrt(1 - x^2) cancels the Chebyshev weight, cutoff/2 is dr/dx, and r^2 is the radial
        // volume element. Summing weight times f(r_q) thus approximates the integral of f(r) r^2
        // over [0, cutoff]. The max stops 1 - x^2 from rounding below 0.
        const double weight =
            (kPi / static_cast<double>(nq)) * (cutoff / 2.0) * std::sqrt(std::max(1.0 - x * x, 0.0)) * r * r;
        // phi_a = (rc - r)^(a+2) / sqrt(2 rc^(2a+7) / k_a), written so that no power of rc overflows.
        const double t = (cutoff - r) / cutoff;
        for (int32_t a = 1; a <= n_max; ++a)
            phi[static_cast<size_t>(a - 1)] =
                std::pow(t, a + 2) * std::sqrt(phi_norm_factor(a) / (2.0 * cutoff * cutoff * cutoff));
        for (size_t n = 0; n < N; ++n) {
            double sum = 0.0;
            for (size_t a = 0; a < N; ++a) sum += w[n * N + a] * phi[a];
            // g[n][q] is orthonormal function n, sum_a W[n][a] phi_a, at node q, premultiplied by
            // the quadrature weight, so a row needs one dot product per (n, l).
            basis.g[n * nq + q] = weight * sum;
        }
    }
    return basis;
}

void So3Scratch::resize_for(const So3RadialBasis& basis) {
    // These are the sizes so3_atom_row indexes: a packed Legendre triangle, (L + 1)^2 harmonics,
    // nodes x (L + 1) Bessel values, N x (L + 1) radial sums, and N (L + 1)(2L + 1) coefficients,
    // since 2 L1 - 1 is 2L + 1.
    const auto L1 = static_cast<size_t>(basis.l_max) + 1;
    const auto N = static_cast<size_t>(basis.n_max);
    legendre.resize(L1 * (L1 + 1) / 2);
    harmonics.resize(L1 * L1);
    bessel.resize(static_cast<size_t>(basis.nodes) * L1);
    radial.resize(N * L1);
    coefficients.resize(N * L1 * (2 * L1 - 1));
}

namespace {

// The row of atom i from its `count` entries, wherever they are stored.
void so3_atom_row(const StructureBatch& batch, int64_t i, const PyXtalOptions& options, const So3RadialBasis& basis,
                  int64_t count, const int32_t* neighbors, const double* vectors, const double* distances_sq,
                  const ComputeControl& control, So3Scratch& scratch, double* row) {
    const int32_t L = basis.l_max;
    const auto L1 = static_cast<size_t>(L) + 1;
    const auto width = static_cast<size_t>(2 * L + 1);
    const auto N = static_cast<size_t>(basis.n_max);
    const auto nq = static_cast<size_t>(basis.nodes);
    const double rc = basis.cutoff, alpha = basis.alpha;
    std::complex<double>* c = scratch.coefficients.data();
    // c holds one run of 2L + 1 values per (n, l), starting at width (l + (L + 1) n) with m = 0 in
    // its middle. It is cleared for each atom because every neighbour adds into it.
    std::fill(scratch.coefficients.begin(), scratch.coefficients.end(), std::complex<double>(0.0));
    const int32_t zi = batch.numbers[i];

    for (int64_t e = 0; e < count; ++e) {
        const auto k = static_cast<size_t>(e);
        const double r = std::sqrt(std::max(distances_sq[k], 0.0));
        // The negated test also drops a NaN distance. r = 0 covers the centre's own entry, and an
        // r at or beyond rc lies outside the basis.
        if (!(r > 0.0 && r < rc)) continue;
        throw_if_cancelled(control);
        const int32_t zj = batch.numbers[neighbors[k]];
        complex_spherical_harmonics(&vectors[3 * k], L, basis.normalizer.data(), scratch.legendre.data(),
                                    scratch.harmonics.data());
        // exp(-a r^2) exp(-a r_q^2) i_l(2 a r r_q) = exp(-a (r - r_q)^2) e^(-x) i_l(x).
        for (size_t q = 0; q < nq; ++q) {
            double* b = &scratch.bessel[q * L1];
            const double rq = basis.r[q];
            // Merging the exponentials keeps every factor in range: e^-x i_l(x) is bounded for
            // large x, and the Gaussian of the difference is at most 1.
            scaled_modified_spherical_bessel(2.0 * alpha * r * rq, L, b);
            const double gauss = std::exp(-alpha * (r - rq) * (r - rq));
            for (size_t l = 0; l < L1; ++l) b[l] *= gauss;
        }
        for (size_t n = 0; n < N; ++n) {
            double* radial = &scratch.radial[n * L1];
            std::fill(radial, radial + L1, 0.0);
            const double* g = &basis.g[n * nq];
            // radial[n][l] is the quadrature sum over the nodes of g_n times the Gaussian-Bessel
            // value, one number per basis function and degree for this neighbour.
            for (size_t q = 0; q < nq; ++q) {
                const double* b = &scratch.bessel[q * L1];
                for (size_t l = 0; l < L1; ++l) radial[l] += g[q] * b[l];
            }
        }
        // fc falls from 1 at r = 0 to 0 at rc, and is 0.5 at rc/2.
        const double fc = (std::cos(kPi * r / rc) + 1.0) / 2.0;
        // With weight_on, a neighbour of a different atomic number from the centre counts with the
        // opposite sign.
        const double sigma = (options.weight_on && zj != zi) ? -1.0 : 1.0;
        // Example: a neighbour with Z = 8 at rc/2 and weight_on off gives 8 * 4 pi * 0.5 = 16 pi.
        const double amplitude = static_cast<double>(zj) * sigma * kFourPi * fc;
        for (size_t n = 0; n < N; ++n)
            for (size_t l = 0; l < L1; ++l) {
                const double scale = amplitude * scratch.radial[n * L1 + l] * basis.degree_factor[l];
                // cnl points at m = 0 of the (n, l) run, so cnl[m] for m in [-l, l] stays inside
                // its 2L + 1 entries.
                std::complex<double>* cnl = c + width * (l + L1 * n) + static_cast<size_t>(L);
                const std::complex<double>* y = &scratch.harmonics[l * l + l];
                const auto ll = static_cast<std::ptrdiff_t>(l);
                for (std::ptrdiff_t m = -ll; m <= ll; ++m) cnl[m] += scale * y[m];
            }
    }
    // Columns run n outermost, then n' <= n, then l. Example N = 2, L = 1: (0,0) at l 0 and 1,
    // (1,0) at l 0 and 1, (1,1) at l 0 and 1, six columns, the (L + 1) N (N + 1)/2 of
    // pyxtal_feature_count.
    size_t column = 0;
    for (size_t n = 0; n < N; ++n)
        for (size_t np = 0; np <= n; ++np)
            for (size_t l = 0; l < L1; ++l) {
                const std::complex<double>* a = c + width * (l + L1 * n) + static_cast<size_t>(L);
                const std::complex<double>* b = c + width * (l + L1 * np) + static_cast<size_t>(L);
                const auto ll = static_cast<std::ptrdiff_t>(l);
                double p = 0.0;
                // Re(sum_m a_m conj(b_m)) over every order m of the degree.
                for (std::ptrdiff_t m = -ll; m <= ll; ++m) p += a[m].real() * b[m].real() + a[m].imag() * b[m].imag();
                row[column++] = p;
            }
}

}  // namespace

void compute_so3_atom(const StructureBatch& batch, int64_t i, const PyXtalOptions& options,
                      const So3RadialBasis& basis, const AtomNeighbors& neighbors, const ComputeControl& control,
                      So3Scratch& scratch, double* row) {
    so3_atom_row(batch, i, options, basis, neighbors.size(), neighbors.neighbors.data(), neighbors.vectors.data(),
                 neighbors.distances_sq.data(), control, scratch, row);
}

}  // namespace kelvane
