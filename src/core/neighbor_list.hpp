// Periodic neighbour list: every image of every atom within the cut-off of each
// centre, in a fixed entry order that descriptors and callers rely on.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// Entry storage that a resize leaves uninitialised: the threaded fill pass
// writes every entry, so the pages are first touched (and faulted in) by the
// threads that fill them instead of by one serial zero-fill.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using EntryVector = std::vector<T, UninitializedAllocator<T>>;

struct NeighborList {
    double cutoff = 0.0;
    std::vector<int64_t> offsets;       // n_atoms + 1 row starts
    EntryVector<int32_t> neighbors;     // batch atom index per entry
    EntryVector<int32_t> shifts;        // 3 per entry, empty unless kept
    EntryVector<double> vectors;        // 3 per entry: image minus centre
    EntryVector<double> distances_sq;   // 1 per entry
};

struct StructureNeighborList {
    std::vector<int64_t> offsets;  // n + 1 local row starts from 0
    EntryVector<int32_t> neighbors;
    EntryVector<int32_t> shifts;
    EntryVector<double> vectors;
    EntryVector<double> distances_sq;
};

// "neighbor cutoff must be finite and positive": the builder's first test, for
// callers that build per structure and must refuse a batch without any.
void check_neighbor_cutoff(double cutoff);

// `control` may be null (the build cannot be cancelled). num_threads 1 runs
// serially; below 1 means the OpenMP maximum. Raises "neighbor cutoff must be
// finite and positive", "cell matrix is singular", and CancelledError when
// cancelled: after its passes outside any parallel region; inside a caller's
// item loop only when it skipped centres (the loop helper carries it out of
// the region), so a partial list never reaches a result.
NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff,
                                 const ComputeControl* control, int num_threads,
                                 bool prune_images, bool keep_shifts);

// The same list written into `list`, whose storage is reused: a caller that
// keeps one list across searches of similar size stops paying for fresh pages
// and, on one structure with threads, for a serial zero-fill. On an exception
// the contents of `list` are unspecified.
void build_neighbor_list(const StructureBatch& batch, double cutoff, const ComputeControl* control,
                         int num_threads, bool prune_images, bool keep_shifts, NeighborList& list);

StructureNeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t s,
                                                    double cutoff, const ComputeControl* control,
                                                    int num_threads, bool prune_images,
                                                    bool keep_shifts);

}  // namespace kelvane
