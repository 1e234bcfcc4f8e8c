/*
 * Derives the bispectrum's twojmax and the column count of one atom's row from PyXtalOptions, and
 * checks the options and the per-atom lists against a batch. Kind 0 is counted by a closed
 * formula. Every other kind is counted by building the bispectrum triple list and taking its
 * length, so the count matches the one value per triple that bispectrum rows write. The driver
 * asks for the count before validating, which is why the count enforces the twojmax limit itself.
 */
#include "spherical/pyxtal_options.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/numerics.hpp"
#include "spherical/snap_bispectrum.hpp"

namespace kelvane {

int64_t pyxtal_bispectrum_twojmax(const PyXtalOptions& options) {
    if (pyxtal_is_kind3(options)) return std::max<int64_t>(options.twojmax, 0);
    // The doubling is done in 64 bits, so an l_max near the int32 limit does not wrap; l_max = 3
    // gives twojmax 6.
    return 2 * static_cast<int64_t>(options.l_max);
}

int64_t pyxtal_feature_count(const PyXtalOptions& options) {
    if (pyxtal_is_so3(options)) {
        const int64_t n = options.n_max;
        const int64_t pairs = n * (n + 1) / 2;  // never overflows for an int32 n
        // Example: n_max = 3 and l_max = 3 give 6 pairs and 24 columns; only the product with
        // l_max + 1 can leave 64 bits.
        return checked_signed_mul(static_cast<int64_t>(options.l_max) + 1, pairs, kPyXtalParametersMessage);
    }
    const int64_t twojmax = pyxtal_bispectrum_twojmax(options);
    // Checked before the cast to int32 and before the list is built, so an oversized twojmax never
    // allocates a list.
    if (twojmax > kPyXtalMaxTwojmax) throw std::invalid_argument(kPyXtalParametersMessage);
    return static_cast<int64_t>(
        build_bispectrum_index_list(static_cast<int32_t>(twojmax), options.diagonal, pyxtal_is_kind3(options))
            .size());
}

void validate_pyxtal_options(const PyXtalOptions& o, int64_t n_atoms) {
    const bool finite = is_finite(o.cutoff) && is_finite(o.alpha) && is_finite(o.rfac0) && is_finite(o.rmin0) &&
                        is_finite(o.rcutfac) && is_finite(o.weight_scale);
    // Finiteness is tested first in the short-circuit chain, so the range comparisons after it
    // never see NaN.
    if (!finite || o.cutoff <= 0.0 || o.l_max < 0 || o.n_max < 1 || o.alpha <= 0.0 || o.rfac0 <= 0.0 ||
        o.rmin0 < 0.0 || o.rcutfac <= 0.0 || (pyxtal_is_kind3(o) && o.twojmax < 0) ||
        (pyxtal_is_so3(o) && o.l_max > kPyXtalMaxSo3Degree)) {
        throw std::invalid_argument(kPyXtalParametersMessage);
    }
    const auto atoms = static_cast<size_t>(n_atoms);
    if (!o.neighbor_weights.empty() && o.neighbor_weights.size() != atoms) {
        throw std::invalid_argument("neighbor_weights must contain one value per atom");
    }
    if (!o.neighbor_radii.empty()) {
        if (o.neighbor_radii.size() != atoms) {
            throw std::invalid_argument("neighbor_radii must contain one value per atom");
        }
        for (const double radius : o.neighbor_radii) {
            if (!is_finite(radius) || radius <= 0.0) {
                throw std::invalid_argument("neighbor_radii must be finite and positive");
            }
        }
        const double smallest = *std::min_element(o.neighbor_radii.begin(), o.neighbor_radii.end());
        // With per-atom radii the smallest pair cutoff is 2 min(R) rcutfac, and rmin0 must lie
        // below it so that every pair's rc - rmin0 is positive. Example: smallest radius 1.0 with
        // rcutfac 1 gives 2.0, so rmin0 = 2.0 is refused.
        if (o.rmin0 >= 2.0 * smallest * o.rcutfac) {
            throw std::invalid_argument("neighbor radii and rcutfac must define a cutoff larger than rmin0");
        }
    } else if (o.rmin0 >= o.cutoff) {
        throw std::invalid_argument("cutoff must be larger than rmin0");
    }
    // Weights are checked for length first and for finiteness only here; their sign is not
    // restricted.
    for (const double weight : o.neighbor_weights) {
        if (!is_finite(weight)) throw std::invalid_argument("neighbor_weights must be finite");
    }
}

}  // namespace kelvane
