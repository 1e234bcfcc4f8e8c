// Special functions of the Gaussian-type radial integrals and of LODE.
#pragma once

namespace kelvane {

// Gamma(x); raises "Featomic radial basis is numerically singular" when the
// value is not finite or not positive.
double checked_tgamma(double x);

// Kummer's confluent hypergeometric function M(a, b, z); raises
// "Featomic radial integral overflow" when no finite value can be formed.
double hypergeometric_1f1(double a, double b, double z);

// The fixed 30-term large-argument series S30(a, b, z), with
// M(a, b, z) * Gamma(a) / Gamma(b) ~ e^z z^(a-b) S30 for large positive z.
double hypergeometric_1f1_asymptotic(double a, double b, double z);

// Exponential integral E1(x); +inf for x <= 0.
double exponential_integral_e1(double x);

}  // namespace kelvane
