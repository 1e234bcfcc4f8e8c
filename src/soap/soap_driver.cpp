#include "soap/soap_driver.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/chunk_sums.hpp"
#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/neighbor_loop.hpp"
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

// Bytes of one thread's workspace that follow from the options
// (size_soap_workspace), its radial cache included; what grows with an atom's
// neighbours is not known before they are searched.
double soap_workspace_bytes(const SoapOptions& o, const SoapLayout& s, const SoapBasis& basis) {
    const auto n = static_cast<double>(s.n), L = static_cast<double>(s.L), nlm = static_cast<double>(s.nlm);
    const auto channels = static_cast<double>(s.channels), grid = static_cast<double>(s.grid);
    double doubles = 5.0 * nlm + 2.0 * (2.0 * L + 1.0) * n + 2.0 * static_cast<double>(s.species + 1) +
                     static_cast<double>(s.coefficient_count);
    if (o.compression == soap_compression_species_summed_partner) doubles += n * nlm;
    if (o.outer_average) doubles += static_cast<double>(s.features);
    double cache = 0.0;
    if (o.radial_basis == soap_basis_polynomial) {
        doubles += channels * nlm * grid + 2.0 * grid + 4.0 * (2.0 * L - 1.0);
        cache = SoapRadialCache::bytes_bound(static_cast<uint64_t>(s.L * s.grid));
    } else if (soap_gaussian_uses_cache(o, basis)) {
        cache = SoapRadialCache::bytes_bound(static_cast<uint64_t>(s.L * s.n));
    }
    return 8.0 * doubles + cache;
}

// Bytes the call holds once whatever its threads: its copy of the options,
// the basis tables and the species index of the atoms.
double soap_call_bytes(const StructureBatch& batch, const SoapOptions& o, const SoapBasis& basis) {
    return static_cast<double>(heap_bytes(o.species, o.alphas, o.betas, o.radial_grid, o.radial_weights,
                                          o.radial_values, o.species_weights, basis.species_map, basis.prefactors,
                                          basis.harmonic_norms, basis.gaussian_factors_a, basis.gaussian_factors_b,
                                          basis.polynomial_projection, basis.polynomial_grid_weights,
                                          basis.bessel_series)) +
           4.0 * static_cast<double>(batch.n_atoms);
}

// Refused before a row is written: the rows, what the call holds once, and
// what its threads hold at once: a workspace on each thread that expands
// atoms, an average's total and partial sum on each thread that runs
// structures, and the partial sums of a structure on the team. The thread
// count is asked only when every structure's threads together would not fit.
void require_rows_and_workspaces(const StructureBatch& batch, const SoapOptions& o, const SoapLayout& s,
                                 Averaging mode, int64_t sum_size, const SoapBasis& basis) {
    const double workspace = soap_workspace_bytes(o, s, basis);
    const double sums = mode == Averaging::none ? 0.0 : 16.0 * static_cast<double>(sum_size);
    const int64_t rows = mode == Averaging::none ? batch.n_atoms : batch.n_structures;
    const double fixed = 8.0 * static_cast<double>(rows) * static_cast<double>(s.features) +
                         soap_call_bytes(batch, o, basis);
    // A structure on a team of `threads`: a workspace on each thread its
    // pieces (atoms, or chunks of an average's atoms) keep busy.
    const auto on_team = [&](int64_t st, int64_t threads) {
        const int64_t atoms = batch.offsets[st + 1] - batch.offsets[st];
        if (mode == Averaging::none) return static_cast<double>(std::min(atoms, threads)) * workspace;
        const AtomChunks c = atom_chunks(atoms, sum_size, kParameterMessage);
        return static_cast<double>(std::min(c.count, threads)) * workspace +
               8.0 * static_cast<double>(c.count) * static_cast<double>(c.stride) + sums;
    };
    double most = static_cast<double>(batch.n_structures) * (workspace + sums);
    for (int64_t st = 0; st < batch.n_structures; ++st) {
        most = std::max(most, on_team(st, std::numeric_limits<int64_t>::max()));
    }
    if (fixed + most <= physical_memory_bytes()) return;
    const int team = inside_parallel_region() ? 1 : resolve_thread_count(o.num_threads);
    const double held = bytes_held_by_structure_loop(
        batch.n_structures, team, [&](int64_t st) { return structure_atoms_take_team(batch, st, team); },
        [&](int64_t) { return workspace + sums; }, [&](int64_t st) { return on_team(st, team); });
    require_memory(fixed + held, "the SOAP rows and the threads' workspaces");
}

}  // namespace

