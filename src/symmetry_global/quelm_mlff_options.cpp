/*
 * Checks a QUELM-MLFF options record in a fixed order and raises std::invalid_argument at the
 * first failed check, so the message reports only the first problem found. It returns normally
 * when every check passes.
 */
#include "symmetry_global/quelm_mlff_options.hpp"

#include <stdexcept>

#include "core/numerics.hpp"
#include "core/species.hpp"

namespace kelvane {

void validate_quelm_mlff_options(const QUELMMlffOptions& o) {
    if (o.species.empty()) throw std::invalid_argument("QUELM-MLFF species must not be empty");
    if (!is_finite(o.r_cut) || o.r_cut <= 0.0 || o.n_radial <= 0 || o.l_max < 0 || o.n_radial > kQuelmMlffMaxRadial ||
        o.l_max > kQuelmMlffMaxDegree)
        throw std::invalid_argument(kQuelmMlffParameterMessage);
    // The cast to unsigned turns a negative code into a very large value, so this one comparison
    // rejects anything outside 0..3.
    if (static_cast<uint32_t>(o.cutoff_function) > 3u)
        throw std::invalid_argument("invalid QUELM-MLFF cutoff function");
    if (o.radial_weight < 0.0 || o.angular_weight < 0.0 || !is_finite(o.radial_weight) ||
        !is_finite(o.angular_weight))
        throw std::invalid_argument("QUELM-MLFF weights must be finite and non-negative");
    for (const int32_t z : o.species) {
        if (z <= 0) throw std::invalid_argument("QUELM-MLFF species must be positive");
    }
    build_species_index(o.species);
    if (!o.include_radial && !o.include_angular)
        throw std::invalid_argument("at least one QUELM-MLFF descriptor block must be enabled");
}

}  // namespace kelvane
