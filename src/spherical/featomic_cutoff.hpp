// Smooth cutoff weight of a neighbour at distance r: 1 inside rc - delta,
// a cosine step to 0 at rc, with delta = min(rc, 0.5).
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvane {

inline double featomic_cutoff_weight(double r, double cutoff) {
    const double delta = std::min(cutoff, 0.5);
    if (r >= cutoff) return 0.0;
    if (r <= cutoff - delta) return 1.0;
    return 0.5 * (1.0 + std::cos(std::numbers::pi * (r - cutoff + delta) / delta));
}

}  // namespace kelvane
