#include "potential_models/mlip4_independence.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "potential_models/mlip4_canonical_form.hpp"

namespace kelvane {

namespace {

void spend(Mlip4IndependenceBudget& budget) {
    if (--budget.steps_left < 0) throw std::invalid_argument("MLIP-4 basis is too large for the independence test");
}

Mtp4Quad quad_one() { return quad_from_double(1.0); }

struct GroupTerm {
    Mlip4Monomial monomial;
    Mtp4Quad coefficient;
};

// Chooses one term per factor; a leaf contributes the product of its
// coefficients times (k-1)!! per monomial chosen k times, 0 for odd k.
struct GroupEnumeration {
    const std::vector<std::vector<GroupTerm>>& terms;
    Mlip4IndependenceBudget& budget;
    std::vector<std::pair<Mlip4Monomial, int32_t>> counts;
    Mtp4Quad sum;

    void visit(size_t position, const Mtp4Quad& coefficient) {
        spend(budget);
        if (position == terms.size()) {
            Mtp4Quad contribution = coefficient;
            for (const auto& [monomial, k] : counts) {
                if (k == 0) continue;
                if (k % 2 != 0) return;
                double double_factorial = 1.0;
                for (int32_t j = k - 1; j > 1; j -= 2) double_factorial *= j;
                contribution = quad_mul_double(contribution, double_factorial);
            }
            sum = quad_add(sum, contribution);
            return;
        }
        for (const GroupTerm& term : terms[position]) {
            auto slot = std::find_if(counts.begin(), counts.end(),
                                     [&](const auto& entry) { return entry.first == term.monomial; });
            if (slot == counts.end()) slot = counts.insert(counts.end(), {term.monomial, 0});
            ++slot->second;
            const size_t index = static_cast<size_t>(slot - counts.begin());
            visit(position + 1, quad_mul(coefficient, term.coefficient));
            --counts[index].second;
        }
    }
};

// Factors of the combined function of two candidates, sorted.
struct CombinedFunction {
    int32_t d = 0;
    std::vector<int32_t> radial;
    std::vector<int32_t> matrix;  // d×d
    std::vector<Mlip4Monomial> monomials;
    std::vector<std::pair<int32_t, int32_t>> contractions;  // (i, j) per contraction, in expansion order
};

struct ContractionExpansion {
    CombinedFunction& f;
    Mlip4IndependenceBudget& budget;

    Mtp4Quad leaf() {
        Mtp4Quad result = quad_one();
        std::vector<Mlip4Monomial> run;
        for (int32_t start = 0; start < f.d;) {
            int32_t end = start;
            run.clear();
            while (end < f.d && f.radial[static_cast<size_t>(end)] == f.radial[static_cast<size_t>(start)])
                run.push_back(f.monomials[static_cast<size_t>(end++)]);
            result = quad_mul(result, mlip4_group_expectation(run, budget));
            start = end;
        }
        return result;
    }

