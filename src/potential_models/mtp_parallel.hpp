// The parallel loop the moment-tensor descriptors share: rows are computed per
// atom from its neighbours and depend on nothing but the atom, so structures
// run in parallel or with their atoms on the team, with identical rows either way.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/memory_limits.hpp"
#include "core/neighbor_loop.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// Adds one to `completed` when a started structure ends, also part-way.
class CompletedOnExit {
public:
    explicit CompletedOnExit(ComputeControl& control) : control_(control) {}
    CompletedOnExit(const CompletedOnExit&) = delete;
    CompletedOnExit& operator=(const CompletedOnExit&) = delete;
    ~CompletedOnExit() { control_.add_completed(); }

private:
    ComputeControl& control_;
};

// Number of per-thread scratch slots the loop below may index.
inline int mtp_thread_slots(int num_threads) { return resolve_thread_count(num_threads); }

// Doubles between two threads' storage: `stride` rounded up to whole cache
// lines plus one, so no two threads ever write the same line.
inline int64_t mtp_thread_stride(int64_t stride) { return (stride + 7) / 8 * 8 + 8; }

// Per-thread storage of mtp_thread_stride(stride) doubles for every slot,
// allocated before the region; storage no machine could hold is refused first.
inline std::vector<double> mtp_thread_storage(int64_t stride, int num_threads, const char* what) {
    const int slots = mtp_thread_slots(num_threads);
    const int64_t padded = mtp_thread_stride(stride);
    require_memory(static_cast<double>(padded) * slots * sizeof(double), what);
    return std::vector<double>(static_cast<size_t>(padded) * static_cast<size_t>(slots));
}

// Runs atom_row(atom, neighbors, thread_slot) for every atom of the batch,
// `neighbors` its entries within `cutoff` (shifts kept), the structures
// through the shared rule (core/structure_teams.hpp). A structure skipped on a
// cancelled control adds nothing to `completed`; one that starts adds one.
// Raises CancelledError after the join when cancelled.
template <class AtomRow>
void run_mtp_structures_parallel(const StructureBatch& batch, double cutoff, int num_threads,
                                 ComputeControl& control, AtomRow&& atom_row) {
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    const NeighborSearchSpec search{cutoff, false, true};
    parallel_for_atom_neighbors(batch, search, &control, loop, atom_row,
                                [&](int64_t) { return CompletedOnExit(control); });
}

// Neighbours between two cancellation tests inside one atom's loop.
inline constexpr int64_t kMtpNeighborsPerCancelTest = 4096;

}  // namespace kelvane
