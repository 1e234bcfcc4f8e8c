#include "symmetry_global/mbtr_options.hpp"

#include <cmath>
#include <stdexcept>
#include <algorithm>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kGridMessage = "invalid MBTR grid";
constexpr const char* kWeightingMessage = "invalid MBTR weighting parameters";

int64_t block_count(const MbtrOptions& options) {
    const int64_t n = static_cast<int64_t>(options.species.size());
    const int64_t pairs = checked_mul(n, checked_add(n, 1, kGridMessage), kGridMessage) / 2;
    if (options.geometry == mbtr_k1) return n;
    if (mbtr_is_k2(options.geometry)) return options.local ? checked_add(n, 1, kGridMessage) : pairs;
    if (!options.local) return checked_mul(n, pairs, kGridMessage);
    // (n+1)(n+2)/2 centre-angle blocks and n(n+1) neighbour-angle blocks.
    const int64_t extended_pairs =
        checked_mul(checked_add(n, 1, kGridMessage), checked_add(n, 2, kGridMessage), kGridMessage) / 2;
    return checked_add(extended_pairs, checked_mul(2, pairs, kGridMessage), kGridMessage);
}

}  // namespace

int64_t mbtr_feature_count(const MbtrOptions& options) {
    return checked_signed_mul(options.grid_n, block_count(options), kGridMessage);
}

SpeciesIndexMap build_mbtr_species_index(const std::vector<int32_t>& species) {
    if (species.empty()) throw std::invalid_argument("species must not be empty");
    SpeciesIndexMap map;
    map.reserve(species.size());
    for (size_t i = 0; i < species.size(); ++i) {
        if (species[i] <= 0 || !map.emplace(species[i], static_cast<int32_t>(i)).second) {
            throw std::invalid_argument("species must contain unique positive atomic numbers");
        }
    }
    return map;
}

void validate_mbtr_parameters(const MbtrOptions& o) {
    // Non-finite bounds or widths would turn every bin into NaN.
    if (o.grid_n < 2 || !is_finite(o.grid_min) || !is_finite(o.grid_max) || !(o.grid_min < o.grid_max) ||
        !is_finite(o.grid_max - o.grid_min) || !is_finite(o.grid_sigma) || !(o.grid_sigma > 0.0)) {
        throw std::invalid_argument(kGridMessage);
    }
    if (o.geometry < mbtr_k1 || o.geometry > mbtr_k3_cosine) throw std::invalid_argument("invalid MBTR geometry");
    // 1/x^2 of a triple reads one side only, and which side comes first
    // depends on the atom order: the row would change under relabelling.
    if (mbtr_is_k3(o.geometry) && o.weighting == mbtr_weight_inverse_square) {
        throw std::invalid_argument(kWeightingMessage);
    }
    // t^g with a negative g is infinite at t = 0; k1 weighs nothing.
    if (o.geometry != mbtr_k1 && o.weighting == mbtr_weight_smooth_cutoff &&
        (!is_finite(o.sharpness) || o.sharpness < 0.0)) {
        throw std::invalid_argument(kWeightingMessage);
    }
}

double mbtr_neighbor_cutoff(const MbtrOptions& o) {
    double c = 0.0;
    if (o.r_cut > 0.0) {
        c = o.r_cut;
    } else if (o.weighting == mbtr_weight_unity) {
        return o.grid_max;
    }
    if (o.weighting == mbtr_weight_exponential && o.scale > 0.0) {
        // exp(-scale (x + y + z)) < threshold beyond this radius; a k3 term
        // has x + y + z of at least twice its longer side.
        const double f = mbtr_is_k3(o.geometry) ? 0.5 : 1.0;
        const double radius = -std::log(o.threshold) * f / o.scale;
        if (!std::isnan(radius)) c = std::max(c, radius);
    }
    if (!(c > 0.0)) c = o.grid_max;
    return c;
}

}  // namespace kelvane
