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
constexpr double kPi = 3.141592653589793;

// Gamma(n + 1.5) overflows for n above 170, so no basis with more radial
// functions can be built; the bound keeps absurd counts from allocating.
constexpr int64_t kMaxBuildableDegree = 171;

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
    const int64_t N = n_radial;
    out.assign(static_cast<size_t>(N), 0.0);
    scratch.assign(static_cast<size_t>(N), 0.0);
    const double sigma = density_width;
    const double a = 1.0 / (2.0 * sigma * sigma);
    const double p = std::pow(kPi / (sigma * sigma), 0.75);
    const double b = a * r;
    const double g = b * b;
    const double h = std::pow(b, degree);
    const double e = std::exp(-r * b);
    if (N <= 0) return;
    const double m = std::log(p) - b * r;
    const double B = degree + 1.5;
    for (int64_t n = 0; n < N; ++n) {
        const double c = a + exponents[n];
        const double z = g / c;
        const double A = (static_cast<double>(n) + degree + 3.0) / 2.0;
        double value;
        if (z > 30.0) {
            value = std::exp(degree * std::log(b) + m - A * std::log(c) + z + (A - B) * std::log(z)) *
                    hypergeometric_1f1_asymptotic(A, B, z);
        } else {
            const double gamma_a = degree == l ? gamma_nl[n] : checked_tgamma(A);
            const double gamma_b = degree == l ? gamma_l : checked_tgamma(B);
            const double ratio = gamma_a / gamma_b;
            const double m11 = hypergeometric_1f1(A, B, z);
            value = m11 * ratio * std::pow(c, -A) * (e * p * h);
            if (!is_finite(value)) {
                // Very narrow densities overflow the product of the factors
                // while the integral itself is finite: use logarithms.
                if (degree > 0 && b == 0.0) {
                    value = 0.0;
                } else {
                    const double log_p = 0.75 * (std::log(kPi) - 2.0 * std::log(sigma));
                    const double log_h = degree == 0 ? 0.0 : degree * std::log(b);
                    value = m11 * ratio * std::exp(log_h + log_p - b * r - A * std::log(c));
                }
            }
        }
        if (!is_finite(value)) throw std::invalid_argument(kRadialOverflow);
        scratch[n] = value;
    }
    for (int64_t j = 0; j < N; ++j) {
        double sum = 0.0;
        for (int64_t k = 0; k < N; ++k) sum += transform[k][j] * scratch[k];
        out[j] = sum;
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
