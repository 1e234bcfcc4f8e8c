// The MLIP-4 JSON reader, the potential loader and the radial bases.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "potential_models/json_reader.hpp"
#include "potential_models/mlip4_potential_file.hpp"
#include "potential_models/mlip4_radial_basis.hpp"
#include "potential_models/mlip4_radial_table.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// The tree as Python values: strings and keys as bytes, numbers as float.
py::object to_python(const JsonValue& v) {
    // Recursion over the tree. Arrays become Python lists. Objects become lists of (key, value)
    // tuples rather than dicts, so duplicate keys and member order stay visible to the tests. JSON
    // strings come back as bytes, not str.
    switch (v.type) {
        case JsonType::null: return py::none();
        case JsonType::boolean: return py::bool_(v.boolean);
        case JsonType::number: return py::float_(v.number);
        case JsonType::string: return py::bytes(v.string);
        case JsonType::array: {
            py::list out;
            for (const JsonValue& e : v.array) out.append(to_python(e));
            return out;
        }
        case JsonType::object: {
            py::list out;  // ordered (key, value) pairs show the member order
            for (const JsonMember& m : v.object) out.append(py::make_tuple(py::bytes(m.key), to_python(m.value)));
            return out;
        }
    }
    // Reached only when the type field holds a value outside the listed cases; such a node comes
    // back as None.
    return py::none();
}

// Every call parses the text again and applies one accessor, chosen by name, to the root. arg is
// cast to a string key for member and contains, and to an index for element, so an argument of the
// wrong Python type fails in the cast. Any other name raises invalid_argument.
py::object accessor(const std::string& text, const std::string& name, const py::object& arg) {
    const JsonValue root = parse_mlip4_json(text);
    if (name == "member") return to_python(json_member(root, arg.cast<std::string>()));
    if (name == "contains") return py::bool_(json_contains(root, arg.cast<std::string>()));
    if (name == "element") return to_python(json_element(root, arg.cast<size_t>()));
    if (name == "number") return py::float_(json_number(root));
    if (name == "integer") return py::int_(json_integer(root));
    if (name == "string") return py::bytes(json_string(root));
    if (name == "boolean") return py::bool_(json_boolean(root));
    throw std::invalid_argument("unknown accessor");
}

// Flattens a radial basis into a dict. Each recurrence step becomes a (factor, shift, lag) tuple,
// kept in stored order.
py::dict radial_record(const Mtp4RadialBasis& b) {
    py::dict d;
    d["class_name"] = b.class_name;
    d["basis_size"] = b.basis_size;
    d["mindist"] = b.mindist;
    d["maxdist"] = b.maxdist;
    d["maxdist_sq"] = b.maxdist_sq;
    d["limit_sq"] = b.limit_sq;
    d["exponent"] = b.exponent;
    d["norm0"] = b.norm0;
    py::list rec;
    for (const Mtp4Recurrence& s : b.recurrence) rec.append(py::make_tuple(s.factor, s.shift, s.lag));
    d["recurrence"] = rec;
    d["damping_params"] = b.damping_params;
    return d;
}

py::dict state_record(const Mlip4ModelState& s) {
    py::dict d;
    d["species_count"] = s.species_count;
    d["radial_funcs_count"] = s.radial_funcs_count;
    d["species_order"] = s.species_order;
    d["params"] = s.params;
    d["scale"] = s.scale;
    d["radial_basis"] = radial_record(s.radial_basis);
    d["is_orth"] = s.is_orth;
    py::list functions;
    // Each basis function becomes a (factor_count, indices) tuple, kept in stored order.
    for (const Mtp4BasisFunction& f : s.basis_functions) functions.append(py::make_tuple(f.factor_count, f.indices));
    d["basis_functions"] = functions;
    d["graph_built"] = s.graph_built;
    return d;
}

// Parses the parameter text and then fills a default-constructed basis for the class name. Parse
// and validation errors propagate to the caller.
Mtp4RadialBasis radial_basis_from(const std::string& class_name, const std::string& parameters_json) {
    Mtp4RadialBasis basis;
    parse_mlip4_radial_basis(basis, class_name, parse_mlip4_json(parameters_json));
    return basis;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("mlip4_parse_json", [](const std::string& text) { return to_python(parse_mlip4_json(text)); });
    m.def("mlip4_json_accessor", &accessor, py::arg("text"), py::arg("name"), py::arg("arg") = py::none());
    m.def("mlip4_read_text", [](const std::string& text) {
        Mlip4ModelState state;
        // The text reader fills a fresh state directly, with no model around it.
        read_mlip4_json_text(state, text);
        return state_record(state);
    });
    m.def("mlip4_read_path", [](const std::string& path) {
        NativeMtp4Model model;
        // Goes through the file reader, then records the state the model points to after loading.
        read_mlip4_json_potential(model, path);
        return state_record(*model.state);
    });
    m.def("mlip4_require_descriptor_graph", [](const std::string& text) {
        Mlip4ModelState state;
        read_mlip4_json_text(state, text);
        // Returns nothing; the test sees only whether this call raises for the parsed state.
        require_mlip4_descriptor_graph(state);
    });
    m.def("mlip4_radial_basis", [](const std::string& class_name, const std::string& parameters_json) {
        return radial_record(radial_basis_from(class_name, parameters_json));
    });
    // Basis values for each squared distance, with r = sqrt(max(a_sq, 0)) as the descriptor forms it.
    m.def("mlip4_radial_values", [](const std::string& class_name, const std::string& parameters_json,
                                    const std::vector<double>& squared, int32_t si, int32_t sj) {
        // The basis is rebuilt from the JSON on every call.
        const Mtp4RadialBasis basis = radial_basis_from(class_name, parameters_json);
        const auto b = static_cast<size_t>(basis.basis_size);
        // One row of basis_size values per squared distance, row-major. For example, 3 distances
        // with basis_size 8 give 24 values, and row k starts at k * 8.
        std::vector<double> out(squared.size() * b);
        // A negative squared distance is clamped to 0 before the square root, so r is never NaN.
        // The raw squared value is still passed unchanged as the first argument.
        for (size_t k = 0; k < squared.size(); ++k)
            evaluate_mlip4_radial_basis(basis, squared[k], std::sqrt(std::max(squared[k], 0.0)), si, sj,
                                        out.data() + k * b);
        // Shape (number of distances, basis_size), filled from the flat rows in the same order.
        py::array_t<double> result({static_cast<py::ssize_t>(squared.size()), static_cast<py::ssize_t>(b)});
        std::copy(out.begin(), out.end(), result.mutable_data());
        return result;
    });
    m.def("mlip4_radial_table", [] {
        // Copies the table into a vector so pybind11 returns it as a Python list.
        return std::vector<double>(mlip4_radial_table.begin(), mlip4_radial_table.end());
    });
}
