// The QUELM-MLFF radial basis: zeros of j_l, their normalisation constants,
// the radial counts per degree, the four cut-off shapes and g_ln(r).
#pragma once

#include <cstdint>
#include <vector>

#include "symmetry_global/quelm_mlff_options.hpp"

namespace kelvane {

struct QuelmMlffRadialBasis {
    std::vector<std::vector<double>> zeros;  // per l: the first n_radial positive zeros of j_l, ascending
    std::vector<std::vector<double>> norms;  // per l: radial_counts[l] constants
    std::vector<int32_t> radial_counts;      // per l: c_l >= 1
};

// One step of the Legendre recurrence, P_(i+1) from P_i and P_(i-1); the
// descriptor runs it over all degrees at once and must match
// legendre_polynomial bit for bit.
inline double legendre_next(int32_t i, double x, double p_i, double p_previous) {
    return (((2.0 * i + 1.0) * x) * p_i - i * p_previous) / (i + 1.0);
}

// P_l(x) with x clamped to [-1, 1] for l >= 1 (NaN counts as 1).
double legendre_polynomial(int32_t l, double x);

// f_c(r) of cut-off code `code` (0 for r > r_cut); codes outside 0..3 act as 3.
double quelm_mlff_cutoff(int32_t code, double r, double r_cut);

// Fills the three tables from validated options; does nothing when `zeros` is
// already filled. Raises the runtime error "could not construct QUELM-MLFF
// radial basis zeros" when the scan finds too few zeros, and "invalid
// QUELM-MLFF radial or angular parameters" when r_cut is so large or small
// that a normalisation constant is not a finite positive number.
void build_quelm_mlff_radial_basis(const QUELMMlffOptions& options, QuelmMlffRadialBasis& basis);

// g_ln(r) = f_c(r) j_l(z_ln r / r_cut) / norm_ln for n < radial_counts[l].
double quelm_mlff_radial_function(const QUELMMlffOptions& options, const QuelmMlffRadialBasis& basis, int32_t l,
                                  int32_t n, double r);

// The same for every n < radial_counts[l] at once, given f_c(r): the cut-off
// is evaluated once per distance rather than once per radial function.
void quelm_mlff_radial_functions(const QUELMMlffOptions& options, const QuelmMlffRadialBasis& basis, int32_t l,
                                 double r, double cutoff_value, double* out);

// Radial and angular block widths and the feature count, in checked 64-bit
// arithmetic ("invalid QUELM-MLFF radial or angular parameters" on overflow).
struct QuelmMlffWidths {
    int64_t radial = 0;                 // n_s c_0 when the radial block is emitted, else 0
    int64_t angular = 0;                // sum of a_l (a_l + 1) / 2 when the angular block is emitted, else 0
    std::vector<int64_t> angular_start; // per l: first column of degree l's triangle (emitted angular block only)
    int64_t features = 0;
};

QuelmMlffWidths quelm_mlff_widths(const QUELMMlffOptions& options, const QuelmMlffRadialBasis& basis);

}  // namespace kelvane
