#include "symmetry_global/ead_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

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

// One atom's row from its entries; `numbers` holds the batch's atomic numbers.
void compute_atom_row(const EadRun& run, const AtomNeighbors& nb, const int32_t* numbers, EadScratch& w, double* row,
                      const ComputeControl& control) {
    const double rc = run.options.cutoff;
    std::fill(w.moments.begin(), w.moments.end(), 0.0);
    int64_t visited = 0;
    for (int64_t p = 0; p < nb.size(); ++p) {
        const double r = std::sqrt(std::max(nb.distances_sq[p], 0.0));
        // Both bounds strict: the centre's own entry (distance exactly 0),
        // coincident atoms and a neighbour at exactly rc add nothing.
        if (!(r > 0.0 && r < rc)) continue;
        if (++visited % kNeighborsPerCancelCheck == 0) throw_if_cancelled(control);
        add_neighbor(run, &nb.vectors[3 * p], numbers[nb.neighbors[p]], r, w);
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

    // The process's team; each thread's scratch is sized by the options alone.
    const int threads = resolve_thread_count(0);
    std::vector<EadScratch> scratch;
    scratch.reserve(static_cast<size_t>(threads));
    for (int k = 0; k < threads; ++k) scratch.push_back(make_scratch(run));
    const ParallelLoopOptions loop{threads, true, true};
    const NeighborSearchSpec search{o.cutoff, false, false};
    parallel_for_atom_neighbors(batch, search, &control, loop, [&](int64_t atom, const AtomNeighbors& nb, int thread) {
        compute_atom_row(run, nb, batch.numbers, scratch[static_cast<size_t>(thread)], out + atom * columns, control);
    });
}

}  // namespace kelvane
