/*
 * Builds the MLIP-4 evaluation graph from basis functions. register_mlip4_basis_node memoises each
 * function in state.registry and recursively splits a multi-factor function into two canonical
 * halves, choosing the split with the fewest products and charging a shared budget for
 * canonicalisation. build_mlip4_descriptor_basis then checks size estimates and creates one node
 * per distinct basic moment, rewriting higher z powers from lower moments. It then appends one
 * product node per tensor component of each multi-factor function, summing over the cross
 * contractions between the components of its two children.
 */
#include "potential_models/mlip4_basis_graph_builder.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "potential_models/mlip4_canonical_form.hpp"
#include "potential_models/mlip4_descriptor.hpp"
#include "potential_models/mlip4_independence.hpp"

namespace kelvane {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Ceiling for every size estimate here; it is a quarter of the int64 range, so adding two capped
// values cannot overflow before std::min clamps the sum.
constexpr int64_t saturated = std::numeric_limits<int64_t>::max() / 4;

// 3^e, or `saturated` once it exceeds it.
int64_t pow3(int64_t e) {
    int64_t r = 1;
    for (int64_t i = 0; i < e; ++i) {
        // Checked before multiplying so r never wraps; a large e such as 100 returns saturated
        // instead.
        if (r > saturated / 3) return saturated;
        r *= 3;
    }
    return r;
}

int64_t saturating_add(int64_t a, int64_t b) { return std::min(saturated, a + b); }
int64_t saturating_mul(int64_t a, int64_t b) {
    // b > saturated / a detects a product above the cap without forming it.
    if (a != 0 && b > saturated / a) return saturated;
    return a * b;
}

// Saturates instead of overflowing, so a large factor count simply exhausts the budget.
int64_t factorial(int64_t n) {
    int64_t r = 1;
    for (int64_t i = 2; i <= n; ++i) r = saturating_mul(r, i);
    return r;
}

// The budget is shared by every registration of one load; once it goes negative the load fails
// instead of continuing the d! permutation searches.
void charge_factor_orders(Mlip4BuildBudget& budget, int64_t orders) {
    budget.factor_orders_left -= orders;
    if (budget.factor_orders_left < 0) fail("MLIP-4 basis functions take too many factor orders to canonicalise");
}

// Free rank and contractions of the children of a registration with d >= 2.
struct Mlip4PieceShape {
    int64_t free_rank = 0;
    int64_t contractions = 0;  // cross contractions between the two children
};

Mlip4PieceShape piece_shape(const Mtp4Registration& r) {
    const int64_t f = mlip4_free_rank(r.function);
    const int64_t f0 = mlip4_free_rank(r.children[0]->function);
    const int64_t f1 = mlip4_free_rank(r.children[1]->function);
    // Each cross contraction removes one free index from each child, so f0 + f1 − f counts every
    // one twice. For example, children of free rank 3 and 1 under f = 2 share one contraction.
    return {f, (f0 + f1 - f) / 2};
}

// Refuses graphs beyond the limits before anything grows with them.
void require_graph_within_limits(const Mlip4ModelState& state) {
    // Only pow3 estimates are summed here, so nothing is allocated. One-factor functions count
    // 3^rank components, an upper bound since build_basic_moments merges equal keys. Products
    // count 3^F nodes and 3^F·3^contractions products, as build_product_nodes creates them.
    int64_t nodes = 0;
    int64_t products = 0;
    int64_t candidates = 0;
    for (const auto& [function, r] : state.registry) {
        if (function.factor_count == 1) {
            nodes = saturating_add(nodes, pow3(mlip4_matrix(function, 0, 0)));
            continue;
        }
        const Mlip4PieceShape shape = piece_shape(r);
        const int64_t components = pow3(shape.free_rank);
        nodes = saturating_add(nodes, components);
        candidates = saturating_add(candidates, components);
        products = saturating_add(products, saturating_mul(components, pow3(shape.contractions)));
    }
    if (nodes > mlip4_max_graph_nodes)
        fail("MLIP-4 basis needs more than " + std::to_string(mlip4_max_graph_nodes) + " graph nodes");
    if (products > mlip4_max_graph_products)
        fail("MLIP-4 basis needs more than " + std::to_string(mlip4_max_graph_products) + " graph products");
    // The candidate limit applies only when is_orth is set.
    if (state.is_orth && candidates > mlip4_max_independence_candidates)
        fail("MLIP-4 basis has more than " + std::to_string(mlip4_max_independence_candidates) +
             " candidates for the independence test");
}

// Nodes and basic moments share indices, so this is valid only after build_basic_moments has
// indexed every component. `from` only names the moment that needed `key` in the out-of-range
// message.
int32_t basic_moment_node(const Mlip4ModelState& state, const std::array<int32_t, 4>& key,
                          const std::array<int32_t, 4>& from) {
    const auto it = state.moment_index.find(key);
    if (it == state.moment_index.end()) {
        auto text = [](const std::array<int32_t, 4>& k) {
            std::string s = "(";
            for (size_t i = 0; i < k.size(); ++i) s.append(i ? ", " : "").append(std::to_string(k[i]));
            return s.append(")");
        };
        throw std::out_of_range("MLIP-4 basic moment " + text(from) + " needs " + text(key) +
                                ", which no basis function supplies");
    }
    return it->second;
}

void build_basic_moments(Mlip4ModelState& state) {
    for (auto& [function, r] : state.registry) {
        // Stops at the first function with more than one factor, so the registry's order must put
        // every one-factor function first.
        if (function.factor_count > 1) break;
        const int32_t mu = function.indices[0];
        const int32_t rank = mlip4_matrix(function, 0, 0);
        // Every ordered index tuple of the rank-`rank` tensor is one component. Permuted tuples
        // land on the same (mu, a, b, c) key, so they share a basic moment.
        const int64_t count = pow3(rank);
        r.components.reserve(static_cast<size_t>(count));
        for (int64_t c = 0; c < count; ++c) {
            std::array<int32_t, 3> powers{0, 0, 0};
            // Reads c in base 3, lowest digit first, and counts each axis. With rank 2, c = 5
            // gives digits 2 then 1 and powers (0, 1, 1), the same key as c = 7.
            for (int64_t rest = c, k = 0; k < rank; ++k, rest /= 3) ++powers[static_cast<size_t>(rest % 3)];
            const std::array<int32_t, 4> key{mu, powers[0], powers[1], powers[2]};
            // A new key takes the next basic-moment index; a repeated key, even from another
            // function with the same mu, reuses it.
            const auto [it, inserted] =
                state.moment_index.emplace(key, static_cast<int32_t>(state.basic_moments.size()));
            if (inserted) state.basic_moments.push_back(key);
            r.components.push_back(it->second);
        }
    }
    // Node k stands for basic moment k.
    state.nodes.resize(state.basic_moments.size());
    for (size_t k = 0; k < state.basic_moments.size(); ++k) {
        const auto& [mu, a, b, c] = state.basic_moments[k];
        Mtp4Node& node = state.nodes[k];
        // Moments with at most one z power are accumulated directly from neighbours.
        if (c <= 1) {
            node.kind = 0;
            node.moment = static_cast<int32_t>(k);
            continue;
        }
        // A higher z power is rewritten with z² = 1 − x² − y² of the unit direction: (a, b, c) =
        // (a, b, c − 2) − (a + 2, b, c − 2) − (a, b + 2, c − 2). This applies again to any partner
        // whose c − 2 is still above one.
        node.kind = 1;
        const std::array<int32_t, 4> key = state.basic_moments[k];
        node.terms = {{basic_moment_node(state, {mu, a, b, c - 2}, key), 1.0},
                      {basic_moment_node(state, {mu, a + 2, b, c - 2}, key), -1.0},
                      {basic_moment_node(state, {mu, a, b + 2, c - 2}, key), -1.0}};
    }
}

// Where each free index and each cross contraction of a registration lands in
// its children's digit lists.
struct Mlip4ChildPositions {
    std::vector<int32_t> free_half;                 // per free index of the function
    std::vector<int32_t> free_position;
    std::vector<std::array<int32_t, 2>> contraction;  // position in child 0 and in child 1
};

// Slots number, factor by factor in the function's order, each index left free within its own
// half. Cross contractions then take the last slots of both factors, and the slots that survive
// are the function's free indices.
Mlip4ChildPositions child_positions(const Mtp4Registration& r) {
    const Mtp4BasisFunction& f = r.function;
    const int32_t d = f.factor_count;
    const int32_t m = r.children[0]->function.factor_count;
    std::vector<std::vector<int32_t>> slots(static_cast<size_t>(d));
    int32_t next_slot = 0;
    for (int32_t k = 0; k < d; ++k) {
        // With groups, this counts the factor's indices not contracted inside its own half; those
        // are the indices the child keeps free.
        const int64_t n = mlip4_factor_free_indices(f, k, &r.groups);
        for (int64_t i = 0; i < n; ++i) slots[static_cast<size_t>(k)].push_back(next_slot++);
    }
    std::vector<std::vector<int32_t>> contractions(static_cast<size_t>(d));
    int32_t next_contraction = 0;
    for (int32_t p = 0; p < m; ++p) {
        for (int32_t q = 0; q < d - m; ++q) {
            const int32_t a = r.factor_map[static_cast<size_t>(p)];
            const int32_t b = r.factor_map[static_cast<size_t>(m + q)];
            // Cross pairs are visited in child 0's canonical order, then child 1's, which fixes
            // the contraction numbering.
            for (int32_t rep = 0; rep < mlip4_matrix(f, a, b); ++rep) {
                // Consistent matrices (checked before registration) leave a slot on both sides.
                slots[static_cast<size_t>(a)].pop_back();
                slots[static_cast<size_t>(b)].pop_back();
                contractions[static_cast<size_t>(a)].push_back(next_contraction);
                contractions[static_cast<size_t>(b)].push_back(next_contraction);
                ++next_contraction;
            }
        }
    }
    std::vector<int32_t> free_of_slot(static_cast<size_t>(next_slot), -1);
    int32_t free_count = 0;
    // The function's free indices are numbered in its own factor order, the order of its component
    // digits.
    for (int32_t k = 0; k < d; ++k) {
        for (const int32_t s : slots[static_cast<size_t>(k)]) free_of_slot[static_cast<size_t>(s)] = free_count++;
    }
    Mlip4ChildPositions out;
    out.free_half.assign(static_cast<size_t>(free_count), 0);
    out.free_position.assign(static_cast<size_t>(free_count), 0);
    out.contraction.assign(static_cast<size_t>(next_contraction), {0, 0});
    // Within each child, factors follow its canonical order through factor_map. Each factor
    // contributes its remaining free indices first, then its cross-contracted ones. These are the
    // digit positions used to address the child's components.
    for (int32_t h = 0; h < 2; ++h) {
        const int32_t first = h == 0 ? 0 : m;
        const int32_t last = h == 0 ? m : d;
        int32_t position = 0;
        for (int32_t p = first; p < last; ++p) {
            const int32_t k = r.factor_map[static_cast<size_t>(p)];
            for (const int32_t s : slots[static_cast<size_t>(k)]) {
                const int32_t free_index = free_of_slot[static_cast<size_t>(s)];
                out.free_half[static_cast<size_t>(free_index)] = h;
                out.free_position[static_cast<size_t>(free_index)] = position++;
            }
            for (const int32_t c : contractions[static_cast<size_t>(k)])
                out.contraction[static_cast<size_t>(c)][static_cast<size_t>(h)] = position++;
        }
    }
    return out;
}

// Reads the children's components lists, so the registry's order has to visit each child before
// its parent.
void build_product_nodes(Mlip4ModelState& state) {
    for (auto& [function, r] : state.registry) {
        if (function.factor_count < 2) continue;
        const Mtp4Registration& child0 = *r.children[0];
        const Mtp4Registration& child1 = *r.children[1];
        const Mlip4ChildPositions positions = child_positions(r);
        const auto free_rank = static_cast<int32_t>(positions.free_half.size());
        const auto contractions = static_cast<int32_t>(positions.contraction.size());
        const int64_t f_child[2] = {mlip4_free_rank(child0.function), mlip4_free_rank(child1.function)};
        // Weight of each digit position of each child's component number.
        std::vector<int64_t> weights[2];
        for (int h = 0; h < 2; ++h) {
            weights[h].assign(static_cast<size_t>(f_child[h]), 1);
            // Most significant position first: a child of free rank 3 gets weights 9, 3, 1.
            for (int64_t p = f_child[h] - 2; p >= 0; --p)
                weights[h][static_cast<size_t>(p)] = 3 * weights[h][static_cast<size_t>(p + 1)];
        }
        const int64_t component_count = pow3(free_rank);
        const int64_t product_count = pow3(contractions);
        std::vector<int32_t> digits(static_cast<size_t>(free_rank));
        r.components.reserve(static_cast<size_t>(component_count));
        // One node per component of the function, e.g. 9 nodes for F = 2.
        for (int64_t c = 0; c < component_count; ++c) {
            int64_t base[2] = {0, 0};
            // Digits of c, most significant first, so digit i belongs to free index i.
            for (int64_t i = free_rank - 1, rest = c; i >= 0; --i, rest /= 3)
                digits[static_cast<size_t>(i)] = static_cast<int32_t>(rest % 3);
            for (int32_t i = 0; i < free_rank; ++i) {
                const int32_t h = positions.free_half[static_cast<size_t>(i)];
                base[h] += digits[static_cast<size_t>(i)] *
                           weights[h][static_cast<size_t>(positions.free_position[static_cast<size_t>(i)])];
            }
            Mtp4Node node;
            node.kind = 2;
            node.moment = -1;
            node.products.reserve(static_cast<size_t>(product_count));
            // Each t fixes one value per cross contraction and adds it at that contraction's
            // position in both children, which sums over the shared index. With one contraction
            // and bases 6 and 0, t = 0..2 pairs child-0 components 6, 7, 8 with child-1 components
            // 0, 1, 2.
            for (int64_t t = 0; t < product_count; ++t) {
                int64_t a = base[0];
                int64_t b = base[1];
                int64_t rest = t;
                for (int32_t j = contractions - 1; j >= 0; --j, rest /= 3) {
                    const int64_t v = rest % 3;
                    a += v * weights[0][static_cast<size_t>(positions.contraction[static_cast<size_t>(j)][0])];
                    b += v * weights[1][static_cast<size_t>(positions.contraction[static_cast<size_t>(j)][1])];
                }
                node.products.push_back(
                    {child0.components[static_cast<size_t>(a)], child1.components[static_cast<size_t>(b)], 1});
            }
            // The node is appended after every node of its children, which mlip4_evaluation_plan
            // requires.
            r.components.push_back(static_cast<int32_t>(state.nodes.size()));
            state.nodes.push_back(std::move(node));
            // Each component also becomes an independence-test candidate, identified by the
            // function and its digits.
            state.candidates.push_back({function.factor_count, function.indices, digits});
        }
    }
}

}  // namespace

