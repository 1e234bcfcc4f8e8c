// Orthonormalised Gaussian-type-orbital radial basis of one angular degree,
// its radial integrals, and the per-thread cache of one basis per degree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kept_scratch.hpp"

namespace kelvane {

struct GtoRadialBasis {
    int32_t n_radial = 0;
    double radius = 0.0;
    int32_t l = 0;                      // degree of the Gamma tables
    std::vector<double> widths;         // sigma_n = max(1, sqrt(n)) * radius / n_radial
    std::vector<double> exponents;      // 1 / (2 sigma_n^2)
    std::vector<double> gamma_nl;       // Gamma((n + l + 3) / 2)
    std::vector<double> k_prefactors;   // sigma_n^(n+3) * sqrt(2)^n
    double gamma_l = 0.0;               // Gamma(l + 3/2)
    std::vector<std::vector<double>> transform;  // S^(-1/2)[j][k] * c_j (GTO norm c_j)

    size_t held_bytes() const { return heap_bytes(widths, exponents, gamma_nl, k_prefactors, transform); }

    // Raises "Featomic radial basis is numerically singular" or
    // "radial overlap matrix is singular, lower max_radial".
    GtoRadialBasis(int32_t n_radial, double radius, int32_t l);

    // The n_radial orthonormalised integrals of a Gaussian density of width
    // `density_width` at distance r >= 0 for degree l into `out`; `scratch`
    // holds the raw integrals, each split into its nearest double (first
    // n_radial entries) and the remainder (next n_radial). Both are resized.
    void radial_integrals(double r, int32_t l, double density_width, std::vector<double>& out,
                          std::vector<double>& scratch) const;
};

// One basis per degree l = 0..max_angular, keyed by what they were built for.
// The owner keeps one instance per thread (thread_local).
struct GtoBasisCache {
    bool built = false;
    int32_t max_radial = 0;
    int32_t max_angular = 0;
    double radius = 0.0;
    std::vector<GtoRadialBasis> bases;

    size_t held_bytes() const { return heap_bytes(bases); }
};

// One basis per degree l = 0..max_angular, all with max_radial + 1 functions.
std::vector<GtoRadialBasis> build_gto_bases(int32_t max_radial, int32_t max_angular, double radius);

// The cache's bases for (max_radial, max_angular, radius), rebuilt when the
// key differs (doubles compared exactly). A rebuild goes into a temporary
// that replaces the cache only when every degree was built, so a failure
// leaves the previous, still consistent, bases and key in place.
const std::vector<GtoRadialBasis>& cached_gto_bases(GtoBasisCache& cache, int32_t max_radial,
                                                    int32_t max_angular, double radius);

}  // namespace kelvane
