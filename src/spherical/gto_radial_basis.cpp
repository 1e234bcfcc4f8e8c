#include "spherical/gto_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "core/numerics.hpp"
#include "core/symmetric_inverse_sqrt.hpp"
#include "spherical/special_functions.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalidParameters = "invalid Featomic descriptor parameters";
constexpr const char* kSingularBasis = "Featomic radial basis is numerically singular";
constexpr const char* kRadialOverflow = "Featomic radial integral overflow";

// Gamma(n + 1.5) overflows for n above 170, so no basis with more radial
// functions can be built; the bound keeps absurd counts from allocating.
constexpr int64_t kMaxBuildableDegree = 171;

constexpr long double kPiThreeQuarters = 2.359730492414696887578474464521934442L;  // pi^(3/4)
constexpr long double kSqrtPi = 1.772453850905516027298167483341145183L;

// Relative accuracy of the series, below the extended precision's rounding.
constexpr long double kTolerance = 1e-20L;

// Beyond z = 45, plus 1/8 per degree above 40, the large-argument series is
// used where it reaches the tolerance: what it leaves out, of order
// |Gamma(A)/Gamma(B - A)| e^(-z) z^(B - 2A), is below 1e-20 of the sum there
// for every degree and radial function a basis can have.
long double large_argument_threshold(int32_t degree) { return 45.0L + std::max(0, degree - 40) / 8.0L; }

// x^n for n >= 0 by repeated squaring.
long double integer_power(long double x, int64_t n) {
    long double result = 1;
    for (; n > 0; n >>= 1, x *= x) {
        if (n & 1) result *= x;
    }
    return result;
}

// Gamma(p/2) / Gamma(q/2) for positive integers p and q, by the finite products
// down to Gamma(1/2) = sqrt(pi) or Gamma(1) = 1.
long double gamma_ratio_of_halves(int64_t p, int64_t q) {
    long double top = 1, bottom = 1;
    for (int64_t k = p - 2; k > 0; k -= 2) top *= static_cast<long double>(k) * 0.5L;
    for (int64_t k = q - 2; k > 0; k -= 2) bottom *= static_cast<long double>(k) * 0.5L;
    const long double ratio = top / bottom;
    if (p % 2 == q % 2) return ratio;
    return p % 2 == 1 ? ratio * kSqrtPi : ratio / kSqrtPi;
}

}  // namespace

GtoRadialBasis::GtoRadialBasis(int32_t n_radial_, double radius_, int32_t l_)
    : n_radial(n_radial_), radius(radius_), l(l_) {
    if (n_radial < 0 || l < 0) throw std::invalid_argument(kInvalidParameters);
    const int64_t N = n_radial;
    // Grown term by term: a count too large to build fails on its Gamma
    // values before it allocates anything large.
    std::vector<double> norms;
    for (int64_t n = 0; n < N; ++n) {
        const double nd = static_cast<double>(n);
        const double sigma = std::max(1.0, std::sqrt(nd)) * radius / static_cast<double>(N);
        widths.push_back(sigma);
        exponents.push_back(1.0 / (2.0 * sigma * sigma));
        gamma_nl.push_back(checked_tgamma((nd + l + 3.0) / 2.0));
        k_prefactors.push_back(std::pow(sigma, nd + 3.0) * std::pow(1.4142135623730951, nd));
        norms.push_back(std::sqrt(2.0 / (std::pow(sigma, 2.0 * nd + 3.0) * checked_tgamma(nd + 1.5))));
    }
    gamma_l = checked_tgamma(l + 1.5);

    SquareMatrix overlap{n_radial, std::vector<double>(static_cast<size_t>(N * N), 0.0)};
    for (int64_t j = 0; j < N; ++j) {
        for (int64_t k = j; k < N; ++k) {
            const double jd = static_cast<double>(j), kd = static_cast<double>(k);
            const double A = (jd + kd + 3.0) / 2.0;
            const double sj = widths[j], sk = widths[k];
            const double gk = checked_tgamma(kd + 1.5);
            const double gj = checked_tgamma(jd + 1.5);
            const double ga = checked_tgamma(A);
            const double value = std::pow(0.5 / (sk * sk) + 0.5 / (sj * sj), -A) /
                                 (std::pow(sj, jd) * std::pow(sk, kd)) * ga /
                                 (std::pow(sk * sj, 1.5) * std::sqrt(gj * gk));
            overlap.values[j * N + k] = value;
            overlap.values[k * N + j] = value;
        }
    }
    const SquareMatrix x = symmetric_inverse_sqrt(overlap);
    transform.assign(static_cast<size_t>(N), std::vector<double>(static_cast<size_t>(N), 0.0));
    for (int64_t j = 0; j < N; ++j)
        for (int64_t k = 0; k < N; ++k) transform[j][k] = x.values[j * N + k] * norms[j];
}

