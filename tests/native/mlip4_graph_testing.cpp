// The MLIP-4 evaluation graph, the quad-double arithmetic and the independence test.
#include <string>
#include <vector>

#include "potential_models/mlip4_basis_graph_builder.hpp"
#include "potential_models/mlip4_canonical_form.hpp"
#include "potential_models/mlip4_descriptor.hpp"
#include "potential_models/mlip4_independence.hpp"
#include "potential_models/mlip4_potential_file.hpp"
#include "potential_models/quad_double.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Returns the four limbs of the quad value as a tuple, in storage order.
py::tuple limbs(const Mtp4Quad& q) { return py::make_tuple(q.c[0], q.c[1], q.c[2], q.c[3]); }

// Entries beyond four are ignored; limbs with no entry keep their default-constructed value.
Mtp4Quad quad(const std::vector<double>& v) {
    Mtp4Quad q;
    for (size_t i = 0; i < 4 && i < v.size(); ++i) q.c[i] = v[i];
    return q;
}

// The loop stops at the largest d with d*(d+1) <= the index count. For example, 6 indices give d =
// 2, since 2*3 = 6 fits but 3*4 = 12 does not; 0 or 1 index gives 0.
Mtp4BasisFunction function_of(const std::vector<int32_t>& indices) {
    Mtp4BasisFunction f;
    int32_t d = 0;
    while (static_cast<size_t>((d + 1) * (d + 2)) <= indices.size()) ++d;
    f.factor_count = d;
    f.indices = indices;
    return f;
}

// The factor count and indices come from function_of; the digits are passed through unchanged.
Mtp4Candidate candidate_of(const std::vector<int32_t>& indices, const std::vector<int32_t>& digits) {
    const Mtp4BasisFunction f = function_of(indices);
    return {f.factor_count, f.indices, digits};
}

py::dict graph_record(const Mlip4ModelState& s) {
    py::dict d;
    py::list moments;
    for (const auto& m : s.basic_moments) moments.append(py::make_tuple(m[0], m[1], m[2], m[3]));
    d["basic_moments"] = moments;
    py::list nodes;
    for (const Mtp4Node& n : s.nodes) {
        py::list terms, products;
        for (const Mtp4Term& t : n.terms) terms.append(py::make_tuple(t.node, t.coefficient));
        for (const Mtp4Product& p : n.products) products.append(py::make_tuple(p.a, p.b, p.coefficient));
        nodes.append(py::make_tuple(n.kind, n.moment, terms, products));
    }
    d["nodes"] = nodes;
    py::list candidates;
    for (const Mtp4Candidate& c : s.candidates) candidates.append(py::make_tuple(c.indices, c.digits));
    d["candidates"] = candidates;
    py::list registry;
    for (const auto& [f, r] : s.registry) {
        py::object children = py::none();
        // children stays None unless the first child pointer is set; in that case the indices of
        // both children are reported.
        if (r.children[0])
            children = py::make_tuple(r.children[0]->function.indices, r.children[1]->function.indices);
        registry.append(py::make_tuple(f.indices, r.groups, r.factor_map, r.components, children));
    }
    d["registry"] = registry;
    d["outputs"] = s.outputs;
    d["dependent"] = std::vector<bool>(s.dependent.begin(), s.dependent.end());
    d["radial_funcs_count"] = s.radial_funcs_count;
    d["plan"] = mlip4_evaluation_plan(s);
    return d;
}

// Every node's value for given basic moments (c <= 1 used; the others derived).
std::vector<double> node_values(const Mlip4ModelState& s, const std::vector<double>& moments) {
    std::vector<double> v(s.nodes.size(), 0.0);
    for (size_t k = 0; k < s.nodes.size(); ++k) {
        const Mtp4Node& n = s.nodes[k];
        double value = 0.0;
        if (n.kind == 0) value = moments.at(static_cast<size_t>(n.moment));
        for (const Mtp4Term& t : n.terms) value += v[static_cast<size_t>(t.node)] * t.coefficient;
        for (const Mtp4Product& p : n.products)
            value += (p.coefficient * v[static_cast<size_t>(p.a)]) * v[static_cast<size_t>(p.b)];
        v[k] = value;
    }
    return v;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("mlip4_graph", [](const std::string& text) {
        Mlip4ModelState state;
        read_mlip4_json_text(state, text);
        return graph_record(state);
    });
    m.def("mlip4_node_values", [](const std::string& text, const std::vector<double>& moments) {
        Mlip4ModelState state;
        read_mlip4_json_text(state, text);
        return node_values(state, moments);
    });
    m.def("mlip4_canonicalize", [](const std::vector<int32_t>& indices) {
        Mtp4BasisFunction f = function_of(indices);
        // Canonicalising rewrites f.indices in place; the tuple gives the reordered indices and
        // the permutation that produced them.
        const std::vector<int32_t> perm = canonicalize_mlip4_basis_function(f);
        return py::make_tuple(f.indices, perm);
    });
    m.def("mlip4_split", [](const std::vector<int32_t>& indices, const std::vector<int32_t>& groups) {
        const Mtp4Split s = split_mlip4_basis_function(function_of(indices), groups);
        // Returns the indices of both halves and the factor map that links them to the original.
        return py::make_tuple(s.halves[0].indices, s.halves[1].indices, s.factor_map);
    });
    m.def("mlip4_quad", [](const std::string& op, const std::vector<double>& a, const std::vector<double>& b) {
        const Mtp4Quad x = quad(a), y = quad(b);
        if (op == "add") return limbs(quad_add(x, y));
        if (op == "sub") return limbs(quad_sub(x, y));
        if (op == "mul") return limbs(quad_mul(x, y));
        // mul_double uses only the first limb of b.
        if (op == "mul_double") return limbs(quad_mul_double(x, y.c[0]));
        if (op == "div") return limbs(quad_div(x, y));
        if (op == "abs") return limbs(quad_abs(x));
        // renormalize reads five doubles from a alone and ignores b; fewer than five raise
        // out_of_range through at.
        if (op == "renormalize") return limbs(quad_renormalize(a.at(0), a.at(1), a.at(2), a.at(3), a.at(4)));
        throw std::invalid_argument("unknown quad operation");
    });
    m.def("mlip4_quad_compare", [](const std::vector<double>& a, const std::vector<double>& b) {
        return quad_compare(quad(a), quad(b));
    });
    m.def("mlip4_gram_entry", [](const std::vector<int32_t>& fa, const std::vector<int32_t>& xa,
                                 const std::vector<int32_t>& fb, const std::vector<int32_t>& xb) {
        // A single budget is shared by both polynomial builds and the Gram entry computed from
        // them.
        Mlip4IndependenceBudget budget;
        return limbs(mlip4_gram_entry(mlip4_candidate_polynomial(candidate_of(fa, xa), budget),
                                      mlip4_candidate_polynomial(candidate_of(fb, xb), budget), budget));
    });
    m.def("mlip4_reduce_monomial", [](int32_t a, int32_t b, int32_t c) {
        // A fresh memo on each call keeps the result independent of earlier calls.
        std::map<Mlip4Monomial, Mlip4Reduction> memo;
        py::list out;
        // Each reduction key is returned as a 3-tuple paired with the limbs of its quad
        // coefficient.
        for (const auto& [key, q] : reduce_mlip4_monomial({a, b, c}, memo))
            out.append(py::make_tuple(py::make_tuple(key[0], key[1], key[2]), limbs(q)));
        return out;
    });
}
