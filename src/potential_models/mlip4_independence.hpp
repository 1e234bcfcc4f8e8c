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
inline constexpr int64_t mlip4_max_independence_steps = int64_t{1} << 27;

// Expansion steps the test may still take; the test is refused once spent.
struct Mlip4IndependenceBudget {
    int64_t steps_left = mlip4_max_independence_steps;
};

using Mlip4Monomial = std::array<int32_t, 3>;  // powers of u_x, u_y, u_z
using Mlip4Reduction = std::map<Mlip4Monomial, Mtp4Quad>;

// The monomial rewritten with u_z² = 1 - u_x² - u_y² until its z power is at most 1.
const Mlip4Reduction& reduce_mlip4_monomial(const Mlip4Monomial& m, std::map<Mlip4Monomial, Mlip4Reduction>& memo);

// Joint expectation of the reduced monomials of one radial index.
Mtp4Quad mlip4_group_expectation(const std::vector<Mlip4Monomial>& monomials, Mlip4IndependenceBudget& budget);

// Inner product of two candidates.
Mtp4Quad mlip4_gram_entry(const Mtp4Candidate& a, const Mtp4Candidate& b, Mlip4IndependenceBudget& budget);

// Sets `dependent` (one flag per candidate; the factorisation runs only for
// `is_orth` and at least one candidate).
void run_mlip4_independence_test(Mlip4ModelState& state);

// `outputs`: the node of every scalar function of `basis_functions`, in order,
// unless it is a dependent product node.
void select_mlip4_outputs(Mlip4ModelState& state);

}  // namespace kelvane
