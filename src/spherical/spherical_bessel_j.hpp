// Ordinary spherical Bessel functions j_l(x), accurate for every degree and
// argument (the radial basis scans and integrates them from x = 0 upwards).
#pragma once

#include <cstdint>

namespace kelvane {

// j_l(x) for l >= 0 (a negative l returns 0). Where |x| >= l the upward
// recurrence from sin and cos is stable and is used as is; below, it loses
// every digit to cancellation, so a power series (|x| < 1) or Miller's
// downward recurrence (1 <= |x| < l) takes its place.
double spherical_bessel_j(int32_t l, double x);

}  // namespace kelvane
