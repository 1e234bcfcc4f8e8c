// Gaussian-type radial bases for degrees 0..max_angular, and a per-thread
// cache of them keyed by the parameters they were built for.
#pragma once

#include <cstdint>
#include <vector>

#include "spherical/gto_radial_basis.hpp"

namespace kelvane {

struct GtoBasisCache {
    int32_t max_radial = 0;
    int32_t max_angular = 0;
    double radius = 0.0;  // no valid radius is 0, so the first use always builds
    std::vector<GtoRadialBasis> bases;
};

// One basis per degree l = 0..max_angular, all with max_radial + 1 functions.
std::vector<GtoRadialBasis> build_gto_bases(int32_t max_radial, int32_t max_angular, double radius);

// The cached bases, rebuilt when the key differs (doubles compared exactly).
// A failed build leaves the cache as it was, so the old key keeps its bases.
const std::vector<GtoRadialBasis>& cached_gto_bases(GtoBasisCache& cache, int32_t max_radial,
                                                    int32_t max_angular, double radius);

}  // namespace kelvane
