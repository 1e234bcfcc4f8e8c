/*
 * Derives the channel and feature counts and the neighbour search radius from SOAP options, and
 * validates the options before use. check_soap_options runs its checks in a fixed order: scalar
 * ranges first, then whether the Gaussian exponent and search radius are finite, then count
 * overflow, then the sizes of the radial-basis arrays, then finiteness of their entries, and last
 * the weighting parameters. The first failed require throws std::invalid_argument with that
 * check's message.
 */
#include "soap/soap_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "soap/soap_basis.hpp"

namespace kelvane {

namespace {

// Shared by the range checks and by overflow in the feature count, so both kinds of failure report
// the same message.
constexpr const char* kInvalidParameters = "invalid SOAP parameters";

// The feature count of unchecked options may be negative, and an
// out-of-range value must surface as the allocation's own error.
int64_t signed_mul(int64_t a, int64_t b) { return checked_signed_mul(a, b, kInvalidParameters); }

void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

template <class Pred>
void require_all(const std::vector<double>& values, Pred&& pred, const char* message) {
    for (const double x : values) require(pred(x), message);
}

}  // namespace

int64_t soap_channel_count(const SoapOptions& o) {
    // Any compression other than species_merged, including an out-of-range value, gives one
    // channel per species.
    return o.compression == soap_compression_species_merged ? 1 : static_cast<int64_t>(o.species.size());
}

// With n_max = 8, l_max = 6 (L = 7) and two species, the counts are: merged 7 * 36 = 252,
// summed_partner 7 * 2 * 64 = 896, same_species 7 * 16 * 9 / 2 = 504, and none 7 * 16 * 17 / 2 =
// 952. Each product halved here is of consecutive integers, so it is even and the division is
// exact.
int64_t soap_feature_count(const SoapOptions& o) {
    const int64_t n = o.n_max;
    const int64_t L = static_cast<int64_t>(o.l_max) + 1;
    const int64_t S = static_cast<int64_t>(o.species.size());
    switch (o.compression) {
        case soap_compression_species_merged:
            return signed_mul(L, signed_mul(n, n + 1) / 2);
        case soap_compression_species_summed_partner:
            return signed_mul(signed_mul(L, S), signed_mul(n, n));
        case soap_compression_same_species_only:
            return signed_mul(L, signed_mul(signed_mul(n, S), n + 1) / 2);
        default: {
            const int64_t ns = signed_mul(n, S);
            int64_t ns1;
            // Adding 1 to n * S can itself overflow, so it is checked separately from the
            // multiplications.
            if (__builtin_add_overflow(ns, 1, &ns1)) throw std::invalid_argument(kInvalidParameters);
            return signed_mul(L, signed_mul(ns, ns1) / 2);
        }
    }
}

double soap_neighbor_cutoff(const SoapOptions& o) {
    // sqrt(-2 ln 0.001) is about 3.717, so sigma = 1 and r_cut = 6 give a search radius of about
    // 9.72.
    return o.r_cut + o.sigma * std::sqrt(std::log(0.001) * -2.0);
}

void check_soap_options(const SoapOptions& o) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    require(is_finite(o.r_cut) && is_finite(o.sigma) && o.r_cut > 0.0 && o.sigma > 0.0 && o.n_max >= 1 &&
                o.l_max >= 0 && o.l_max <= 20 && o.num_threads >= 0 &&
                (o.radial_basis == soap_basis_gaussian || o.radial_basis == soap_basis_polynomial) &&
                o.compression >= 0 && o.compression <= 3 &&
                (o.species_weights.empty() || static_cast<int64_t>(o.species_weights.size()) == S),
            kInvalidParameters);
    // A sigma whose Gaussian exponent over- or underflows, or a search radius
    // that overflows, would turn every row into inf or NaN.
    const double c = soap_gaussian_exponent(o.sigma);
    require(is_finite(c) && c > 0.0 && is_finite(soap_neighbor_cutoff(o)), kInvalidParameters);
    // Called only so that an overflowing feature count throws here; the result is discarded.
    soap_feature_count(o);
    const int64_t nlm = (static_cast<int64_t>(o.l_max) + 1) * (o.l_max + 1);
    // Passes the per-centre coefficient count C * n_max * (l_max + 1)^2 through checked_mul, for
    // example 2 * 8 * 49 = 784.
    checked_mul(checked_mul(soap_channel_count(o), o.n_max, kInvalidParameters), nlm, kInvalidParameters);

