#include "symmetry_global/matrix_finalize.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "symmetry_global/symmetric_eigensolver.hpp"

namespace kelvane {

MatrixPermutation parse_matrix_permutation(const std::string& permutation) {
    if (permutation == "none") return MatrixPermutation::none;
    if (permutation == "sorted_l2") return MatrixPermutation::sorted_l2;
    if (permutation == "eigenspectrum") return MatrixPermutation::eigenspectrum;
    return MatrixPermutation::unknown;
}

namespace {

// Values between two tests of the control in the passes below: a large
// structure's finishing passes take as long as building its matrix.
constexpr int64_t kValuesPerTest = 4096;

// Runs row(i) for i in [begin, end), rows of `width` values, the control
// tested before each block of rows of about kValuesPerTest values.
template <class Row>
void for_rows(int64_t begin, int64_t end, int64_t width, const ComputeControl* control, Row&& row) {
    if ((end - begin) * width <= kValuesPerTest) {  // a small matrix's rows: one block, no division
        if (is_cancelled(control)) throw CancelledError();
        for (int64_t i = begin; i < end; ++i) row(i);
        return;
    }
    for_polled_blocks(begin, end, std::max<int64_t>(1, kValuesPerTest / std::max<int64_t>(width, 1)), control, row);
}

// Rows ordered by descending Euclidean norm; equal norms keep ascending index order.
void sort_rows_by_norm(const std::vector<double>& matrix, int64_t n, std::vector<int64_t>& order,
                       const ComputeControl* control) {
    thread_local std::vector<double> norms;
    norms.resize(static_cast<size_t>(n));
    for_rows(0, n, n, control, [&](int64_t i) { norms[i] = sum_of_squares(matrix.data() + i * n, n).norm(); });
    std::stable_sort(order.begin(), order.end(),
                     [](int64_t x, int64_t y) { return norms[x] > norms[y]; });
}

}  // namespace

void size_structure_matrix(std::vector<double>& matrix, int64_t n, const ComputeControl* control) {
    const auto entries = static_cast<size_t>(matrix_entry_count(n));
    const size_t step = std::max<size_t>(static_cast<size_t>(n), size_t{1} << 15);
    if (matrix.size() + step < entries) {
        matrix.reserve(entries);
        while (matrix.size() + step < entries) {
            if (is_cancelled(control)) throw CancelledError();
            matrix.resize(matrix.size() + step);
        }
    }
    matrix.resize(entries);
}

void finalize_matrix_descriptor(std::vector<double>& matrix, int64_t n, int64_t n_atoms_max,
                                MatrixPermutation permutation, double* out_row, const ComputeControl* control) {
    const int64_t width = n_atoms_max;
    if (width < n) throw std::invalid_argument("structure exceeds n_atoms_max");
    if (permutation == MatrixPermutation::eigenspectrum) {
        symmetric_eigenvalues(matrix.data(), n, out_row, control);
        std::fill(out_row + n, out_row + width, 0.0);
        return;
    }
    if (permutation == MatrixPermutation::unknown) {
        throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }
    thread_local std::vector<int64_t> order;
    order.resize(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    if (permutation == MatrixPermutation::sorted_l2) sort_rows_by_norm(matrix, n, order, control);
    for_rows(0, n, width, control, [&](int64_t i) {
        double* row = out_row + i * width;
        const double* source = matrix.data() + order[i] * n;
        for (int64_t j = 0; j < n; ++j) row[j] = source[order[j]];
        std::fill(row + n, row + width, 0.0);
    });
    for_rows(n, width, width, control,
             [&](int64_t i) { std::fill(out_row + i * width, out_row + (i + 1) * width, 0.0); });
}

}  // namespace kelvane
