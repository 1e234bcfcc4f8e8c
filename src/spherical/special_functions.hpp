// Special functions of the Gaussian-type radial integrals and of LODE.
#pragma once

#include <cstdint>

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

// M(lambda, b, f) = e^log_scale * sum by its power series in the precision of
// Real (double or long double), summed until a term is below `tolerance` of
// the partial sum; false when max_terms pass first. The partial sums are
// rescaled (into log_scale) so that large f does not overflow.
// Terms that power series may take for these arguments: a fixed number plus
// steps in proportion to them. Raises "Featomic radial integral overflow" past
// 1e7, arguments far outside anything the radial integrals produce.
int64_t kummer_series_term_budget(long double lambda, long double b, long double f);

template <class Real>
bool kummer_power_series(Real lambda, Real b, Real f, int64_t max_terms, Real tolerance, Real& sum, Real& log_scale);

// The large-argument series S(a, b, z) of the same form as
// hypergeometric_1f1_asymptotic in extended precision, summed until a term is
// at most `tolerance` of the sum (true), or false once the terms stop
// shrinking first (the series is then not accurate to that tolerance at z).
bool large_argument_series(long double a, long double b, long double z, long double tolerance, long double& sum);

// Exponential integral E1(x); +inf for x <= 0.
double exponential_integral_e1(double x);

}  // namespace kelvane
