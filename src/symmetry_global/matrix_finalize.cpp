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

// Rows ordered by descending Euclidean norm; equal norms keep ascending index order.
void sort_rows_by_norm(const std::vector<double>& matrix, int64_t n, std::vector<int64_t>& order) {
    thread_local std::vector<double> norms;
    norms.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        norms[i] = sum_of_squares(matrix.data() + i * n, n).norm();
    }
    std::stable_sort(order.begin(), order.end(),
                     [](int64_t x, int64_t y) { return norms[x] > norms[y]; });
}

}  // namespace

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
    if (permutation == MatrixPermutation::sorted_l2) sort_rows_by_norm(matrix, n, order);
    for (int64_t i = 0; i < n; ++i) {
        double* row = out_row + i * width;
        const double* source = matrix.data() + order[i] * n;
        for (int64_t j = 0; j < n; ++j) row[j] = source[order[j]];
        std::fill(row + n, row + width, 0.0);
    }
    std::fill(out_row + n * width, out_row + width * width, 0.0);
}

}  // namespace kelvane
