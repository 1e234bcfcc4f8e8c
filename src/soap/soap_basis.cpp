/*
 * Builds the SoapBasis tables from the options, along with the hashes that tag a basis.
 * build_soap_basis always fills the species map, the per-degree prefactors and the harmonic norms.
 * For a Gaussian radial basis it then computes the A and B tables through soap_gaussian_factors
 * and hashes the alphas; otherwise it builds the Bessel power series, the grid weights and the
 * projection table, and hashes the grid and the values. The hashes are FNV-1a over value bits,
 * combined in a fixed order.
 */
#include "soap/soap_basis.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace kelvane {

namespace {

constexpr double kFourPi = 12.566370614359172;

// The addition is done in 32-bit unsigned arithmetic, so negative or large inputs wrap instead of
// overflowing; the result is widened to 64 bits.
inline uint64_t mix_constant(int32_t x) {
    return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<uint32_t>(x) + 0x9E3779B9u));
}

}  // namespace

uint64_t soap_bits_hash(uint64_t bits) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int k = 0; k < 8; ++k) {
        h ^= (bits >> (8 * k)) & 0xffu;
        h *= 0x100000001b3ULL;
    }
    return h;
}

uint64_t soap_value_hash(double x) {
    if (x == 0.0) x = 0.0;  // -0.0 and +0.0 hash alike
    return soap_bits_hash(std::bit_cast<uint64_t>(x));
}

uint64_t soap_basis_hash(const SoapOptions& o, const std::vector<double>& first,
                         const std::vector<double>& second) {
    uint64_t h = soap_value_hash(o.sigma);
    // Each step is a hash_combine-style mix, so the order of sigma, l_max, n_max and the values
    // changes the result.
    h ^= mix_constant(o.l_max) + (h << 6) + (h >> 2);
    h ^= mix_constant(o.n_max) + (h << 6) + (h >> 2);
    for (const double x : first) h ^= (h << 6) + (h >> 2) + soap_value_hash(x);
    for (const double x : second) h ^= (h << 6) + (h >> 2) + soap_value_hash(x);
    return h;
}

void soap_gaussian_factors(const SoapOptions& o, std::vector<double>& a, std::vector<double>& b) {
    a.clear();
    b.clear();
    // A non-Gaussian basis leaves both tables empty.
    if (o.radial_basis != soap_basis_gaussian) return;
    const int64_t L = o.l_max + 1;
    const int64_t n = o.n_max;
    const double c = soap_gaussian_exponent(o.sigma);
    a.resize(L * n);
    b.resize(L * n);
    double c_pow = 1.0;
    for (int64_t l = 0; l < L; ++l) {
        // c_pow holds c^l, built by repeated multiplication.
        if (l > 0) c_pow *= c;
        const double exponent = -static_cast<double>(l) - 1.5;
        for (int64_t k = 0; k < n; ++k) {
            const double alpha = o.alphas[l * n + k];
            // alphas must hold (l_max + 1)·n_max entries; for l = 0, alpha = 1 and c = 1 this
            // gives a = 2^-1.5 ≈ 0.354 and b = 0.5.
            a[l * n + k] = std::pow(alpha + c, exponent) * c_pow;
            b[l * n + k] = alpha * c / (alpha + c);
        }
    }
}

SoapBasis build_soap_basis(const SoapOptions& o) {
    SoapBasis basis;
    const int64_t L = o.l_max + 1;
    const int64_t n = o.n_max;
    basis.species_map = build_species_index(o.species);
    basis.pi_1_5 = std::sqrt(std::numbers::pi) * std::numbers::pi;
    basis.prefactors.resize(L);
    for (int64_t l = 0; l < L; ++l) basis.prefactors[l] = std::numbers::pi * std::sqrt(8.0 / (2.0 * l + 1.0));
    basis.harmonic_norms.assign(L * L, 0.0);
    for (int64_t l = 0; l < L; ++l)
        for (int64_t m = 0; m <= l; ++m) {
            // (l - m)!/(l + m)! as an lgamma difference, which keeps factorials from overflowing;
            // for l = m = 1 the ratio is 1/2 and the norm is sqrt(3/(8π)) ≈ 0.345. Entries with m
            // > l stay zero.
            const double ratio = std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0));
            basis.harmonic_norms[l * L + m] = std::sqrt((2.0 * l + 1.0) / kFourPi * ratio);
        }
    if (o.radial_basis == soap_basis_gaussian) {
        soap_gaussian_factors(o, basis.gaussian_factors_a, basis.gaussian_factors_b);
        basis.gaussian_hash = soap_basis_hash(o, o.alphas, {});
        const std::vector<double>& B = basis.gaussian_factors_b;
        const size_t n = static_cast<size_t>(o.n_max);
        basis.gaussian_degrees_share_exponents = true;
        // Compares each entry of degree l >= 1 with the same k one degree lower, so the flag stays
        // true only if every degree repeats degree 0's B; with l_max = 0 the loop is empty and the
        // flag is true.
        for (size_t lk = n; lk < B.size(); ++lk)
            if (B[lk] != B[lk - n]) basis.gaussian_degrees_share_exponents = false;
        return basis;
    }
    const int64_t G = static_cast<int64_t>(o.radial_grid.size());
    basis.polynomial_hash = soap_basis_hash(o, o.radial_grid, o.radial_values);
    const int64_t T = soap_bessel_series_terms;
    basis.bessel_series.resize(L * T);
    for (int64_t l = 0; l < L; ++l) {
        double c = 1.0;
        for (int64_t k = 0; k < T; ++k) {
            // Each term divides the previous one by k(2l + 2k + 1); for l = 0 the first terms are
            // 1, 1/3 and 1/30.
            if (k > 0) c /= static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1);
            basis.bessel_series[l * T + k] = c;
        }
    }
    basis.polynomial_grid_weights.resize(G);
    basis.polynomial_projection.resize(G * n);
    for (int64_t i = 0; i < G; ++i) {
        const double r = o.radial_grid[i];
        // radial_values is read degree-major (v·G + i), but the projection is stored grid-major
        // (i·n + v).
        const double q = r * o.radial_weights[i] * r;
        basis.polynomial_grid_weights[i] = q;
        for (int64_t v = 0; v < n; ++v) basis.polynomial_projection[i * n + v] = o.radial_values[v * G + i] * q;
    }
    return basis;
}

}  // namespace kelvane
