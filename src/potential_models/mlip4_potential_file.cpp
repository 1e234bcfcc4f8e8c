/*
 * Loads an MLIP-4 JSON potential into an Mlip4ModelState. The text is size-capped and parsed, and
 * the top level may be an object or [class, object]. Species, params, the optional scale, the
 * radial basis (validated, with its constants prepared) and the basis functions (validated, sorted
 * and deduplicated) are then read. The params length is checked once before the evaluation graph
 * is built and again after it, when the output count is known. read_mlip4_json_potential wraps
 * file reading, and require_mlip4_descriptor_graph guards evaluation on a state without a graph.
 */
#include "potential_models/mlip4_potential_file.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "potential_models/mlip4_basis_graph.hpp"
#include "potential_models/mlip4_radial_basis.hpp"
#include "potential_models/model_file.hpp"

namespace kelvane {

namespace {

constexpr const char* params_too_short = "MLIP-4 MTP params is shorter than the parsed descriptor basis";

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The shift by 20 converts bytes to whole MiB, truncating.
std::string size_limit_text() { return std::to_string(mlip4_max_file_bytes >> 20) + " MiB"; }

// params must hold `outputs` + S + R·B·S² values; a requirement beyond int64 is
// certainly more than the file holds.
void require_params(const Mlip4ModelState& state, int64_t outputs) {
    const int64_t s = state.species_count;
    // Any overflow in checked_mul or checked_add throws with the same too-short message.
    const int64_t pairs = checked_mul(s, s, params_too_short);
    const int64_t per_pair =
        checked_mul(state.radial_funcs_count, state.radial_basis.basis_size, params_too_short);
    const int64_t coefficients = checked_mul(per_pair, pairs, params_too_short);
    // For example, S = 2, R = 3 and B = 8 give 4 pairs, 24 per pair and 96 coefficients, so the
    // requirement is outputs + 2 + 96.
    const int64_t needed = checked_add(checked_add(outputs, s, params_too_short), coefficients, params_too_short);
    if (static_cast<int64_t>(state.params.size()) < needed) fail(params_too_short);
}

// One more than the largest radial index of any function (0 without functions).
int32_t radial_funcs_needed(const std::vector<Mtp4BasisFunction>& functions) {
    int32_t count = 0;
    for (const Mtp4BasisFunction& f : functions) {
        // For example, radial indices {0, 3} give 4.
        for (int32_t i = 0; i < f.factor_count; ++i) count = std::max(count, f.indices[static_cast<size_t>(i)] + 1);
    }
    return count;
}

}  // namespace

Mtp4BasisFunction parse_mlip4_basis_function(const JsonValue& entry) {
    if (entry.type != JsonType::array) fail("MLIP-4 mtp_basis entry must be an integer array");
    Mtp4BasisFunction function;
    function.indices.reserve(entry.array.size());
    for (const JsonValue& element : entry.array) function.indices.push_back(json_integer(element));
    const auto n = static_cast<int64_t>(function.indices.size());
    // An entry holds d radial indices followed by a d×d matrix, so n = d(d+1). The quadratic
    // formula recovers d, and the exact check then rejects other lengths. For example, n = 6 gives
    // √25 = 5 and d = 2, which passes, while n = 5 rounds to d = 2, and 6 ≠ 5 fails.
    const auto d = static_cast<int64_t>(std::round((std::sqrt(4.0 * static_cast<double>(n) + 1.0) - 1.0) / 2.0));
    if (d <= 0 || d * (d + 1) != n) fail("MLIP-4 basis function has a nonsquare tensor matrix");
    for (int32_t v : function.indices) {
        if (v < 0) fail("MLIP-4 basis function contains a negative index");
    }
    if (d > mlip4_max_factors)
        fail("MLIP-4 basis function has more than " + std::to_string(mlip4_max_factors) + " factors");
    // The first d entries are radial indices and are limited separately from the rank and
    // contraction entries that follow.
    for (int64_t k = 0; k < n; ++k) {
        const int32_t v = function.indices[static_cast<size_t>(k)];
        if (k < d && v > mlip4_max_radial_index)
            fail("MLIP-4 basis function has a radial index above " + std::to_string(mlip4_max_radial_index));
        if (k >= d && v > mlip4_max_rank)
            fail("MLIP-4 basis function has a rank or contraction count above " + std::to_string(mlip4_max_rank));
    }
    function.factor_count = static_cast<int32_t>(d);
    return function;
}

void parse_mlip4_radial_basis(Mtp4RadialBasis& basis, const std::string& class_name, const JsonValue& parameters) {
    basis.class_name = class_name;
    basis.basis_size = json_integer(json_member(parameters, "basis_size"));
    // This class reads a `cutoff` instead of mindist/maxdist and returns before maxdist_sq and the
    // recurrence are set.
    if (class_name == "RadialBasisVdwDamped") {
        basis.maxdist = json_number(json_member(parameters, "cutoff"));
        basis.mindist = 0.0;
        if (json_contains(parameters, "params")) {
            basis.damping_params.clear();
            for (const JsonValue& p : json_member(parameters, "params").array)
                basis.damping_params.push_back(json_number(p));
        } else {
            basis.damping_params = {-0.33528, 2.86229, 1.001, 1.452};
        }
        // The negated comparison also rejects a NaN cutoff.
        if ((basis.basis_size != 1 && basis.basis_size != 2) || !(basis.maxdist > 0.0) ||
            basis.damping_params.size() < 2)
            fail("invalid MLIP-4 RadialBasisVdwDamped parameters");
        basis.kind = Mtp4RadialKind::vdw_damped;
        return;
    }
    basis.mindist = json_number(json_member(parameters, "mindist"));
    basis.maxdist = json_number(json_member(parameters, "maxdist"));
    basis.maxdist_sq = basis.maxdist * basis.maxdist;
    // A maxdist whose square overflows would turn every basis value into inf.
    if (basis.basis_size < 1 || basis.basis_size > 21 || !(basis.mindist < basis.maxdist) ||
        !(basis.mindist >= 0.0) || !is_finite(basis.maxdist_sq))
        fail("invalid MLIP-4 radial basis parameters");
    // Sized before class-specific preparation fills it. Chebyshev only sets its kind here.
    basis.recurrence.assign(static_cast<size_t>(basis.basis_size), Mtp4Recurrence{});
    if (class_name == "RadialBasisCinf") {
        // The coefficient table covers mindist/maxdist in [0, 0.8] only.
        if (!(basis.mindist / basis.maxdist <= 0.8)) fail("RadialBasisCinf requires mindist/maxdist <= 0.8");
        prepare_mlip4_cinf_basis(basis);
    } else if (class_name == "RadialBasisVdw") {
        if (basis.mindist <= 0.0) fail("RadialBasisVdw requires mindist > 0");
        prepare_mlip4_vdw_basis(basis);
    } else if (class_name == "RadialBasisChebyshev") {
        basis.kind = Mtp4RadialKind::chebyshev;
    } else {
        // Reached only after the shared parameters have passed validation.
        fail("unsupported native MLIP-4 radial basis JSON class");
    }
}

void read_mlip4_json_text(Mlip4ModelState& state, std::string_view text) {
    if (static_cast<int64_t>(text.size()) > mlip4_max_file_bytes)
        fail("MLIP-4 JSON potential is larger than " + size_limit_text());
    const JsonValue root = parse_mlip4_json(text);
    const JsonValue* top = &root;
    // The class string of the [class, object] form is checked to be a string but not otherwise
    // used.
    if (root.type == JsonType::array) {
        if (root.array.size() != 2 || root.array[0].type != JsonType::string)
            fail("MLIP-4 potential JSON must be an object or [class, object]");
        top = &root.array[1];
    }
    if (top->type != JsonType::object) fail("MLIP-4 potential JSON must be an object or [class, object]");
    // Either key spelling is accepted, and the capitalised one wins when both are present.
    const JsonValue& potential = json_contains(*top, "PairDescriptorPot") ? json_member(*top, "PairDescriptorPot")
                                                                           : json_member(*top, "pair_descriptor_pot");
    const JsonValue& basis = json_member(*top, "mtp_basis");

    // The reset comes after the JSON parses, so a syntax error leaves the previous state
    // untouched. Later failures leave the fields read so far.
    state = Mlip4ModelState{};
    for (const JsonValue& v : json_member(potential, "species_order").array)
        state.species_order.push_back(json_integer(v));
    if (state.species_order.size() > static_cast<size_t>(mlip4_max_species))
        fail("MLIP-4 species_order has more than " + std::to_string(mlip4_max_species) + " species");
    state.species_count = static_cast<int32_t>(state.species_order.size());

    const JsonValue& params = json_member(potential, "params");
    state.params.reserve(params.array.size());
    for (const JsonValue& v : params.array) state.params.push_back(json_number(v));

    if (json_contains(potential, "hypers")) {
        const JsonValue& hypers = json_member(potential, "hypers");
        // Without hypers or with an empty array, scale stays 1.0.
        if (!hypers.array.empty()) state.scale = json_number(hypers.array[0]);
    }

    const JsonValue& radial = json_member(potential, "radial_basis");
    if (radial.type != JsonType::array || radial.array.size() != 2) fail("invalid MLIP-4 radial_basis JSON");
    parse_mlip4_radial_basis(state.radial_basis, json_string(radial.array[0]), radial.array[1]);

    state.is_orth = json_boolean(json_member(basis, "is_orth"));
    const JsonValue& functions = json_member(basis, "basis_functions");
    if (functions.array.size() > static_cast<size_t>(mlip4_max_basis_functions))
        fail("MLIP-4 mtp_basis has more than " + std::to_string(mlip4_max_basis_functions) + " basis functions");
    state.basis_functions.reserve(functions.array.size());
    for (const JsonValue& entry : functions.array) state.basis_functions.push_back(parse_mlip4_basis_function(entry));
    // Sorting by operator< puts fewer factors first, and erasing adjacent duplicates leaves each
    // function once.
    std::sort(state.basis_functions.begin(), state.basis_functions.end());
    state.basis_functions.erase(std::unique(state.basis_functions.begin(), state.basis_functions.end()),
                                state.basis_functions.end());

    // The radial coefficients must be present before anything grows with R, B and S.
    state.radial_funcs_count = radial_funcs_needed(state.basis_functions);
    // The coefficient block is checked before the graph is built. The output count is known only
    // after the build, so the second check adds it.
    require_params(state, 0);
    build_mlip4_basis_graph(state);
    require_params(state, static_cast<int64_t>(state.outputs.size()));
}

void read_mlip4_json_potential(NativeMtp4Model& model, const std::string& path) {
    std::string text;
    const std::string shown = "MLIP-4 JSON potential '" + printable_text(path) + "'";
    // fail never returns, so no case falls through.
    switch (read_model_file(path, mlip4_max_file_bytes, text)) {
        case ModelFileStatus::ok:
            break;
        case ModelFileStatus::cannot_open:
            fail("cannot open " + shown);
        case ModelFileStatus::too_large:
            fail(shown + " is larger than " + size_limit_text());
        case ModelFileStatus::cannot_read:
            fail("cannot read " + shown);
    }
    // Parsed into a separate state and moved in only on success, so a failed load leaves
    // model.state as it was.
    auto state = std::make_unique<Mlip4ModelState>();
    read_mlip4_json_text(*state, text);
    model.state = std::move(state);
}

void require_mlip4_descriptor_graph(const Mlip4ModelState& state) {
    // Throws runtime_error rather than invalid_argument, since this is a missing capability and
    // not bad input.
    if (!state.graph_built) throw std::runtime_error("MLIP-4 descriptor evaluation is not implemented");
}

}  // namespace kelvane
