// LODE radial values: the orthonormal GTO basis against the spherical Bessel
// functions j_l(k r), and the per-thread cache of them by |k|.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/kept_scratch.hpp"
#include "spherical/gto_radial_basis.hpp"

namespace kelvane {

// R_nl(k) = integral r^2 phi_n(r) j_l(k r) dr for the n_radial functions of
// `basis` into out[0..n_radial); `scratch` holds the raw GTO values.
void lode_radial_values(const GtoRadialBasis& basis, double k, int32_t l, double* out, std::vector<double>& scratch);

// (L+1)*N values R_nl(|k|) at l*N + n per distinct |k| (exact equality),
// keyed as a whole by what the bases were built for.
struct LodeRadialCache {
    bool keyed = false;
    int32_t max_radial = 0;
    int32_t max_angular = 0;
    double radius = 0.0;
    std::unordered_map<double, std::vector<double>> values;

    size_t held_bytes() const { return heap_bytes(values); }
};

// Makes the cache fit the bases (cleared when the key changes) and room for
// `upcoming` new entries: past a fixed number of stored values it is emptied,
// so a trajectory of changing cells cannot grow it without bound. Entries
// computed again are the same values, so no result depends on it.
void prepare_lode_radial_cache(LodeRadialCache& cache, int32_t max_radial, int32_t max_angular, double radius,
                               int64_t upcoming);

// The cached values for |k| = k, computed from `bases` when absent. The
// reference stays valid until the next prepare_lode_radial_cache.
const std::vector<double>& lode_radial_lookup(LodeRadialCache& cache, const std::vector<GtoRadialBasis>& bases,
                                              double k, std::vector<double>& scratch);

}  // namespace kelvane
