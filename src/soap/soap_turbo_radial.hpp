// SOAPTurbo radial basis: per species, alpha_max polynomials (1 - t)^(i+3)
// on t = r / rcut_hard, the last optionally replaced by a Gaussian,
// orthonormalised by S^(-1/2); and the radial coefficients of one
// neighbour's Gaussian density in that basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/symmetric_inverse_sqrt.hpp"
#include "soap/soap_turbo_options.hpp"

namespace kelvane {

// Largest alpha_max the checks admit (Poly3Gauss); sizes the per-neighbour
// scratch so that no coefficient call allocates.
constexpr int kSoapTurboMaxAlpha = 11;

struct SoapTurboRadialBasis {
    int32_t alpha_max = 0;
    bool gaussian = false;
    double width = 0.0;     // atom_sigma_r / rcut_hard
    std::vector<double> W;  // alpha_max^2, row-major S^(-1/2)
    // Fixed per call, so the coefficients of a neighbour need not recompute them.
    double soft_fraction = 0.0;        // rcut_soft / rcut_hard
    double root_rcut = 0.0;            // sqrt(rcut_hard)
    double root_two_over_width = 0.0;  // sqrt(2 / width)
    double pi_quarter = 0.0;           // pi^(1/4)
};

// The overlap matrix S of species s (checked options).
SquareMatrix soap_turbo_overlap_matrix(const SoapTurboOptions& options, size_t s);

// Raises "radial overlap matrix is singular, lower max_radial".
SoapTurboRadialBasis build_soap_turbo_radial_basis(const SoapTurboOptions& options, size_t s);

// Overlaps of the polynomials with the Gaussian by the recurrence that starts
// from the error function, with the final entry 1.
std::vector<double> soap_turbo_gaussian_overlaps(const SoapTurboRadialBasis& basis);

// sqrt(2i + 7) * integral over [0, K] of (1 - t)^(i+3) exp(-(t - x)^2 / (2 P^2))
// for i < n_poly, into out[0 .. n_poly).
void soap_turbo_inner_integrals(int n_poly, double x, double K, double P, double* out);

// The buffer-zone filter value and, when it is not 0, the integrals over
// [K, 1] of the filtered Gaussian into out[0 .. n_poly); otherwise out is 0.
double soap_turbo_buffer_integrals(int n_poly, double x, double K, double P, double nf, double* out);

// Coefficients R_0 .. R_{n-1} of one atom's density in the orthonormal basis,
// into out[0 .. alpha_max). `central` marks the centre atom's own density.
void soap_turbo_radial_coefficients(const SoapTurboRadialBasis& basis, const SoapTurboOptions& options, size_t s,
                                    double r, bool central, double* out);

// What a Poly3Gauss centre of species s adds to its own (l, m) = (0, 0)
// coefficients (alpha_max values).
std::vector<double> soap_turbo_central_gaussian_term(const SoapTurboOptions& options,
                                                     const std::vector<SoapTurboRadialBasis>& bases, size_t s);

}  // namespace kelvane
