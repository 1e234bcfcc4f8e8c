#include "spherical/pyxtal_driver.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "spherical/snap_bispectrum.hpp"
#include "spherical/so3_power_spectrum.hpp"

namespace kelvane {

namespace {

constexpr const char* kNotFiniteMessage = "PyXtal descriptor values are not finite: weights or parameters overflow";

// The search radius of the atoms [first, last): kind 3 with radii pairs atoms
// within (R_i + R_j) rcutfac, at most twice their largest radius.
double neighbor_radius(const PyXtalOptions& options, int64_t first, int64_t last) {
    if (pyxtal_is_kind3(options) && !options.neighbor_radii.empty()) {
        return 2.0 * *std::max_element(options.neighbor_radii.begin() + first, options.neighbor_radii.begin() + last) *
               options.rcutfac;
    }
    return options.cutoff;
}

}  // namespace

void compute_pyxtal_descriptors(const StructureBatch& batch, const PyXtalOptions& options, double* out,
                                ComputeControl& control) {
    const int64_t width = pyxtal_feature_count(options);
    validate_periodic_structure_batch(batch);
    validate_pyxtal_options(options, batch.n_atoms);

    // The basis and the coupling tables are the same for every structure and
    // atom. The basis may refuse n_max, so it is built with the checks.
    std::optional<So3RadialBasis> basis;
    if (pyxtal_is_so3(options)) {
        basis = build_so3_radial_basis(options.n_max, options.l_max, options.cutoff, options.alpha);
    }

    reset_unless_cancelled(control, batch.n_structures);
    std::optional<BispectrumTables> tables;
    if (!basis) tables = build_bispectrum_tables(options, control);
    // A radius that overflows is refused before any structure runs, as the
    // search of the whole batch refused it, also on an atom outside them all.
    const double batch_radius = neighbor_radius(options, 0, batch.n_atoms);
    check_neighbor_cutoff(batch_radius);

    const int threads = resolve_thread_count(0);
    std::vector<So3Scratch> so3_scratch(basis ? static_cast<size_t>(threads) : 0);
    for (auto& s : so3_scratch) s.resize_for(*basis);
    std::vector<BispectrumScratch> snap_scratch(tables ? static_cast<size_t>(threads) : 0);

    // A structure is searched within the radius of its own atoms (a structure
    // without atoms within the batch's), so that its entries, and the order
    // its rows sum them in, do not depend on the batch.
    const auto search_of = [&](int64_t s) {
        const int64_t first = batch.offsets[s], last = batch.offsets[s + 1];
        return NeighborSearchSpec{first == last ? batch_radius : neighbor_radius(options, first, last), false, false};
    };
    // Every row is computed by one thread from shared read-only tables, so the
    // split of the work changes no value.
    const ParallelLoopOptions loop{threads, true, true};
    parallel_for_atom_neighbors(batch, search_of, &control, loop, [&](int64_t atom, const AtomNeighbors& nb, int thread) {
        const auto t = static_cast<size_t>(thread);
        double* row = out + atom * width;
        if (basis) {
            compute_so3_atom(batch, atom, options, *basis, nb, control, so3_scratch[t], row);
        } else {
            compute_bispectrum_atom(batch, atom, options, *tables, nb, control, snap_scratch[t], row);
        }
        require_finite_values(row, width, kNotFiniteMessage);
    });
}

}  // namespace kelvane
