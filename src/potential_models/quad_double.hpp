// Quad-double arithmetic for the MLIP-4 independence test: four doubles whose
// exact sum is the value, each limb far below the one before. The operations
// rest on error-free transformations, so their source file is compiled
// without floating-point contraction.
#pragma once

#include <array>

namespace kelvane {

struct Mtp4Quad {
    std::array<double, 4> c{0.0, 0.0, 0.0, 0.0};
};

// An exact double (integers up to 2^53 included).
Mtp4Quad quad_from_double(double x);

// Five components (c[4] the working one) renormalised into four limbs.
Mtp4Quad quad_renormalize(double c0, double c1, double c2, double c3, double c4);

Mtp4Quad quad_add(const Mtp4Quad& a, const Mtp4Quad& b);
Mtp4Quad quad_sub(const Mtp4Quad& a, const Mtp4Quad& b);
Mtp4Quad quad_mul(const Mtp4Quad& a, const Mtp4Quad& b);
Mtp4Quad quad_mul_double(const Mtp4Quad& a, double b);
Mtp4Quad quad_div(const Mtp4Quad& a, const Mtp4Quad& b);
Mtp4Quad quad_negate(const Mtp4Quad& a);
Mtp4Quad quad_abs(const Mtp4Quad& a);

// Limb by limb, the first differing limb decides: -1, 0 or 1.
int quad_compare(const Mtp4Quad& a, const Mtp4Quad& b);

// s = a + b exactly as s + e.
struct QuadTwoSum {
    double s;
    double e;
};
QuadTwoSum quad_two_sum(double a, double b);
QuadTwoSum quad_quick_two_sum(double a, double b);
QuadTwoSum quad_two_prod(double a, double b);

}  // namespace kelvane