    Mtp4Quad expand(size_t level) {
        spend(budget);
        if (level == f.contractions.size()) return leaf();
        const auto [i, j] = f.contractions[level];
        Mtp4Quad sum;
        for (size_t v = 0; v < 3; ++v) {
            ++f.monomials[static_cast<size_t>(i)][v];
            ++f.monomials[static_cast<size_t>(j)][v];
            sum = quad_add(sum, expand(level + 1));
            --f.monomials[static_cast<size_t>(i)][v];
            --f.monomials[static_cast<size_t>(j)][v];
        }
        return sum;
    }
};

int32_t entry(const Mtp4Candidate& c, int32_t i, int32_t j) {
    return c.indices[static_cast<size_t>(c.factor_count + i * c.factor_count + j)];
}

// Adds the free digits of one candidate to the monomials of its factors.
void add_digits(const Mtp4Candidate& c, Mlip4Monomial* monomials) {
    size_t cursor = 0;
    for (int32_t k = 0; k < c.factor_count; ++k) {
        int64_t n = entry(c, k, k);
        for (int32_t l = 0; l < c.factor_count; ++l) {
            if (l != k) n -= entry(c, k, l);
        }
        for (int64_t t = 0; t < n; ++t) ++monomials[k][static_cast<size_t>(c.digits[cursor++])];
    }
}

}  // namespace

const Mlip4Reduction& reduce_mlip4_monomial(const Mlip4Monomial& m, std::map<Mlip4Monomial, Mlip4Reduction>& memo) {
    if (const auto found = memo.find(m); found != memo.end()) return found->second;
    Mlip4Reduction result;
    const auto [a, b, c] = m;
    if (c <= 1) {
        result.emplace(m, quad_one());
    } else {
        result = reduce_mlip4_monomial({a, b, c - 2}, memo);
        for (const Mlip4Monomial& other : {Mlip4Monomial{a + 2, b, c - 2}, Mlip4Monomial{a, b + 2, c - 2}}) {
            for (const auto& [key, coefficient] : reduce_mlip4_monomial(other, memo)) {
                const auto [slot, inserted] = result.emplace(key, quad_negate(coefficient));
                if (!inserted) slot->second = quad_sub(slot->second, coefficient);
            }
        }
    }
    return memo.emplace(m, std::move(result)).first->second;
}

Mtp4Quad mlip4_group_expectation(const std::vector<Mlip4Monomial>& monomials, Mlip4IndependenceBudget& budget) {
    std::map<Mlip4Monomial, Mlip4Reduction> memo;
    std::vector<std::vector<GroupTerm>> terms(monomials.size());
    for (size_t k = 0; k < monomials.size(); ++k) {
        for (const auto& [key, coefficient] : reduce_mlip4_monomial(monomials[k], memo))
            terms[k].push_back({key, coefficient});
    }
    GroupEnumeration enumeration{terms, budget, {}, Mtp4Quad{}};
    enumeration.visit(0, quad_one());
    return enumeration.sum;
}

Mtp4Quad mlip4_gram_entry(const Mtp4Candidate& a, const Mtp4Candidate& b, Mlip4IndependenceBudget& budget) {
    const int32_t da = a.factor_count;
    const int32_t db = b.factor_count;
    // Zero rules: the radial multisets must agree, and per radial index the
    // even-rank and the odd-rank factors must each come in even numbers.
    std::vector<int32_t> ra(a.indices.begin(), a.indices.begin() + da);
    std::vector<int32_t> rb(b.indices.begin(), b.indices.begin() + db);
    std::sort(ra.begin(), ra.end());
    std::sort(rb.begin(), rb.end());
    if (ra != rb) return Mtp4Quad{};
    std::map<int32_t, std::array<int32_t, 2>> parity;
    for (int32_t k = 0; k < da; ++k) ++parity[a.indices[static_cast<size_t>(k)]][static_cast<size_t>(entry(a, k, k) % 2)];
    for (int32_t k = 0; k < db; ++k) ++parity[b.indices[static_cast<size_t>(k)]][static_cast<size_t>(entry(b, k, k) % 2)];
    for (const auto& [index, counts] : parity) {
        if (counts[0] % 2 != 0 || counts[1] % 2 != 0) return Mtp4Quad{};
    }

    // The combined function: a's factors, then b's, block-diagonal.
    const int32_t d = da + db;
    std::vector<int32_t> radial(static_cast<size_t>(d));
    std::vector<int32_t> matrix(static_cast<size_t>(d) * static_cast<size_t>(d), 0);
    for (int32_t i = 0; i < da; ++i) {
        radial[static_cast<size_t>(i)] = a.indices[static_cast<size_t>(i)];
        for (int32_t j = 0; j < da; ++j) matrix[static_cast<size_t>(i * d + j)] = entry(a, i, j);
    }
    for (int32_t i = 0; i < db; ++i) {
        radial[static_cast<size_t>(da + i)] = b.indices[static_cast<size_t>(i)];
        for (int32_t j = 0; j < db; ++j) matrix[static_cast<size_t>((da + i) * d + da + j)] = entry(b, i, j);
    }
    std::vector<Mlip4Monomial> monomials(static_cast<size_t>(d), Mlip4Monomial{0, 0, 0});
    add_digits(a, monomials.data());
    add_digits(b, monomials.data() + da);

    // Relabel: most factors first, then more total rank, then the smaller index.
    const int32_t top = *std::max_element(radial.begin(), radial.end());
    std::vector<std::tuple<int64_t, int64_t, int32_t>> keys(static_cast<size_t>(top) + 1);
    for (int32_t index = 0; index <= top; ++index) keys[static_cast<size_t>(index)] = {0, 0, index};
    for (int32_t k = 0; k < d; ++k) {
        auto& key = keys[static_cast<size_t>(radial[static_cast<size_t>(k)])];
        std::get<0>(key) -= 1;
        std::get<1>(key) -= matrix[static_cast<size_t>(k * d + k)];
    }
    std::sort(keys.begin(), keys.end());
    std::vector<int32_t> label(static_cast<size_t>(top) + 1);
    for (size_t position = 0; position < keys.size(); ++position)
        label[static_cast<size_t>(std::get<2>(keys[position]))] = static_cast<int32_t>(position);

    std::vector<int32_t> order(static_cast<size_t>(d));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
        const auto kx = std::make_pair(label[static_cast<size_t>(radial[static_cast<size_t>(x)])],
                                       matrix[static_cast<size_t>(x * d + x)]);
        const auto ky = std::make_pair(label[static_cast<size_t>(radial[static_cast<size_t>(y)])],
                                       matrix[static_cast<size_t>(y * d + y)]);
        return kx < ky;
    });

    CombinedFunction combined;
    combined.d = d;
    combined.radial.resize(static_cast<size_t>(d));
    combined.matrix.resize(matrix.size());
    combined.monomials.resize(static_cast<size_t>(d));
    for (int32_t i = 0; i < d; ++i) {
        const auto oi = static_cast<size_t>(order[static_cast<size_t>(i)]);
        combined.radial[static_cast<size_t>(i)] = label[static_cast<size_t>(radial[oi])];
        combined.monomials[static_cast<size_t>(i)] = monomials[oi];
        for (int32_t j = 0; j < d; ++j)
            combined.matrix[static_cast<size_t>(i * d + j)] =
                matrix[oi * static_cast<size_t>(d) + static_cast<size_t>(order[static_cast<size_t>(j)])];
    }
    // The expansion always takes the first pair i < j with a contraction left,
    // so it visits the pairs of the upper triangle row by row, each as often as
    // it is contracted.
    for (int32_t i = 0; i < d; ++i) {
        for (int32_t j = i + 1; j < d; ++j) {
            for (int32_t rep = 0; rep < combined.matrix[static_cast<size_t>(i * d + j)]; ++rep)
                combined.contractions.emplace_back(i, j);
        }
    }
    ContractionExpansion expansion{combined, budget};
    return expansion.expand(0);
}

