/*
 * Builds one Gaussian-type radial basis per angular degree and keeps the last set in a
 * caller-owned cache keyed by max_radial, max_angular and radius; cached_gto_bases rebuilds only
 * when one of the three differs, and returns a reference into the cache.
 */
#include "spherical/featomic_basis_cache.hpp"

#include "spherical/featomic_options.hpp"

#include <cstddef>
#include <utility>

namespace kelvane {

std::vector<GtoRadialBasis> build_gto_bases(int32_t max_radial, int32_t max_angular, double radius) {
    const int32_t n_radial = featomic_radial_count(max_radial);
    std::vector<GtoRadialBasis> bases;
    bases.reserve(static_cast<size_t>(max_angular) + 1);
    // Degrees run from 0 to max_angular inclusive, each basis holding n_radial functions;
    // featomic_radial_count throws before any basis is built.
    for (int64_t l = 0; l <= max_angular; ++l) bases.emplace_back(n_radial, radius, static_cast<int32_t>(l));
    return bases;
}

const std::vector<GtoRadialBasis>& cached_gto_bases(GtoBasisCache& cache, int32_t max_radial,
                                                    int32_t max_angular, double radius) {
    if (cache.max_radial != max_radial || cache.max_angular != max_angular || cache.radius != radius) {
        std::vector<GtoRadialBasis> fresh = build_gto_bases(max_radial, max_angular, radius);
        cache.bases = std::move(fresh);
        cache.max_radial = max_radial;
        cache.max_angular = max_angular;
        cache.radius = radius;
    }
    return cache.bases;
}

}  // namespace kelvane
