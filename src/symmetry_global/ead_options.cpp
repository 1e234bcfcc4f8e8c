/*
 * Builds the list of EAD Cartesian moment terms, sizes the feature columns and checks the options.
 * Terms are ordered by total degree. The number of terms up to degree d is (d+1)(d+2)(d+3)/6, and
 * that count times len(eta) len(rs) is the per-atom moment scratch that validation caps.
 */
#include "symmetry_global/ead_options.hpp"

#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kParametersMessage = "invalid EAD parameters";
// 170! is the largest factorial a double holds.
constexpr int32_t kMaxDegree = 170;
// Moments of one atom (terms times eta times rs): at most 32 MiB per thread.
constexpr int64_t kMaxMomentValues = int64_t{1} << 22;

int64_t term_count(int32_t max_degree) {
    const int64_t d = max_degree;
    // Example: max_degree 3 gives 4*5*6/6 = 20 terms. A product of three consecutive integers is
    // divisible by 6, so the division is exact.
    return (d + 1) * (d + 2) * (d + 3) / 6;
}

bool all_finite(const std::vector<double>& values) {
    for (double v : values) {
        if (!is_finite(v)) return false;
    }
    return true;
}

}  // namespace

std::vector<EadTerm> build_ead_terms(int32_t max_degree) {
    std::vector<EadTerm> terms;
    terms.reserve(static_cast<size_t>(term_count(max_degree)));
    for (int32_t l = 0; l <= max_degree; ++l) {
        for (int32_t lx = 0; lx <= l; ++lx) {
            // lz takes what remains of l, so each (lx, ly, lz) summing to l appears once. Degree 1
            // yields (0,0,1), (0,1,0) and (1,0,0) in that order.
            for (int32_t ly = 0; ly <= l - lx; ++ly) terms.push_back({lx, ly, l - lx - ly, l});
        }
    }
    return terms;
}

int64_t ead_feature_count(const EadOptions& o) {
    const int64_t per_degree = checked_mul(static_cast<int64_t>(o.eta.size()), static_cast<int64_t>(o.rs.size()),
                                           kParametersMessage);
    // Widening to int64 first keeps max_degree + 1 from overflowing int32 when max_degree is at
    // its maximum.
    return checked_signed_mul(int64_t{o.max_degree} + 1, per_degree, kParametersMessage);
}

void validate_ead_parameters(const EadOptions& o) {
    if (o.max_degree < 0 || o.cutoff <= 0.0 || o.eta.empty() || o.rs.empty()) {
        throw std::invalid_argument(kParametersMessage);
    }
    if (o.max_degree > kMaxDegree || !all_finite(o.eta) || !all_finite(o.rs)) {
        throw std::invalid_argument(kParametersMessage);
    }
    const int64_t radial = checked_mul(static_cast<int64_t>(o.eta.size()), static_cast<int64_t>(o.rs.size()),
                                       kParametersMessage);
    // Example: max_degree 3 (20 terms) with 4 etas and 8 rs needs 640 moment values, far below the
    // cap of 2^22.
    if (checked_mul(term_count(o.max_degree), radial, kParametersMessage) > kMaxMomentValues) {
        throw std::invalid_argument(kParametersMessage);
    }
}

}  // namespace kelvane
