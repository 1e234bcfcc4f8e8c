#include "symmetry_global/matrix_descriptors.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "symmetry_global/matrix_coulomb.hpp"
#include "symmetry_global/matrix_finalize.hpp"
#include "symmetry_global/matrix_sine.hpp"

namespace kelvane {

namespace {

// The binding's output width: an unknown mode is sized as "none" and refused per structure.
int64_t row_width(int64_t n_atoms_max, MatrixPermutation permutation) {
    return permutation == MatrixPermutation::eigenspectrum ? n_atoms_max : n_atoms_max * n_atoms_max;
}

int64_t atom_count(const StructureBatch& batch, int64_t s) { return batch.offsets[s + 1] - batch.offsets[s]; }

// The matrix of one structure, built in per-thread scratch reused across calls.
std::vector<double>& structure_scratch() {
    thread_local KeptScratch<std::vector<double>> matrix;
    return *matrix;
}

// Coincident atoms (or an exponent that overflows) make entries infinite; such
// a matrix is refused rather than returned, on the structure's own thread.
void require_finite_matrix(const std::vector<double>& matrix, int64_t n, ComputeControl& control) {
    require_finite_output(matrix.data(), std::min<int64_t>(n * n, static_cast<int64_t>(matrix.size())),
                          "matrix entries are not finite: atoms coincide or the exponent overflows", &control, 1);
}

// Matrix entries (plus an eigen-decomposition's cubic cost) below which a
// batch runs on the calling thread: waking a team would cost more than it saves.
constexpr int64_t kParallelMatrixWork = 65536;

bool runs_on_calling_thread(const StructureBatch& batch, int64_t n_atoms_max, MatrixPermutation mode) {
    int64_t work = 0;
    for (int64_t s = 0; s < batch.n_structures && work < kParallelMatrixWork; ++s) {
        const int64_t n = std::min(atom_count(batch, s), n_atoms_max);
        work += n * n * (mode == MatrixPermutation::eigenspectrum ? n + 1 : 1);
    }
    return batch.n_structures < 2 || work < kParallelMatrixWork;
}

// Refused before a matrix is built: the rows, and what each thread keeps
// while it builds its structures' matrices, the most that one of them needs:
// the n x n matrix and its permutation or eigenvalue scratch (an Ewald sum
// also its real-space part, its terms and translations). On the calling
// thread alone, the largest structure's; on a team, at most the largest
// ones, one per thread, the team asked only when all of them together would
// not fit. A structure refused for n_atoms_max is built only by the Ewald sum.
void require_rows_and_matrices(const StructureBatch& batch, int64_t n_atoms_max, int64_t width, bool is_ewald,
                               const EwaldParameters& ewald, MatrixPermutation mode, bool serial) {
    const auto held = [&](int64_t s) {
        if (!is_ewald && atom_count(batch, s) > n_atoms_max) return 0.0;
        const auto n = static_cast<double>(atom_count(batch, s));
        return 8.0 * n * n + (mode == MatrixPermutation::sorted_l2 ? 16.0 : 8.0) * n +
               (is_ewald ? ewald_working_bytes(batch, s, ewald) : 0.0);
    };
    const double rows = 8.0 * static_cast<double>(batch.n_structures) * static_cast<double>(width);
    double all = 0.0, most = 0.0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const double bytes = held(s);
        all += bytes;
        most = std::max(most, bytes);
    }
    double bytes = rows + (serial ? most : all);
    if (!serial && !(bytes <= physical_memory_bytes())) {
        bytes = rows;
        for (const double one : largest_values(batch.n_structures, resolve_thread_count(0), held)) bytes += one;
    }
    require_memory(bytes, "the matrix rows and the structures' matrices");
}

// Runs structure_row(s) for every structure: serially for a batch too small to
// gain, otherwise on a team. Rows depend on their structure alone, and the
// loop reports the lowest failing structure's error, as the serial walk does.
template <class Row>
void for_each_matrix_structure(const StructureBatch& batch, bool serial, ComputeControl& control, Row&& structure_row) {
    if (serial) {
        serial_for_items(batch.n_structures, &control, true, structure_row);
        return;
    }
    parallel_for_items(batch.n_structures, &control, ParallelLoopOptions{0, true, true},
                       [&](int64_t s, int) { structure_row(s); });
}

}  // namespace

