/*
 * Both drivers run compute_acsf_atom over atoms. compute_acsf_structure covers the single
 * structure of a view, either with its atoms spread over threads or one after another.
 * compute_acsf_batch walks every structure of a batch. For each structure it builds a
 * one-structure view with its own neighbour list, and a context copy whose atom_species pointer is
 * shifted to that structure's first atom. It also shifts the output to that structure's first row.
 */
#include "symmetry_global/acsf_drivers.hpp"

#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"

namespace kelvane {

void compute_acsf_structure(const StructureBatch& batch, const AcsfAtomContext& context,
                            const NeighborList& list, double* out, ComputeControl& control,
                            bool parallel_atoms, int num_threads) {
    // Rows are placed relative to `out`, so row l of the structure goes to out + l * width, while
    // the atom index passed on is first + l.
    const int64_t first = batch.offsets[0];
    const int64_t n = batch.offsets[1] - first;
    const int64_t width = context.feature_count;
    if (parallel_atoms) {
        ParallelLoopOptions loop;
        loop.num_threads = num_threads;
        loop.count_completed = false;  // the structure, not its atoms, is the unit of progress
        loop.item_name = "atom";
        parallel_for_items(n, &control, loop, [&](int64_t l, int) {
            compute_acsf_atom(context, list, first + l, out + l * width);
        });
        return;
    }
    // The serial path tests cancellation before each atom, so a cancelled call stops between
    // atoms.
    for (int64_t l = 0; l < n; ++l) {
        throw_if_cancelled(control);
        compute_acsf_atom(context, list, first + l, out + l * width);
    }
}

void compute_acsf_batch(const StructureBatch& batch, const AcsfAtomContext& context, double* out,
                        ComputeControl& control, int num_threads) {
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    // The thread count is resolved once, and structure_atoms_take_team uses it for every
    // structure.
    const int team = resolve_thread_count(num_threads);
    // One structure: its search and atoms on the team, or on the calling worker.
    const auto run_structure = [&](int64_t s, bool team_atoms) {
        int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        // A structure not given the team builds its neighbour list and evaluates its atoms with
        // one thread on its own worker.
        const int threads = team_atoms ? num_threads : 1;
        const NeighborList list = build_neighbor_list(view, context.options->r_cut, &control, threads, false, true);
        // The context is copied so that the species pointer can be shifted for this structure
        // without changing the shared context that other threads read.
        AcsfAtomContext local = context;
        local.atom_species = context.atom_species + batch.offsets[s];
        compute_acsf_structure(view, local, list, out + batch.offsets[s] * context.feature_count, control,
                               team_atoms, threads);
    };
    parallel_for_items_with_teams(
        batch.n_structures, &control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, team); },
        [&](int64_t s) { run_structure(s, true); }, [&](int64_t s, int) { run_structure(s, false); });
}

}  // namespace kelvane
