// Real solid harmonics R_lm(v) = N_l|m| s_m r^l P_l^|m|(cos theta) T_m(phi), the
// angular factors of the SOAP expansion: Condon-Shortley phase, s_m = sqrt(2) for
// m != 0, cos(|m| phi) stored at negative m and sin(m phi) at positive m, R_lm at
// position l*l + l + m. The normalisation N_lm is read from a table with row length
// l_max + 1 (entry l*(l_max + 1) + m, 0 <= m <= l), built once per calculation.
#pragma once

#include <cstdint>

namespace kelvane {

// Writes all (l_max + 1)^2 values of degrees 0 ... l_max into out. scratch holds
// at least (l_max + 1)^2 doubles (Legendre values of the l_max >= 7 path). Neither
// allocates; a negative l_max writes nothing.
void real_solid_harmonics(double x, double y, double z, int32_t l_max, const double* norms, double* out,
                          double* scratch);

// Closed polynomial forms of degrees 0 ... 6; norms has row length 7, out 49 values.
void real_solid_harmonics_l6(double x, double y, double z, const double* norms, double* out);

// table[lm * K + e] = R_lm(v_e) w[e] by the closed forms of degrees 0 ... 6 for
// K vectors, two at a time; bitwise the values of real_solid_harmonics_l6.
void weighted_solid_harmonics_l6(int64_t K, const double* xs, const double* ys, const double* zs,
                                 const double* norms, const double* w, double* table);

}  // namespace kelvane
