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

// The search radius of the atoms [first, last): kind 3 with radii pairs atoms
// within (R_i + R_j) rcutfac, at most twice their largest radius.
double neighbor_radius(const PyXtalOptions& options, int64_t first, int64_t last) {
    if (pyxtal_is_kind3(options) && !options.neighbor_radii.empty()) {
        return 2.0 * *std::max_element(options.neighbor_radii.begin() + first, options.neighbor_radii.begin() + last) *
               options.rcutfac;
    }
    return options.cutoff;
}

// The per-atom lists of `options` cut to the atoms [first, last), numbered as
// a view of their structure numbers them, into `local`.
void cut_atom_lists(const PyXtalOptions& options, int64_t first, int64_t last, PyXtalOptions& local) {
    const auto cut = [&](const std::vector<double>& all, std::vector<double>& part) {
        if (all.empty()) return;
        part.assign(all.begin() + first, all.begin() + last);
    };
    cut(options.neighbor_weights, local.neighbor_weights);
    cut(options.neighbor_radii, local.neighbor_radii);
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
    // The structure a worker runs: its search, and the options with the
    // per-atom lists cut to its atoms.
    struct WorkerStructure {
        PyXtalOptions options;
        NeighborList list;
    };
    PyXtalOptions shared = options;
    shared.neighbor_weights.clear();
    shared.neighbor_radii.clear();
    std::vector<WorkerStructure> structures(static_cast<size_t>(threads), WorkerStructure{shared, NeighborList()});

    // A structure is searched within the radius of its own atoms (a structure
    // without atoms within the batch's), so that its entries, and the order
    // its rows sum them in, do not depend on the batch.
    const auto search = [&](int64_t s, const StructureBatch& view, int search_threads, WorkerStructure& st) {
        const int64_t first = batch.offsets[s], last = batch.offsets[s + 1];
        cut_atom_lists(options, first, last, st.options);
        const double radius = first == last ? batch_radius : neighbor_radius(options, first, last);
        build_neighbor_list(view, radius, &control, search_threads, false, false, st.list);
    };
    const auto atom_row = [&](const StructureBatch& view, const WorkerStructure& st, int64_t i, int thread,
                              double* rows) {
        double* row = rows + i * width;
        if (basis) {
            compute_so3_atom(view, i, st.options, *basis, st.list, control, so3_scratch[static_cast<size_t>(thread)],
                             row);
        } else {
            compute_bispectrum_atom(view, i, st.options, *tables, st.list, control,
                                    snap_scratch[static_cast<size_t>(thread)], row);
        }
        require_finite_values(row, width, kNotFiniteMessage);
    };
    // Every row is computed by one thread from shared read-only tables, so the
    // split of the work changes no value. Structures run one per thread; those
    // that take the team then run one after another, their search and atoms
    // on it.
    const ParallelLoopOptions loop{threads, true, true};
    const ParallelLoopOptions atoms{threads, false, true, "atom"};
    parallel_for_items_with_teams(
        batch.n_structures, &control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, threads); },
        [&](int64_t s) {
            int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            WorkerStructure& st = structures[0];
            search(s, view, threads, st);
            double* rows = out + batch.offsets[s] * width;
            parallel_for_items(view.n_atoms, &control, atoms,
                               [&](int64_t i, int thread) { atom_row(view, st, i, thread, rows); });
        },
        [&](int64_t s, int thread) {
            int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            WorkerStructure& st = structures[static_cast<size_t>(thread)];
            // Inside the loop a cancelled search raises only when it skipped
            // centres; the loop carries that out and raises after the join.
            search(s, view, 1, st);
            double* rows = out + batch.offsets[s] * width;
            for (int64_t i = 0; i < view.n_atoms; ++i) {
                throw_if_cancelled(control);
                atom_row(view, st, i, thread, rows);
            }
        });
}

}  // namespace kelvane
