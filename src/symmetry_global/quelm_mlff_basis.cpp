/*
 * Builds the radial basis and feature widths, then evaluates the cut-off and radial functions from
 * them. For each degree l up to l_max it finds the first n_radial positive zeros of j_l by a scan
 * and bisection, keeps per degree only the zeros not beyond the smallest last zero, and normalises
 * each j_l(z r / r_cut) over [0, r_cut] with a 240-point Gauss-Legendre rule. The radial function
 * and width calls index the tables by l and n, so the basis must be built first.
 */
#include "symmetry_global/quelm_mlff_basis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/numerics.hpp"
#include "spherical/spherical_bessel_j.hpp"

namespace kelvane {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kNodes = 240;
constexpr double kScanStep = 0.39269908169872414;  // pi / 8

struct GaussLegendreRule {
    std::array<double, kNodes> node{};
    std::array<double, kNodes> weight{};
};

// The 240-point rule on [-1, 1] by Newton's method on P_240, nodes ascending.
GaussLegendreRule gauss_legendre_rule() {
    GaussLegendreRule rule;
    for (int j = 0; j < kNodes / 2; ++j) {
        // Starting guess near the j-th largest root of P_240; with j from 0 it starts near 1, so
        // the positive root lands at the top and its mirror at the bottom.
        double x = std::cos((j + 0.75) * kPi / (kNodes + 0.5));
        double x_new = x;
        double pp = 0.0;
        // At most 100 Newton steps; the loop stops once a step moves x by less than 3e-14.
        for (int update = 0; update < 100; ++update) {
            double p1 = 1.0;
            double p2 = 0.0;
            double p_previous = 1.0;
            double p_current = x;
            // The three-term recurrence leaves P_240(x) in p_current and P_239(x) in p_previous.
            for (int k = 2; k <= kNodes; ++k) {
                const double p_next = ((2.0 * k - 1.0) * x * p_current - (k - 1.0) * p_previous) / k;
                p_previous = p_current;
                p_current = p_next;
            }
            p1 = p_current;
            p2 = p_previous;
            // P_n'(x) = n (x P_n - P_(n-1)) / (x^2 - 1), which is also needed for the weight.
            pp = ((p1 * x - p2) * kNodes) / (x * x - 1.0);
            x_new = x - p1 / pp;
            if (std::fabs(x_new - x) < 3e-14) break;
            x = x_new;
        }
        rule.node[j] = -x_new;
        rule.node[kNodes - 1 - j] = x_new;
        // The rule is symmetric, so one root fills a mirrored pair of nodes with equal weights 2 /
        // ((1 - x^2) P'^2).
        rule.weight[j] = rule.weight[kNodes - 1 - j] = 2.0 / ((1.0 - x_new * x_new) * pp * pp);
    }
    return rule;
}

// Scans j_l on a grid of spacing pi/8 (finer than the spacing of its zeros)
// and bisects every sign change; `previous` follows every scan point, so each
// change is bracketed once.
std::vector<double> bessel_zeros(int32_t l, int32_t count) {
    std::vector<double> zeros;
    zeros.reserve(static_cast<size_t>(count));
    double previous = spherical_bessel_j(l, 1e-4);
    // From l = 58 on, j_l(1e-4) underflows to 0, which would pass for a zero
    // at the origin; j_l is positive there.
    if (previous == 0.0) previous = std::numeric_limits<double>::min();
    // The scan stops at (l + count + 8) pi; for l = 0, count = 4 that is 12 pi, while the zeros of
    // j_0 = sin x / x are pi, 2 pi, 3 pi, 4 pi.
    const double end = static_cast<double>(l + count + 8) * kPi;
    // The first point is pi/8 + 1e-4, so the first bracket is [1e-4, pi/8 + 1e-4], meeting the
    // value taken at 1e-4.
    for (double g = 0.39279908169872413; end > g; g = g + kScanStep) {
        const double w = spherical_bessel_j(l, g);
        // A scan point where j_l is exactly 0 is caught one step later: j_l(lo) = 0 keeps every
        // product at 0, so bisection closes in on lo.
        if (previous == 0.0 || w * previous < 0.0) {
            double lo = g - kScanStep;
            double hi = g;
            // 64 halvings shrink a pi/8 bracket below the spacing of doubles near it.
            for (int halving = 0; halving < 64; ++halving) {
                const double mid = (lo + hi) * 0.5;
                // Keeps the half with the sign change; a product of 0 counts, so a zero at a bound
                // is kept.
                if (spherical_bessel_j(l, lo) * spherical_bessel_j(l, mid) <= 0.0)
                    hi = mid;
                else
                    lo = mid;
            }
            zeros.push_back((lo + hi) * 0.5);
            if (static_cast<int32_t>(zeros.size()) == count) break;
        }
        previous = w;
    }
    if (static_cast<int32_t>(zeros.size()) < count)
        throw std::runtime_error("could not construct QUELM-MLFF radial basis zeros");
    return zeros;
}

}  // namespace

