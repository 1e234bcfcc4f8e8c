// The loop of every family whose rows depend on one atom's neighbours: each
// structure's images are binned once, by the team or by the thread that runs
// it, and each atom's entries are visited, in list order, into storage its
// thread keeps. No list of a structure or of the batch is ever stored.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_batch.hpp"
#include "core/structure_teams.hpp"

namespace kelvane {

// Runs atom_body(search, atom, thread) for every atom of every structure,
// with `search` its structure's: the structures that take the team are
// searched and run on it one after another, the others one per thread with
// their atoms in order. `loop` is the loop over the structures; the value of
// scope(s) is held while structure s runs. Failures, allocation failures
// (named by the structure) and cancellation are raised as
// parallel_for_items raises them.
// `spec_of(s)` is structure s's search, e.g. within a cut-off of its own atoms.
template <class SpecOf, class AtomBody, class Scope = NoStructureScope>
    requires std::is_invocable_r_v<NeighborSearchSpec, const SpecOf&, int64_t>
void parallel_for_structure_searches(const StructureBatch& batch, const SpecOf& spec_of, ComputeControl* control,
                                     const ParallelLoopOptions& loop, AtomBody&& atom_body, Scope&& scope = Scope{}) {
    const int team = inside_parallel_region() ? 1 : resolve_thread_count(loop.num_threads);
    ParallelLoopOptions atoms = loop;
    atoms.count_completed = false;
    atoms.raise_cancelled = true;
    atoms.item_name = nullptr;
    parallel_for_items_with_teams(
        batch.n_structures, control, loop, [&](int64_t s) { return structure_atoms_take_team(batch, s, team); },
        [&](int64_t s) {
            [[maybe_unused]] const auto held = scope(s);
            const StructureNeighborSearch search(batch, s, spec_of(s), control, loop.num_threads);
            const int64_t first = batch.offsets[s];
            parallel_for_items(batch.offsets[s + 1] - first, control, atoms,
                               [&](int64_t l, int thread) { atom_body(search, first + l, thread); });
        },
        [&](int64_t s, int thread) {
            [[maybe_unused]] const auto held = scope(s);
            const StructureNeighborSearch search(batch, s, spec_of(s), control, 1);
            for (int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
                if (is_cancelled(control)) throw CancelledError();
                atom_body(search, atom, thread);
            }
        });
}

// The same loop with each atom's entries: atom_body(atom, neighbors, thread),
// `neighbors` the atom's entries in list order, valid during the call.
template <class SpecOf, class AtomBody, class Scope = NoStructureScope>
    requires std::is_invocable_r_v<NeighborSearchSpec, const SpecOf&, int64_t>
void parallel_for_atom_neighbors(const StructureBatch& batch, const SpecOf& spec_of, ComputeControl* control,
                                 const ParallelLoopOptions& loop, AtomBody&& atom_body, Scope&& scope = Scope{}) {
    parallel_for_structure_searches(
        batch, spec_of, control, loop,
        [&](const StructureNeighborSearch& search, int64_t atom, int thread) {
            AtomNeighbors& neighbors = thread_atom_neighbors();
            if (!search.visit(atom, control, neighbors)) throw CancelledError();
            atom_body(atom, static_cast<const AtomNeighbors&>(neighbors), thread);
        },
        scope);
}

// Both loops with one search for every structure.
template <class AtomBody, class Scope = NoStructureScope>
void parallel_for_structure_searches(const StructureBatch& batch, const NeighborSearchSpec& spec,
                                     ComputeControl* control, const ParallelLoopOptions& loop, AtomBody&& atom_body,
                                     Scope&& scope = Scope{}) {
    parallel_for_structure_searches(
        batch, [&spec](int64_t) { return spec; }, control, loop, std::forward<AtomBody>(atom_body),
        std::forward<Scope>(scope));
}

template <class AtomBody, class Scope = NoStructureScope>
void parallel_for_atom_neighbors(const StructureBatch& batch, const NeighborSearchSpec& spec, ComputeControl* control,
                                 const ParallelLoopOptions& loop, AtomBody&& atom_body, Scope&& scope = Scope{}) {
    parallel_for_atom_neighbors(
        batch, [&spec](int64_t) { return spec; }, control, loop, std::forward<AtomBody>(atom_body),
        std::forward<Scope>(scope));
}

}  // namespace kelvane
