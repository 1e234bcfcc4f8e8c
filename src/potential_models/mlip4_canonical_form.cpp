/*
 * Derives counts from a basis function's layout (d radial indices, then the d × d contraction
 * matrix row by row) and checks that layout. It also reorders factors into a canonical form, so
 * functions differing only in factor order become equal. Splitting builds each half from its
 * chosen factors and canonicalises it. It returns a map from the halves' canonical positions back
 * to the original factors, which the graph builder uses to place digits.
 */
#include "potential_models/mlip4_canonical_form.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace kelvane {

int64_t mlip4_free_rank(const Mtp4BasisFunction& f) {
    int64_t rank = 0;
    for (int32_t i = 0; i < f.factor_count; ++i) {
        rank += mlip4_matrix(f, i, i);
        // Each upper-triangle contraction uses one index of each factor: two rank-2 factors with
        // M[0][1] = 2 give 2 + 2 − 4 = 0, a scalar.
        for (int32_t j = i + 1; j < f.factor_count; ++j) rank -= 2 * int64_t{mlip4_matrix(f, i, j)};
    }
    return rank;
}

int64_t mlip4_contraction_count(const Mtp4BasisFunction& f) {
    int64_t count = 0;
    for (int32_t i = 0; i < f.factor_count; ++i) {
        for (int32_t j = i + 1; j < f.factor_count; ++j) count += mlip4_matrix(f, i, j);
    }
    return count;
}

int64_t mlip4_factor_free_indices(const Mtp4BasisFunction& f, int32_t k, const std::vector<int32_t>* groups) {
    int64_t n = mlip4_matrix(f, k, k);
    for (int32_t l = 0; l < f.factor_count; ++l) {
        if (l == k) continue;
        // Factors in the other half are skipped, so cross-contracted indices stay free.
        if (groups && (*groups)[static_cast<size_t>(l)] != (*groups)[static_cast<size_t>(k)]) continue;
        n -= mlip4_matrix(f, k, l);
    }
    return n;
}

void require_consistent_mlip4_basis_function(const Mtp4BasisFunction& f) {
    for (int32_t i = 0; i < f.factor_count; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            if (mlip4_matrix(f, i, j) != mlip4_matrix(f, j, i))
                throw std::invalid_argument("MLIP-4 basis function has an asymmetric contraction matrix");
        }
    }
    for (int32_t k = 0; k < f.factor_count; ++k) {
        // Without groups every contraction is subtracted; a negative result means a factor's rank
        // cannot hold them.
        if (mlip4_factor_free_indices(f, k) < 0)
            throw std::invalid_argument("MLIP-4 basis function contracts more indices than a factor's rank");
    }
}

namespace {

// Compares the key of order `s` with the key of order `best` without forming either.
bool key_less(const Mtp4BasisFunction& f, const std::vector<int32_t>& s, const std::vector<int32_t>& best) {
    const int32_t d = f.factor_count;
    // Radial indices decide first; the permuted matrix, row by row, only breaks ties.
    for (int32_t i = 0; i < d; ++i) {
        const int32_t x = f.indices[static_cast<size_t>(s[static_cast<size_t>(i)])];
        const int32_t y = f.indices[static_cast<size_t>(best[static_cast<size_t>(i)])];
        if (x != y) return x < y;
    }
    for (int32_t j = 0; j < d; ++j) {
        for (int32_t k = 0; k < d; ++k) {
            const int32_t x = mlip4_matrix(f, s[static_cast<size_t>(j)], s[static_cast<size_t>(k)]);
            const int32_t y = mlip4_matrix(f, best[static_cast<size_t>(j)], best[static_cast<size_t>(k)]);
            if (x != y) return x < y;
        }
    }
    return false;
}

}  // namespace

std::vector<int32_t> canonicalize_mlip4_basis_function(Mtp4BasisFunction& f) {
    const int32_t d = f.factor_count;
    std::vector<int32_t> s(static_cast<size_t>(d));
    std::iota(s.begin(), s.end(), 0);
    std::vector<int32_t> best = s;
    // Starting from the identity, next_permutation visits all d! orders in lexicographic order.
    // Only a strictly smaller key replaces best, so the earliest order wins ties; the d! cost is
    // why callers charge a budget.
    while (std::next_permutation(s.begin(), s.end())) {
        if (key_less(f, s, best)) best = s;
    }
    Mtp4BasisFunction out;
    out.factor_count = d;
    // Sized from the input, which holds d + d² entries.
    out.indices.resize(f.indices.size());
    for (int32_t i = 0; i < d; ++i) out.indices[static_cast<size_t>(i)] = f.indices[static_cast<size_t>(best[static_cast<size_t>(i)])];
    for (int32_t j = 0; j < d; ++j) {
        for (int32_t k = 0; k < d; ++k)
            out.indices[static_cast<size_t>(d + j * d + k)] =
                mlip4_matrix(f, best[static_cast<size_t>(j)], best[static_cast<size_t>(k)]);
    }
    f = std::move(out);
    return best;
}

Mtp4Split split_mlip4_basis_function(const Mtp4BasisFunction& f, const std::vector<int32_t>& groups) {
    Mtp4Split split;
    std::vector<int32_t> members[2];
    // Members keep their original factor order until each half is canonicalised.
    for (int32_t i = 0; i < f.factor_count; ++i) members[groups[static_cast<size_t>(i)]].push_back(i);
    std::vector<int32_t> perms[2];
    for (int h = 0; h < 2; ++h) {
        const auto& m = members[h];
        const auto n = static_cast<int32_t>(m.size());
        Mtp4BasisFunction& half = split.halves[h];
        half.factor_count = n;
        // n radial indices plus the n × n sub-matrix. Cross contractions are left out while the
        // diagonal keeps each factor's full rank, so cross-contracted indices become free indices
        // of the half.
        half.indices.resize(static_cast<size_t>(n) * static_cast<size_t>(n + 1));
        for (int32_t i = 0; i < n; ++i) half.indices[static_cast<size_t>(i)] = f.indices[static_cast<size_t>(m[static_cast<size_t>(i)])];
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < n; ++j)
                half.indices[static_cast<size_t>(n + i * n + j)] =
                    mlip4_matrix(f, m[static_cast<size_t>(i)], m[static_cast<size_t>(j)]);
        }
        perms[h] = canonicalize_mlip4_basis_function(half);
    }
    for (int h = 0; h < 2; ++h) {
        // perms[h][i] is a position in members[h], so members {0, 2} with perm {1, 0} map
        // canonical positions 0, 1 to factors 2, 0.
        for (const int32_t p : perms[h]) split.factor_map.push_back(members[h][static_cast<size_t>(p)]);
    }
    return split;
}

}  // namespace kelvane
