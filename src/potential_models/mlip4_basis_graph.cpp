#include "potential_models/mlip4_basis_graph.hpp"

#include "potential_models/mlip4_basis_graph_builder.hpp"

namespace kelvane {

void build_mlip4_basis_graph(Mlip4ModelState& state) {
    // Every function is checked before any of them is enumerated.
    for (const Mtp4BasisFunction& f : state.basis_functions) require_registrable_mlip4_basis_function(f);
    Mlip4BuildBudget budget;
    for (const Mtp4BasisFunction& f : state.basis_functions) register_mlip4_basis_node(state, f, budget);
    build_mlip4_descriptor_basis(state);
    state.graph_built = true;
}

}  // namespace kelvane
