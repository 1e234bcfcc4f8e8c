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

// "positions must be finite" for entries that run only the offsets test but
// read positions: a non-finite coordinate would silently drop neighbours.
void validate_finite_positions(const StructureBatch& batch);

}  // namespace kelvane
