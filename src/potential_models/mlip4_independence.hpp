// Independence test of the MLIP-4 product nodes: the Gram matrix of the
// candidates under a model where the z-reduced basic moments of each radial
// index are independent standard normals, factored as L·D·Lᵀ in quad-double
// arithmetic; negligible pivots mark dependent candidates.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "potential_models/mlip4_model_state.hpp"
#include "potential_models/quad_double.hpp"

namespace kelvane {

// Limits far above real potentials: the lower triangle of L takes
// w(w+1)/2 quad-doubles, and the expansion steps bound the load time.
inline constexpr int64_t mlip4_max_independence_candidates = 2048;
inline constexpr int64_t mlip4_max_independence_steps = int64_t{1} << 28;
inline constexpr int64_t mlip4_max_factorisation_updates = int64_t{1} << 27;

using Mlip4Monomial = std::array<int32_t, 3>;  // powers of u_x, u_y, u_z
using Mlip4Reduction = std::map<Mlip4Monomial, Mtp4Quad>;

// A candidate as a polynomial in the reduced basic moments, written in the
// basis of products of Hermite polynomials, orthogonal for independent
// standard normals: E[He_m(x) He_n(x)] = n! when m = n, else 0. Every
// coefficient is an integer, held exactly by a quad-double of the sizes the
// limits allow, so the inner products come out exact.
struct Mlip4HermiteTerm {
    std::vector<int64_t> key;  // (variable, degree) pairs, sorted
    Mtp4Quad coefficient;
    double norm = 1.0;  // product of the degrees' factorials
};

struct Mlip4CandidatePolynomial {
    std::vector<int32_t> radial_multiset;  // sorted radial indices of the factors
    std::vector<Mlip4HermiteTerm> terms;   // sorted by key
};

// Expansion steps the test may still take; the test is refused once spent.
struct Mlip4IndependenceBudget {
    int64_t steps_left = mlip4_max_independence_steps;
    std::map<Mlip4Monomial, Mlip4Reduction> reductions;
};

// The monomial rewritten with u_z² = 1 - u_x² - u_y² until its z power is at most 1.
const Mlip4Reduction& reduce_mlip4_monomial(const Mlip4Monomial& m, std::map<Mlip4Monomial, Mlip4Reduction>& memo);

// The polynomial of a candidate: its contractions expanded over x, y, z, every
// factor's monomial reduced, in the Hermite basis.
Mlip4CandidatePolynomial mlip4_candidate_polynomial(const Mtp4Candidate& c, Mlip4IndependenceBudget& budget);

// Inner product of two candidates: 0 when their radial multisets differ,
// otherwise the expectation of their product with the reduced basic moments
// of every radial index independent standard normals.
Mtp4Quad mlip4_gram_entry(const Mlip4CandidatePolynomial& a, const Mlip4CandidatePolynomial& b,
                          Mlip4IndependenceBudget& budget);

// Sets `dependent` (one flag per candidate; the factorisation runs only for
// `is_orth` and at least one candidate).
void run_mlip4_independence_test(Mlip4ModelState& state);

// `outputs`: the node of every scalar function of `basis_functions`, in order,
// unless it is a dependent product node.
void select_mlip4_outputs(Mlip4ModelState& state);

}  // namespace kelvane
