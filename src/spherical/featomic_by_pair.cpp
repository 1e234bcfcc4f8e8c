#include "spherical/featomic_by_pair.hpp"

#include <algorithm>
#include <cmath>

#include "core/memory_limits.hpp"
#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"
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
};
thread_local PairScratch t_pair_scratch;

// Bases and radial tables of the calling thread, kept between calls: both
// are pure functions of their parameters, so a kept one gives the values of
// a fresh one, and small calls do not pay for building the tables.
thread_local GtoBasisCache t_pair_bases;
thread_local GtoRadialTableCache t_pair_tables;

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

    const NeighborList list = build_neighbor_list(batch, options.cutoff, &control, options.num_threads, false, true);
    const std::vector<GtoRadialBasis>& bases =
        cached_gto_bases(t_pair_bases, options.max_radial, options.max_angular, options.cutoff);
    const GtoRadialTables& tables =
        cached_gto_radial_tables(t_pair_tables, bases, options.max_angular, options.density_width, &control,
                                 options.num_threads);

    const char* message = kFeatomicParametersMessage;
    const int64_t n_radial = featomic_radial_count(options.max_radial);
    const int32_t lmax = options.max_angular;
    const auto n_entries = static_cast<int64_t>(list.neighbors.size());
    require_memory(static_cast<double>(n_entries) * static_cast<double>(result.width + kPairRowWidth) * 8.0,
                   "the per-pair expansion");
    // Every entry is a row, so each structure's rows start where its entries do
    // and any thread can write them in place. They are left unset here: every
    // entry is a structure's, and the thread that computes its row writes it
    // whole, so the pages are faulted in by the threads, not by a serial fill.
    result.values.resize(static_cast<size_t>(checked_mul(n_entries, result.width, message)));
    result.pairs.resize(static_cast<size_t>(n_entries) * static_cast<size_t>(kPairRowWidth));
    result.pair_offsets.resize(static_cast<size_t>(batch.n_structures) + 1);
    for (int64_t s = 0; s <= batch.n_structures; ++s) {
        result.pair_offsets[static_cast<size_t>(s)] = list.offsets[static_cast<size_t>(batch.offsets[s])];
    }

    // The rows of the entries of centre i; `steps` counts toward a cancellation test.
    auto atom_rows = [&](int64_t i, int64_t& steps) {
        PairScratch& scratch = t_pair_scratch;
        scratch.radial.resize(static_cast<size_t>(n_radial));
        const auto ui = static_cast<size_t>(i);
        for (auto k = static_cast<size_t>(list.offsets[ui]); k < static_cast<size_t>(list.offsets[ui + 1]); ++k) {
            poll_cancellation(control, steps, 4);
            const auto row = static_cast<int64_t>(k);
            double* pair = result.pairs.data() + row * kPairRowWidth;
            write_pair_row(list, i, k, pair);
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
    if (n_entries >= kParallelPairRows) {
        parallel_for_structure_atoms(batch, control, ParallelLoopOptions{options.num_threads, true, true},
                                     [&](int64_t i, int) {
                                         int64_t steps = 0;
                                         atom_rows(i, steps);
                                     });
    } else {
        const auto structure_rows = [&](int64_t s) {
            int64_t steps = 0;
            for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) atom_rows(i, steps);
        };
        serial_for_items(batch.n_structures, &control, true, structure_rows);
        throw_if_cancelled(control);
    }
    return result;
}

}  // namespace kelvane
