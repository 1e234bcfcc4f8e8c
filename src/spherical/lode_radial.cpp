/*
 * Evaluates LODE radial integrals of the orthonormal GTO basis at one |k| and keeps them per
 * thread, keyed by exact |k|. lode_radial_values computes one raw value per Gaussian through 1F1
 * and maps it through the basis transform. lode_radial_lookup fills every l for a new k.
 * prepare_lode_radial_cache must run before a run of lookups, since it may clear the map.
 */
#include "spherical/lode_radial.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "spherical/special_functions.hpp"

namespace kelvane {

namespace {

// Stored radial values per thread before the cache is emptied (16 MiB).
constexpr int64_t kMaxCachedValues = int64_t{1} << 21;

}  // namespace

void lode_radial_values(const GtoRadialBasis& basis, double k, int32_t l, double* out, std::vector<double>& scratch) {
    const int64_t N = basis.n_radial;
    scratch.assign(static_cast<size_t>(N), 0.0);
    const double B = l + 1.5;
    const double sqrt_half_pi = 1.7724538509055159 / 1.4142135623730951;
    // The stored gammas only match the l the basis was built for; any other l computes Gamma(l +
    // 3/2) afresh.
    const double gamma_l = l == basis.l ? basis.gamma_l : checked_tgamma(B);
    for (int64_t n = 0; n < N; ++n) {
        const double sigma = basis.widths[n];
        const double A = (static_cast<double>(n) + l + 3.0) / 2.0;
        const double x = sigma * k / 1.4142135623730951;
        double xl;
        // l up to 3 uses plain products instead of pow.
        switch (l) {
            case 0: xl = 1.0; break;
            case 1: xl = x; break;
            case 2: xl = x * x; break;
            case 3: xl = x * x * x; break;
            default: xl = std::pow(x, l); break;
        }
        const double gamma_nl = l == basis.l ? basis.gamma_nl[n] : checked_tgamma(A);
        scratch[n] = (gamma_nl / gamma_l) * hypergeometric_1f1(A, B, -0.5 * k * k * sigma * sigma) *
                     (basis.k_prefactors[n] * sqrt_half_pi * xl);
    }
    // Output is the raw values times the transposed transform; scratch is fully read for each n,
    // so out must not alias it.
    for (int64_t n = 0; n < N; ++n) {
        double sum = 0.0;
        for (int64_t m = 0; m < N; ++m) sum += basis.transform[m][n] * scratch[m];
        out[n] = sum;
    }
}

void prepare_lode_radial_cache(LodeRadialCache& cache, int32_t max_radial, int32_t max_angular, double radius,
                               int64_t upcoming) {
    const bool same_key = cache.keyed && cache.max_radial == max_radial && cache.max_angular == max_angular &&
                          cache.radius == radius;
    // Example: max_angular 5 and max_radial 7 give 6 * 8 = 48 values per entry, so max_entries =
    // max(512, 2^21 / 48 = 43690) = 43690.
    const int64_t per_entry = (static_cast<int64_t>(max_angular) + 1) * (static_cast<int64_t>(max_radial) + 1);
    const int64_t max_entries = std::max<int64_t>(512, kMaxCachedValues / std::max<int64_t>(per_entry, 1));
    const int64_t stored = static_cast<int64_t>(cache.values.size());
    // The cache is kept only when the key matches exactly and the upcoming entries still fit.
    // Clamping upcoming keeps the bound nonnegative. With 43000 stored and 1000 upcoming, 43000 >
    // 42690, so it is cleared.
    if (same_key && stored <= max_entries - std::min(upcoming, max_entries)) return;
    cache.values.clear();
    cache.values.max_load_factor(1.0f);
    cache.values.reserve(512);
    cache.max_radial = max_radial;
    cache.max_angular = max_angular;
    cache.radius = radius;
    cache.keyed = true;
}

const std::vector<double>& lode_radial_lookup(LodeRadialCache& cache, const std::vector<GtoRadialBasis>& bases,
                                              double k, std::vector<double>& scratch) {
    auto found = cache.values.find(k);
    if (found != cache.values.end()) return found->second;
    // The l * n_radial layout takes the count from the first basis; empty bases cache an empty
    // vector.
    const int64_t n_radial = bases.empty() ? 0 : bases[0].n_radial;
    std::vector<double> values(bases.size() * static_cast<size_t>(n_radial), 0.0);
    for (size_t l = 0; l < bases.size(); ++l) {
        lode_radial_values(bases[l], k, static_cast<int32_t>(l), values.data() + l * static_cast<size_t>(n_radial),
                           scratch);
    }
    // References to unordered_map elements survive rehashing, so only a clear in
    // prepare_lode_radial_cache invalidates the returned one.
    return cache.values.emplace(k, std::move(values)).first->second;
}

}  // namespace kelvane
