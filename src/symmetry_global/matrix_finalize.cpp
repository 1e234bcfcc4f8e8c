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

// Polled once per row of n entries: a large structure's finishing passes take
// as long as building its matrix.
void poll_row(const ComputeControl* control, int64_t& steps, int64_t n) {
    if (control != nullptr) poll_cancellation(*control, steps, n);
}

// Rows ordered by descending Euclidean norm; equal norms keep ascending index order.
void sort_rows_by_norm(const std::vector<double>& matrix, int64_t n, std::vector<int64_t>& order,
                       const ComputeControl* control) {
    thread_local std::vector<double> norms;
    norms.resize(static_cast<size_t>(n));
    int64_t steps = 0;
    for (int64_t i = 0; i < n; ++i) {
        poll_row(control, steps, n);
        norms[i] = sum_of_squares(matrix.data() + i * n, n).norm();
    }
    std::stable_sort(order.begin(), order.end(),
                     [](int64_t x, int64_t y) { return norms[x] > norms[y]; });
}

}  // namespace

void size_structure_matrix(std::vector<double>& matrix, int64_t n, const ComputeControl* control) {
    const auto entries = static_cast<size_t>(matrix_entry_count(n));
    if (matrix.size() < entries) matrix.reserve(entries);
    const size_t step = std::max<size_t>(static_cast<size_t>(n), size_t{1} << 15);
    int64_t steps = 0;
    while (matrix.size() + step < entries) {
        poll_row(control, steps, static_cast<int64_t>(step));
        matrix.resize(matrix.size() + step);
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
    int64_t steps = 0;
    for (int64_t i = 0; i < n; ++i) {
        poll_row(control, steps, width);
        double* row = out_row + i * width;
        const double* source = matrix.data() + order[i] * n;
        for (int64_t j = 0; j < n; ++j) row[j] = source[order[j]];
        std::fill(row + n, row + width, 0.0);
    }
    for (int64_t i = n; i < width; ++i) {
        poll_row(control, steps, width);
        std::fill(out_row + i * width, out_row + (i + 1) * width, 0.0);
    }
}

}  // namespace kelvane
