// Which structures of a batch run on the whole team, one after another, and
// which run one per thread beside the others: the one rule of every loop over
// structures, so that a few large structures do not leave threads idle. A
// structure's rows are the same bits whichever way it runs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/compute_control.hpp"
#include "core/memory_limits.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// A structure takes the team from the other structures only when its pieces
// (the items its team shares: atoms, or chunks of them) keep every thread of
// it busy. In a batch smaller than the team, one does when it has more pieces
// than there are structures to run beside it; in a larger batch, when it is
// `large`: worth the team whatever the others, by its family's measure or by
// its share of the batch.
inline bool structure_takes_team(int64_t n_structures, int64_t pieces, bool large, int team) {
    if (team < 2) return false;
    const bool few = n_structures < team;
    const int64_t needed = std::min<int64_t>(team, n_structures + 1);
    return (few || large) && pieces >= needed;
}

// Atoms of one piece of a structure whose work is its atoms: below about this
// many atoms per thread, the stages of a structure are too short for waking
// the team, and running it beside the others is better.
inline constexpr int64_t kAtomsPerTeamPiece = 16;

// True when structure s holds so large a share of the batch's atoms that on
// one thread it would still run after the others are done: more than a
// thread's share. Equal structures, one per thread, keep every thread busy
// without waking the team for each. Work is taken to follow the atoms.
inline bool structure_holds_large_share(const StructureBatch& batch, int64_t s, int team) {
    const double atoms = static_cast<double>(batch.offsets[s + 1] - batch.offsets[s]);
    const double batch_atoms = static_cast<double>(batch.offsets[batch.n_structures] - batch.offsets[0]);
    return static_cast<double>(team) * atoms > batch_atoms;
}

// The rule for a structure whose work is its atoms.
inline bool structure_atoms_take_team(const StructureBatch& batch, int64_t s, int team) {
    const int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
    return structure_takes_team(batch.n_structures, atoms / kAtomsPerTeamPiece,
                                structure_holds_large_share(batch, s, team), team);
}

// What the threads of parallel_for_items_with_teams hold at once, for the
// memory checks: take_team(s) tells the structures that take the team. The
// others run first, one per thread, each thread keeping the most that one of
// them needed, alone_bytes(s): at worst the largest min(count, team) of those.
// Then the structures on the team run one at a time, each holding
// team_bytes(s) on the threads it uses, the calling thread's storage from the
// first part included (workers give theirs back when their region ends, as
// core/kept_scratch.hpp says). The larger of the two parts.
template <class TakesTeam, class AloneBytes, class TeamBytes>
double bytes_held_by_structure_loop(int64_t n_structures, int team, TakesTeam&& take_team, AloneBytes&& alone_bytes,
                                    TeamBytes&& team_bytes) {
    int64_t alone = 0;
    double on_team = 0.0;
    for (int64_t s = 0; s < n_structures; ++s) {
        if (take_team(s)) {
            on_team = std::max(on_team, static_cast<double>(team_bytes(s)));
        } else {
            ++alone;
        }
    }
    double first = 0.0;
    for (const double bytes : largest_values(n_structures, std::min<int64_t>(alone, team), [&](int64_t s) {
             return take_team(s) ? 0.0 : static_cast<double>(alone_bytes(s));
         })) {
        first += bytes;
    }
    return std::max(first, on_team);
}

// Holds nothing while a structure runs: the default scope of the loops over
// structures.
struct NoStructureScope {
    int operator()(int64_t) const { return 0; }
};

}  // namespace kelvane
