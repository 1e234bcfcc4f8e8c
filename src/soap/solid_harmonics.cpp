#include "soap/solid_harmonics.hpp"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kY00 = 0.28209479177387814;

// Writes R_l,-m = c a and R_lm = c b around the degree's centre position, with the
// coefficient c = factor * sqrt(2) * N_lm times the z-dependent polynomial d; (a, b)
// are the real and imaginary parts of (x + iy)^m.
template <class T, class D>
inline void put_pair(T* centre, const double* norm_row, int m, double factor, D d, T a, T b) {
    const double c = factor * kSqrt2 * norm_row[m];
    const auto cd = c * d;
    centre[-m] = cd * a;
    centre[m] = cd * b;
}

// Closed polynomial forms of degrees 0 ... top (top <= 6), norms with row length L.
// Each value is N_lm s_m (-1)^m [r^(l-m) P_l^(m)(z/r)] Re/Im (x + iy)^m, the bracket a
// polynomial in z and r^2. T is double or a vector of doubles, one neighbour per
// lane with the same operations, so every lane is bitwise the scalar value.
template <class T>
inline void closed_forms(T x, T y, T z, int top, const double* norms, int64_t L, T* out) {
    out[0] = T{} + norms[0];
    if (top < 1) return;

    {
        const double* n = norms + L;
        T* c = out + 2;
        c[0] = n[0] * z;
        put_pair(c, n, 1, -1.0, 1.0, x, y);
    }
    if (top < 2) return;

    const T x2 = x * x;
    const T y2 = y * y;
    const T z2 = z * z;
    const T r2 = x2 + y2 + z2;
    const T a2 = x2 - y2;
    const T b2 = (x + x) * y;
    {
        const double* n = norms + 2 * L;
        T* c = out + 6;
        c[0] = (n[0] * 0.5) * (3.0 * z2 - r2);
        put_pair(c, n, 1, -3.0, z, x, y);
        put_pair(c, n, 2, 3.0, 1.0, a2, b2);
    }
    if (top < 3) return;

    const T a3 = x * a2 - y * b2;
    const T b3 = x * b2 + y * a2;
    {
        const double* n = norms + 3 * L;
        T* c = out + 12;
        c[0] = (n[0] * 0.5) * (z * (5.0 * z2 - 3.0 * r2));
        put_pair(c, n, 1, -1.5, 5.0 * z2 - r2, x, y);
        put_pair(c, n, 2, 15.0, z, a2, b2);
        put_pair(c, n, 3, -15.0, 1.0, a3, b3);
    }
    if (top < 4) return;

    const T z4 = z2 * z2;
    const T r4 = r2 * r2;
    const T z2r2 = z2 * r2;
    const T a4 = x * a3 - y * b3;
    const T b4 = x * b3 + y * a3;
    {
        const double* n = norms + 4 * L;
        T* c = out + 20;
        c[0] = (n[0] * 0.125) * (35.0 * z4 - 30.0 * z2r2 + 3.0 * r4);
        put_pair(c, n, 1, -2.5, z * (7.0 * z2 - 3.0 * r2), x, y);
        put_pair(c, n, 2, 7.5, 7.0 * z2 - r2, a2, b2);
        put_pair(c, n, 3, -105.0, z, a3, b3);
        put_pair(c, n, 4, 105.0, 1.0, a4, b4);
    }
    if (top < 5) return;

    const T a5 = x * a4 - y * b4;
    const T b5 = x * b4 + y * a4;
    {
        const double* n = norms + 5 * L;
        T* c = out + 30;
        c[0] = (n[0] * 0.125) * (z * (63.0 * z4 - 70.0 * z2r2 + 15.0 * r4));
        put_pair(c, n, 1, -1.875, 21.0 * z4 - 14.0 * z2r2 + r4, x, y);
        put_pair(c, n, 2, 52.5, z * (3.0 * z2 - r2), a2, b2);
        put_pair(c, n, 3, -52.5, 9.0 * z2 - r2, a3, b3);
        put_pair(c, n, 4, 945.0, z, a4, b4);
        put_pair(c, n, 5, -945.0, 1.0, a5, b5);
    }
    if (top < 6) return;

    const T a6 = x * a5 - y * b5;
    const T b6 = x * b5 + y * a5;
    {
        const double* n = norms + 6 * L;
        T* c = out + 42;
        const T z6 = z4 * z2;
        const T z4r2 = z4 * r2;
        const T z2r4 = z2 * r4;
        const T r6 = r4 * r2;
        c[0] = (n[0] * 0.0625) * (231.0 * z6 - 315.0 * z4r2 + 105.0 * z2r4 - 5.0 * r6);
        put_pair(c, n, 1, -2.625, z * (33.0 * z4 - 30.0 * z2r2 + 5.0 * r4), x, y);
        put_pair(c, n, 2, 13.125, 33.0 * z4 - 18.0 * z2r2 + r4, a2, b2);
        put_pair(c, n, 3, -157.5, z * (11.0 * z2 - 3.0 * r2), a3, b3);
        put_pair(c, n, 4, 472.5, 11.0 * z2 - r2, a4, b4);
        put_pair(c, n, 5, -10395.0, z, a5, b5);
        put_pair(c, n, 6, 10395.0, 1.0, a6, b6);
    }
}

