// The parallel loop both moment-tensor descriptors share: rows are computed
// per atom and depend on nothing but the atom, so a batch of several
// structures runs its structures in parallel and a batch of one runs the
// atoms of its structure in parallel, with identical rows either way.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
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

// Runs atom_row(atom, thread_slot) for every atom of the batch. A structure
// skipped on a cancelled control adds nothing to `completed`; one that a
// worker starts adds one. Raises CancelledError after the join when cancelled.
template <class AtomRow>
void run_mtp_structures_parallel(const StructureBatch& batch, int num_threads, ComputeControl& control,
                                 AtomRow&& atom_row) {
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    if (batch.n_structures == 1) {
        throw_if_cancelled(control);
        const CompletedOnExit count(control);
        const int64_t first = batch.offsets[0];
        parallel_for_items(batch.offsets[1] - first, &control, loop,
                           [&](int64_t l, int thread) { atom_row(first + l, thread); });
        return;
    }
    parallel_for_items(batch.n_structures, &control, loop, [&](int64_t s, int thread) {
        const CompletedOnExit count(control);
        for (int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            if (control.cancelled()) break;
            atom_row(atom, thread);
        }
    });
}

// Neighbours between two cancellation tests inside one atom's loop.
inline constexpr int64_t kMtpNeighborsPerCancelTest = 4096;

}  // namespace kelvane
