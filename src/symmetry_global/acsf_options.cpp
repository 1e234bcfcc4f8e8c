/*
 * Derives the ACSF column layout from the options, checks the options, and indexes repeated G4
 * parameters. The feature count and radial width use overflow-checked signed arithmetic and accept
 * options that have not been checked. validate_acsf_options raises invalid_argument at the first
 * failed check. It must pass before build_acsf_g4_parameter_index, which reads g4_params by n_g4.
 */
#include "symmetry_global/acsf_options.hpp"

#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalid = "invalid ACSF parameters";

// Signed products and sums: negative counts are allowed through to the
// allocation, only a result outside int64 is refused.
int64_t signed_mul(int64_t a, int64_t b) { return checked_signed_mul(a, b, kInvalid); }
int64_t signed_add(int64_t a, int64_t b) { return checked_signed_add(a, b, kInvalid); }

bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!is_finite(v)) return false;
    return true;
}

// Elements first, first + stride, ... must be positive.
bool positive_every(const std::vector<double>& values, size_t first, size_t stride) {
    for (size_t i = first; i < values.size(); i += stride)
        if (!(values[i] > 0.0)) return false;
    return true;
}

bool length_is(const std::vector<double>& values, int64_t per_function, int64_t count) {
    // Example: n_g4 = 2 needs exactly 6 values in g4_params.
    return static_cast<uint64_t>(values.size()) == static_cast<uint64_t>(checked_mul(per_function, count, kInvalid));
}

}  // namespace

int64_t acsf_radial_width(const AcsfOptions& o) { return signed_add(signed_add(1, o.n_g2), o.n_g3); }

int64_t acsf_feature_count(const AcsfOptions& o) {
    const int64_t n = static_cast<int64_t>(o.species.size());
    // Example: 2 species with n_g2 = 2, n_g3 = 1, n_g4 = 1 and n_g5 = 1 give radial = 2*4 = 8 and
    // pairs = 2*3*2/2 = 6, so F = 14.
    const int64_t radial = signed_mul(n, acsf_radial_width(o));
    // n(n+1) is always even, so dividing by 2 after the multiplication is exact.
    const int64_t pairs = signed_mul(signed_mul(n, n + 1), signed_add(o.n_g4, o.n_g5)) / 2;
    return signed_add(radial, pairs);
}

static bool real_angular_powers(const std::vector<double>& triples) {
    // Reads the zeta and lambda of each triple; the test i + 2 < size stops before an incomplete
    // trailing triple.
    for (size_t i = 0; i + 2 < triples.size(); i += 3) {
        const double zeta = triples[i + 1], lambda = triples[i + 2];
        // Example: lambda = 2 with zeta = 1.5 is refused, while lambda = 2 with zeta = 3 passes,
        // because an integral power of a negative base stays real.
        if (std::fabs(lambda) > 1.0 && zeta != std::floor(zeta)) return false;
    }
    return true;
}

void validate_acsf_options(const AcsfOptions& o) {
    // Counts and parameter lengths are checked before any parameter value is read.
    if (!is_finite(o.r_cut) || o.r_cut <= 0.0 || o.n_g2 < 0 || o.n_g3 < 0 || o.n_g4 < 0 || o.n_g5 < 0 ||
        !length_is(o.g2_params, 2, o.n_g2) || !length_is(o.g3_params, 1, o.n_g3) ||
        !length_is(o.g4_params, 3, o.n_g4) || !length_is(o.g5_params, 3, o.n_g5) || o.num_threads < 0) {
        throw std::invalid_argument(kInvalid);
    }
    if (!all_finite(o.g2_params)) throw std::invalid_argument("ACSF parameters must be finite");
    // Only the G2 etas at even positions must be positive; each Rs only has to be finite.
    if (!positive_every(o.g2_params, 0, 2)) throw std::invalid_argument("ACSF G2 eta parameters must be positive");
    if (!all_finite(o.g4_params)) throw std::invalid_argument("ACSF parameters must be finite");
    // In each triple, eta at 3k and zeta at 3k+1 must be positive, while lambda at 3k+2 may have
    // any finite value.
    if (!positive_every(o.g4_params, 0, 3) || !positive_every(o.g4_params, 1, 3)) {
        throw std::invalid_argument("ACSF G4 eta and zeta parameters must be positive");
    }
    if (!all_finite(o.g3_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!all_finite(o.g5_params)) throw std::invalid_argument("ACSF parameters must be finite");
    if (!positive_every(o.g5_params, 0, 3) || !positive_every(o.g5_params, 1, 3)) {
        throw std::invalid_argument("ACSF G5 eta and zeta parameters must be positive");
    }
    // With |lambda| > 1 the base (1 + lambda cos)/2 turns negative, and a
    // non-integer power of it is NaN.
    if (!real_angular_powers(o.g4_params) || !real_angular_powers(o.g5_params)) throw std::invalid_argument(kInvalid);
}

AcsfG4ParameterIndex build_acsf_g4_parameter_index(const AcsfOptions& o) {
    AcsfG4ParameterIndex index;
    index.eta_index.reserve(static_cast<size_t>(o.n_g4));
    index.zeta_lambda_index.reserve(static_cast<size_t>(o.n_g4));
    for (int64_t k = 0; k < o.n_g4; ++k) {
        const double eta = o.g4_params[3 * k];
        const double zeta = o.g4_params[3 * k + 1];
        const double lambda = o.g4_params[3 * k + 2];
        // This is a linear search with exact equality. Example: etas 0.1, 0.2, 0.1 give
        // unique_etas [0.1, 0.2] and eta_index [0, 1, 0].
        size_t u = 0;
        while (u < index.unique_etas.size() && index.unique_etas[u] != eta) ++u;
        if (u == index.unique_etas.size()) index.unique_etas.push_back(eta);
        index.eta_index.push_back(static_cast<int64_t>(u));
        size_t v = 0;
        while (v < index.unique_zeta_lambda.size() &&
               !(index.unique_zeta_lambda[v].first == zeta && index.unique_zeta_lambda[v].second == lambda)) {
            ++v;
        }
        if (v == index.unique_zeta_lambda.size()) index.unique_zeta_lambda.emplace_back(zeta, lambda);
        index.zeta_lambda_index.push_back(static_cast<int64_t>(v));
    }
    return index;
}

}  // namespace kelvane
