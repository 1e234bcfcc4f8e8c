// Registration of MLIP-4 basis functions under their canonical form and the
// evaluation graph built from the registrations.
#pragma once

#include <cstdint>

#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

// Limits far above real potentials; beyond them a file is refused at load
// instead of enumerating for hours or exhausting memory.
inline constexpr int64_t mlip4_max_free_rank = 10;
inline constexpr int64_t mlip4_max_contractions = 16;
inline constexpr int64_t mlip4_max_graph_nodes = int64_t{1} << 20;
inline constexpr int64_t mlip4_max_graph_products = int64_t{1} << 23;
inline constexpr int64_t mlip4_max_factor_orders = int64_t{1} << 24;

// Factor orders the canonicalisations of one load may still try.
struct Mlip4BuildBudget {
    int64_t factor_orders_left = mlip4_max_factor_orders;
};

// Invalid-argument error unless the function is consistent and within the
// free-rank and contraction limits.
void require_registrable_mlip4_basis_function(const Mtp4BasisFunction& f);

// The registration of `f` (taken as given, not canonicalised), created with
// its descendants when new. The split recursion is as deep as the factor
// count, which the reader bounds.
const Mtp4Registration& register_mlip4_basis_node(Mlip4ModelState& state, const Mtp4BasisFunction& f,
                                                  Mlip4BuildBudget& budget);

// Basic moments, graph nodes, candidates and every components list; then the
// independence test, the outputs and what each atom evaluates. Out-of-range
// error when a z-reduced basic moment lacks its lower-rank partner.
void build_mlip4_descriptor_basis(Mlip4ModelState& state);

}  // namespace kelvane