void compute_coulomb_matrix_descriptors(const StructureBatch& batch, int64_t n_atoms_max,
                                        const std::string& permutation, double exponent, double* out,
                                        ComputeControl& control) {
    const MatrixPermutation mode = parse_matrix_permutation(permutation);
    // Every row is written whole by the worker that finalizes its structure
    // (and a failed call returns no array), so the output is not cleared first.
    const int64_t width = row_width(n_atoms_max, mode);
    validate_periodic_structure_batch(batch);
    if (!is_finite(exponent) || mode == MatrixPermutation::unknown) {
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    }
    control.reset(batch.n_structures);
    const bool serial = runs_on_calling_thread(batch, n_atoms_max, mode);
    require_rows_and_matrices(batch, n_atoms_max, width, false, EwaldParameters{}, mode, serial);
    for_each_matrix_structure(batch, serial, control, [&](int64_t s) {
        std::vector<double>& matrix = structure_scratch();
        const int64_t n = atom_count(batch, s);
        if (n < 1) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        compute_structure_coulomb_matrix(batch, s, exponent, &control, matrix);
        require_finite_matrix(matrix, n, control);
        finalize_matrix_descriptor(matrix, n, n_atoms_max, mode, out + s * width, &control);
    });
}

void compute_matrix_descriptors(const StructureBatch& batch, int64_t n_atoms_max,
                                const std::string& permutation, double exponent, int32_t kind,
                                const EwaldParameters& ewald, double* out, ComputeControl& control) {
    validate_periodic_structure_batch(batch);
    if (n_atoms_max < 1 || !(exponent > 0.0) || !is_finite(exponent)) {
        throw std::invalid_argument("invalid matrix descriptor parameters");
    }
    const bool is_ewald = kind != matrix_kind_sine && kind != matrix_kind_coulomb;
    if (kind == matrix_kind_ewald &&
        (!is_finite(ewald.accuracy) || ewald.accuracy <= 0.0 || ewald.accuracy >= 1.0)) {
        throw std::invalid_argument("accuracy must be between zero and one");
    }
    if (is_ewald && (!is_finite(ewald.w) || !(ewald.w > 0.0))) {
        throw std::invalid_argument("w must be finite and positive");
    }
    reset_unless_cancelled(control, batch.n_structures);
    const MatrixPermutation mode = parse_matrix_permutation(permutation);
    const int64_t width = row_width(n_atoms_max, mode);  // rows are written whole, as above
    // Kind 1 runs every batch on the team.
    const bool serial = kind != matrix_kind_ewald && runs_on_calling_thread(batch, n_atoms_max, mode);
    require_rows_and_matrices(batch, n_atoms_max, width, is_ewald, ewald, mode, serial);

    auto structure_row = [&](int64_t s) {
        std::vector<double>& matrix = structure_scratch();
        // The n x n matrix of a structure that is too large is never built.
        if (!is_ewald && atom_count(batch, s) > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        if (kind == matrix_kind_coulomb) {
            compute_structure_coulomb_matrix(batch, s, exponent, &control, matrix);
        } else if (kind == matrix_kind_sine) {
            compute_sine_matrix(batch, s, exponent, &control, matrix);
        } else {
            compute_ewald_sum_matrix(batch, s, ewald, &control, matrix);
        }
        require_finite_matrix(matrix, atom_count(batch, s), control);
        finalize_matrix_descriptor(matrix, atom_count(batch, s), n_atoms_max, mode, out + s * width, &control);
    };
    if (kind == matrix_kind_ewald) {
        // Each structure is built and finalized by one worker, so the failure
        // reported is that of the first failing structure, as in the other kinds.
        parallel_for_items(batch.n_structures, &control, ParallelLoopOptions{0, true, true},
                           [&](int64_t s, int) { structure_row(s); });
    } else {
        for_each_matrix_structure(batch, serial, control, structure_row);
    }
}

}  // namespace kelvane
