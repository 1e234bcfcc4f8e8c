#include "spherical/featomic_by_pair.hpp"

#include <algorithm>
#include <cmath>

#include "core/counted_storage.hpp"
#include "core/kept_scratch.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "spherical/featomic_cutoff.hpp"
#include "spherical/featomic_pair_list.hpp"
#include "spherical/gto_radial_basis.hpp"
#include "spherical/gto_radial_table.hpp"
#include "spherical/spherical_harmonics.hpp"

namespace kelvane {

namespace {

struct PairScratch {
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> radial;
    std::vector<double> integrals;

    size_t held_bytes() const { return heap_bytes(harmonics, legendre, radial, integrals); }
};
thread_local KeptScratch<PairScratch> t_pair_scratch;

// Bases and radial tables of the calling thread, kept between calls: both
// are pure functions of their parameters, so a kept one gives the values of
// a fresh one, and small calls do not pay for building the tables.
thread_local KeptScratch<GtoBasisCache> t_pair_bases;
thread_local KeptScratch<GtoRadialTableCache> t_pair_tables;

// Below this many rows the expansion runs on the calling thread.
constexpr int64_t kParallelPairRows = 2048;

}  // namespace

FeatomicPairExpansion compute_spherical_by_pair(const StructureBatch& batch, const FeatomicOptions& options,
                                                ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    options.validate();
    FeatomicPairExpansion result;
    result.width = featomic_pair_width(options);
    check_batch_species(batch, options.species);
    control.reset(batch.n_structures);

    // Every entry is a row: each atom's rows start where its entries do, so
    // they are counted first and then written in place by any thread.
    const NeighborSearchSpec search{options.cutoff, false, true};
    EntryVector<int64_t> row_start(static_cast<size_t>(batch.n_atoms) + 1);
    count_neighbor_entries(batch, search, &control, options.num_threads, row_start.data());
    const std::vector<GtoRadialBasis>& bases =
        cached_gto_bases(*t_pair_bases, options.max_radial, options.max_angular, options.cutoff);
    const GtoRadialTables& tables =
        cached_gto_radial_tables(*t_pair_tables, bases, options.max_angular, options.density_width, &control,
                                 options.num_threads);

    const char* message = kFeatomicParametersMessage;
    const int64_t n_radial = featomic_radial_count(options.max_radial);
    const int32_t lmax = options.max_angular;
    const int64_t n_entries = row_start.back();
    // Left unset: every entry is a structure's, and the thread that computes
    // its row writes it whole, so the pages are faulted in by the threads, not
    // by a serial fill.
    allocate_counted_storage(
        static_cast<double>(n_entries) * static_cast<double>(result.width + kPairRowWidth) * 8.0,
        "the per-pair expansion", [&] {
            result.values.resize(static_cast<size_t>(checked_mul(n_entries, result.width, message)));
            result.pairs.resize(static_cast<size_t>(n_entries) * static_cast<size_t>(kPairRowWidth));
        });
    result.pair_offsets.resize(static_cast<size_t>(batch.n_structures) + 1);
    for (int64_t s = 0; s <= batch.n_structures; ++s) {
        result.pair_offsets[static_cast<size_t>(s)] = row_start[static_cast<size_t>(batch.offsets[s])];
    }

    // The rows of the entries of centre i.
    auto atom_rows = [&](int64_t i, const AtomNeighbors& nb) {
        PairScratch& scratch = *t_pair_scratch;
        scratch.radial.resize(static_cast<size_t>(n_radial));
        const int64_t first = row_start[static_cast<size_t>(i)];
        // guards a count the writing pass cannot exceed
        const int64_t count = std::min(nb.size(), row_start[static_cast<size_t>(i) + 1] - first);
        int64_t steps = 0;
        for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
            poll_cancellation(control, steps, 4);
            const int64_t row = first + static_cast<int64_t>(k);
            double* pair = result.pairs.data() + row * kPairRowWidth;
            write_pair_row(nb, i, k, pair);
            double* values = result.values.data() + row * result.width;
            const double r = pair[8];
            const double w = featomic_cutoff_weight(r, options.cutoff);
            if (w == 0.0) {
                std::fill(values, values + result.width, 0.0);
                continue;
            }
            compute_real_spherical_harmonics(pair + 5, lmax, scratch.harmonics, scratch.legendre);
            for (int64_t l = 0; l <= lmax; ++l) {
                const auto ul = static_cast<size_t>(l);
                if (!evaluate_gto_radial_table(tables[ul], r, scratch.radial.data())) {
                    bases[ul].radial_integrals(r, static_cast<int32_t>(l), options.density_width, scratch.radial,
                                               scratch.integrals);
                }
                for (int64_t m = -l; m <= l; ++m) {
                    const double y = scratch.harmonics[static_cast<size_t>(l * l + l + m)];
                    double* column = values + n_radial * (l * l + l + m);
                    for (int64_t n = 0; n < n_radial; ++n) column[n] = w * scratch.radial[static_cast<size_t>(n)] * y;
                }
            }
        }
    };
    const ParallelLoopOptions loop{n_entries >= kParallelPairRows ? options.num_threads : 1, true, true};
    parallel_for_atom_neighbors(batch, search, &control, loop,
                                [&](int64_t i, const AtomNeighbors& nb, int) { atom_rows(i, nb); });
    return result;
}

}  // namespace kelvane
