#include "spherical/modified_spherical_bessel.hpp"

#include <cmath>

namespace kelvane {

namespace {

// i_l(x) = x^l / (2l + 1)!! * sum_k (x^2/2)^k / (k! (2l + 3)(2l + 5) ... (2l + 2k + 1)), times e^(-x).
void series(double x, int64_t l_max, double* out) {
    const double h = 0.5 * x * x;
    double lead = std::exp(-x);
    for (int64_t l = 0; l <= l_max; ++l) {
        if (l > 0) lead *= x / static_cast<double>(2 * l + 1);
        double term = 1.0, sum = 1.0;
        for (int64_t k = 1; k < 60 && term > 1e-17 * sum; ++k) {
            term *= h / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
            sum += term;
        }
        out[l] = lead * sum;
    }
}

double scaled_i0(double x, double e2) { return (1.0 - e2) / (2.0 * x); }

void upward(double x, int64_t l_max, double* out) {
    const double e2 = std::exp(-2.0 * x);
    out[0] = scaled_i0(x, e2);
    if (l_max >= 1) out[1] = ((1.0 + e2) / 2.0 - out[0]) / x;
    for (int64_t l = 1; l < l_max; ++l) {
        const double v = out[l - 1] - static_cast<double>(2 * l + 1) / x * out[l];
        out[l + 1] = v > 0.0 ? v : 0.0;
    }
}

// Starting 15 + x/2 degrees above l_max gives full double accuracy; the values
// grow downwards, so they are rescaled before they could overflow.
void miller(double x, int64_t l_max, double* out) {
    const int64_t top = l_max + 15 + static_cast<int64_t>(0.5 * x);
    const double inv_x = 1.0 / x;
    double above = 0.0, here = 1e-30;
    for (int64_t l = top; l >= 1; --l) {
        const double below = above + static_cast<double>(2 * l + 1) * inv_x * here;
        above = here;
        here = below;
        if (l - 1 <= l_max) out[l - 1] = here;
        if (here > 1e250) {
            above *= 1e-250;
            here *= 1e-250;
            for (int64_t k = l - 1; k <= l_max; ++k)
                if (k >= 0) out[k] *= 1e-250;
        }
    }
    const double scale = scaled_i0(x, std::exp(-2.0 * x)) / out[0];
    for (int64_t l = 0; l <= l_max; ++l) out[l] *= scale;
}

// Above l_max^2 (and 2 l_max) the upward steps cancel by less than a factor
// l^2/x each, so the recurrence stays within a few ulps.
double upward_threshold(int64_t l_max) {
    const double l = static_cast<double>(l_max);
    return l * l > 2.0 * l ? l * l : 2.0 * l;
}

}  // namespace

void scaled_modified_spherical_bessel(double x, int64_t l_max, double* out) {
    if (l_max < 0) return;
    x = std::fabs(x);
    if (!(x > 1.0)) {
        series(x, l_max, out);
    } else if (x >= upward_threshold(l_max)) {
        upward(x, l_max, out);
    } else {
        miller(x, l_max, out);
    }
}

}  // namespace kelvane
