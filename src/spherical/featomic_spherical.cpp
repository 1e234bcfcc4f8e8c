/*
 * Computes the per-atom spherical expansion, radial spectrum or power spectrum, handing LODE to
 * its own routine. After validation the calling thread builds or reuses the radial bases and
 * tables, packs the call's inputs into an Expansion, and runs expand_atom for each centre in
 * parallel. Each centre sums density coefficients over its neighbours into per-thread scratch,
 * then write_row turns them into the requested values in that atom's own output row.
 */
#include "spherical/featomic_spherical.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "spherical/featomic_cutoff.hpp"
#include "spherical/gto_radial_basis.hpp"
#include "spherical/gto_radial_table.hpp"
#include "spherical/lode.hpp"
#include "spherical/spherical_harmonics.hpp"

namespace kelvane {

namespace {

// Bases of the calling thread; the workers of its regions read them.
thread_local KeptScratch<GtoBasisCache> t_expansion_bases;
thread_local KeptScratch<GtoRadialTableCache> t_expansion_tables;

// Per-thread scratch, grown on demand and reused across atoms and calls.
struct ExpansionScratch {
    std::vector<double> coefficients;  // c[s][n][l][m]
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;
    std::vector<double> integrals;

    size_t held_bytes() const { return heap_bytes(coefficients, harmonics, legendre, radial, integrals); }
};
thread_local KeptScratch<ExpansionScratch> t_scratch;

// Read-only view of one call's inputs shared by all workers; it holds references, so it must not
// outlive the locals of compute_spherical_descriptors.
struct Expansion {
    const StructureBatch& batch;
    const std::vector<int32_t>& atom_species;
    const std::vector<GtoRadialBasis>& bases;
    const GtoRadialTables& tables;  // per degree; the bases where a table defers
    const std::vector<double>& factors;  // (-1)^l / sqrt(2l + 1)
    int32_t kind;
    int64_t n_species;
    int64_t n_radial;
    int32_t lmax;           // L_e: 0 for the radial spectrum, else L
    int64_t n_coefficients; // S * N * (L_e + 1) * (2 L_e + 1)
    int64_t row_width;
    double cutoff;
    double density_width;
    double* out;
    const ComputeControl* control;  // tested per block of neighbours of one atom
};

// Returns the offset of the m = 0 entry of (s, n, l); every slot is 2 * lmax + 1 wide, so cl[m]
// with |m| <= l stays inside it. Example: lmax 2 and n_radial 3 with s 1, n 0, l 1 give ((1 * 3 +
// 0) * 3 + 1) * 5 + 2 = 52.
inline int64_t coefficient_index(const Expansion& e, int64_t s, int64_t n, int64_t l) {
    return ((s * e.n_radial + n) * (e.lmax + 1) + l) * (2 * e.lmax + 1) + e.lmax;  // m = 0
}

// Adds w * R_nl(r) * Y_lm(direction) of each neighbour into the block of that neighbour's species.
// The coefficients are zeroed first because the scratch persists between atoms.
void accumulate_neighbors(const Expansion& e, const AtomNeighbors& nb, ExpansionScratch& scratch) {
    double* c = scratch.coefficients.data();
    std::fill(c, c + e.n_coefficients, 0.0);
    int64_t steps = 0;
    for (size_t k = 0; k < static_cast<size_t>(nb.size()); ++k) {
        poll_cancellation(*e.control, steps, 4);
        const double r = std::sqrt(std::max(nb.distances_sq[k], 0.0));
        const double w = featomic_cutoff_weight(r, e.cutoff);
        // Neighbours at or past the cutoff weigh 0 and would add nothing, so their harmonics and
        // radial values are never computed.
        if (w == 0.0) continue;
        const int64_t s = e.atom_species[static_cast<size_t>(nb.neighbors[k])];
        compute_real_spherical_harmonics(&nb.vectors[3 * k], e.lmax, scratch.harmonics, scratch.legendre);
        const double* y = scratch.harmonics.data();
        for (int64_t l = 0; l <= e.lmax; ++l) {
            const auto ul = static_cast<size_t>(l);
            // When the table declines (returns false), the basis computes the radial integrals
            // directly, so either way scratch.radial holds the n_radial values for degree l.
            if (!evaluate_gto_radial_table(e.tables[ul], r, scratch.radial.data())) {
                e.bases[ul].radial_integrals(r, static_cast<int32_t>(l), e.density_width, scratch.radial,
                                             scratch.integrals);
            }
            // Degree l occupies l*l to l*l + 2l of the harmonics, so yl[m] is valid for m from -l
            // to l.
            const double* yl = y + l * l + l;  // m = 0
            for (int64_t n = 0; n < e.n_radial; ++n) {
                const double rn = scratch.radial[static_cast<size_t>(n)] * w;
                double* cl = c + coefficient_index(e, s, n, l);
                for (int64_t m = -l; m <= l; ++m) cl[m] += yl[m] * rn;
            }
        }
    }
}

void write_row(const Expansion& e, int64_t i, const double* c) {
    const int64_t species = e.atom_species[static_cast<size_t>(i)];
    double* row = e.out + i * e.row_width;
    // The blocks of the other species stay zero. Each row is cleared by the
    // thread that writes it, so the clearing (and the first touch of the
    // output's pages) runs in parallel rather than before the region.
    std::fill(row, row + e.row_width, 0.0);
    const int64_t n_species = e.n_species;
    const int64_t nr = e.n_radial;
    // The radial spectrum uses only l = 0, with n fastest inside the (centre species, neighbour
    // species) block. Example: 2 species and 3 radial functions put centre species 1, s 0, n 2 at
    // (1 * 2 + 0) * 3 + 2 = 8.
    if (e.kind == featomic_radial_spectrum) {
        for (int64_t s = 0; s < n_species; ++s) {
            for (int64_t n = 0; n < nr; ++n) row[(species * n_species + s) * nr + n] = c[coefficient_index(e, s, n, 0)];
        }
        return;
    }
    const int64_t lmax = e.lmax;
    if (e.kind == featomic_power_spectrum) {
        // Example: lmax 1, nr 2 and 2 species give 2 * 2 * 2 * 3 = 24 values per centre species;
        // only the centre's block is written, the rest stays zero.
        const int64_t block = (lmax + 1) * nr * nr * (n_species * (n_species + 1) / 2);
        double* o = row + species * block;
        for (int64_t s1 = 0; s1 < n_species; ++s1) {
            for (int64_t s2 = s1; s2 < n_species; ++s2) {
                // Only s2 >= s1 is stored; unlike pairs are scaled by sqrt(2), like pairs by 1.
                const double pair_factor = s1 == s2 ? 1.0 : 1.4142135623730951;
                for (int64_t l = 0; l <= lmax; ++l) {
                    // factors[l] is (-1)^l / sqrt(2l + 1), e.g. about -0.577 for l = 1. Values are
                    // written in order s1, s2, l, n1, n2, with n2 fastest.
                    const double factor = e.factors[static_cast<size_t>(l)] * pair_factor;
                    for (int64_t n1 = 0; n1 < nr; ++n1) {
                        const double* a = c + coefficient_index(e, s1, n1, l);
                        for (int64_t n2 = 0; n2 < nr; ++n2) {
                            const double* b = c + coefficient_index(e, s2, n2, l);
                            double sum = 0.0;
                            for (int64_t m = -l; m <= l; ++m) sum += a[m] * b[m];
                            *o++ = factor * sum;
                        }
                    }
                }
            }
        }
        return;
    }
    // Expansion layout: one block per (centre species, neighbour species), indexed (l*l + l + m) *
    // nr + n. This transposes the scratch order, where n is outside l.
    const int64_t n_lm = (lmax + 1) * (lmax + 1);
    for (int64_t s = 0; s < n_species; ++s) {
        double* block = row + (species * n_species + s) * n_lm * nr;
        for (int64_t n = 0; n < nr; ++n) {
            for (int64_t l = 0; l <= lmax; ++l) {
                const double* cl = c + coefficient_index(e, s, n, l);
                for (int64_t m = -l; m <= l; ++m) block[(l * l + l + m) * nr + n] = cl[m];
            }
        }
    }
}

void expand_atom(const Expansion& e, int64_t i, const AtomNeighbors& nb) {
    ExpansionScratch& scratch = *t_scratch;
    // Scratch only grows, keeping the largest buffers a thread has needed; accumulate_neighbors
    // clears only the first n_coefficients.
    if (scratch.coefficients.size() < static_cast<size_t>(e.n_coefficients)) {
        scratch.coefficients.resize(static_cast<size_t>(e.n_coefficients));
    }
    // The radial table writes through data(), so the buffer must already hold n_radial values.
    if (scratch.radial.size() < static_cast<size_t>(e.n_radial)) scratch.radial.resize(static_cast<size_t>(e.n_radial));
    accumulate_neighbors(e, nb, scratch);
    write_row(e, i, scratch.coefficients.data());
}

}  // namespace

void compute_spherical_descriptors(const StructureBatch& batch, const FeatomicOptions& options, int32_t kind,
                                   double* out, ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    options.validate();
    check_batch_species(batch, options.species);
    control.reset(batch.n_structures);
    const std::vector<int32_t> atom_species =
        atom_species_indices(batch, build_first_species_index(options.species), &control);
    // LODE returns here, before any neighbour search, basis or table is built.
    if (kind == featomic_lode) {
        // The LODE expansion takes over from here (reciprocal space, no neighbour list).
        compute_lode_descriptors(batch, options, atom_species, out, control);
        return;
    }
    // A structure's search refuses its cell or images before the bases are built.
    const NeighborSearchSpec search{options.cutoff, false, false};
    check_neighbor_searches(batch, search);

    const int64_t row_width = options.feature_count(kind);
    // The radial spectrum needs only l = 0, so coefficients and tables use lmax 0, while the bases
    // are keyed by the full max_angular.
    const int32_t lmax = kind == featomic_radial_spectrum ? 0 : options.max_angular;
    const int64_t n_radial = featomic_radial_count(options.max_radial);
    const int64_t n_species = static_cast<int64_t>(options.species.size());
    const char* message = kFeatomicParametersMessage;
    // Example: 2 species, 7 radial functions and L 4 give 2 * 7 * 5 * 9 = 630 coefficients per
    // atom.
    const int64_t n_coefficients = checked_mul(
        checked_mul(checked_mul(n_species, n_radial, message), int64_t{lmax} + 1, message), 2 * int64_t{lmax} + 1,
        message);
    // The product is discarded; it only refuses an output size that overflows before any work
    // starts.
    checked_mul(batch.n_atoms, row_width, message);  // every row is cleared and written by its atom

    const std::vector<GtoRadialBasis>& bases =
        cached_gto_bases(*t_expansion_bases, options.max_radial, options.max_angular, options.cutoff);
    const GtoRadialTables& tables =
        cached_gto_radial_tables(*t_expansion_tables, bases, lmax, options.density_width, &control,
                                 options.num_threads);

    // Sized by max_angular for every kind, though only the power spectrum reads these factors.
    std::vector<double> factors(static_cast<size_t>(options.max_angular) + 1);
    for (size_t l = 0; l < factors.size(); ++l) {
        factors[l] = (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * static_cast<double>(l) + 1.0);
    }

    // bases and tables refer into the calling thread's caches, which the workers read through e,
    // so nothing may rebuild them while the loop runs.
    const Expansion e{.batch = batch,
                      .atom_species = atom_species,
                      .bases = bases,
                      .tables = tables,
                      .factors = factors,
                      .kind = kind,
                      .n_species = n_species,
                      .n_radial = n_radial,
                      .lmax = lmax,
                      .n_coefficients = n_coefficients,
                      .row_width = row_width,
                      .cutoff = options.cutoff,
                      .density_width = options.density_width,
                      .out = out,
                      .control = &control};

    // Each centre clears and writes only its own row, so the output needs no clearing beforehand
    // and no locking.
    parallel_for_atom_neighbors(batch, search, &control, ParallelLoopOptions{options.num_threads, true, true},
                                [&](int64_t i, const AtomNeighbors& nb, int) { expand_atom(e, i, nb); });
}

}  // namespace kelvane