double legendre_polynomial(int32_t l, double x) {
    if (l == 0) return 1.0;
    x = x < 1.0 ? x : 1.0;
    x = x > -1.0 ? x : -1.0;
    if (l == 1) return x;
    double p_previous = 1.0;
    double p = x;
    // Each pass turns P_(i-1), P_i into P_(i+1), so after l - 1 passes p is P_l.
    for (int32_t i = 1; i < l; ++i) {
        const double next = legendre_next(i, x, p, p_previous);
        p_previous = p;
        p = next;
    }
    return p;
}

double quelm_mlff_cutoff(int32_t code, double r, double r_cut) {
    if (r > r_cut) return 0.0;
    switch (code) {
    case kQuelmMlffCosine:
        return (std::cos(r * kPi / r_cut) + 1.0) * 0.5;
    case kQuelmMlffCubic: {
        // u maps [r_cut/2, r_cut] onto [-1, 1]: the cubic gives (-1 + 3 + 2)/4 = 1 at u = -1 and
        // (1 - 3 + 2)/4 = 0 at u = 1.
        const double u = r * 4.0 / r_cut - 3.0;
        if (u < -1.0) return 1.0;
        if (u < 1.0) return (((u * u * u) - (u * 3.0)) + 2.0) * 0.25;
        return 0.0;
    }
    default: {
        // Value 1 up to r_inner; at r = r_inner the polynomial's numerator equals (r_cut^2 -
        // r_inner^2)^3, giving 1, and at r = r_cut it is 0.
        const double r_inner = r_cut > 0.5 ? r_cut - 0.5 : r_cut * 0.5;
        double value = 1.0;
        if (r > r_inner) {
            const double outer = r_cut * r_cut - r * r;
            value = ((2.0 * r * r + r_cut * r_cut - (r_inner * 3.0) * r_inner) * (outer * outer)) /
                    std::pow(r_cut * r_cut - r_inner * r_inner, 3);
        }
        if (code == kQuelmMlffPolynomial) return value;
        // Every other code also divides by 1 + (r/2)^7, which halves the value at r = 2.
        return value / (std::pow(r * 0.5, 7) + 1.0);
    }
    }
}

