/*
 * Tests which product-node candidates are linearly dependent on earlier ones, and then picks the
 * output nodes. run_mlip4_independence_test turns each candidate into a polynomial with
 * mlip4_candidate_polynomial: contractions are expanded, monomials reduced through the memo in the
 * budget, and the result is rewritten in the Hermite basis. It then forms Gram entries with
 * mlip4_gram_entry and factors them block by block. A single Mlip4IndependenceBudget is shared by
 * every call, so the step limit covers the whole test rather than one candidate.
 * select_mlip4_outputs reads `dependent`, so the test must run first.
 */
#include "potential_models/mlip4_independence.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "potential_models/mlip4_canonical_form.hpp"

namespace kelvane {

namespace {

// The budget is decremented before the check, so the call that takes it below zero is the one that
// throws.
void spend(Mlip4IndependenceBudget& budget, int64_t steps = 1) {
    budget.steps_left -= steps;
    if (budget.steps_left < 0) throw std::invalid_argument("MLIP-4 basis is too large for the independence test");
}

Mtp4Quad quad_one() { return quad_from_double(1.0); }

// Codes of basic moments (mu, a, b, c): powers stay below 64 since a factor's
// monomial has the degree of its rank.
int64_t moment_code(int64_t mu, const Mlip4Monomial& m) { return ((mu * 64 + m[0]) * 64 + m[1]) * 64 + m[2]; }
// Undoes moment_code. For example, mu 2 with powers (1, 0, 3) gives code 528387; dividing by 64³ =
// 262144 returns 2, and moment_powers recovers 129 % 64 = 1, 8256 % 64 = 0 and 3.
int64_t moment_radial(int64_t code) { return code / (64 * 64 * 64); }
Mlip4Monomial moment_powers(int64_t code) {
    return {static_cast<int32_t>(code / 4096 % 64), static_cast<int32_t>(code / 64 % 64),
            static_cast<int32_t>(code % 64)};
}

// Skips the factor_count radial indices at the front, then reads row i, column j of the
// contraction matrix.
int32_t entry(const Mtp4Candidate& c, int32_t i, int32_t j) {
    return c.indices[static_cast<size_t>(c.factor_count + i * c.factor_count + j)];
}

// Equal keys are merged by adding their coefficients, so repeated products accumulate a
// multiplicity.
void add_to(std::map<std::vector<int64_t>, Mtp4Quad>& poly, std::vector<int64_t> key, const Mtp4Quad& value) {
    const auto [slot, inserted] = poly.emplace(std::move(key), value);
    if (!inserted) slot->second = quad_add(slot->second, value);
}

double factorial(int64_t n) {
    double r = 1.0;
    for (int64_t i = 2; i <= n; ++i) r *= static_cast<double>(i);
    return r;
}

}  // namespace

// Recurses on c - 2 using (a,b,c) = (a,b,c-2) - (a+2,b,c-2) - (a,b+2,c-2). For example, (0,0,2)
// becomes {(0,0,0): 1, (2,0,0): -1, (0,2,0): -1}. std::map references stay valid across the
// recursive insertions, which is why returning and iterating them is sound.
const Mlip4Reduction& reduce_mlip4_monomial(const Mlip4Monomial& m, std::map<Mlip4Monomial, Mlip4Reduction>& memo) {
    if (const auto found = memo.find(m); found != memo.end()) return found->second;
    Mlip4Reduction result;
    const auto [a, b, c] = m;
    if (c <= 1) {
        result.emplace(m, quad_one());
    } else {
        // The result is copied, so later subtractions do not alter the memoised entry.
        result = reduce_mlip4_monomial({a, b, c - 2}, memo);
        for (const Mlip4Monomial& other : {Mlip4Monomial{a + 2, b, c - 2}, Mlip4Monomial{a, b + 2, c - 2}}) {
            for (const auto& [key, coefficient] : reduce_mlip4_monomial(other, memo)) {
                const auto [slot, inserted] = result.emplace(key, quad_negate(coefficient));
                if (!inserted) slot->second = quad_sub(slot->second, coefficient);
            }
        }
    }
    // m itself cannot be inserted during its own recursion because c only decreases, so this
    // emplace always inserts.
    return memo.emplace(m, std::move(result)).first->second;
}

Mlip4CandidatePolynomial mlip4_candidate_polynomial(const Mtp4Candidate& c, Mlip4IndependenceBudget& budget) {
    const int32_t d = c.factor_count;
    Mlip4CandidatePolynomial out;
    // Only the first d indices are radial. Sorting them lets candidates built from the same
    // multiset compare equal in any factor order.
    out.radial_multiset.assign(c.indices.begin(), c.indices.begin() + d);
    std::sort(out.radial_multiset.begin(), out.radial_multiset.end());

    // Free digits: factor k takes the next (rank - shared indices) digits.
    std::vector<Mlip4Monomial> base(static_cast<size_t>(d), Mlip4Monomial{0, 0, 0});
    size_t cursor = 0;
    for (int32_t k = 0; k < d; ++k) {
        // The free indices of factor k are its rank minus those it shares with other factors. For
        // example, ranks 2 and 1 sharing one index give factor 0 one free digit and factor 1 none.
        int64_t n = entry(c, k, k);
        for (int32_t l = 0; l < d; ++l) {
            if (l != k) n -= entry(c, k, l);
        }
        // Each digit is 0, 1 or 2 (x, y or z) and raises that power of the factor's monomial.
        // Digits are consumed in factor order.
        for (int64_t t = 0; t < n; ++t) ++base[static_cast<size_t>(k)][static_cast<size_t>(c.digits[cursor++])];
    }
    std::vector<std::pair<int32_t, int32_t>> contractions;
    for (int32_t i = 0; i < d; ++i) {
        for (int32_t j = i + 1; j < d; ++j) {
            // Only i < j is read, and each shared index is listed once per unit of its count.
            for (int32_t rep = 0; rep < entry(c, i, j); ++rep) contractions.emplace_back(i, j);
        }
    }

    // Products of unreduced basic moments: one per assignment of x, y, z to the contractions.
    std::map<std::vector<int64_t>, Mtp4Quad> raw;
    std::vector<int32_t> digit(contractions.size(), 0);
    std::vector<Mlip4Monomial> monomials;
    std::vector<int64_t> key(static_cast<size_t>(d));
    // An odometer over all 3^m assignments of x, y and z to the m contractions, costing one step
    // each. With no contractions it runs exactly once.
    for (;;) {
        spend(budget);
        monomials = base;
        for (size_t t = 0; t < contractions.size(); ++t) {
            // A contracted index adds the same variable to both factors it joins. For example, two
            // rank-1 factors give x·x, y·y and z·z, each with coefficient 1.
            ++monomials[static_cast<size_t>(contractions[t].first)][static_cast<size_t>(digit[t])];
            ++monomials[static_cast<size_t>(contractions[t].second)][static_cast<size_t>(digit[t])];
        }
        for (int32_t k = 0; k < d; ++k)
            key[static_cast<size_t>(k)] =
                moment_code(c.indices[static_cast<size_t>(k)], monomials[static_cast<size_t>(k)]);
        // Sorting makes the key independent of factor order, so equal products merge in add_to.
        std::sort(key.begin(), key.end());
        add_to(raw, key, quad_one());
        size_t t = contractions.size();
        while (t > 0 && digit[t - 1] == 2) digit[--t] = 0;
        if (t == 0) break;
        ++digit[t - 1];
    }

    // Every moment reduced to z powers of at most 1.
    std::map<std::vector<int64_t>, Mtp4Quad> reduced;
    std::vector<std::pair<std::vector<int64_t>, Mtp4Quad>> partial, next;
    for (const auto& [codes, count] : raw) {
        partial.assign(1, {{}, count});
        for (const int64_t code : codes) {
            next.clear();
            const int64_t mu = moment_radial(code);
            const Mlip4Reduction& reduction = reduce_mlip4_monomial(moment_powers(code), budget.reductions);
            // The cost of this expansion is charged before it is built, so an oversized product
            // throws instead of allocating.
            spend(budget, static_cast<int64_t>(partial.size() * reduction.size()));
            for (const auto& [term, coefficient] : partial) {
                for (const auto& [monomial, factor] : reduction) {
                    std::vector<int64_t> longer = term;
                    longer.push_back(moment_code(mu, monomial));
                    next.emplace_back(std::move(longer), quad_mul(coefficient, factor));
                }
            }
            partial.swap(next);
        }
        for (auto& [term, coefficient] : partial) {
            // Re-sorted because the reduced codes may no longer be in order.
            std::sort(term.begin(), term.end());
            add_to(reduced, std::move(term), coefficient);
        }
    }

    // x^n = sum over j of n! / (2^j j! (n - 2j)!) He_(n-2j)(x), variable by variable.
    std::map<std::vector<int64_t>, Mtp4Quad> hermite;
    std::vector<double> weights;  // of the current run, per j
    for (const auto& [term, coefficient] : reduced) {
        partial.assign(1, {{}, coefficient});
        // Equal codes are adjacent in a sorted term, so a run of length n is one variable raised
        // to the power n.
        for (size_t start = 0; start < term.size();) {
            size_t end = start;
            while (end < term.size() && term[end] == term[start]) ++end;
            const auto n = static_cast<int64_t>(end - start);
            next.clear();
            spend(budget, static_cast<int64_t>(partial.size()) * (n / 2 + 1));
            weights.clear();
            // For example, n = 2 gives weights 1 (He_2) and 1 (He_0), so x² = He_2 + 1.
            for (int64_t j = 0; 2 * j <= n; ++j)
                weights.push_back(factorial(n) /
                                  (std::ldexp(1.0, static_cast<int>(j)) * factorial(j) * factorial(n - 2 * j)));
            for (const auto& [key_so_far, value] : partial) {
                for (int64_t j = 0; 2 * j <= n; ++j) {
                    std::vector<int64_t> longer = key_so_far;
                    // Degree 0 is left out of the key. Because codes increase along the term and
                    // the degree is below 64, the key stays sorted.
                    if (n - 2 * j > 0) longer.push_back(term[start] * 64 + (n - 2 * j));
                    next.emplace_back(std::move(longer), quad_mul_double(value, weights[static_cast<size_t>(j)]));
                }
            }
            partial.swap(next);
            start = end;
        }
        for (auto& [k, value] : partial) add_to(hermite, std::move(k), value);
    }
    for (auto& [k, value] : hermite) {
        // Terms that cancelled exactly are dropped. Iterating the map leaves the terms sorted by
        // key, which the merge in mlip4_gram_entry relies on.
        if (value.c[0] == 0.0) continue;
        double norm = 1.0;
        // v % 64 is the Hermite degree, so norm is the product of the degrees' factorials.
        for (const int64_t v : k) norm *= factorial(v % 64);
        out.terms.push_back({k, value, norm});
    }
    return out;
}

Mtp4Quad mlip4_gram_entry(const Mlip4CandidatePolynomial& a, const Mlip4CandidatePolynomial& b,
                          Mlip4IndependenceBudget& budget) {
    Mtp4Quad sum;
    // Candidates with different radial multisets return the default-constructed sum without
    // spending budget.
    if (a.radial_multiset != b.radial_multiset) return sum;
    spend(budget, static_cast<int64_t>(a.terms.size() + b.terms.size()));
    auto x = a.terms.begin();
    auto y = b.terms.begin();
    // A merge over both sorted term lists. Only equal keys contribute, each adding
    // coefficient·coefficient·norm.
    while (x != a.terms.end() && y != b.terms.end()) {
        if (x->key < y->key) {
            ++x;
        } else if (y->key < x->key) {
            ++y;
        } else {
            sum = quad_add(sum, quad_mul_double(quad_mul(x->coefficient, y->coefficient), x->norm));
            ++x;
            ++y;
        }
    }
    return sum;
}

void run_mlip4_independence_test(Mlip4ModelState& state) {
    const size_t w = state.candidates.size();
    // Sized before the early return so that select_mlip4_outputs can index it even when the test
    // is skipped.
    state.dependent.assign(w, false);
    if (!state.is_orth || w == 0) return;
    // The graph limits, checked before any node was built, bound w.
    Mlip4IndependenceBudget budget;
    std::vector<Mlip4CandidatePolynomial> polynomials;
    polynomials.reserve(w);
    for (const Mtp4Candidate& c : state.candidates) polynomials.push_back(mlip4_candidate_polynomial(c, budget));
    // Lower triangle of L, row t at t(t+1)/2.
    std::vector<Mtp4Quad> lower(w * (w + 1) / 2);
    std::vector<Mtp4Quad> pivots(w);
    // Packed row storage, e.g. at(2, 1) is element 3 + 1 = 4.
    auto at = [&](size_t t, size_t p) -> Mtp4Quad& { return lower[t * (t + 1) / 2 + p]; };
    const Mtp4Quad tiny = quad_from_double(1e-30);
    const Mtp4Quad negligible = quad_from_double(1e-20);
    // Candidates of different radial multisets are orthogonal, so the Gram
    // matrix is block-diagonal up to the order, and by induction L[t][p] is 0
    // unless t and p share a block: only the terms within a block are formed.
    std::map<std::vector<int32_t>, std::vector<size_t>> blocks;
    std::vector<const std::vector<size_t>*> block_of(w);
    // Candidates are pushed in increasing t, so each block lists its members in ascending order.
    for (size_t t = 0; t < w; ++t) blocks[polynomials[t].radial_multiset].push_back(t);
    // Pointers into a std::map stay valid, so block_of can refer to the vectors directly.
    for (size_t t = 0; t < w; ++t) block_of[t] = &blocks[polynomials[t].radial_multiset];
    // The factorisation's cost, b(b+1)(b+2)/6 updates per block of b, is known before it starts.
    int64_t updates = 0;
    for (const auto& [multiset, members] : blocks) {
        const auto b = static_cast<int64_t>(members.size());
        updates += b * (b + 1) * (b + 2) / 6;
    }
    // The check happens before any Gram entry is computed, so an oversized basis fails without
    // doing the work.
    if (updates > mlip4_max_factorisation_updates)
        throw std::invalid_argument("MLIP-4 basis is too large for the independence test");
    for (size_t t = 0; t < w; ++t) {
        const std::vector<size_t>& block = *block_of[t];
        // Ascending block order lets the loop stop at the first member after t, visiting only p ≤
        // t within t's block.
        for (size_t bp = 0; bp < block.size() && block[bp] <= t; ++bp) {
            const size_t p = block[bp];
            Mtp4Quad g = mlip4_gram_entry(polynomials[t], polynomials[p], budget);
            for (size_t bk = 0; bk < bp; ++bk) {
                const size_t k = block[bk];
                // Removes the contributions of earlier members k < p of the block: g = G[t][p] − Σ
                // L[t][k]·L[p][k]·D[k].
                g = quad_sub(g, quad_mul(quad_mul(at(t, k), at(p, k)), pivots[k]));
            }
            if (p == t) {
                pivots[t] = g;
            } else if (quad_compare(quad_abs(pivots[p]), tiny) > 0) {
                at(t, p) = quad_div(g, pivots[p]);
            } else {
                // A near-zero pivot yields a zero multiplier, so that column adds nothing to later
                // rows.
                at(t, p) = Mtp4Quad{};
            }
        }
    }
    // Candidates whose pivot falls below 1e-20 in magnitude are flagged dependent.
    for (size_t k = 0; k < w; ++k) state.dependent[k] = quad_compare(quad_abs(pivots[k]), negligible) < 0;
}

void select_mlip4_outputs(Mlip4ModelState& state) {
    state.outputs.clear();
    const auto basic = static_cast<int32_t>(state.basic_moments.size());
    // Basis functions are visited in their sorted order, and only scalar ones (free rank 0) yield
    // an output.
    for (const Mtp4BasisFunction& f : state.basis_functions) {
        if (mlip4_free_rank(f) != 0) continue;
        const int32_t n = state.registry.at(f).components.at(0);
        // Node indices below the basic-moment count are basic moments and are always kept. Product
        // node n is checked as candidate n − basic.
        if (n < basic || !state.dependent[static_cast<size_t>(n - basic)]) state.outputs.push_back(n);
    }
}

}  // namespace kelvane
