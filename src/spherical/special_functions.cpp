#include "spherical/special_functions.hpp"

#include <math.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kRadialOverflow = "Featomic radial integral overflow";
constexpr double kPi = 3.141592653589793;

// Terms are fixed-size steps of a convergent series; past this many terms
// the arguments are far outside anything the radial integrals produce.
constexpr double kMaxSeriesTerms = 1e7;

// log|Gamma(x)| with the sign of Gamma(x) (the reentrant form: workers call
// this concurrently and lgamma would write the shared signgam).
double log_abs_gamma(double x, int& sign) { return ::lgamma_r(x, &sign); }

// e^(-f) * sum_k (lambda)_k f^k / ((b)_k k!), that is e^(-f) M(lambda, b, f)
// = M(b - lambda, b, -f). Sums until the term is below 1e-15 of the partial
// sum; false when max_terms pass first. The running values are rescaled so
// that large f does not overflow before the factor e^(-f) is applied.
bool kummer_series(double lambda, double b, double f, int64_t max_terms, double& value) {
    double sum = 1.0, s = 1.0, log_scale = 0.0;
    for (int64_t k = 1; k <= max_terms; ++k) {
        const double kd = static_cast<double>(k);
        s = s * (kd + lambda - 1.0) * f / ((kd + b - 1.0) * kd);
        sum += s;
        if (sum != 0.0 && std::fabs(s / sum) < 1e-15) {
            value = std::exp(log_scale - f) * sum;
            return true;
        }
        if (std::fabs(sum) > 1e250) {
            sum *= 1e-250;
            s *= 1e-250;
            log_scale += 575.6462732485114;  // 250 ln 10
        }
    }
    value = std::exp(log_scale - f) * sum;
    return false;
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
    const double max_terms = 1000.0 + 4.0 * (f + std::fabs(lambda) + std::fabs(b));
    if (!(max_terms <= kMaxSeriesTerms)) throw std::invalid_argument(kRadialOverflow);
    if (!kummer_series(lambda, b, f, static_cast<int64_t>(max_terms), value) || !is_finite(value)) {
        throw std::invalid_argument(kRadialOverflow);
    }
    return value;
}

}  // namespace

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
