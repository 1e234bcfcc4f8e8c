// Per-atom evaluation of the symmetry functions G1 to G5 from the atom's
// periodic neighbours.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/neighbor_list.hpp"
#include "symmetry_global/acsf_options.hpp"

namespace kelvane {

// One neighbour entry of the current centre, kept for the angular terms.
struct AcsfNeighbor {
    double dx, dy, dz;  // image minus centre
    double r2;          // squared length as stored in the list
    double r;
    double fc;
    int64_t species_index;
};

// What every atom of one call shares; fixed before any parallel work.
struct AcsfAtomContext {
    const AcsfOptions* options = nullptr;
    const AcsfG4ParameterIndex* g4_index = nullptr;
    // Species index of every atom of the batch.
    const int32_t* atom_species = nullptr;
    int64_t n_species = 0;
    int64_t radial_width = 0;   // 1 + n_g2 + n_g3
    int64_t feature_count = 0;  // F
    bool has_angular = false;
    bool use_eta_cache = false;
    bool use_angular_cache = false;
    // Tested inside an atom's loops: one atom may have millions of neighbours.
    const ComputeControl* control = nullptr;
};

AcsfAtomContext make_acsf_atom_context(const AcsfOptions& options, const AcsfG4ParameterIndex& g4_index,
                                       const int32_t* atom_species, const ComputeControl* control);

inline double acsf_cutoff(double r, double r_cut) {
    return 0.5 * (std::cos(3.141592653589793 * r / r_cut) + 1.0);
}

// b^zeta for b = (1 + lambda cos theta) / 2, with cos theta already clamped.
inline double acsf_angular_power(double cos_theta, double zeta, double lambda) {
    const double b = (1.0 + lambda * cos_theta) / 2.0;
    if (zeta == 1.0) return b;
    if (zeta == 2.0 && b >= 0.0) return b * b;
    return std::pow(b, zeta);
}

// Clears the F values of `row` and fills them for centre atom e (a batch
// index) from its entries `neighbors`. Uses this thread's scratch (kept across
// calls, never shrunk). Raises CancelledError when the context's control is
// cancelled meanwhile.
void compute_acsf_atom(const AcsfAtomContext& context, const AtomNeighbors& neighbors, int64_t e, double* row);

}  // namespace kelvane
