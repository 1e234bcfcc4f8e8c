#include "soap/soap_driver.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/chunk_sums.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "core/structure_teams.hpp"
#include "soap/soap_expansion.hpp"
#include "soap/soap_power_spectrum.hpp"
#include "soap/soap_workspace.hpp"

namespace kelvane {

namespace {

constexpr const char* kParameterMessage = "invalid SOAP parameters";

enum class Averaging { none, inner, outer };

Averaging averaging_of(const SoapOptions& o) {
    if (o.inner_average) return Averaging::inner;
    if (o.outer_average) return Averaging::outer;
    return Averaging::none;
}

// Finite inputs can still overflow a product; such a row is refused rather
// than returned as a result.
void check_row_finite(const double* row, int64_t count) {
    require_finite_values(row, count, "SOAP features are not finite");
}

}  // namespace

void compute_soap_structure(const StructureBatch& structure, const SoapOptions& o, const NeighborList& list,
                            double* rows, ComputeControl& control, bool parallel_atoms, const SoapBasis& basis) {
    const int64_t first = structure.offsets[0];
    const int64_t n_s = structure.offsets[1] - first;
    const SoapLayout s = soap_layout(o);
    const std::vector<int32_t> atom_species = atom_species_indices(structure, basis.species_map);
    const Averaging mode = averaging_of(o);
    const int64_t F = s.features;
    const double inv_n = n_s > 0 ? 1.0 / static_cast<double>(n_s) : 0.0;

    SoapWorkspace& own = thread_soap_workspace();
    size_soap_workspace(own, s, o, basis);
    if (mode == Averaging::outer && n_s < 1) {
        std::fill(rows, rows + F, 0.0);
        return;
    }

    // One atom: expansion, then its row or its share of the average.
    const auto run_atom = [&](int64_t i, SoapWorkspace& ws, double* sum) {
        expand_soap_density(list, first + i, atom_species.data(), first, o, basis, s, ws, &control);
        if (mode == Averaging::inner) {
            for (int64_t k = 0; k < s.coefficient_count; ++k) sum[k] += ws.coefficients[k];
        } else if (mode == Averaging::outer) {
            soap_power_spectrum(ws.coefficients.data(), ws.spectrum.data(), ws.species_sum.data(), o, basis, s);
            for (int64_t k = 0; k < F; ++k) sum[k] += ws.spectrum[k];
        } else {
            double* row = rows + i * F;
            soap_power_spectrum(ws.coefficients.data(), row, ws.species_sum.data(), o, basis, s);
            check_row_finite(row, F);
        }
    };

    // Averages sum their atoms in fixed chunks, so they are bitwise the same
    // for any thread count, alone or in a batch.
    const int64_t sum_size = mode == Averaging::inner ? s.coefficient_count : (mode == Averaging::outer ? F : 0);
    const AtomChunks chunks = atom_chunks(n_s, sum_size, kParameterMessage);
    const auto run_chunk = [&](int64_t c, SoapWorkspace& ws, double* sum) {
        for (int64_t i = chunks.begin(c); i < chunks.end(c); ++i) run_atom(i, ws, sum);
    };
    std::vector<double> total(static_cast<size_t>(sum_size), 0.0);
    if (parallel_atoms && mode == Averaging::none) {
        ParallelLoopOptions loop;
        loop.num_threads = o.num_threads;
        loop.count_completed = false;
        loop.item_name = "atom";
        parallel_for_items(n_s, &control, loop, [&](int64_t i, int) {
            SoapWorkspace& ws = thread_soap_workspace();
            size_soap_workspace(ws, s, o, basis);
            run_atom(i, ws, nullptr);
        });
    } else if (parallel_atoms) {
        ParallelLoopOptions loop;
        loop.num_threads = o.num_threads;
        loop.count_completed = false;
        loop.item_name = "atom chunk";
        std::vector<double> partials;
        add_chunk_sums(chunks, total.data(), control, &loop, partials, kParameterMessage, [&](int64_t c, double* sum) {
            SoapWorkspace& ws = thread_soap_workspace();
            size_soap_workspace(ws, s, o, basis);
            run_chunk(c, ws, sum);
        });
    } else if (mode == Averaging::none) {
        for (int64_t i = 0; i < n_s; ++i) {
            throw_if_cancelled(control);
            run_atom(i, own, nullptr);
        }
    } else {
        std::vector<double> partial;
        add_chunk_sums(chunks, total.data(), control, nullptr, partial, kParameterMessage,
                       [&](int64_t c, double* sum) { run_chunk(c, own, sum); });
    }
    if (mode == Averaging::inner) {
        for (double& v : total) v *= inv_n;
        // An empty structure gets the spectrum of zero coefficients.
        soap_power_spectrum(total.data(), rows, own.species_sum.data(), o, basis, s);
    } else if (mode == Averaging::outer) {
        for (int64_t k = 0; k < F; ++k) rows[k] = total[k] * inv_n;
    }
    if (mode != Averaging::none) check_row_finite(rows, F);
}

void compute_soap_batch(const StructureBatch& batch, const SoapOptions& o, double neighbor_cutoff, double* out,
                        ComputeControl& control, const SoapBasis& basis) {
    const int64_t F = soap_feature_count(o);
    const bool averaged = o.inner_average || o.outer_average;
    ParallelLoopOptions loop;
    loop.num_threads = o.num_threads;
    loop.count_completed = true;
    loop.raise_cancelled = true;
    const int team = resolve_thread_count(o.num_threads);
    // One structure, its search and its atoms on the team (team) or on the
    // calling worker; inside the loop's region the search returns early on a
    // cancellation and the loop raises it after the join.
    const auto run_structure = [&](int64_t s, bool team_atoms) {
        int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        NeighborList& list = thread_soap_neighbor_list();
        const KeptNeighborList kept{list};
        build_neighbor_list(view, neighbor_cutoff, &control, team_atoms ? o.num_threads : 1, false, true, list);
        double* rows = out + (averaged ? s : batch.offsets[s]) * F;
        compute_soap_structure(view, o, list, rows, control, team_atoms, basis);
    };
    parallel_for_items_with_teams(
        batch.n_structures, &control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, team); },
        [&](int64_t s) { run_structure(s, true); }, [&](int64_t s, int) { run_structure(s, false); });
}

}  // namespace kelvane