void require_registrable_mlip4_basis_function(const Mtp4BasisFunction& f) {
    require_consistent_mlip4_basis_function(f);
    if (mlip4_free_rank(f) > mlip4_max_free_rank)
        fail("MLIP-4 basis function has a free rank above " + std::to_string(mlip4_max_free_rank));
    if (mlip4_contraction_count(f) > mlip4_max_contractions)
        fail("MLIP-4 basis function has more than " + std::to_string(mlip4_max_contractions) + " contractions");
}

const Mtp4Registration& register_mlip4_basis_node(Mlip4ModelState& state, const Mtp4BasisFunction& f,
                                                  Mlip4BuildBudget& budget) {
    // Memoised by the function as given; callers pass canonical halves, so equal halves share one
    // registration.
    if (const auto found = state.registry.find(f); found != state.registry.end()) return found->second;
    // r is completed only after the recursive calls below insert more entries, so those insertions
    // must not move it.
    Mtp4Registration& r = state.registry.emplace(f, Mtp4Registration{f, {nullptr, nullptr}, {}, {}, {}})
                              .first->second;
    const int32_t d = f.factor_count;
    int64_t top = 0;
    // Computed in int64 so that an index of INT32_MAX + 1 is caught instead of overflowing; the
    // result raises the model's radial function count.
    for (int32_t i = 0; i < d; ++i) top = std::max<int64_t>(top, int64_t{f.indices[static_cast<size_t>(i)]} + 1);
    if (top > std::numeric_limits<int32_t>::max()) fail("MLIP-4 basis function has a radial index out of range");
    state.radial_funcs_count = std::max(state.radial_funcs_count, static_cast<int32_t>(top));
    if (d == 1) return r;

    const int64_t free_rank = mlip4_free_rank(f);
    // groups[0] stays 0 and the counter starts at 0…01, so both halves are always non-empty. d
    // factors give 2^(d−1) − 1 splits; for d = 3 these are {0,0,1}, {0,1,0} and {0,1,1}.
    std::vector<int32_t> groups(static_cast<size_t>(d), 0);
    groups.back() = 1;
    int64_t best_score = std::numeric_limits<int32_t>::max();
    int best_known = 0;
    std::vector<int32_t> best_groups;
    Mtp4Split best_split;
    for (;;) {
        // The score is the free rank plus the cross contractions, which is the base-3 exponent of
        // this node's product count, so the lowest score gives the fewest products.
        int64_t score = free_rank;
        int32_t in_half0 = 0;
        for (int32_t i = 0; i < d; ++i) {
            in_half0 += groups[static_cast<size_t>(i)] == 0;
            for (int32_t j = i + 1; j < d; ++j) {
                if (groups[static_cast<size_t>(i)] != groups[static_cast<size_t>(j)]) score += mlip4_matrix(f, i, j);
            }
        }
        // Charged for every split, scored or not, by the d! cost of canonicalising each half.
        charge_factor_orders(budget, factorial(in_half0) + factorial(d - in_half0));
        // A worse score cannot win whatever its halves, so it is not split.
        if (score <= best_score) {
            Mtp4Split split = split_mlip4_basis_function(f, groups);
            const int known =
                static_cast<int>(state.registry.count(split.halves[0]) + state.registry.count(split.halves[1]));
            // Ties prefer the split with more halves already registered, which reuses existing
            // nodes; any remaining tie keeps the earliest split.
            if (score < best_score || (score == best_score && known > best_known)) {
                best_score = score;
                best_known = known;
                best_groups = groups;
                best_split = std::move(split);
            }
        }
        // Binary counter with groups[d - 1] the lowest digit; stop before carrying into groups[0].
        int32_t i = d - 1;
        while (i > 0 && groups[static_cast<size_t>(i)] == 1) groups[static_cast<size_t>(i--)] = 0;
        if (i == 0) break;
        groups[static_cast<size_t>(i)] = 1;
    }
    // Both are stored before recursing because child_positions reads them later.
    r.groups = std::move(best_groups);
    r.factor_map = std::move(best_split.factor_map);
    // Each half has fewer factors, so the recursion depth is at most d.
    const Mtp4Registration& half0 = register_mlip4_basis_node(state, best_split.halves[0], budget);
    const Mtp4Registration& half1 = register_mlip4_basis_node(state, best_split.halves[1], budget);
    r.children = {&half0, &half1};
    return r;
}

void build_mlip4_descriptor_basis(Mlip4ModelState& state) {
    // The order matters. Limits are checked before anything is allocated. Basic moments must exist
    // before product nodes index their components. The evaluation plan needs the outputs chosen
    // just before it.
    require_graph_within_limits(state);
    build_basic_moments(state);
    build_product_nodes(state);
    run_mlip4_independence_test(state);
    select_mlip4_outputs(state);
    prepare_mlip4_evaluation(state);
}

}  // namespace kelvane
