/*
 * Builds the angular half of the SOAPTurbo expansion of one neighbour and adds the full expansion
 * into a centre's coefficients. The angular part is the conjugated spherical harmonic of the
 * neighbour's direction. It is weighted by a normalisation, by rcut_hard^2/sigma_t^2 and by
 * exp(-u^2) i_l(u^2) with u = r/sigma_t. accumulate_soap_turbo_expansion multiplies these values
 * by each radial coefficient and adds them into the species block of the coefficients. The norms
 * are built once by soap_turbo_harmonic_norms and passed in.
 */
#include "soap/soap_turbo_angular.hpp"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

constexpr double kFourPi = 12.566370614359172;

// P_j^m(x) for j = m .. L into out[j], the recurrence in j for one m.
void legendre_column(int m, int L, double x, double* out) {
    // Clamping keeps the root real when rounding puts |x| just above 1; at x = ±1, q is 0, so
    // every column with m > 0 is zero.
    const double q = std::sqrt(std::max(1.0 - x * x, 0.0));
    double pmm = 1.0;
    // The seed is pmm = (-1)^m (2m-1)!! q^m; for example, m = 1 and x = 0 give -1.
    for (int i = 1; i <= m; ++i) pmm = pmm * (-(2 * i - 1) * q);
    out[m] = pmm;
    // Requires m <= L and room for L + 1 values in out.
    if (L == m) return;
    double prev = pmm;
    double cur = (2 * m + 1) * x * pmm;
    out[m + 1] = cur;
    for (int j = m + 2; j <= L; ++j) {
        // (j - m) P_j = (2j - 1) x P_{j-1} - (j + m - 1) P_{j-2}.
        const double next = ((2 * j - 1) * x * cur - (j + m - 1) * prev) / (j - m);
        prev = cur;
        cur = next;
        out[j] = cur;
    }
}

double factorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

}  // namespace

double soap_turbo_associated_legendre(int l, int m, double x) {
    std::vector<double> column(static_cast<size_t>(l) + 1, 0.0);
    // The whole column m .. l is filled to read its last entry, so m must not exceed l.
    legendre_column(m, l, x, column.data());
    return column[l];
}

void soap_turbo_angular_factors(int L, double u, double* out) {
    const double z = u * u;
    double c = 1.0, b = 0.0;
    if (u > 0.0) {
        const double e = std::exp(-2.0 * z);
        // c and b are exp(-z) i_0(z) and exp(-z) i_1(z) in closed form; u = 1 gives c = 0.4323 and
        // b = 0.1353.
        c = std::fabs((1.0 - e) / (2.0 * z));
        b = std::fabs((z - 1.0 + e * (z + 1.0)) / (2.0 * z * z));
    }
    // At u = 0 nothing is divided: out[0] is 1, and every higher l takes its series branch, which
    // gives 0.
    out[0] = u < 1e-7 ? 1.0 - z : c;
    if (L >= 1) out[1] = z / 1000.0 < 1e-7 ? (z - z * z) / 3.0 : b;
    double D = 3.0;  // (2l + 1)!! for l = 1
    for (int l = 2; l <= L; ++l) {
        D = (2 * l + 1) * D;
        const double power = l == 2 ? z * z : std::pow(z, l);
        const double s = power / D;
        // Below the threshold the leading term z^l/(2l+1)!! is used; otherwise i_l = i_{l-2} -
        // (2l-1)/z i_{l-1}, with c and b holding l-2 and l-1. For u = 1 and l = 2 this is |0.4323
        // - 3 * 0.1353| = 0.0264.
        const double value = s * l < 1e-7 ? s : std::fabs(c - (2 * l - 1) / z * b);
        out[l] = value;
        c = b;
        b = value;
    }
}

std::vector<double> soap_turbo_harmonic_norms(int L) {
    std::vector<double> norms(static_cast<size_t>(soap_turbo_lm_count(L)), 0.0);
    for (int l = 0; l <= L; ++l) {
        const double fl = factorial(l);
        for (int m = 0; m <= l; ++m) {
            double lower = fl;
            // Dividing l! by l, l-1, ..., l-m+1 leaves (l-m)!; for l = m = 1 the norm is sqrt(3/(8
            // pi)).
            for (int i = l; i > l - m; --i) lower /= i;
            const double upper = factorial(l + m);
            norms[static_cast<size_t>(l * (l + 1) / 2 + m)] = std::sqrt((2 * l + 1) / kFourPi * lower / upper);
        }
    }
    return norms;
}

void soap_turbo_angular_coefficients(const SoapTurboOptions& o, const std::vector<double>& norms, size_t s,
                                     double r, const double* d, double* out) {
    const int L = o.l_max;
    const int64_t n_lm = soap_turbo_lm_count(L);
    std::fill(out, out + 2 * n_lm, 0.0);
    const double rc = o.rcut_hard;
    // At or beyond the hard cutoff the output stays all zeros.
    if (r >= rc) return;
    // The angular width grows linearly with the distance.
    const double sigma_t = r * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s];
    double cos_theta = 1.0, phi = 0.0;
    // At r near 0 the direction is taken as +z, where only m = 0 survives; with u = 0, only l = 0
    // survives too.
    if (r >= 1e-14) {
        cos_theta = std::clamp(d[2] / r, -1.0, 1.0);
        phi = std::atan2(d[1], d[0]);
    }
    // Stack scratch: l_max is at most 20 after the checks.
    double A[21];
    double P[21];
    soap_turbo_angular_factors(L, r / sigma_t, A);
    const double C = rc * rc / (sigma_t * sigma_t);
    for (int m = 0; m <= L; ++m) {
        legendre_column(m, L, cos_theta, P);
        // The cosine and sine of -m phi give the conjugate factor exp(-i m phi).
        const double cm = std::cos(-m * phi), sm = std::sin(-m * phi);
        for (int l = m; l <= L; ++l) {
            const int64_t k = l * (l + 1) / 2 + m;
            const double Y = P[l] * (norms[static_cast<size_t>(k)] * C) * A[l];
            out[2 * k] = cm * Y;
            out[2 * k + 1] = sm * Y;
        }
    }
}

SoapTurboNeighborScratch make_soap_turbo_neighbor_scratch(int64_t n_lm) {
    return SoapTurboNeighborScratch{std::vector<double>(kSoapTurboMaxAlpha, 0.0),
                                    std::vector<double>(static_cast<size_t>(2 * n_lm), 0.0)};
}

void accumulate_soap_turbo_expansion(const SoapTurboExpansionContext& ctx, double* coefficients, size_t s,
                                     double r, const double* d, bool central, SoapTurboNeighborScratch& scratch) {
    const SoapTurboOptions& o = *ctx.options;
    const SoapTurboRadialBasis& basis = (*ctx.bases)[s];
    double* R = scratch.radial.data();
    double* Y = scratch.angular.data();
    soap_turbo_radial_coefficients(basis, o, s, r, central, R);
    soap_turbo_angular_coefficients(o, *ctx.norms, s, r, d, Y);
    const int64_t n_lm = ctx.n_lm;
    // Species s owns the radial rows from block_offset[s] on, each 2 n_lm doubles; row n gains the
    // angular values times 4 pi R[n].
    double* block = coefficients + 2 * (*ctx.block_offset)[s] * n_lm;
    for (int n = 0; n < basis.alpha_max; ++n) {
        const double Rn = R[n] * kFourPi;
        double* row = block + 2 * n * n_lm;
        for (int64_t k = 0; k < 2 * n_lm; ++k) row[k] += Y[k] * Rn;
    }
}

}  // namespace kelvane