void build_quelm_mlff_radial_basis(const QUELMMlffOptions& o, QuelmMlffRadialBasis& basis) {
    if (!basis.zeros.empty()) return;
    const size_t degrees = static_cast<size_t>(o.l_max) + 1;
    std::vector<std::vector<double>> zeros(degrees);
    for (int32_t l = 0; l <= o.l_max; ++l) zeros[static_cast<size_t>(l)] = bessel_zeros(l, o.n_radial);

    // d is the smallest last zero over all degrees. For l_max = 1, n_radial = 2: j_0 has pi and 2
    // pi, j_1 has about 4.493 and 7.725, so d = 2 pi and the counts are 2 and 1.
    double d = zeros[0].back();
    for (const auto& z : zeros) d = std::min(d, z.back());
    std::vector<int32_t> counts(degrees);
    for (size_t l = 0; l < degrees; ++l) {
        const auto c = static_cast<int32_t>(std::count_if(zeros[l].begin(), zeros[l].end(),
                                                          [d](double z) { return z <= d; }));
        counts[l] = std::max(c, 1);
    }

    const GaussLegendreRule rule = gauss_legendre_rule();
    // Nodes map from [-1, 1] to t in [0, r_cut] and weights scale by h, so sum approximates the
    // integral of t^2 j_l(z t / r_cut)^2.
    const double h = o.r_cut * 0.5;
    std::vector<std::vector<double>> norms(degrees);
    for (int32_t l = 0; l <= o.l_max; ++l) {
        auto& row = norms[static_cast<size_t>(l)];
        row.resize(static_cast<size_t>(counts[static_cast<size_t>(l)]));
        for (size_t n = 0; n < row.size(); ++n) {
            const double z = zeros[static_cast<size_t>(l)][n];
            double sum = 0.0;
            for (int m = 0; m < kNodes; ++m) {
                const double t = (rule.node[m] + 1.0) * h;
                const double a = spherical_bessel_j(l, (t * z) / o.r_cut);
                sum += (((h * rule.weight[m]) * t) * t) * a * a;
            }
            const double norm = std::sqrt(sum);
            // An r_cut near the limits of double range under- or overflows r^2 j^2.
            if (!is_finite(norm) || !(norm > 0.0)) throw std::invalid_argument(kQuelmMlffParameterMessage);
            row[n] = norm;
        }
    }
    // The tables are stored only after every norm passed, so a throw leaves `basis` empty and open
    // to another build.
    basis.zeros = std::move(zeros);
    basis.norms = std::move(norms);
    basis.radial_counts = std::move(counts);
}

namespace {

double radial_value(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis, int32_t l, size_t n, double r,
                    double fc) {
    const auto li = static_cast<size_t>(l);
    // n must stay below radial_counts[l], the length of the norms row.
    return fc * spherical_bessel_j(l, (r * basis.zeros[li][n]) / o.r_cut) / basis.norms[li][n];
}

}  // namespace

double quelm_mlff_radial_function(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis, int32_t l,
                                  int32_t n, double r) {
    return radial_value(o, basis, l, static_cast<size_t>(n), r, quelm_mlff_cutoff(o.cutoff_function, r, o.r_cut));
}

void quelm_mlff_radial_functions(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis, int32_t l, double r,
                                 double cutoff_value, double* out) {
    // Writes radial_counts[l] values, so `out` needs that many.
    const size_t count = basis.norms[static_cast<size_t>(l)].size();
    for (size_t n = 0; n < count; ++n) out[n] = radial_value(o, basis, l, n, r, cutoff_value);
}

// With 2 species and counts {2, 1}: radial is 4; l = 0 has a = 4, 10 entries from column 4; l = 1
// has a = 2, 3 entries from column 14; features is 17.
QuelmMlffWidths quelm_mlff_widths(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis) {
    const char* message = kQuelmMlffParameterMessage;
    const auto n_species = static_cast<int64_t>(o.species.size());
    QuelmMlffWidths w;
    if (o.include_radial) w.radial = checked_mul(n_species, basis.radial_counts.at(0), message);
    if (o.include_angular) {
        w.angular_start.resize(basis.radial_counts.size());
        for (size_t l = 0; l < basis.radial_counts.size(); ++l) {
            w.angular_start[l] = checked_add(w.radial, w.angular, message);
            const int64_t a = checked_mul(n_species, basis.radial_counts[l], message);
            // a (a + 1) is checked before halving and is always even, so the division is exact.
            const int64_t triangle = checked_mul(a, checked_add(a, 1, message), message) / 2;
            w.angular = checked_add(w.angular, triangle, message);
        }
    }
    w.features = checked_add(w.radial, w.angular, message);
    return w;
}

}  // namespace kelvane
