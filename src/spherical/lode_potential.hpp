// Fourier coefficients of LODE's smeared 1/r^p potential.
#pragma once

#include <cstdint>

namespace kelvane {

// e(k) for |k| > 0, exponent p = 1..9 and density width sigma; raises
// "LODE exponent must be between 1 and 9" for other exponents.
double lode_potential_coefficient(double k, int32_t exponent, double density_width);

}  // namespace kelvane
