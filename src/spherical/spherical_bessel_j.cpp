#include "spherical/spherical_bessel_j.hpp"

#include <cmath>

namespace kelvane {

namespace {

// Leading two terms of the series; their truncation error is below rounding for |x| < 1e-4.
double tiny_argument(int32_t l, double x) {
    const double a = x * x;
    if (l == 0) return 1.0 - a / 6.0 + a * a / 120.0;
    double d = 1.0;
    for (int32_t i = 1; i <= l; ++i) d *= 2.0 * i + 1.0;
    const double power = l == 2 ? x * x : std::pow(x, l);
    return (power / d) * (1.0 - a / ((2.0 * l + 3.0) * 2.0));
}

// j_0, j_1, then j_(i+1) = (2i + 1) j_i / x - j_(i-1): stable only while i < |x|.
double upward(int32_t l, double x) {
    const double a = x * x;
    const double j0 = std::sin(x) / x;
    if (l == 0) return j0;
    double previous = j0;
    double current = std::sin(x) / a - std::cos(x) / x;
    for (int32_t i = 1; i < l; ++i) {
        const double next = ((2.0 * i + 1.0) * current) / x - previous;
        previous = current;
        current = next;
    }
    return current;
}

// x^l / (2l+1)!! * sum_k (-x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)) for |x| < 1,
// where successive terms shrink by a factor of ten or more and never cancel.
double power_series(int32_t l, double x) {
    double prefactor = 1.0;
    for (int32_t i = 1; i <= l; ++i) prefactor *= x / (2.0 * i + 1.0);
    const double h = -0.5 * x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int32_t k = 1; k < 32; ++k) {
        term *= h / (k * (2.0 * (l + k) + 1.0));
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    }
    return prefactor * sum;
}

// Miller's method for 1 <= x < l: the downward recurrence from a start far
// above l converges to the minimal solution j; its scale is fixed by the larger
// of j_0 and j_1, both exact from sin and cos. Between l and the start each
// step shrinks the start's error by (x / (2k + 1))^2 < 1/4, so 30 steps reach
// below rounding.
double downward(int32_t l, double x) {
    constexpr double kHuge = 1e200;
    const int32_t start = l + 30;
    double above = 0.0;  // f_(k+1)
    double current = 1.0;  // f_k
    double at_l = 0.0;
    double at_1 = 0.0;
    for (int32_t k = start; k > 0; --k) {
        const double below = ((2.0 * k + 1.0) * current) / x - above;  // f_(k-1)
        above = current;
        current = below;
        if (k - 1 == l) at_l = current;
        if (k - 1 == 1) at_1 = current;
        if (std::fabs(current) > kHuge) {
            current /= kHuge;
            above /= kHuge;
            at_l /= kHuge;
            at_1 /= kHuge;
        }
    }
    const double at_0 = current;
    if (std::fabs(at_0) >= std::fabs(at_1)) return at_l * ((std::sin(x) / x) / at_0);
    const double j1 = std::sin(x) / (x * x) - std::cos(x) / x;
    return at_l * (j1 / at_1);
}

}  // namespace

double spherical_bessel_j(int32_t l, double x) {
    if (l < 0) return 0.0;
    const double ax = std::fabs(x);
    if (ax < 1e-4) return tiny_argument(l, x);
    if (!(ax < l)) return upward(l, x);  // also NaN and inf
    if (ax < 1.0) return power_series(l, x);
    const double value = downward(l, ax);
    return (x < 0.0 && (l & 1)) ? -value : value;
}

}  // namespace kelvane
