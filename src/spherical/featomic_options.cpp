/*
 * Checks the shared Featomic options and derives their sizes in checked 64-bit arithmetic, so a
 * bad value or an overflowing width raises the same invalid_argument message.
 */
#include "spherical/featomic_options.hpp"

#include <limits>
#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

bool finite_positive(double x) { return is_finite(x) && x > 0.0; }

}  // namespace

void FeatomicOptions::validate() const {
    const bool ok = finite_positive(cutoff) && finite_positive(density_width) && max_radial >= 0 &&
                    max_angular >= 0 && finite_positive(k_cutoff) && exponent > 0 &&
                    finite_positive(radial_radius);
    if (!ok) throw std::invalid_argument(kFeatomicParametersMessage);
}

int32_t featomic_radial_count(int32_t max_radial) {
    // The int32 maximum is refused because max_radial + 1 would overflow the 32-bit count.
    if (max_radial < 0 || max_radial == std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(kFeatomicParametersMessage);
    }
    return max_radial + 1;
}

int64_t featomic_pair_width(const FeatomicOptions& options) {
    const char* message = kFeatomicParametersMessage;
    // Example: max_angular 4 and max_radial 6 give 5 * 5 * 7 = 175 values per pair.
    const int64_t l1 = checked_add(options.max_angular, 1, message);
    return checked_mul(checked_mul(l1, l1, message), featomic_radial_count(options.max_radial), message);
}

int64_t FeatomicOptions::feature_count(int32_t kind) const {
    const char* message = kFeatomicParametersMessage;
    const int64_t n = featomic_radial_count(max_radial);
    const int64_t s = static_cast<int64_t>(species.size());
    const int64_t l1 = checked_add(max_angular, 1, message);
    const int64_t s2 = checked_mul(s, s, message);
    if (kind == featomic_radial_spectrum) return checked_mul(n, s2, message);
    if (kind == featomic_power_spectrum) {
        // Unordered species pairs including equal ones. Example: two species give 3 pairs, and
        // with L 4 and n 7 the count is 5 * 3 * 49 * 2 = 1470, the final factor being one block
        // per centre species.
        const int64_t pairs = checked_mul(s, s + 1, message) / 2;
        int64_t count = checked_mul(l1, pairs, message);
        count = checked_mul(count, checked_mul(n, n, message), message);
        return checked_mul(count, s, message);
    }
    // Every other kind, LODE included, is (L+1)^2 * n * s^2: one block per centre and neighbour
    // species.
    const int64_t count = checked_mul(checked_mul(l1, l1, message), n, message);
    return checked_mul(count, s2, message);
}

}  // namespace kelvane
