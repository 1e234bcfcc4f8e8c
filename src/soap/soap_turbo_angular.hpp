// SOAPTurbo angular expansion: conjugated complex spherical harmonics of a
// neighbour's direction weighted by exp(-u^2) i_l(u^2), and the accumulation
// of one atom's density into a centre's coefficients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "soap/soap_turbo_options.hpp"
#include "soap/soap_turbo_radial.hpp"

namespace kelvane {

// Pairs (l, m), 0 <= m <= l <= L, ordered by l then m: (L + 1)(L + 2)/2.
inline int64_t soap_turbo_lm_count(int64_t L) { return L + L * (L + 1) / 2 + 1; }

// P_l^m(x) with the Condon-Shortley phase, by the upward recurrence in l.
double soap_turbo_associated_legendre(int l, int m, double x);

// out[l] = exp(-u^2) i_l(u^2) for l = 0 .. L, from the closed forms of i_0
// and i_1, the leading series terms for small arguments and the upward
// recurrence otherwise.
void soap_turbo_angular_factors(int L, double u, double* out);

// The normalisation sqrt((2l + 1)/(4 pi) (l - m)!/(l + m)!) of every (l, m),
// depending on L alone; built once per call.
std::vector<double> soap_turbo_harmonic_norms(int L);

// n_lm complex values (re, im interleaved) for a neighbour of species s at
// distance r along d.
void soap_turbo_angular_coefficients(const SoapTurboOptions& options, const std::vector<double>& norms, size_t s,
                                     double r, const double* d, double* out);

// What one call reads, shared by every centre.
struct SoapTurboExpansionContext {
    const SoapTurboOptions* options = nullptr;
    const std::vector<SoapTurboRadialBasis>* bases = nullptr;
    const std::vector<int64_t>* block_offset = nullptr;  // S + 1
    const std::vector<double>* norms = nullptr;          // soap_turbo_harmonic_norms
    int64_t n_lm = 0;
};

// Per-thread scratch of one neighbour's radial and angular coefficients.
struct SoapTurboNeighborScratch {
    std::vector<double> radial;   // kSoapTurboMaxAlpha
    std::vector<double> angular;  // 2 n_lm
};
SoapTurboNeighborScratch make_soap_turbo_neighbor_scratch(int64_t n_lm);

// Adds the density of an atom of species s at distance r along d to the
// centre's coefficients (N n_lm complex values, re and im interleaved).
void accumulate_soap_turbo_expansion(const SoapTurboExpansionContext& context, double* coefficients, size_t s,
                                     double r, const double* d, bool central, SoapTurboNeighborScratch& scratch);

}  // namespace kelvane
