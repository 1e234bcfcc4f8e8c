// Canonical form, free rank and splits of MLIP-4 basis functions: the pieces
// the evaluation graph memoises.
#pragma once

#include <cstdint>
#include <vector>

#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

// Contraction matrix entry M[i][j].
inline int32_t mlip4_matrix(const Mtp4BasisFunction& f, int32_t i, int32_t j) {
    return f.indices[static_cast<size_t>(f.factor_count + i * f.factor_count + j)];
}

// F = sum of the ranks - 2 · the contractions of the upper triangle.
int64_t mlip4_free_rank(const Mtp4BasisFunction& f);

// Contractions of the upper triangle.
int64_t mlip4_contraction_count(const Mtp4BasisFunction& f);

// Free indices of factor k: its rank minus the indices its row shares with the
// other factors (those whose `groups` entry equals its own when groups is given).
int64_t mlip4_factor_free_indices(const Mtp4BasisFunction& f, int32_t k, const std::vector<int32_t>* groups = nullptr);

// Invalid-argument error unless the matrix is symmetric and every factor's
// rank covers the indices it shares; the graph relies on both.
void require_consistent_mlip4_basis_function(const Mtp4BasisFunction& f);

// Reorders the factors into the order of the smallest key (radial indices,
// then the permuted matrix row by row) over all d! orders, earliest on ties;
// returns s with new factor i = old factor s[i].
std::vector<int32_t> canonicalize_mlip4_basis_function(Mtp4BasisFunction& f);

struct Mtp4Split {
    Mtp4BasisFunction halves[2];
    std::vector<int32_t> factor_map;  // concatenated canonical halves -> factor of the function
};

// The two canonical halves of `groups` (0 or 1 per factor); contractions
// across the halves are dropped.
Mtp4Split split_mlip4_basis_function(const Mtp4BasisFunction& f, const std::vector<int32_t>& groups);

}  // namespace kelvane
