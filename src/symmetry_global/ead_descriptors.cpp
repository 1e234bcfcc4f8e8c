#include "symmetry_global/ead_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"

namespace kelvane {

namespace {

constexpr const char* kNotFiniteMessage = "EAD values are not finite: eta, rs or the cut-off overflow";
// Neighbours between two looks at the control; each costs terms x eta x rs.
constexpr int64_t kNeighborsPerCancelCheck = 16;

// Everything of one call that does not change per atom.
struct EadRun {
    const EadOptions& options;
    std::vector<EadTerm> terms;
    std::vector<double> term_norms;     // sqrt(lx! ly! lz!)
    std::vector<double> degree_factors; // D! / rc^(2D)
    int64_t radial;                     // len(eta) len(rs)
    int64_t columns;
};

// One thread's scratch, sized once per call.
struct EadScratch {
    std::vector<double> moments;  // terms x eta x rs
    std::vector<double> radial;   // eta x rs
    std::vector<double> sums;     // eta x rs
    std::vector<double> powers;   // x, y, z powers 0..max_degree
};

// A square is a plain product; pow(0, 0) = 1 gives the constant term.
double power(double base, int32_t exponent) {
    return exponent == 2 ? base * base : std::pow(base, static_cast<double>(exponent));
}

EadRun make_run(const EadOptions& o) {
    EadRun run{o, build_ead_terms(o.max_degree), {}, {}, 0, ead_feature_count(o)};
    run.radial = static_cast<int64_t>(o.eta.size() * o.rs.size());
    for (const EadTerm& t : run.terms) {
        run.term_norms.push_back(std::sqrt(std::tgamma(t.lx + 1.0) * std::tgamma(t.ly + 1.0) * std::tgamma(t.lz + 1.0)));
    }
    for (int32_t d = 0; d <= o.max_degree; ++d) {
        run.degree_factors.push_back(std::tgamma(d + 1.0) / std::pow(o.cutoff, 2.0 * d));
    }
    return run;
}

EadScratch make_scratch(const EadRun& run) {
    const size_t radial = static_cast<size_t>(run.radial);
    return EadScratch{std::vector<double>(run.terms.size() * radial), std::vector<double>(radial),
                      std::vector<double>(radial), std::vector<double>(3 * static_cast<size_t>(run.options.max_degree + 1))};
}

void add_neighbor(const EadRun& run, const double* v, int32_t z, double r, EadScratch& w) {
    const EadOptions& o = run.options;
    const double amplitude = static_cast<double>(z) *
                             (0.5 * (std::cos(std::numbers::pi * r / o.cutoff) + 1.0));
    const size_t n_rs = o.rs.size();
    for (size_t e = 0; e < o.eta.size(); ++e) {
        for (size_t s = 0; s < n_rs; ++s) {
            const double d = r - o.rs[s];
            w.radial[e * n_rs + s] = std::exp(-o.eta[e] * (d * d)) * amplitude;
        }
    }
    const int32_t degrees = o.max_degree + 1;
    for (int32_t l = 0; l < degrees; ++l) {
        for (int axis = 0; axis < 3; ++axis) w.powers[axis * degrees + l] = power(v[axis], l);
    }
    const int64_t radial = run.radial;
    for (size_t t = 0; t < run.terms.size(); ++t) {
        const EadTerm& term = run.terms[t];
        const double moment = w.powers[term.lx] * w.powers[degrees + term.ly] * w.powers[2 * degrees + term.lz] /
                              run.term_norms[t];
        double* u = &w.moments[t * radial];
        for (int64_t k = 0; k < radial; ++k) u[k] += moment * w.radial[k];
    }
}

// Atom i of a structure whose atomic numbers and list are in local indices.
void compute_atom_row(const EadRun& run, const NeighborList& list, const int32_t* numbers, int64_t i, EadScratch& w,
                      double* row, const ComputeControl& control) {
    const double rc = run.options.cutoff;
    std::fill(w.moments.begin(), w.moments.end(), 0.0);
    int64_t visited = 0;
    for (int64_t p = list.offsets[i]; p < list.offsets[i + 1]; ++p) {
        const double r = std::sqrt(std::max(list.distances_sq[p], 0.0));
        // Both bounds strict: the centre's own entry (distance exactly 0),
        // coincident atoms and a neighbour at exactly rc add nothing.
        if (!(r > 0.0 && r < rc)) continue;
        if (++visited % kNeighborsPerCancelCheck == 0) throw_if_cancelled(control);
        add_neighbor(run, &list.vectors[3 * p], numbers[list.neighbors[p]], r, w);
    }
    // Degree D sums every term up to D, scaled by the factor of D itself.
    const int64_t radial = run.radial;
    std::fill(w.sums.begin(), w.sums.end(), 0.0);
    size_t t = 0;
    for (int32_t d = 0; d <= run.options.max_degree; ++d) {
        for (; t < run.terms.size() && run.terms[t].l == d; ++t) {
            const double* u = &w.moments[t * radial];
            for (int64_t k = 0; k < radial; ++k) w.sums[k] += u[k] * u[k];
        }
        double* columns = row + d * radial;
        for (int64_t k = 0; k < radial; ++k) columns[k] = run.degree_factors[d] * w.sums[k];
    }
    require_finite_values(row, run.columns, kNotFiniteMessage);
}

}  // namespace

void compute_ead_descriptors(const StructureBatch& batch, const EadOptions& o, double* out,
                             ComputeControl& control) {
    validate_periodic_structure_batch(batch);
    validate_ead_parameters(o);
    const int64_t columns = ead_feature_count(o);
    reset_unless_cancelled(control, batch.n_structures);

    check_neighbor_cutoff(o.cutoff);
    const EadRun run = make_run(o);

    // Structures run one per thread, each worker searching into its own list;
    // those that take the team then run one after another, their search and
    // atoms on it.
    const int threads = resolve_thread_count(0);
    std::vector<EadScratch> scratch;
    scratch.reserve(static_cast<size_t>(threads));
    for (int k = 0; k < threads; ++k) scratch.push_back(make_scratch(run));
    std::vector<NeighborList> lists(static_cast<size_t>(threads));
    const auto atom_row = [&](const StructureBatch& view, const NeighborList& list, int64_t i, int thread,
                              double* rows) {
        compute_atom_row(run, list, view.numbers, i, scratch[static_cast<size_t>(thread)], rows + i * columns,
                         control);
    };
    const ParallelLoopOptions loop{threads, true, true};
    const ParallelLoopOptions atoms{threads, false, true, "atom"};
    parallel_for_items_with_teams(
        batch.n_structures, &control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, threads); },
        [&](int64_t s) {
            int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            NeighborList& list = lists[0];
            build_neighbor_list(view, o.cutoff, &control, threads, false, false, list);
            double* rows = out + batch.offsets[s] * columns;
            parallel_for_items(view.n_atoms, &control, atoms,
                               [&](int64_t i, int thread) { atom_row(view, list, i, thread, rows); });
        },
        [&](int64_t s, int thread) {
            int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            NeighborList& list = lists[static_cast<size_t>(thread)];
            // Inside the loop a cancelled search raises only when it skipped
            // centres; the loop carries that out and raises after the join.
            build_neighbor_list(view, o.cutoff, &control, 1, false, false, list);
            double* rows = out + batch.offsets[s] * columns;
            for (int64_t i = 0; i < view.n_atoms; ++i) atom_row(view, list, i, thread, rows);
        });
}

}  // namespace kelvane
