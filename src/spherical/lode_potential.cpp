/*
 * Computes the smeared-potential Fourier coefficient for one |k|. It picks a closed form f_p(b) of
 * b = k^2 sigma^2 / 2 by exponent, then scales it by (2 sigma^2)^((3-p)/2) pi^1.5 / Gamma(p/2).
 */
#include "spherical/lode_potential.hpp"

#include <cmath>
#include <stdexcept>

#include "spherical/special_functions.hpp"

namespace kelvane {

double lode_potential_coefficient(double k, int32_t exponent, double density_width) {
    constexpr double pi = 3.141592653589793;
    constexpr double four_sqrt_pi = 7.0898154036220635;
    const double sigma = density_width;
    // Example: k = 2 and sigma = 0.5 give b = 4 * 0.25 / 2 = 0.5.
    const double b = k * k * sigma * sigma / 2.0;
    // Exponent 1 returns before the range check and skips the common scaling; k must be nonzero
    // here.
    if (exponent == 1) return 12.566370614359172 * std::exp(-b) / (k * k);
    if (exponent < 1 || exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    const double root_b = std::sqrt(b);
    const double e = std::exp(-b);
    // Every f_p(b) carries the factor e^(-b): once it underflows the coefficient
    // is 0, while the closed forms would multiply infinite powers of b by 0.
    if (e == 0.0) return 0.0;
    double f = 0.0;
    switch (exponent) {
        case 2: f = std::erfc(root_b) * std::sqrt(pi / b); break;
        case 3: f = exponential_integral_e1(b); break;
        case 4: f = 2.0 * (e - std::sqrt(pi * b) * std::erfc(root_b)); break;
        case 5: f = e - b * exponential_integral_e1(b); break;
        case 6: f = (four_sqrt_pi * std::pow(b, 1.5) * std::erfc(root_b) + e * (2.0 - 4.0 * b)) / 3.0; break;
        case 7: f = (b * b * exponential_integral_e1(b) + e * (1.0 - b)) / 2.0; break;
        case 8:
            f = -0.13333333333333333 * (four_sqrt_pi * std::pow(b, 2.5) * std::erfc(root_b) +
                                        e * (2.0 * b - 3.0 - 4.0 * b * b));
            break;
        // Only exponent 9 reaches the default, since the range check rejected everything outside
        // 1..9.
        default: f = (e * (b * b - b + 2.0) - b * b * b * exponential_integral_e1(b)) / 6.0; break;
    }
    const double p = exponent;
    // Example: p = 3 gives (2 sigma^2)^0 = 1 and Gamma(1.5) = sqrt(pi)/2, so the result is 2 pi
    // E1(b).
    return std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(pi, 1.5) / checked_tgamma(p / 2.0) * f;
}

}  // namespace kelvane