void GtoRadialBasis::radial_integrals(double r, int32_t degree, double density_width, std::vector<double>& out,
                                      std::vector<double>& scratch) const {
    using R = long double;
    const int64_t N = n_radial;
    out.assign(static_cast<size_t>(N), 0.0);
    scratch.assign(static_cast<size_t>(2 * N), 0.0);
    if (N <= 0) return;
    if (degree < 0) throw std::invalid_argument(kInvalidParameters);
    // I_n = p e^(-a r^2) b^l Gamma(A)/Gamma(B) c^(-A) M(A, B, z) with a = 1/(2 sigma^2),
    // b = a r, c = a + alpha_n, z = b^2/c, A = (n + l + 3)/2, B = l + 3/2 and
    // p = (pi/sigma^2)^(3/4). The orthonormalisation cancels the raw integrals
    // by up to four digits, so they are formed in extended precision, c
    // included (rounding it to a double alone moves a result by up to 1e-11
    // of its block), from factors of moderate size: with q = c^(-1/2),
    // p b^l c^(-A) = p q^3 (b q)^l q^n and b q = z^(1/2).
    const R sigma = density_width, rr = r;
    const R a = 1 / (2 * sigma * sigma);
    const R b = a * rr;
    const R B = degree + 1.5L;
    const R p = kPiThreeQuarters / (sigma * std::sqrt(sigma));
    const R e = std::exp(-b * rr);
    const R large_argument = large_argument_threshold(degree);
    R gamma_ratio[2] = {0, 0};  // Gamma(A)/Gamma(B) for the next even and odd n
    bool have_gamma = false;
    for (int64_t n = 0; n < N; ++n) {
        const R alpha = exponents[static_cast<size_t>(n)];
        const R q = 1 / std::sqrt(a + alpha);
        const R root_z = b * q;
        const R z = root_z * root_z;
        const R A = static_cast<R>(n + degree + 3) * 0.5L;
        const R scale = p * (q * q * q);
        R value = 0, sum = 0;
        if (degree > 0 && b == 0) {
            value = 0;
        } else if (z > large_argument && large_argument_series(A, B, z, kTolerance, sum)) {
            // Gamma(A)/Gamma(B) M(A, B, z) ~ e^z z^(A-B) S(A, B, z): the exponents
            // combine to -a r^2 + z = -a alpha_n r^2 / c and
            // p b^l c^(-A) z^(A-B) = p q^3 (b q^2)^n.
            value = scale * integer_power(root_z * q, n) * std::exp(-(b * q) * (alpha * rr * q)) * sum;
        } else {
            if (degree != l) {
                checked_tgamma(static_cast<double>(A));
                checked_tgamma(static_cast<double>(B));
            }
            if (!have_gamma) {
                gamma_ratio[n % 2] = gamma_ratio_of_halves(n + degree + 3, 2 * int64_t{degree} + 3);
                gamma_ratio[(n + 1) % 2] = gamma_ratio_of_halves(n + degree + 4, 2 * int64_t{degree} + 3);
                have_gamma = true;
            }
            R log_scale = 0;
            if (!kummer_power_series(A, B, z, kummer_series_term_budget(A, B, z), kTolerance, sum, log_scale)) {
                throw std::invalid_argument(kRadialOverflow);
            }
            const R decay = log_scale == 0 ? e : std::exp(log_scale - b * rr);
            value = scale * integer_power(root_z, degree) * integer_power(q, n) * gamma_ratio[n % 2] * decay * sum;
        }
        gamma_ratio[n % 2] *= A;  // Gamma(A + 1) = A Gamma(A), for n + 2
        const double high = static_cast<double>(value);
        if (!is_finite(high)) throw std::invalid_argument(kRadialOverflow);
        scratch[static_cast<size_t>(n)] = high;
        scratch[static_cast<size_t>(N + n)] = static_cast<double>(value - high);
    }
    // R_j = sum_k transform[k][j] I_k, four columns at a time so that the
    // additions of extended precision do not wait on each other.
    const double* high = scratch.data();
    const double* low = high + N;
    int64_t j = 0;
    for (; j + 4 <= N; j += 4) {
        R t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (int64_t k = 0; k < N; ++k) {
            const R raw = static_cast<R>(high[k]) + low[k];
            const double* row = transform[static_cast<size_t>(k)].data() + j;
            t0 += row[0] * raw;
            t1 += row[1] * raw;
            t2 += row[2] * raw;
            t3 += row[3] * raw;
        }
        out[static_cast<size_t>(j)] = static_cast<double>(t0);
        out[static_cast<size_t>(j + 1)] = static_cast<double>(t1);
        out[static_cast<size_t>(j + 2)] = static_cast<double>(t2);
        out[static_cast<size_t>(j + 3)] = static_cast<double>(t3);
    }
    for (; j < N; ++j) {
        R t = 0;
        for (int64_t k = 0; k < N; ++k) {
            t += transform[static_cast<size_t>(k)][static_cast<size_t>(j)] * (static_cast<R>(high[k]) + low[k]);
        }
        out[static_cast<size_t>(j)] = static_cast<double>(t);
    }
    for (double v : out) {
        if (!is_finite(v)) throw std::invalid_argument(kRadialOverflow);
    }
}

