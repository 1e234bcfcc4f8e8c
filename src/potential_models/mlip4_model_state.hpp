// The loaded state of an MLIP-4 potential: the radial basis with its
// precomputed constants, the parameter vector and the basis functions, and the
// evaluation graph built from them. Built once when the calculator is made and
// read concurrently by every compute afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// One step of a three-term recurrence:
// next = ((x + shift) · current + lag · previous) · factor.
struct Mtp4Recurrence {
    double factor = 0.0;
    double shift = 0.0;
    double lag = 0.0;
};

// The class of the radial basis, resolved from its name at load time.
enum class Mtp4RadialKind : int32_t { none, chebyshev, cinf, vdw, vdw_damped };

struct Mtp4RadialBasis {
    std::string class_name;
    int32_t basis_size = 0;  // B
    double mindist = 0.0;
    double maxdist = 0.0;
    double maxdist_sq = 0.0;
    double limit_sq = 0.0;
    double exponent = 0.0;
    double norm0 = 0.0;
    std::vector<Mtp4Recurrence> recurrence;
    std::vector<double> damping_params;
    Mtp4RadialKind kind = Mtp4RadialKind::none;
};

// A contraction of d moment-tensor factors: the d radial indices, then the d×d
// contraction matrix row by row (entry (i, j) at d + i·d + j; the diagonal holds
// the factors' tensor ranks).
struct Mtp4BasisFunction {
    int32_t factor_count = 0;
    std::vector<int32_t> indices;

    friend bool operator==(const Mtp4BasisFunction&, const Mtp4BasisFunction&) = default;
    // Fewer factors first, then the index arrays lexicographically.
    friend bool operator<(const Mtp4BasisFunction& a, const Mtp4BasisFunction& b) {
        if (a.factor_count != b.factor_count) return a.factor_count < b.factor_count;
        return a.indices < b.indices;
    }
};

// One memoised piece of the evaluation graph; owned by the state's registry,
// whose nodes never move, so the children are plain pointers into it.
struct Mtp4Registration {
    Mtp4BasisFunction function;
    std::array<const Mtp4Registration*, 2> children{nullptr, nullptr};
    std::vector<int32_t> groups;
    std::vector<int32_t> factor_map;
    std::vector<int32_t> components;
};

struct Mtp4Term {
    int32_t node = 0;
    double coefficient = 0.0;
};

struct Mtp4Product {
    int32_t a = 0;
    int32_t b = 0;
    int32_t coefficient = 0;
};

// kind 0: basic moment `moment`; 1: sum of terms; 2: sum of products.
struct Mtp4Node {
    int32_t kind = 0;
    int32_t moment = 0;
    std::vector<Mtp4Term> terms;
    std::vector<Mtp4Product> products;
};

// A basic moment accumulated per pair (z power at most 1): its index, its
// radial function and the index of its (a, b, c) in `angular_powers`.
struct Mtp4AccumulatedMoment {
    int32_t index = 0;
    int32_t mu = 0;
    int32_t angle = 0;
};

struct Mtp4Candidate {
    int32_t factor_count = 0;
    std::vector<int32_t> indices;
    std::vector<int32_t> digits;
};

struct Mlip4ModelState {
    int32_t species_count = 0;       // S
    int32_t radial_funcs_count = 0;  // R
    std::vector<int32_t> species_order;
    std::vector<double> params;
    double scale = 1.0;
    Mtp4RadialBasis radial_basis;
    bool is_orth = false;
    std::map<Mtp4BasisFunction, Mtp4Registration> registry;
    std::vector<Mtp4BasisFunction> basis_functions;
    std::vector<std::array<int32_t, 4>> basic_moments;  // (mu, a, b, c)
    std::map<std::array<int32_t, 4>, int32_t> moment_index;
    std::vector<Mtp4Node> nodes;
    std::vector<Mtp4Candidate> candidates;
    std::vector<int32_t> outputs;
    std::vector<bool> dependent;
    // What every atom evaluates, fixed once the outputs are chosen.
    std::vector<Mtp4AccumulatedMoment> accumulated;     // in moment order
    std::vector<std::array<int32_t, 3>> angular_powers;  // distinct (a, b, c) of `accumulated`
    int32_t top_power = 0;                               // largest a
    std::vector<int32_t> plan;
    // Set once the evaluation graph and the outputs have been built; a state
    // without them loads but cannot compute a descriptor.
    bool graph_built = false;
};

// The MLIP-4 model an `OfficialMtpModel` holds.
struct NativeMtp4Model {
    std::unique_ptr<Mlip4ModelState> state;
};

}  // namespace kelvane