void run_mlip4_independence_test(Mlip4ModelState& state) {
    const size_t w = state.candidates.size();
    state.dependent.assign(w, false);
    if (!state.is_orth || w == 0) return;
    if (static_cast<int64_t>(w) > mlip4_max_independence_candidates)
        throw std::invalid_argument("MLIP-4 basis has more than " + std::to_string(mlip4_max_independence_candidates) +
                                    " candidates for the independence test");
    Mlip4IndependenceBudget budget;
    // Lower triangle of L, row t at t(t+1)/2.
    std::vector<Mtp4Quad> lower(w * (w + 1) / 2);
    std::vector<Mtp4Quad> pivots(w);
    auto at = [&](size_t t, size_t p) -> Mtp4Quad& { return lower[t * (t + 1) / 2 + p]; };
    const Mtp4Quad tiny = quad_from_double(1e-30);
    const Mtp4Quad negligible = quad_from_double(1e-20);
    for (size_t t = 0; t < w; ++t) {
        for (size_t p = 0; p <= t; ++p) {
            Mtp4Quad g = mlip4_gram_entry(state.candidates[t], state.candidates[p], budget);
            for (size_t k = 0; k < p; ++k) g = quad_sub(g, quad_mul(quad_mul(at(t, k), at(p, k)), pivots[k]));
            if (p == t) {
                pivots[t] = g;
            } else if (quad_compare(quad_abs(pivots[p]), tiny) > 0) {
                at(t, p) = quad_div(g, pivots[p]);
            } else {
                at(t, p) = Mtp4Quad{};
            }
        }
    }
    for (size_t k = 0; k < w; ++k) state.dependent[k] = quad_compare(quad_abs(pivots[k]), negligible) < 0;
}

void select_mlip4_outputs(Mlip4ModelState& state) {
    state.outputs.clear();
    const auto basic = static_cast<int32_t>(state.basic_moments.size());
    for (const Mtp4BasisFunction& f : state.basis_functions) {
        if (mlip4_free_rank(f) != 0) continue;
        const int32_t n = state.registry.at(f).components.at(0);
        if (n < basic || !state.dependent[static_cast<size_t>(n - basic)]) state.outputs.push_back(n);
    }
}

}  // namespace kelvane