// Cartesian recurrences on C_l^m = r^l P_l^m cos(m phi) and S_l^m = r^l P_l^m sin(m phi)
// for l_max = 5; polynomial in x, y, z, so no square root or angle is needed.
void cartesian_recurrence_l5(double x, double y, double z, const double* norms, double* out) {
    constexpr int top = 5;
    constexpr int64_t L = top + 1;
    double C[7][7];
    double S[7][7];
    const double r2 = x * x + y * y + z * z;
    C[0][0] = 1.0;
    S[0][0] = 0.0;
    // Fully unrolled, the tables live in registers; rolled loops cost twice the time.
#pragma GCC unroll 8
    for (int m = 1; m <= top; ++m) {
        const double f = -(2.0 * m - 1.0);
        C[m][m] = f * (x * C[m - 1][m - 1] - y * S[m - 1][m - 1]);
        S[m][m] = f * (x * S[m - 1][m - 1] + y * C[m - 1][m - 1]);
    }
#pragma GCC unroll 8
    for (int m = 0; m < top; ++m) {
        const double f = (2.0 * m + 1.0) * z;
        C[m + 1][m] = f * C[m][m];
        S[m + 1][m] = f * S[m][m];
#pragma GCC unroll 8
        for (int l = m + 2; l <= top; ++l) {
            const double g = (2.0 * l - 1.0) * z;
            const double h = (l + m - 1.0) * r2;
            const double d = l - m;
            C[l][m] = (g * C[l - 1][m] - h * C[l - 2][m]) / d;
            S[l][m] = (g * S[l - 1][m] - h * S[l - 2][m]) / d;
        }
    }
#pragma GCC unroll 8
    for (int l = 0; l <= top; ++l) {
        const double* n = norms + l * L;
        double* c = out + l * l + l;
        c[0] = n[0] * C[l][0];
#pragma GCC unroll 8
        for (int m = 1; m <= l; ++m) {
            const double v = kSqrt2 * n[m];
            c[-m] = v * C[l][m];
            c[m] = v * S[l][m];
        }
    }
}

