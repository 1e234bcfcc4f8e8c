/*
 * Builds, per species, the SOAPTurbo radial basis and expands one neighbour's Gaussian density in
 * it. build_soap_turbo_radial_basis fixes the per-species constants and the orthonormalising
 * matrix W = S^(-1/2) from soap_turbo_overlap_matrix. soap_turbo_radial_coefficients then combines
 * the inner-region integrals, the buffer-zone integrals and, for Poly3Gauss, a Gaussian overlap
 * into raw coefficients, weights them and multiplies by W. soap_turbo_central_gaussian_term gives
 * the centre atom's own share under Poly3Gauss, which the coefficient routine leaves at zero. All
 * three integral routines share a two-term recurrence seeded from the error function.
 */
#include "soap/soap_turbo_radial.hpp"

#include <array>
#include <cmath>

namespace kelvane {

namespace {

constexpr double kSqrtHalfPi = 1.2533141373155001;   // sqrt(pi / 2)
constexpr double kSqrtTwoOverPi = 0.7978845608028654; // sqrt(2 / pi)
constexpr double kSqrtEightOverPi = 1.5957691216057308;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrtFourPi = 3.5449077018110318;
constexpr double kPi = 3.141592653589793;

double pi_quarter() { return std::pow(kPi, 0.25); }

}  // namespace

SquareMatrix soap_turbo_overlap_matrix(const SoapTurboOptions& o, size_t s) {
    const int n = o.alpha_max[s];
    // With Poly3Gauss, the last of the n basis functions is the Gaussian, so only n - 1
    // polynomials fill the analytic block and the last row and column come from the Gaussian
    // overlaps.
    const int g = o.basis == soap_turbo_poly3_gauss ? 1 : 0;
    SquareMatrix S{n, std::vector<double>(static_cast<size_t>(n) * n, 0.0)};
    for (int i = 0; i < n - g; ++i) {
        for (int j = i; j < n - g; ++j) {
            // Overlap of the normalised polynomials (1 - t)^(i+3) and (1 - t)^(j+3) on [0, 1]; for
            // i = 0, j = 1 it is sqrt(7 * 9) / 8, about 0.992.
            const double v = i == j ? 1.0
                                    : std::sqrt(static_cast<double>((2 * i + 7) * (2 * j + 7))) /
                                          static_cast<double>(i + j + 7);
            S.values[i * n + j] = v;
            S.values[j * n + i] = v;
        }
    }
    if (g == 1) {
        SoapTurboRadialBasis record;
        record.alpha_max = n;
        record.gaussian = true;
        record.width = o.atom_sigma_r[s] / o.rcut_hard;
        // v[n - 1] is 1, so the Gaussian's diagonal entry stays 1 like the polynomial ones.
        const std::vector<double> v = soap_turbo_gaussian_overlaps(record);
        for (int j = 0; j < n; ++j) {
            S.values[(n - 1) * n + j] = v[j];
            S.values[j * n + (n - 1)] = v[j];
        }
    }
    return S;
}

SoapTurboRadialBasis build_soap_turbo_radial_basis(const SoapTurboOptions& o, size_t s) {
    SoapTurboRadialBasis basis;
    basis.alpha_max = o.alpha_max[s];
    basis.gaussian = o.basis == soap_turbo_poly3_gauss;
    basis.width = o.atom_sigma_r[s] / o.rcut_hard;
    // W is stored row-major, alpha_max by alpha_max, and is applied by the coefficient and
    // central-term routines as out_i = sum_j W[i * n + j] * c_j.
    basis.W = symmetric_inverse_sqrt(soap_turbo_overlap_matrix(o, s)).values;
    basis.soft_fraction = o.rcut_soft / o.rcut_hard;
    basis.root_rcut = std::sqrt(o.rcut_hard);
    basis.root_two_over_width = std::sqrt(2.0 / basis.width);
    basis.pi_quarter = pi_quarter();
    return basis;
}

// J_m = integral over [0, 1] of (1 - t)^m exp(-t^2 / (2 sigma^2)), carried
// as r = sqrt(2k + 5) J_{k+2}. The boundary term at t = 1 is left out on
// purpose: the features this basis reproduces were computed that way.
std::vector<double> soap_turbo_gaussian_overlaps(const SoapTurboRadialBasis& basis) {
    const int n = basis.alpha_max;
    const double sigma = basis.width;
    const double sigma2 = sigma * sigma;
    std::vector<double> v(static_cast<size_t>(n), 0.0);
    v[n - 1] = 1.0;
    const double root_sigma = std::sqrt(sigma);
    const double pq = pi_quarter();
    double a = 1.0, b = 1.0, p = 0.0;
    // Seed of the recurrence: the integral of exp(-t^2 / (2 sigma^2)) over [0, 1], written with
    // erf.
    double q = std::erf(1.0 / (kSqrt2 * sigma)) * (kSqrtHalfPi * sigma);
    // (a, b) hold the two previous normalisers c and (p, q) the two previous values r, so each
    // step needs only the last two integrals; the first two steps (k = -1, 0) only advance the
    // recurrence.
    for (int k = -1; k <= n - 1; ++k) {
        const double c = std::sqrt(1.0 / (2 * k + 5));
        const double r = ((k + 1) * sigma2 * a / c) * p + (b / c) * q - sigma2 / c;
        // Steps k = 1 .. n - 1 fill v[0 .. n - 2], each scaled by sqrt(2 / sigma) / pi^(1/4) to
        // match the normalised Gaussian.
        if (k >= 1) v[k - 1] = (r * kSqrt2 / root_sigma) / pq;
        a = b;
        p = q;
        b = c;
        q = r;
    }
    return v;
}

// The recurrence J_{m+1} = (1 - x) J_m + m P^2 J_{m-1} + P^2 ((1 - K)^m g(K) - g(0))
// for J_m = integral over [0, K] of (1 - t)^m g(t). B carries P^2 g(K) (1 - K)^(k+1);
// at K = 1 it is P^2 g(1) for k = -1 alone and 0 afterwards, the limit of the
// K < 1 arithmetic, which is kept as it stands.
void soap_turbo_inner_integrals(int n_poly, double x, double K, double P, double* out) {
    const double P2 = P * P;
    const double G = P2 * std::exp((x * -0.5 * x) / P2);
    const bool soft = K != 1.0;
    const double gK = std::exp((K - x) * -0.5 * (K - x) / P2);
    // B starts one factor (1 - K) above its k = -1 value, because the loop multiplies by (1 - K)
    // before each use.
    double B = soft ? gK * (P2 / (1.0 - K)) : 0.0;
    double a = 1.0, b = 1.0, p = 0.0;
    // Seed: the integral over [0, K] of the Gaussian centred at x with width P.
    double q = (std::erf((K - x) / (kSqrt2 * P)) - std::erf(-x / (kSqrt2 * P))) * (kSqrtHalfPi * P);
    // Runs n_poly + 2 steps; k = -1 and 0 only build up the recurrence, and out receives k = 1 ..
    // n_poly as out[0 .. n_poly - 1].
    for (int k = -1; k <= n_poly; ++k) {
        if (soft) {
            B = B * (1.0 - K);
        } else {
            B = k == -1 ? gK * P2 : 0.0;
        }
        const double c = std::sqrt(1.0 / (2 * k + 5));
        const double r = ((k + 1) * P2 * a / c) * p - ((x - 1.0) * b / c) * q + B / c - G / c;
        if (k >= 1) out[k - 1] = r;
        a = b;
        b = c;
        p = q;
        q = r;
    }
}

// Integrals over [K, 1] of the Gaussian multiplied by the buffer filter (a
// Gaussian of width (1 - K)/nf centred at K), itself a Gaussian of width P'
// at x'. As in the overlaps above, no term at t = 1 enters.
double soap_turbo_buffer_integrals(int n_poly, double x, double K, double P, double nf, double* out) {
    for (int i = 0; i < n_poly; ++i) out[i] = 0.0;
    const double P2 = P * P;
    // No buffer zone when K is 1; and when the Gaussian sits at least 4 widths inside K, its
    // product with the filter is taken as zero.
    if (K == 1.0 || K - x >= 4.0 * P) return 0.0;
    // D is the filter's variance ((1 - K) / nf)^2. The product of the two Gaussians is a Gaussian
    // of width Pf centred at xf, the variance-weighted mean of x and K, scaled by filter. For K =
    // 0.5, nf = 4, D = 0.015625.
    const double D = ((1.0 - K) * (1.0 - K)) / (nf * nf);
    const double filter = std::exp((K - x) * -0.5 * (K - x) / (D + P2));
    if (filter == 0.0) return 0.0;
    const double Pf = (P * (1.0 - K) / nf) / std::sqrt(D + P2);
    const double xf = (D * x + P2 * K) / (D + P2);
    const double Pf2 = Pf * Pf;
    double B = std::exp((K - xf) * -0.5 * (K - xf) / Pf2) * (Pf2 / (1.0 - K));
    double a = 1.0, b = 1.0, p = 0.0;
    double q = (std::erf((1.0 - xf) / (kSqrt2 * Pf)) - std::erf((K - xf) / (kSqrt2 * Pf))) * (kSqrtHalfPi * Pf);
    for (int k = -1; k <= n_poly; ++k) {
        B = B * (1.0 - K);
        const double c = std::sqrt(1.0 / (2 * k + 5));
        const double r = ((k + 1) * Pf2 * a / c) * p - ((xf - 1.0) * b / c) * q - B / c;
        if (k >= 1) out[k - 1] = r;
        a = b;
        b = c;
        p = q;
        q = r;
    }
    return filter;
}

void soap_turbo_radial_coefficients(const SoapTurboRadialBasis& basis, const SoapTurboOptions& o, size_t s,
                                    double r, bool central, double* out) {
    const int n = basis.alpha_max;
    const int g = basis.gaussian ? 1 : 0;
    for (int i = 0; i < n; ++i) out[i] = 0.0;
    const double rc = o.rcut_hard;
    // Beyond the hard cutoff nothing is added; with Poly3Gauss the centre atom also gets zeros
    // here.
    if (r >= rc || (g == 1 && central)) return;

    const double x = r / rc;
    const double K = basis.soft_fraction;
    // The neighbour's Gaussian width grows linearly with its distance fraction x.
    const double P = x * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] / rc;
    double w = 1.0 / P;
    if (o.amplitude_scaling[s] != 0.0) {
        // 2x^3 - 3x^2 + 1 falls from 1 at x = 0 to 0 at x = 1 (0.5 at x = 0.5); at or below 1e-10
        // the coefficients stay zero.
        const double f = (2.0 * x * x * x + 1.0) - 3.0 * x * x;
        if (f <= 1e-10) return;
        w = w * std::pow(f, o.amplitude_scaling[s]);
    }
    if (central) w = w * o.central_weight[s];
    if (o.radial_enhancement == 1) {
        w = (kSqrtTwoOverPi * P + x) * w;
    } else if (o.radial_enhancement == 2) {
        w = (kSqrtEightOverPi * P * x + (x * x + P * P)) * w;
    }
    if (w == 0.0) return;

