// Angular part of the NEP descriptor: per-neighbour factors, the per-order
// sums they accumulate into, and the rotation invariants formed from them.
#pragma once

#include <cstdint>

namespace kelvane {

constexpr int kNepMaxL = 8;
constexpr int kNepBlockSize = 80;  // sums of orders 1 … 8: 3 + 5 + … + 17

// Z_{l,m}(z) at flat index l(l+1)/2 − 1 + m, and (x + iy)^m = C_m + i·S_m.
struct NepAngularFactors {
    double z_poly[44];
    double cos_m[kNepMaxL + 1];
    double sin_m[kNepMaxL + 1];
};

constexpr int nep_poly_index(int l, int m) { return l * (l + 1) / 2 - 1 + m; }

// The factors of orders 1 … l_max for the unit vector (x, y, z).
void nep_angular_factors(double x, double y, double z, int l_max, NepAngularFactors& out);

// Adds one neighbour's order-l contributions, weighted by a, to `block`.
inline void add_nep_angular_sums(const NepAngularFactors& f, int l, double a, double* block) {
    const int base = l * l - 1;
    const double* zp = f.z_poly + nep_poly_index(l, 0);
    block[base] += zp[0] * a;
    for (int m = 1; m <= l; ++m) {
        const double za = zp[m] * a;
        block[base - 1 + 2 * m] += za * f.cos_m[m];
        block[base + 2 * m] += za * f.sin_m[m];
    }
}

// The order-l invariant Σ_k w_{l,m(k)}·s_k² of a block.
double nep_order_term(const double* block, int l);

// Flag 0: the four-body invariant of the order-2 sums.
double nep_four_body(const double* block);

// Flag terms 1 … 5.
double nep_flag_term(int flag, const double* block);

}  // namespace kelvane
