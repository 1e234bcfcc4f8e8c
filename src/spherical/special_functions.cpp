#include "spherical/special_functions.hpp"

#include <math.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kRadialOverflow = "Featomic radial integral overflow";
constexpr double kPi = 3.141592653589793;

// Terms are fixed-size steps of a convergent series; past this many terms
// the arguments are far outside anything the radial integrals produce.
constexpr long double kMaxSeriesTerms = 1e7L;

// Terms of the large-argument series tried before it is declared too slow
// (the caller then sums the convergent series).
constexpr int kMaxLargeArgumentTerms = 200;

// log|Gamma(x)| with the sign of Gamma(x) (the reentrant form: workers call
// this concurrently and lgamma would write the shared signgam).
double log_abs_gamma(double x, int& sign) { return ::lgamma_r(x, &sign); }

// e^(-f) M(lambda, b, f) = M(b - lambda, b, -f) by the series of M, to 1e-15
// of the partial sum; false when max_terms pass first.
bool kummer_series(double lambda, double b, double f, int64_t max_terms, double& value) {
    double sum = 0.0, log_scale = 0.0;
    const bool converged = kummer_power_series(lambda, b, f, max_terms, 1e-15, sum, log_scale);
    value = std::exp(log_scale - f) * sum;
    return converged;
}

// The two-sided large-argument form of e^(-f) M(lambda, b, f) with 30 terms
// per side. `accurate` tells whether the last terms kept are below double
// precision of the result, i.e. whether the truncation is harmless.
double two_sided_form(double lambda, double b, double f, bool& accurate) {
    double w = 1.0, big_w = 1.0, v = 1.0, big_v = 1.0;
    for (int k = 1; k <= 30; ++k) {
        const double kd = k;
        w = -w * (b - lambda + kd - 1.0) * (lambda - kd) / (kd * f);
        big_w += w;
        v = -v * (kd + lambda - 1.0) * (lambda - b + kd) / (kd * f);
        big_v += v;
    }
    int sign_b = 1, sign_lambda = 1, sign_b_lambda = 1;
    const double lg_b = log_abs_gamma(b, sign_b);
    const double lg_lambda = log_abs_gamma(lambda, sign_lambda);
    const double lg_b_lambda = log_abs_gamma(b - lambda, sign_b_lambda);
    const double first = sign_b * sign_lambda * std::exp(lg_b - lg_lambda) * std::pow(f, lambda - b);
    const double second =
        sign_b * sign_b_lambda * std::exp(lg_b - lg_b_lambda - f) * std::pow(f, -lambda) * std::cos(kPi * lambda);
    const double value = first * big_w + second * big_v;
    const double error = std::fabs(first * w) + std::fabs(second * v);
    accurate = is_finite(value) && error <= 1e-16 * std::fabs(value);
    return value;
}

// e^(-f) M(lambda, b, f) for one lambda: the 500-term series for moderate f
// or negative lambda and the two-sided form otherwise, wherever either is
// accurate to double precision; elsewhere (the series stopped before it
// converged, or the 30-term form is truncated too early) the series summed
// to convergence.
double kummer_transformed(double lambda, double b, double f) {
    double value = 0.0;
    if (f <= std::fabs(b) + 30.0 || lambda < 0.0) {
        if (kummer_series(lambda, b, f, 500, value) && is_finite(value)) return value;
    }
    bool accurate = false;
    const double asymptotic = two_sided_form(lambda, b, f, accurate);
    if (accurate) return asymptotic;
    if (!kummer_series(lambda, b, f, kummer_series_term_budget(lambda, b, f), value) || !is_finite(value)) {
        throw std::invalid_argument(kRadialOverflow);
    }
    return value;
}

}  // namespace

int64_t kummer_series_term_budget(long double lambda, long double b, long double f) {
    const long double terms = 1000.0L + 4.0L * (f + std::fabs(lambda) + std::fabs(b));
    if (!(terms <= kMaxSeriesTerms)) throw std::invalid_argument(kRadialOverflow);
    return static_cast<int64_t>(terms);
}

template <class Real>
bool kummer_power_series(Real lambda, Real b, Real f, int64_t max_terms, Real tolerance, Real& sum, Real& log_scale) {
    // Rescaling by an exactly representable factor whose logarithm is known
    // to the working precision.
    Real factor, log_factor;
    if constexpr (std::is_same_v<Real, double>) {
        factor = 1e-250;
        log_factor = 575.6462732485114;  // 250 ln 10
    } else {
        factor = 0x1p-830L;
        log_factor = 575.3121598647546068163026608102865515L;  // 830 ln 2
    }
    // Locals rather than the outputs, which would go through memory each term.
    Real s = 1, partial = 1, scale = 0;
    bool converged = false;
    for (int64_t k = 1; k <= max_terms && !converged; ++k) {
        const Real kd = static_cast<Real>(k);
        if constexpr (std::is_same_v<Real, double>) {
            s = s * (kd + lambda - 1.0) * f / ((kd + b - 1.0) * kd);
            partial += s;
            converged = partial != 0.0 && std::fabs(s / partial) < tolerance;
        } else {
            // The ratio of the terms first and no division in the test keep
            // the slow divisions off the chain from one term to the next.
            s *= (kd + lambda - 1) * f / ((kd + b - 1) * kd);
            partial += s;
            converged = std::fabs(s) < tolerance * std::fabs(partial);
        }
        if (!converged && std::fabs(partial) > Real(1e250)) {
            partial *= factor;
            s *= factor;
            scale += log_factor;
        }
    }
    sum = partial;
    log_scale = scale;
    return converged;
}

