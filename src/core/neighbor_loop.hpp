// The loop of every family whose rows depend on one atom's neighbours: each
// structure's images are binned once, by the team or by the thread that runs
// it, and each atom's entries are visited, in list order, into storage its
// thread keeps. No list of a structure or of the batch is ever stored.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_batch.hpp"
#include "core/structure_teams.hpp"

namespace kelvane {

// What structure s is searched for: one NeighborSearchSpec for every
// structure, or a callable spec(s) giving each its own (a cut-off from its
// own atoms, say).
template <class Spec>
NeighborSearchSpec search_spec_of(const Spec& spec, int64_t s) {
    if constexpr (std::is_invocable_r_v<NeighborSearchSpec, const Spec&, int64_t>) {
        return spec(s);
    } else {
        return spec;
    }
}

// Runs structure_body(search, s, team, thread) for every structure s, with
// `search` its structure's, built once. A structure that takes the team is
// searched and run on it, one after another, and gets `team`: the options of
// a loop over its pieces (atoms, or chunks of them) on the whole team. The
// others run one per thread and get null: their pieces run in order on
// `thread`, testing the control. `loop` is the loop over the structures; the
// value of scope(s) is held while structure s runs. Failures, allocation
// failures (named by the structure) and cancellation are raised as
// parallel_for_items raises them.
template <class Spec, class StructureBody, class Scope = NoStructureScope>
void parallel_for_searched_structures(const StructureBatch& batch, const Spec& spec, ComputeControl* control,
                                      const ParallelLoopOptions& loop, StructureBody&& structure_body,
                                      Scope&& scope = Scope{}) {
    const int team = inside_parallel_region() ? 1 : resolve_thread_count(loop.num_threads);
    ParallelLoopOptions pieces = loop;
    pieces.count_completed = false;
    pieces.raise_cancelled = true;
    pieces.item_name = nullptr;
    parallel_for_items_with_teams(
        batch.n_structures, control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, team); },
        [&](int64_t s) {
            [[maybe_unused]] const auto held = scope(s);
            const StructureNeighborSearch search(batch, s, search_spec_of(spec, s), control, loop.num_threads);
            structure_body(search, s, static_cast<const ParallelLoopOptions*>(&pieces), 0);
        },
        [&](int64_t s, int thread) {
            [[maybe_unused]] const auto held = scope(s);
            const StructureNeighborSearch search(batch, s, search_spec_of(spec, s), control, 1);
            structure_body(search, s, static_cast<const ParallelLoopOptions*>(nullptr), thread);
        });
}

// Runs atom_body(search, atom, thread) for every atom of every structure,
// with `search` its structure's: the structures that take the team are
// searched and run on it one after another, the others one per thread with
// their atoms in order. Arguments and failures as above.
template <class Spec, class AtomBody, class Scope = NoStructureScope>
void parallel_for_structure_searches(const StructureBatch& batch, const Spec& spec, ComputeControl* control,
                                     const ParallelLoopOptions& loop, AtomBody&& atom_body, Scope&& scope = Scope{}) {
    parallel_for_searched_structures(
        batch, spec, control, loop,
        [&](const StructureNeighborSearch& search, int64_t s, const ParallelLoopOptions* team, int thread) {
            const int64_t first = batch.offsets[s];
            if (team != nullptr) {
                parallel_for_items(batch.offsets[s + 1] - first, control, *team,
                                   [&](int64_t l, int t) { atom_body(search, first + l, t); });
                return;
            }
            for (int64_t atom = first; atom < batch.offsets[s + 1]; ++atom) {
                if (is_cancelled(control)) throw CancelledError();
                atom_body(search, atom, thread);
            }
        },
        scope);
}

// The same loop with each atom's entries: atom_body(atom, neighbors, thread),
// `neighbors` the atom's entries in list order, valid during the call.
template <class Spec, class AtomBody, class Scope = NoStructureScope>
void parallel_for_atom_neighbors(const StructureBatch& batch, const Spec& spec, ComputeControl* control,
                                 const ParallelLoopOptions& loop, AtomBody&& atom_body, Scope&& scope = Scope{}) {
    parallel_for_structure_searches(
        batch, spec, control, loop,
        [&](const StructureNeighborSearch& search, int64_t atom, int thread) {
            AtomNeighbors& neighbors = thread_atom_neighbors();
            if (!search.visit(atom, control, neighbors)) throw CancelledError();
            atom_body(atom, static_cast<const AtomNeighbors&>(neighbors), thread);
        },
        scope);
}

}  // namespace kelvane
