// Tables of one SOAP computation that depend on the options alone, and the
// basis hash that tags the per-thread radial caches.
#pragma once

#include <cstdint>
#include <vector>

#include "core/species.hpp"
#include "soap/soap_options.hpp"

namespace kelvane {

struct SoapBasis {
    SpeciesIndexMap species_map;
    std::vector<double> prefactors;          // L: pi * sqrt(8 / (2l + 1))
    std::vector<double> harmonic_norms;      // L * L, N_lm at l * L + m
    std::vector<double> gaussian_factors_a;  // L * n: c^l (alpha + c)^(-l - 1.5)
    std::vector<double> gaussian_factors_b;  // L * n: alpha c / (alpha + c)
    uint64_t gaussian_hash = 0;
    bool gaussian_degrees_share_exponents = false;  // every degree has the same B
    std::vector<double> polynomial_projection;    // G * n: g_n(r_i) q_i at i * n + n
    std::vector<double> polynomial_grid_weights;  // G: r_i w_i r_i
    // L * soap_bessel_series_terms: 1 / (k! (2l + 3)(2l + 5) ... (2l + 2k + 1)) at
    // l * terms + k, the power series of the scaled Bessel values at small argument.
    std::vector<double> bessel_series;
    uint64_t polynomial_hash = 0;
    double pi_1_5 = 0.0;
};

// Terms of the series in h = z^2 / 2 used for z <= 1: the first omitted term is
// below 1e-22 of the sum.
constexpr int64_t soap_bessel_series_terms = 11;

// Assumes check_soap_options has passed.
SoapBasis build_soap_basis(const SoapOptions& options);

// The Gaussian-type radial cache serves averaged and compressed rows, unless
// every degree has the same exponents: then one degree's n exponentials per
// neighbour serve all degrees and cost less than a lookup. Both ways give the
// same bits.
inline bool soap_gaussian_uses_cache(const SoapOptions& o, const SoapBasis& basis) {
    return (o.compression != soap_compression_none || o.inner_average) && !basis.gaussian_degrees_share_exponents;
}

// The Gaussian-type factor tables A and B (position l * n_max + k); empty
// unless the basis is Gaussian-type. The option checks use it to refuse
// exponents whose factors are not finite.
void soap_gaussian_factors(const SoapOptions& options, std::vector<double>& a, std::vector<double>& b);

// FNV-1a over the 8 little-endian bytes of a 64-bit pattern.
uint64_t soap_bits_hash(uint64_t bits);

// FNV-1a over the 8 little-endian bytes of x, with -0.0 taken as +0.0.
uint64_t soap_value_hash(double x);

// Hash of sigma, l_max, n_max and the given values, in order.
uint64_t soap_basis_hash(const SoapOptions& options, const std::vector<double>& first,
                         const std::vector<double>& second);

}  // namespace kelvane
