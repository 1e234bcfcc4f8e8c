// Evaluation graph of the MLIP-4 basis functions.
#pragma once

#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

// Registers every basis function of the state (already sorted and
// de-duplicated), builds the evaluation graph, runs the independence test and
// selects the outputs; sets `graph_built` when done.
void build_mlip4_basis_graph(Mlip4ModelState& state);

}  // namespace kelvane