std::vector<GtoRadialBasis> build_gto_bases(int32_t max_radial, int32_t max_angular, double radius) {
    if (max_radial < 0 || max_angular < 0) throw std::invalid_argument(kInvalidParameters);
    const int64_t n_radial = static_cast<int64_t>(max_radial) + 1;
    // Such counts fail on their Gamma values anyway; int32 cannot carry them.
    if (n_radial > std::numeric_limits<int32_t>::max()) throw std::invalid_argument(kSingularBasis);
    std::vector<GtoRadialBasis> bases;
    const int64_t degrees = static_cast<int64_t>(max_angular) + 1;
    bases.reserve(static_cast<size_t>(std::min<int64_t>(degrees, kMaxBuildableDegree + 1)));
    for (int64_t l = 0; l <= max_angular; ++l) {
        bases.emplace_back(static_cast<int32_t>(n_radial), radius, static_cast<int32_t>(l));
    }
    return bases;
}

const std::vector<GtoRadialBasis>& cached_gto_bases(GtoBasisCache& cache, int32_t max_radial, int32_t max_angular,
                                                    double radius) {
    if (cache.built && cache.max_radial == max_radial && cache.max_angular == max_angular &&
        cache.radius == radius) {
        return cache.bases;
    }
    std::vector<GtoRadialBasis> bases = build_gto_bases(max_radial, max_angular, radius);
    cache.bases.swap(bases);
    cache.max_radial = max_radial;
    cache.max_angular = max_angular;
    cache.radius = radius;
    cache.built = true;
    return cache.bases;
}

}  // namespace kelvane
