#include "spherical/pyxtal_driver.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"
#include "spherical/snap_bispectrum.hpp"
#include "spherical/so3_power_spectrum.hpp"

namespace kelvane {

namespace {

constexpr const char* kNotFiniteMessage = "PyXtal descriptor values are not finite: weights or parameters overflow";

double neighbor_radius(const PyXtalOptions& options) {
    if (pyxtal_is_kind3(options) && !options.neighbor_radii.empty()) {
        return 2.0 * *std::max_element(options.neighbor_radii.begin(), options.neighbor_radii.end()) *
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
    const NeighborList list = build_neighbor_list(batch, neighbor_radius(options), &control, 0, false, false);

    const int threads = resolve_thread_count(0);
    std::vector<So3Scratch> so3_scratch(basis ? static_cast<size_t>(threads) : 0);
    for (auto& s : so3_scratch) s.resize_for(*basis);
    std::vector<BispectrumScratch> snap_scratch(tables ? static_cast<size_t>(threads) : 0);

    auto atom_row = [&](int64_t i, int thread) {
        double* row = out + i * width;
        if (basis) {
            compute_so3_atom(batch, i, options, *basis, list, control, so3_scratch[static_cast<size_t>(thread)], row);
        } else {
            compute_bispectrum_atom(batch, i, options, *tables, list, control,
                                    snap_scratch[static_cast<size_t>(thread)], row);
        }
        require_finite_values(row, width, kNotFiniteMessage);
    };
    // Every row is computed by one thread from shared read-only tables, so the
    // split of the work changes no value.
    parallel_for_structure_atoms(batch, control, ParallelLoopOptions{threads, true, true}, atom_row);
}

}  // namespace kelvane
