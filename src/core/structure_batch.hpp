// Non-owning view of one batch of periodic structures, plus its checks.
#pragma once

#include <array>
#include <cstdint>

namespace kelvane {

struct StructureBatch {
    const int32_t* numbers = nullptr;
    const double* positions = nullptr;
    const double* cells = nullptr;
    const int32_t* pbc = nullptr;
    const int64_t* offsets = nullptr;
    int64_t n_structures = 0;
    int64_t n_atoms = 0;
};

// Shape of one converted input array: rank and extents (only the first three used).
struct ArrayShape {
    int64_t ndim = 0;
    std::array<int64_t, 3> extent{0, 0, 0};
};

struct BatchArrayViews {
    const int32_t* numbers;
    ArrayShape numbers_shape;
    const double* positions;
    ArrayShape positions_shape;
    const double* cells;
    ArrayShape cells_shape;
    const int32_t* pbc;
    ArrayShape pbc_shape;
    const int64_t* offsets;
    ArrayShape offsets_shape;
};

StructureBatch make_structure_batch(const BatchArrayViews& arrays);

// The batch of structure s alone; `local_offsets` receives {0, n} and must
// outlive every use of the returned view.
StructureBatch structure_view(const StructureBatch& batch, int64_t s, int64_t (&local_offsets)[2]);

void validate_structure_batch(const StructureBatch& batch);
void validate_periodic_structure_batch(const StructureBatch& batch);
void validate_batch_offsets(const StructureBatch& batch);

// The atoms [first, end) that lie inside some structure. The rest belong to
// none (all of them in a batch without structures) and no driver visits them.
// Clamped to the batch's atoms, so it holds also before the offsets are checked.
struct AtomRange {
    int64_t first = 0;
    int64_t end = 0;
    int64_t size() const { return end - first; }
};
AtomRange atoms_in_structures(const StructureBatch& batch);

// Zeroes the rows, `width` values each, of the atoms outside every structure.
void clear_rows_outside_structures(const StructureBatch& batch, double* out, int64_t width);

// "positions must be finite" for entries that run only the offsets test but
// read positions: a non-finite coordinate would silently drop neighbours.
void validate_finite_positions(const StructureBatch& batch);

}  // namespace kelvane