    const int64_t L = static_cast<int64_t>(o.l_max) + 1;
    if (o.radial_basis == soap_basis_gaussian) {
        const char* message = "invalid SOAP radial basis size";
        // The sizes follow the layouts in the header. For n_max = 8 and L = 7 that is 56 alphas
        // and 448 betas.
        const int64_t n_alphas = checked_mul(o.n_max, L, message);
        const int64_t n_betas = checked_mul(n_alphas, o.n_max, message);
        require(static_cast<int64_t>(o.alphas.size()) == n_alphas &&
                    static_cast<int64_t>(o.betas.size()) == n_betas,
                message);
    } else {
        const char* message = "invalid SOAP polynomial radial basis size";
        // The polynomial basis needs at least two grid points, one weight per point, and n_max
        // rows of G values.
        const int64_t G = static_cast<int64_t>(o.radial_grid.size());
        require(G >= 2 && static_cast<int64_t>(o.radial_weights.size()) == G &&
                    static_cast<int64_t>(o.radial_values.size()) == checked_mul(o.n_max, G, message),
                message);
    }

    const auto finite = [](double x) { return is_finite(x); };
    // Applied whatever the basis type; an empty vector passes.
    require_all(o.alphas, finite, "SOAP radial basis must be finite");
    require_all(o.betas, finite, "SOAP radial basis must be finite");
    if (o.radial_basis == soap_basis_gaussian) {
        // alpha + c <= 0 (or factors beyond the double range) has no finite overlap.
        std::vector<double> a, b;
        // Fills a and b, whose entries must be finite and paired with alphas + c > 0.
        soap_gaussian_factors(o, a, b);
        for (size_t k = 0; k < a.size(); ++k) {
            require(o.alphas[k] + c > 0.0 && is_finite(a[k]) && is_finite(b[k]),
                    "SOAP radial basis must be finite");
        }
    }
    // Grid points must lie in [0, r_cut]. This also runs for the Gaussian basis, where an empty
    // grid passes.
    require_all(o.radial_grid, [&](double r) { return is_finite(r) && r >= 0.0 && r <= o.r_cut; },
                "SOAP polynomial radial grid must be finite and in range");
    require_all(o.radial_weights, [](double w) { return is_finite(w) && w > 0.0; },
                "SOAP polynomial radial weights must be positive and finite");
    require_all(o.radial_values, finite, "SOAP polynomial radial basis must be finite");
    require_all(o.species_weights, finite, "SOAP species weights must be finite");

    if (o.weighting_has_function) {
        const char* message = "invalid SOAP weighting parameters";
        // Accepts only the three enumerated function codes, 1 to 3; r0 must be positive, and c, d
        // and m non-negative.
        require(o.weighting_function >= soap_weight_polynomial_cutoff &&
                    o.weighting_function <= soap_weight_exponential,
                message);
        require(is_finite(o.weighting_r0) && o.weighting_r0 > 0.0, message);
        for (const double p : {o.weighting_c, o.weighting_d, o.weighting_m}) require(is_finite(p) && p >= 0.0, message);
        // The centre's own entry sits at r = 0, where c / (0^m + 0) is infinite.
        require(!(o.weighting_function == soap_weight_power_law && o.weighting_d == 0.0 &&
                  o.weighting_m > 0.0 && !o.weighting_has_w0),
                message);
    }
    // Checked whenever w0 is set, whether or not a weighting function is also set.
    if (o.weighting_has_w0) {
        require(is_finite(o.weighting_w0) && o.weighting_w0 >= 0.0, "invalid SOAP w0 weighting");
    }
}

}  // namespace kelvane
