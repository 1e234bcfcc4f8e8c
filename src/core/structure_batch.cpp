/*
 * Wraps the caller's arrays into a StructureBatch, cuts one structure out as a batch of its own,
 * validates batches, and clears the output rows of atoms that no structure covers. The batch holds
 * the caller's pointers, so the arrays must outlive it. make_structure_batch checks only shapes
 * and lengths. The validators check contents: offset ends and order, full periodicity, the cell
 * and finite positions. Each starts from one shared header check, which stops early for a batch
 * with no structures.
 */
#include "core/structure_batch.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/cell.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"

namespace kelvane {

StructureBatch make_structure_batch(const BatchArrayViews& a) {
    // Expected shapes: numbers (n), positions (n, 3), cells (S, 3, 3), pbc (S, 3), offsets (S +
    // 1); an offsets extent of at least 1 keeps S from going negative.
    const bool shapes_ok = a.numbers_shape.ndim == 1 && a.positions_shape.ndim == 2 &&
                           a.positions_shape.extent[1] == 3 && a.cells_shape.ndim == 3 &&
                           a.cells_shape.extent[1] == 3 && a.cells_shape.extent[2] == 3 &&
                           a.pbc_shape.ndim == 2 && a.pbc_shape.extent[1] == 3 &&
                           a.offsets_shape.ndim == 1 && a.offsets_shape.extent[0] >= 1;
    if (!shapes_ok) throw std::invalid_argument("invalid StructureBatch array shapes");
    const int64_t n_offsets = a.offsets_shape.extent[0];
    // For 2 structures of 5 atoms: offsets length 3, cells and pbc 2, numbers and positions 5; the
    // offset values themselves are left to the validators.
    if (a.numbers_shape.extent[0] != a.positions_shape.extent[0] ||
        n_offsets != a.cells_shape.extent[0] + 1 || n_offsets != a.pbc_shape.extent[0] + 1) {
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    }
    StructureBatch batch;
    batch.numbers = a.numbers;
    batch.positions = a.positions;
    batch.cells = a.cells;
    batch.pbc = a.pbc;
    batch.offsets = a.offsets;
    batch.n_structures = n_offsets - 1;
    batch.n_atoms = a.numbers_shape.extent[0];
    return batch;
}

// The view's offsets point into local_offsets, so that array must outlive the view. With offsets
// {0, 2, 5} and s = 1: first 2, n 3, positions +6, cells +9, pbc +3, local {0, 3}.
StructureBatch structure_view(const StructureBatch& batch, int64_t s, int64_t (&local_offsets)[2]) {
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    local_offsets[0] = 0;
    local_offsets[1] = n;
    StructureBatch view;
    view.numbers = batch.numbers + first;
    view.positions = batch.positions + 3 * first;
    view.cells = batch.cells + 9 * s;
    view.pbc = batch.pbc + 3 * s;
    view.offsets = local_offsets;
    view.n_structures = 1;
    view.n_atoms = n;
    return view;
}

namespace {

// Steps shared by every validator; returns false when there is nothing more to look at.
bool check_batch_header(const StructureBatch& b) {
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) {
        throw std::invalid_argument("invalid structure batch");
    }
    // With no structures the arrays are never read, so they may be null.
    if (b.n_structures == 0) return false;
    if (b.numbers == nullptr || b.positions == nullptr || b.cells == nullptr || b.pbc == nullptr) {
        throw std::invalid_argument("structure batch contains null arrays");
    }
    return true;
}

void check_offsets_ends(const StructureBatch& b) {
    // Together with monotonic offsets, this places every atom in exactly one structure.
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
}

// The result of invert_cell is discarded; the call counts only for what it raises on a cell it
// refuses.
void check_structure(const StructureBatch& b, int64_t s) {
    if (b.offsets[s + 1] < b.offsets[s]) throw std::invalid_argument("offsets must be monotonic");
    for (int k = 0; k < 3; ++k) {
        if (b.pbc[3 * s + k] != 1) {
            throw std::invalid_argument("only fully periodic structures are supported");
        }
    }
    (void)invert_cell(cell_at(b, s));
}

void check_position(const double* p) {
    if (!is_finite(*p)) throw std::invalid_argument("positions must be finite");
}

}  // namespace

// Checks every structure before the offset ends, and does not look at atomic numbers.
void validate_structure_batch(const StructureBatch& b) {
    if (!check_batch_header(b)) return;
    for (int64_t s = 0; s < b.n_structures; ++s) check_structure(b, s);
    check_offsets_ends(b);
    for (int64_t k = 0; k < 3 * b.n_atoms; ++k) check_position(b.positions + k);
}

// Checks the ends first and also requires positive atomic numbers, reading each atom's three
// coordinates together.
void validate_periodic_structure_batch(const StructureBatch& b) {
    if (!check_batch_header(b)) return;
    check_offsets_ends(b);
    for (int64_t s = 0; s < b.n_structures; ++s) check_structure(b, s);
    for (int64_t i = 0; i < b.n_atoms; ++i) {
        if (b.numbers[i] <= 0) throw std::invalid_argument("atomic numbers must be positive");
        for (int k = 0; k < 3; ++k) check_position(b.positions + 3 * i + k);
    }
}

void validate_batch_offsets(const StructureBatch& b) {
    if (!check_batch_header(b)) return;
    for (int64_t s = 0; s < b.n_structures; ++s) {
        if (b.offsets[s + 1] < b.offsets[s]) throw std::invalid_argument("offsets must be monotonic");
    }
    check_offsets_ends(b);
}

// No header check: with no structures, positions are never touched.
void validate_finite_positions(const StructureBatch& b) {
    if (b.n_structures == 0) return;
    for (int64_t k = 0; k < 3 * b.n_atoms; ++k) check_position(b.positions + k);
}

// Clamping keeps the range within [0, n_atoms] with first ≤ end even for unchecked offsets. For
// example, offsets[0] = -3 gives 0, and a last offset of 10 with 8 atoms gives 8.
AtomRange atoms_in_structures(const StructureBatch& b) {
    if (b.n_structures <= 0 || b.offsets == nullptr || b.n_atoms <= 0) return {};
    const int64_t first = std::clamp<int64_t>(b.offsets[0], 0, b.n_atoms);
    return {first, std::clamp<int64_t>(b.offsets[b.n_structures], first, b.n_atoms)};
}

void clear_rows_outside_structures(const StructureBatch& b, double* out, int64_t width) {
    if (b.n_atoms <= 0) return;
    // For 10 atoms inside [2, 8) with width 4, values 0..8 are cleared here and 32..40 below.
    const AtomRange inside = atoms_in_structures(b);
    // Before the entry's control is reset: nothing to test yet.
    clear_output_values(out, inside.first * width, nullptr, 0);
    // When end equals n_atoms the count is 0, and for_output_blocks then skips the body.
    clear_output_values(out + inside.end * width, (b.n_atoms - inside.end) * width, nullptr, 0);
}

}  // namespace kelvane