void compute_soap_batch(const StructureBatch& batch, const SoapOptions& o, double* out, ComputeControl& control,
                        const SoapBasis& basis) {
    const SoapLayout s = soap_layout(o);
    const std::vector<int32_t> atom_species = atom_species_indices(batch, basis.species_map, &control);
    const Averaging mode = averaging_of(o);
    const int64_t F = s.features;
    const NeighborSearchSpec spec{soap_neighbor_cutoff(o), false, true};
    ParallelLoopOptions loop;
    loop.num_threads = o.num_threads;
    loop.count_completed = true;
    loop.raise_cancelled = true;
    const int64_t sum_size = mode == Averaging::inner ? s.coefficient_count : F;
    require_rows_and_workspaces(batch, o, s, mode, sum_size, basis);

    // One atom's coefficients, left in the calling thread's workspace.
    const auto expand = [&](int64_t atom, const AtomNeighbors& neighbors) -> SoapWorkspace& {
        SoapWorkspace& ws = thread_soap_workspace();
        size_soap_workspace(ws, s, o, basis);
        expand_soap_density(neighbors, atom, atom_species.data(), o, basis, s, ws, &control);
        return ws;
    };
    if (mode == Averaging::none) {
        parallel_for_atom_neighbors(batch, spec, &control, loop, [&](int64_t atom, const AtomNeighbors& nb, int) {
            SoapWorkspace& ws = expand(atom, nb);
            double* row = out + atom * F;
            soap_power_spectrum(ws.coefficients.data(), row, ws.species_sum.data(), o, basis, s);
            check_row_finite(row, F);
        });
        return;
    }

    // Averages sum their atoms in fixed chunks, so they are bitwise the same
    // for any thread count, alone or in a batch: the chunks of a structure on
    // the team share it, the others' run in order.
    const auto run_structure = [&](const StructureNeighborSearch& search, int64_t st,
                                   const ParallelLoopOptions* team, int) {
        const int64_t first = batch.offsets[st];
        const int64_t n_s = batch.offsets[st + 1] - first;
        double* row = out + st * F;
        SoapWorkspace& own = thread_soap_workspace();
        size_soap_workspace(own, s, o, basis);
        if (mode == Averaging::outer && n_s < 1) {
            std::fill(row, row + F, 0.0);
            return;
        }
        const AtomChunks chunks = atom_chunks(n_s, sum_size, kParameterMessage);
        const auto run_chunk = [&](int64_t c, double* sum) {
            AtomNeighbors& nb = thread_atom_neighbors();
            for (int64_t atom = first + chunks.begin(c); atom < first + chunks.end(c); ++atom) {
                if (!search.visit(atom, &control, nb)) throw CancelledError();
                SoapWorkspace& ws = expand(atom, nb);
                const double* part = ws.coefficients.data();
                if (mode == Averaging::outer) {
                    soap_power_spectrum(part, ws.spectrum.data(), ws.species_sum.data(), o, basis, s);
                    part = ws.spectrum.data();
                }
                for (int64_t k = 0; k < sum_size; ++k) sum[k] += part[k];
            }
        };
        std::vector<double>& total = own.average_total;
        total.assign(static_cast<size_t>(sum_size), 0.0);
        // A team's partial sums, one per chunk, are not kept past its structure.
        std::vector<double> team_partials;
        add_chunk_sums(chunks, total.data(), control, team, team != nullptr ? team_partials : own.average_partials,
                       kParameterMessage, run_chunk);
        const double inv_n = n_s > 0 ? 1.0 / static_cast<double>(n_s) : 0.0;
        if (mode == Averaging::inner) {
            for (double& v : total) v *= inv_n;
            // An empty structure gets the spectrum of zero coefficients.
            soap_power_spectrum(total.data(), row, own.species_sum.data(), o, basis, s);
        } else {
            for (int64_t k = 0; k < F; ++k) row[k] = total[k] * inv_n;
        }
        check_row_finite(row, F);
    };
    parallel_for_searched_structures(batch, spec, &control, loop, run_structure);
}

}  // namespace kelvane
