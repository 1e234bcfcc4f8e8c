/*
 * Computes the real spherical harmonics of a vector's direction up to degree max_angular. It first
 * normalises the vector. It then fills normalised associated Legendre values in a triangular
 * scratch array, using recurrences in l. Finally it multiplies each order m by recurrence-built
 * cosines and sines of m phi, writing entry (l, m) at index l^2 + l + m.
 */
#include "spherical/spherical_harmonics.hpp"

#include <cmath>
#include <cstddef>

namespace kelvane {

void compute_real_spherical_harmonics(const double v[3], int32_t max_angular, std::vector<double>& harmonics,
                                      std::vector<double>& legendre) {
    const int64_t L = max_angular < 0 ? 0 : max_angular;
    // For a negative max_angular this sizes the array for degree 0, and the branch below then
    // clears it, so harmonics ends empty.
    harmonics.assign(static_cast<size_t>((L + 1) * (L + 1)), 0.0);
    if (max_angular < 0) {
        harmonics.clear();
        return;
    }
    const double rho = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    double ux = 0.0, uy = 0.0, uz = 1.0;
    if (!(rho < 1e-6)) {
        ux = v[0] / rho;
        uy = v[1] / rho;
        uz = v[2] / rho;
    }
    legendre.assign(static_cast<size_t>((L + 1) * (L + 2) / 2), 0.0);
    double* P = legendre.data();
    double* Y = harmonics.data();
    const double z = uz;
    const double s = std::hypot(ux, uy);
    auto at = [](int64_t l, int64_t m) { return l * (l + 1) / 2 + m; };

    // P includes 1/sqrt(2 pi); its diagonal carries (-1)^l.
    P[0] = 0.3989422804014327;
    if (L >= 1) {
        P[at(1, 0)] = z * 1.7320508075688772 * 0.3989422804014327;
        P[at(1, 1)] = s * (-1.224744871391589) * 0.3989422804014327;
    }
    for (int64_t l = 2; l <= L; ++l) {
        const double ld = static_cast<double>(l);
        // The three-term recurrence needs P(l-2, m), which exists only for m <= l-2; the two
        // highest orders come from the diagonal instead.
        for (int64_t m = 0; m <= l - 2; ++m) {
            const double md = static_cast<double>(m);
            const double lm1 = ld - 1.0;
            P[at(l, m)] = (z * P[at(l - 1, m)] -
                           std::sqrt((lm1 * lm1 - md * md) / (4.0 * lm1 * lm1 - 1.0)) * P[at(l - 2, m)]) *
                          std::sqrt((4.0 * ld * ld - 1.0) / (ld * ld - md * md));
        }
        P[at(l, l - 1)] = std::sqrt(2.0 * ld + 1.0) * z * P[at(l - 1, l - 1)];
        P[at(l, l)] = -std::sqrt(0.5 / ld + 1.0) * s * P[at(l - 1, l - 1)];
    }
    // Order 0 takes only the Legendre column, scaled by 1/sqrt 2.
    for (int64_t l = 0; l <= L; ++l) Y[l * l + l] = P[at(l, 0)] / 1.4142135623730951;

    double c = 1.0, t = 0.0;
    // At the poles s is below machine epsilon, so c = 1 and t = 0, which takes phi as 0.
    if (s > 2.220446049250313e-16) {
        c = ux / s;
        t = uy / s;
    }
    // C_m = (-1)^m cos(m phi), S_m = (-1)^m sin(m phi) by three-term recurrences;
    // their sign cancels the one of the Legendre diagonal.
    double c_prev2 = -c, c_prev = 1.0, s_prev2 = t, s_prev = 0.0;  // values at m-2, m-1 for m = 1
    // At m = 1 the recurrence gives cm = -2c*1 - (-c) = -c and sm = -2c*0 - t = -t, which are (-1)
    // cos phi and (-1) sin phi.
    for (int64_t m = 1; m <= L; ++m) {
        const double cm = -2.0 * c * c_prev - c_prev2;
        const double sm = -2.0 * c * s_prev - s_prev2;
        for (int64_t l = m; l <= L; ++l) {
            const double p = P[at(l, m)];
            Y[l * l + l + m] = cm * p;
            Y[l * l + l - m] = sm * p;
        }
        c_prev2 = c_prev;
        c_prev = cm;
        s_prev2 = s_prev;
        s_prev = sm;
    }
}

}  // namespace kelvane
