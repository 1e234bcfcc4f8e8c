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

// Coefficients of z^0 … z^8 of Z_{l,m}, in the flat (l, m) order.
inline constexpr double kNepZCoefficients[44][9] = {
    // l = 1
    {0, 1}, {1},
    // l = 2
    {-1, 0, 3}, {0, 1}, {1},
    // l = 3
    {0, -3, 0, 5}, {-1, 0, 5}, {0, 1}, {1},
    // l = 4
    {3, 0, -30, 0, 35}, {0, -3, 0, 7}, {-1, 0, 7}, {0, 1}, {1},
    // l = 5
    {0, 15, 0, -70, 0, 63}, {1, 0, -14, 0, 21}, {0, -1, 0, 3}, {-1, 0, 9}, {0, 1}, {1},
    // l = 6
    {-5, 0, 105, 0, -315, 0, 231}, {0, 5, 0, -30, 0, 33}, {1, 0, -18, 0, 33}, {0, -3, 0, 11}, {-1, 0, 11},
    {0, 1}, {1},
    // l = 7
    {0, -35, 0, 315, 0, -693, 0, 429}, {-5, 0, 135, 0, -495, 0, 429}, {0, 15, 0, -110, 0, 143},
    {3, 0, -66, 0, 143}, {0, -3, 0, 13}, {-1, 0, 13}, {0, 1}, {1},
    // l = 8
    {35, 0, -1260, 0, 6930, 0, -12012, 0, 6435}, {0, -35, 0, 385, 0, -1001, 0, 715},
    {-1, 0, 33, 0, -143, 0, 143}, {0, 3, 0, -26, 0, 39}, {1, 0, -26, 0, 65}, {0, -1, 0, 5}, {-1, 0, 15},
    {0, 1}, {1}};

// The factors of orders 1 … L for the unit vector (x, y, z). L is a template
// argument so that the loops unroll and the table's zeros fold away.
template <int L>
inline void nep_angular_factors(double x, double y, double z, NepAngularFactors& out) {
    double powers[kNepMaxL + 1];
    powers[0] = 1.0;
    for (int k = 1; k <= L; ++k) powers[k] = powers[k - 1] * z;
    for (int l = 1; l <= L; ++l) {
        for (int m = 0; m <= l; ++m) {
            const int index = nep_poly_index(l, m);
            const double* c = kNepZCoefficients[index];
            // Increasing powers from the lowest term present.
            int k = 0;
            while (c[k] == 0.0) ++k;
            double v = c[k] * powers[k];
            for (++k; k <= l - m; ++k) {
                if (c[k] != 0.0) v += c[k] * powers[k];
            }
            out.z_poly[index] = v;
        }
    }
    out.cos_m[0] = 1.0;
    out.sin_m[0] = 0.0;
    out.cos_m[1] = x;
    out.sin_m[1] = y;
    for (int m = 1; m < L; ++m) {
        out.cos_m[m + 1] = out.cos_m[m] * x - out.sin_m[m] * y;
        out.sin_m[m + 1] = out.cos_m[m] * y + out.sin_m[m] * x;
    }
}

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