// Any degree: spherical angles and the three-term Legendre recurrence, the Legendre
// values P_l^m(cos theta) kept in scratch at l*L + m.
void spherical_recurrence(double x, double y, double z, int32_t l_max, const double* norms, double* out,
                          double* legendre) {
    const int64_t L = int64_t{l_max} + 1;
    const int64_t count = L * L;
    std::fill_n(legendre, count, 0.0);
    const double rho2 = x * x + y * y;
    const double r2 = rho2 + z * z;
    const double r = std::sqrt(r2);
    if (r == 0.0) {
        std::fill_n(out, count, 0.0);
        out[0] = kY00;
        return;
    }
    const double t = std::max(std::min(z / r, 1.0), -1.0);
    const double sin_theta = std::sqrt(std::max(rho2 / r2, 0.0));
    const double rho = std::sqrt(rho2);
    double cos_phi = 1.0;
    double sin_phi = 0.0;
    if (rho != 0.0) {
        cos_phi = x / rho;
        sin_phi = y / rho;
    }

    double pmm = 1.0;
    for (int64_t m = 0; m <= l_max; ++m) {
        if (m > 0) pmm *= -(2.0 * static_cast<double>(m) - 1.0) * sin_theta;
        legendre[m * L + m] = pmm;
        if (m == l_max) break;
        legendre[(m + 1) * L + m] = (2.0 * static_cast<double>(m) + 1.0) * t * pmm;
        for (int64_t l = m + 2; l <= l_max; ++l) {
            const double dl = static_cast<double>(l);
            const double dm = static_cast<double>(m);
            legendre[l * L + m] =
                ((2.0 * dl - 1.0) * t * legendre[(l - 1) * L + m] - (dl + dm - 1.0) * legendre[(l - 2) * L + m]) /
                (dl - dm);
        }
    }

    // r^l by repeated multiplication: exact for l <= 2 and within a few ulps above,
    // without a pow call per degree.
    double a = 1.0;
    for (int64_t l = 0; l <= l_max; ++l) {
        if (l > 0) a *= r;
        const double* n = norms + l * L;
        const double* p = legendre + l * L;
        double* c = out + l * l + l;
        c[0] = a * n[0] * p[0];
        const double sa = kSqrt2 * a;
        double cos_m = 1.0;
        double sin_m = 0.0;
        for (int64_t m = 1; m <= l; ++m) {
            const double next_cos = cos_m * cos_phi - sin_m * sin_phi;
            sin_m = cos_m * sin_phi + sin_m * cos_phi;
            cos_m = next_cos;
            const double v = sa * n[m] * p[m];
            c[-m] = v * cos_m;
            c[m] = v * sin_m;
        }
    }
}

typedef double double_pair __attribute__((vector_size(16)));

}  // namespace

void weighted_solid_harmonics_l6(int64_t K, const double* xs, const double* ys, const double* zs,
                                 const double* norms, const double* w, double* table) {
    double_pair pair[49];
    int64_t e = 0;
    for (; e + 2 <= K; e += 2) {
        closed_forms<double_pair>(double_pair{xs[e], xs[e + 1]}, double_pair{ys[e], ys[e + 1]},
                                  double_pair{zs[e], zs[e + 1]}, 6, norms, 7, pair);
        for (int64_t lm = 0; lm < 49; ++lm) {
            table[lm * K + e] = pair[lm][0] * w[e];
            table[lm * K + e + 1] = pair[lm][1] * w[e + 1];
        }
    }
    for (; e < K; ++e) {
        double one[49];
        closed_forms(xs[e], ys[e], zs[e], 6, norms, 7, one);
        for (int64_t lm = 0; lm < 49; ++lm) table[lm * K + e] = one[lm] * w[e];
    }
}

void real_solid_harmonics_l6(double x, double y, double z, const double* norms, double* out) {
    closed_forms(x, y, z, 6, norms, 7, out);
}

void real_solid_harmonics(double x, double y, double z, int32_t l_max, const double* norms, double* out,
                          double* scratch) {
    if (l_max < 0) return;
    if (l_max <= 4) {
        closed_forms(x, y, z, l_max, norms, int64_t{l_max} + 1, out);
    } else if (l_max == 5) {
        cartesian_recurrence_l5(x, y, z, norms, out);
    } else if (l_max == 6) {
        real_solid_harmonics_l6(x, y, z, norms, out);
    } else {
        spherical_recurrence(x, y, z, l_max, norms, out, scratch);
    }
}

}  // namespace kelvane
