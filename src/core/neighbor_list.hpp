// Periodic neighbour list: every image of every atom within the cut-off of each
// centre, in a fixed entry order that descriptors and callers rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// Entry storage that a resize leaves uninitialised: the threaded fill pass
// writes every entry, so the pages are first touched (and faulted in) by the
// threads that fill them instead of by one serial zero-fill; a large one on
// huge pages.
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
    T* allocate(std::size_t n) {
        T* data = std::allocator<T>::allocate(n);
        advise_huge_pages(data, n * sizeof(T));
        return data;
    }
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

// What a search looks for: every image within `cutoff` of a centre; with
// `prune_images`, only shifted images within the cut-off of some atom of the
// structure are binned; `keep_shifts` stores each entry's cell shift.
struct NeighborSearchSpec {
    double cutoff = 0.0;
    bool prune_images = false;
    bool keep_shifts = true;
};

// One centre's entries in list order (the order of a whole list's row): the
// storage of one thread, reused from centre to centre and call to call.
struct AtomNeighbors {
    EntryVector<int32_t> neighbors;    // batch atom index per entry
    EntryVector<int32_t> shifts;       // 3 per entry, empty unless kept
    EntryVector<double> vectors;       // 3 per entry: image minus centre
    EntryVector<double> distances_sq;  // 1 per entry
    int64_t size() const { return static_cast<int64_t>(distances_sq.size()); }
    size_t held_bytes() const { return heap_bytes(neighbors, shifts, vectors, distances_sq); }
};

// The calling thread's AtomNeighbors.
AtomNeighbors& thread_atom_neighbors();

struct NeighborScratch;

// Structure s of a batch made ready for visiting its centres: its periodic
// images, binned into cells, built once into the storage of the thread that
// makes it (on `num_threads`, or alone inside a parallel region) and read by
// every thread visiting its atoms. Valid until that thread makes another; a
// very large structure's storage is given back when it goes out of scope.
// Raises as build_neighbor_list does.
class StructureNeighborSearch {
public:
    StructureNeighborSearch(const StructureBatch& batch, int64_t s, const NeighborSearchSpec& spec,
                            const ComputeControl* control, int num_threads);
    StructureNeighborSearch(const StructureNeighborSearch&) = delete;
    StructureNeighborSearch& operator=(const StructureNeighborSearch&) = delete;
    ~StructureNeighborSearch();

    // Fills `out` with the entries of `atom` (a batch index inside the
    // structure). Returns false when a cancellation stopped it, tested once
    // per cell; refuses with MemoryError one atom's entries beyond half the
    // machine.
    bool visit(int64_t atom, const ComputeControl* control, AtomNeighbors& out) const;
    // The number of entries `visit` would give `atom`, without storing them.
    bool count(int64_t atom, const ComputeControl* control, int64_t& entries) const;
    // Writes at most `capacity` of those entries from the given places
    // (`shifts`, 3 per entry, may be null).
    bool write(int64_t atom, const ComputeControl* control, int64_t capacity, int32_t* neighbors, int32_t* shifts,
               double* vectors, double* distances_sq) const;
    // Appends them to the given vectors (`shifts` may be null).
    bool append(int64_t atom, const ComputeControl* control, EntryVector<int32_t>& neighbors,
                EntryVector<int32_t>* shifts, EntryVector<double>& vectors, EntryVector<double>& distances_sq) const;

private:
    const StructureBatch& batch_;
    double cutoff_sq_;
    bool keep_shifts_;
    NeighborScratch& scratch_;
};

// "neighbor cutoff must be finite and positive": the builder's first test, for
// callers that build per structure and must refuse a batch without any.
void check_neighbor_cutoff(double cutoff);

// Raises, in structure order, what the search of some structure would refuse
// before building anything: the cut-off, the atom count, a singular cell, too
// many periodic images or images beyond the machine. For a family whose own
// later checks must not come before these.
void check_neighbor_searches(const StructureBatch& batch, const NeighborSearchSpec& spec);

// Whether pruning structure s tests each shifted image against the atoms of its
// neighbouring bins rather than against every atom in turn (the same images
// either way): only for enough atoms spread over enough bins.
bool prunes_through_bins(const StructureBatch& batch, int64_t s, double cutoff);

// What memory errors call neighbour entries, a list or a table of them.
inline constexpr const char* kNeighborEntriesWhat = "the entries of the neighbor list";

// Row starts of the batch list: offsets[a + 1] - offsets[a] entries for atom a
// (none for atoms outside every structure); `offsets` holds n_atoms + 1.
// Structures are searched through the shared team rule.
void count_neighbor_entries(const StructureBatch& batch, const NeighborSearchSpec& spec,
                            const ComputeControl* control, int num_threads, int64_t* offsets);

// Writes every atom's entries at its row start in the given arrays, each of
// offsets[n_atoms] entries (`shifts`, 3 per entry, may be null). Every entry
// is written: the arrays need no clearing.
void write_neighbor_entries(const StructureBatch& batch, const NeighborSearchSpec& spec,
                            const ComputeControl* control, int num_threads, const int64_t* offsets,
                            int32_t* neighbors, int32_t* shifts, double* vectors, double* distances_sq);

// The whole list: on one thread each atom's entries appended in one pass, on
// a team counted, then written in place. `control` may be null (the
// build cannot be cancelled). num_threads 1 runs serially; below 1 means the
// OpenMP maximum. Raises "neighbor cutoff must be finite and positive", "cell
// matrix is singular", and CancelledError when cancelled: after its passes
// outside any parallel region; inside a caller's item loop only when it
// skipped centres (the loop helper carries it out of the region), so a
// partial list never reaches a result.
NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff, const ComputeControl* control,
                                 int num_threads, bool prune_images, bool keep_shifts);

// The same list written into `list`, whose storage is reused. On an exception
// the contents of `list` are unspecified.
void build_neighbor_list(const StructureBatch& batch, double cutoff, const ComputeControl* control,
                         int num_threads, bool prune_images, bool keep_shifts, NeighborList& list);

}  // namespace kelvane