    // Fixed-size scratch bounds alpha_max by kSoapTurboMaxAlpha; the zero initialisation leaves
    // J[n - 1] at 0 under Poly3Gauss, since only n - g buffer entries are written.
    std::array<double, kSoapTurboMaxAlpha> I{};
    std::array<double, kSoapTurboMaxAlpha> J{};
    soap_turbo_inner_integrals(n - g, x, K, P, I.data());
    const double filter = soap_turbo_buffer_integrals(n - g, x, K, P, o.nf, J.data());
    if (g == 1) {
        const double sigma = basis.width;
        const double T = std::sqrt(sigma * sigma + P * P);
        // Under Poly3Gauss, the last raw coefficient is the overlap of the basis Gaussian (width
        // sigma) with the neighbour's Gaussian (width P), combined width T.
        I[n - 1] = (std::erf(sigma / P * x / (kSqrt2 * T)) + 1.0) *
                   (std::exp((x * -0.5 * x) / (T * T)) * kSqrtHalfPi * P * sigma / T) * basis.root_two_over_width /
                   basis.pi_quarter;
    }
    std::array<double, kSoapTurboMaxAlpha> c{};
    // Raw coefficients: inner integrals plus filter-weighted buffer integrals, times the amplitude
    // weight w.
    for (int j = 0; j < n; ++j) c[j] = (filter * J[j] + I[j]) * w;
    const double scale = basis.root_rcut;
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += basis.W[i * n + j] * c[j];
        out[i] = scale * sum;
    }
}

std::vector<double> soap_turbo_central_gaussian_term(const SoapTurboOptions& o,
                                                     const std::vector<SoapTurboRadialBasis>& bases, size_t s) {
    const SoapTurboRadialBasis& basis = bases[s];
    const int n = basis.alpha_max;
    const double sr = o.atom_sigma_r[s], st = o.atom_sigma_t[s], rc = o.rcut_hard, cw = o.central_weight[s];
    const std::vector<double> v = soap_turbo_gaussian_overlaps(basis);
    double e = 1.0;
    if (o.radial_enhancement == 1) {
        e = kSqrtTwoOverPi * sr / rc;
    } else if (o.radial_enhancement == 2) {
        e = sr * sr / (rc * rc);
    }
    // Collects the constant prefactor so that only W times the fixed overlaps v remains per basis
    // index.
    const double factor = pi_quarter() * (kSqrtFourPi * (e * cw)) * std::sqrt(sr * 0.5) * (rc * rc * rc) / (st * st * sr);
    std::vector<double> amount(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += basis.W[i * n + j] * v[j];
        amount[i] = sum * factor;
    }
    return amount;
}

}  // namespace kelvane
