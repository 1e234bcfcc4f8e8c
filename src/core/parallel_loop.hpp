// The one parallel loop every driver uses: items handed out in fixed chunks as
// threads come free, a cancellation test per item, optional completion
// counting, and failures carried out of the region and rethrown by the
// opening thread after the join.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/fork_safety.hpp"
#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/team_room.hpp"

namespace kelvane {

// The thread count of a region: the requested one, or the OpenMP maximum below
// 1. Requests far beyond the machine are capped: the runtime cannot create
// tens of thousands of threads and would bring the interpreter down, and no
// result depends on the thread count. A child that could not keep its threads
// across fork() runs on its own thread; every region takes its count from here.
// The processor count costs a system call, so it is asked only for a request
// beyond every other bound of the cap: small calls ask for their team often.
inline int resolve_thread_count(int num_threads) {
    if (single_threaded_after_fork()) return 1;
    const int max_threads = omp_get_max_threads();
    if (num_threads < 1) return max_threads;
    if (num_threads <= std::max(max_threads, 64)) return num_threads;
    return std::min(num_threads, std::max({max_threads, 4 * omp_get_num_procs(), 64}));
}

// True inside any parallel region, also a team of one thread.
inline bool inside_parallel_region() { return omp_get_level() > 0; }

// Records the failure of the lowest-numbered item, so the error reported does
// not depend on the number of threads.
class FirstFailure {
public:
    void record(int64_t item, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (item < item_) {
            item_ = item;
            error_ = std::move(error);
            item_relaxed_.store(item, std::memory_order_relaxed);
        }
    }
    // Items after a recorded failure need not run.
    bool failed_before(int64_t item) const {
        return item > item_relaxed_.load(std::memory_order_relaxed);
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }
    bool failed() const { return static_cast<bool>(error_); }

private:
    std::mutex mutex_;
    int64_t item_ = std::numeric_limits<int64_t>::max();
    std::atomic<int64_t> item_relaxed_{std::numeric_limits<int64_t>::max()};
    std::exception_ptr error_;
};

struct ParallelLoopOptions {
    int num_threads = 0;         // below 1: the OpenMP maximum
    bool count_completed = true; // add one to `completed` per finished item
    // Also raise CancelledError when the flag is set once every item has run.
    // An item skipped or stopped by a cancellation always raises it.
    bool raise_cancelled = true;
    // Names the item whose storage failed; null passes a bare failure on for
    // an enclosing loop to name its own item.
    const char* item_name = "structure";
};

// Items per chunk of the loop below: fixed by the item count alone, small
// enough that a thread slowed by another process on its core holds up the
// others for one chunk at most, large enough that handing out chunks costs
// nothing next to the items.
inline int64_t items_per_chunk(int64_t n) { return std::max<int64_t>(1, n / 256); }

// The team of a loop over n items: no more threads than items.
inline int loop_thread_count(int num_threads, int64_t n) {
    return static_cast<int>(std::clamp<int64_t>(n, 1, resolve_thread_count(num_threads)));
}

// A bare allocation failure of one item, told with the item it hit.
inline std::exception_ptr describe_allocation_failure(const char* item_name, int64_t item) {
    return std::make_exception_ptr(OutOfMemoryError(std::string("could not allocate the working storage of ") +
                                                    item_name + " " + std::to_string(item)));
}

// One item of a loop: body() run with the failure of the item recorded in
// `failure` and a cancellation in `skipped`; completion counted when asked.
template <class Run>
void run_loop_item(int64_t item, ComputeControl* control, const ParallelLoopOptions& options, FirstFailure& failure,
                   std::atomic<bool>& skipped, Run&& run) {
    try {
        run();
        if (control != nullptr && options.count_completed) control->add_completed();
    } catch (const CancelledError&) {
        skipped.store(true, std::memory_order_relaxed);
    } catch (const OutOfMemoryError&) {
        failure.record(item, std::current_exception());
    } catch (const std::bad_alloc&) {
        failure.record(item, options.item_name != nullptr ? describe_allocation_failure(options.item_name, item)
                                                          : std::make_exception_ptr(std::bad_alloc()));
    } catch (...) {
        failure.record(item, std::current_exception());
    }
}

// Runs body(item_of(k), thread_index) for k in [0, count) on the threads;
// item_of ascends, so the lowest k that fails is the lowest item.
template <class ItemOf, class Body>
void run_items_on_threads(int64_t count, ItemOf&& item_of, ComputeControl* control, const ParallelLoopOptions& options,
                          FirstFailure& failure, std::atomic<bool>& skipped, Body&& body) {
    const int threads = team_with_room(loop_thread_count(options.num_threads, count));
    const int64_t chunk = items_per_chunk(count);
    // Every item below a recorded failure still runs whichever thread takes
    // it, so the error raised is the lowest failing item's for any schedule.
#pragma omp parallel num_threads(threads)
    {
        note_region_team();
        const KeptScratchTrimOfWorker trim_at_end;
#pragma omp for schedule(dynamic, chunk) nowait
        for (int64_t k = 0; k < count; ++k) {
            const int64_t item = item_of(k);
            if (failure.failed_before(item)) continue;
            if (is_cancelled(control)) {
                skipped.store(true, std::memory_order_relaxed);
                continue;
            }
            run_loop_item(item, control, options, failure, skipped, [&] { body(item, omp_get_thread_num()); });
        }
    }
}

// A failure inside a loop is rethrown after it (the lowest item's first);
// then CancelledError if any item was skipped or stopped (recorded, so a later
// reset of a shared control cannot turn an incomplete result into a success),
// or when asked, if the flag is set.
inline void finish_loop(const FirstFailure& failure, const std::atomic<bool>& skipped, ComputeControl* control,
                        const ParallelLoopOptions& options) {
    failure.rethrow();
    if (skipped.load() || (options.raise_cancelled && is_cancelled(control))) throw CancelledError();
}

// Runs body(item, thread_index) for item in [0, n). A cancelled control skips
// the remaining items; a body may also stop its item by throwing
// CancelledError. Failures and cancellation are raised as finish_loop says.
template <class Body>
void parallel_for_items(int64_t n, ComputeControl* control, const ParallelLoopOptions& options,
                        Body&& body) {
    FirstFailure failure;
    std::atomic<bool> skipped{false};
    run_items_on_threads(n, [](int64_t k) { return k; }, control, options, failure, skipped, body);
    finish_loop(failure, skipped, control, options);
}

// The loop above for a batch whose large items are worth a team each: those
// for which on_team(item) holds run one after another through
// team_body(item), which opens its own parallel regions on the whole team;
// the others run one per thread through body(item, thread_index) first.
// Failures and cancellation as above: the error raised is the lowest failing
// item's, whichever way it ran.
template <class OnTeam, class TeamBody, class Body>
void parallel_for_items_with_teams(int64_t n, ComputeControl* control, const ParallelLoopOptions& options,
                                   OnTeam&& on_team, TeamBody&& team_body, Body&& body) {
    std::vector<int64_t> one_thread, whole_team;
    for (int64_t item = 0; item < n; ++item) (on_team(item) ? whole_team : one_thread).push_back(item);
    FirstFailure failure;
    std::atomic<bool> skipped{false};
    run_items_on_threads(static_cast<int64_t>(one_thread.size()),
                         [&](int64_t k) { return one_thread[static_cast<size_t>(k)]; }, control, options, failure,
                         skipped, body);
    for (const int64_t item : whole_team) {
        if (failure.failed_before(item)) break;
        if (is_cancelled(control)) {
            skipped.store(true, std::memory_order_relaxed);
            break;
        }
        run_loop_item(item, control, options, failure, skipped, [&] { team_body(item); });
    }
    finish_loop(failure, skipped, control, options);
}

// The serial counterpart: the flag is tested before each item and raised at
// once, and once more after the last, so that a cancellation while the last
// item finished still ends the call with CancelledError.
template <class Body>
void serial_for_items(int64_t n, ComputeControl* control, bool count_completed, Body&& body,
                      const char* item_name = "structure") {
    for (int64_t item = 0; item < n; ++item) {
        if (is_cancelled(control)) throw CancelledError();
        try {
            body(item);
        } catch (const OutOfMemoryError&) {
            throw;
        } catch (const std::bad_alloc&) {
            std::rethrow_exception(describe_allocation_failure(item_name, item));
        }
        if (control != nullptr && count_completed) control->add_completed();
    }
    if (is_cancelled(control)) throw CancelledError();
}

}  // namespace kelvane
