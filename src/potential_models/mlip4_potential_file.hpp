// Reader of MLIP-4 potentials stored as JSON: checks and stores the species
// count, the parameter vector, the scale, the radial basis and the sorted,
// de-duplicated basis functions, then builds the evaluation graph.
#pragma once

#include <string>
#include <string_view>

#include "potential_models/json_reader.hpp"
#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

// Largest potential text read; real potentials are far smaller, and the tree
// of a text can take some fifty times its size.
inline constexpr int64_t mlip4_max_file_bytes = int64_t{16} << 20;

// Limits of what a real potential needs; beyond them the graph construction
// (all factor orders, all bipartitions, 3^rank components) would not finish.
inline constexpr int32_t mlip4_max_species = 128;
inline constexpr int32_t mlip4_max_factors = 8;
inline constexpr int32_t mlip4_max_rank = 16;
inline constexpr int32_t mlip4_max_radial_index = 4095;
inline constexpr int32_t mlip4_max_basis_functions = 65536;

// Replaces `state` by the potential read from the JSON text (the whole file,
// at most mlip4_max_file_bytes).
void read_mlip4_json_text(Mlip4ModelState& state, std::string_view text);

// Reads the file at `path` (whole, at most mlip4_max_file_bytes) into a fresh state of `model`.
void read_mlip4_json_potential(NativeMtp4Model& model, const std::string& path);

Mtp4BasisFunction parse_mlip4_basis_function(const JsonValue& entry);

void parse_mlip4_radial_basis(Mtp4RadialBasis& basis, const std::string& class_name, const JsonValue& parameters);

// Runtime error unless the state holds its evaluation graph and outputs.
void require_mlip4_descriptor_graph(const Mlip4ModelState& state);

}  // namespace kelvane
