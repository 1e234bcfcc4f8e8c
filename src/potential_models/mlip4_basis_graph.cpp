#include "potential_models/mlip4_basis_graph.hpp"

namespace kelvane {

// The graph construction is not part of this build: the state keeps its basis
// functions and stays without nodes and outputs (`graph_built` false), so the
// potential loads and its descriptor is refused.
void build_mlip4_basis_graph(Mlip4ModelState&) {}

}  // namespace kelvane
