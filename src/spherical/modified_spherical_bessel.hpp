// Modified spherical Bessel functions of the first kind, scaled by e^(-x) so
// that large arguments stay in range, accurate for every argument and degree.
#pragma once

#include <cstdint>

namespace kelvane {

// out[l] = e^(-x) i_l(x) for l = 0 ... l_max, x >= 0 (negative x is taken as |x|).
// The upward recurrence cancels more with every degree as l approaches x, so
// it runs only for x >= max(l_max^2, 2 l_max); small arguments take the power
// series and the range between the downward (Miller) recurrence normalised by i_0.
void scaled_modified_spherical_bessel(double x, int64_t l_max, double* out);

}  // namespace kelvane