template bool kummer_power_series<double>(double, double, double, int64_t, double, double&, double&);
template bool kummer_power_series<long double>(long double, long double, long double, int64_t, long double,
                                               long double&, long double&);

bool large_argument_series(long double a, long double b, long double z, long double tolerance, long double& sum) {
    long double t = 1;
    sum = 1;
    for (int k = 1; k <= kMaxLargeArgumentTerms; ++k) {
        const long double next = t * ((b - a + k - 1) * (k - a) / (k * z));
        if (std::fabs(next) >= std::fabs(t)) return false;  // past the smallest term
        t = next;
        sum += t;
        if (std::fabs(t) <= tolerance * std::fabs(sum)) return true;
    }
    return false;
}

double checked_tgamma(double x) {
    const double g = std::tgamma(x);
    if (!is_finite(g) || !(g > 0.0)) throw std::invalid_argument("Featomic radial basis is numerically singular");
    return g;
}

double hypergeometric_1f1_asymptotic(double a, double b, double z) {
    double sum = 1.0, t = 1.0;
    for (int k = 1; k <= 30; ++k) {
        t = t * (b - a + k - 1.0) * (k - a) / (k * z);
        sum += t;
    }
    return sum;
}

double hypergeometric_1f1(double a, double b, double z) {
    if (z < 0.0) {
        const double g = b - a;
        const double f = -z;
        if (g <= 0.0 && std::fabs(g - std::round(g)) <= 1e-12) {
            // Kummer's transformation: M(a, b, z) = e^z M(b - a, b, -z), a polynomial here.
            const int64_t m = checked_to_int64(-std::round(g), kRadialOverflow);
            double u = 1.0, sum = 1.0;
            for (int64_t i = 1; i <= m; ++i) {
                const double id = static_cast<double>(i);
                u = u * (id - 1.0 - static_cast<double>(m)) * f / ((b + id - 1.0) * id);
                sum += u;
            }
            const double value = std::exp(z) * sum;
            if (!is_finite(value)) throw std::invalid_argument(kRadialOverflow);
            return value;
        }
        if (f > 8.0) {
            double value;
            if (g >= 2.0) {
                // Climb from lambda in [0, 2) with the recurrence in lambda, which is
                // stable upwards because F grows with lambda.
                const double c = std::trunc(g);
                if (!(c <= kMaxSeriesTerms)) throw std::invalid_argument(kRadialOverflow);
                const int64_t steps = static_cast<int64_t>(c) - 1;
                double lambda = g - c + 1.0;
                double previous = kummer_transformed(g - c, b, f);
                double current = kummer_transformed(lambda, b, f);
                for (int64_t step = 0; step < steps; ++step, lambda += 1.0) {
                    const double next = ((2.0 * lambda - b + f) * current + (b - lambda) * previous) / lambda;
                    previous = current;
                    current = next;
                }
                value = current;
            } else {
                value = kummer_transformed(g, b, f);
            }
            if (!is_finite(value)) throw std::invalid_argument(kRadialOverflow);
            return value;
        }
    }
    // Power series. For z < 0 its terms alternate; once their magnitudes
    // outgrow the sum by more than a few bits (towards z = -8, where they
    // cancel to a small value) Kummer's transformation is summed instead.
    double sum = 1.0, t = 1.0, magnitude = 1.0;
    bool converged = false;
    for (int i = 1; i <= 9999; ++i) {
        t = t * (i + a - 1.0) * z / ((i + b - 1.0) * i);
        sum += t;
        magnitude += std::fabs(t);
        if (std::fabs(sum) * 2e-15 >= std::fabs(t)) {
            converged = true;
            break;
        }
        if (!is_finite(sum)) throw std::invalid_argument(kRadialOverflow);
    }
    if (converged && z < 0.0 && !(magnitude <= 8.0 * std::fabs(sum))) {
        double value = 0.0;
        if (!kummer_series(b - a, b, -z, 1000, value) || !is_finite(value)) {
            throw std::invalid_argument(kRadialOverflow);
        }
        return value;
    }
    return sum;
}

double exponential_integral_e1(double x) {
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        double power = 1.0, sum = 0.0;  // power = (-x)^k / k!
        for (int k = 1; k <= 199; ++k) {
            power = power * -x / k;
            const double t = power / k;
            sum += t;
            if (std::fabs(t) < 2e-16 * std::fmax(1.0, std::fabs(sum))) break;
        }
        return -0.5772156649015329 - std::log(x) - sum;
    }
    // Continued fraction e^(-x) / (x + 1 - 1^2/(x + 3 - 2^2/(x + 5 - ...))),
    // evaluated by the modified Lentz method; it converges fast for x >= 1.
    constexpr double tiny = 1e-300;
    double bk = x + 1.0, c = 1.0 / tiny, d = 1.0 / bk, h = d;
    for (int i = 1; i <= 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        bk += 2.0;
        d = 1.0 / (an * d + bk);
        c = bk + an / c;
        const double delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h * std::exp(-x);
}

}  // namespace kelvane
