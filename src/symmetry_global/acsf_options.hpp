// ACSF options record, its feature count and column layout, its checks, and
// the index that lets G4 functions with equal parameters share work.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvane {

struct AcsfOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    std::vector<double> g2_params;  // (eta, Rs) per G2 function
    std::vector<double> g3_params;  // kappa per G3 function
    std::vector<double> g4_params;  // (eta, zeta, lambda) per G4 function
    std::vector<double> g5_params;  // (eta, zeta, lambda) per G5 function
    int64_t n_g2 = 0;
    int64_t n_g3 = 0;
    int64_t n_g4 = 0;
    int64_t n_g5 = 0;
    int32_t num_threads = 0;
};

// F = n (1 + n_g2 + n_g3) + n (n + 1) (n_g4 + n_g5) / 2 in signed 64-bit
// arithmetic. Negative counts may give a negative F (the output allocation
// then refuses it); a value that does not fit raises "invalid ACSF parameters".
int64_t acsf_feature_count(const AcsfOptions& options);

// Width of one radial block: G1, then the G2 and the G3 functions.
int64_t acsf_radial_width(const AcsfOptions& options);

// Index of the unordered species pair {a, b}: the larger index runs slowest.
inline int64_t acsf_pair_index(int64_t a, int64_t b) {
    const int64_t lo = a < b ? a : b;
    const int64_t hi = a < b ? b : a;
    return lo + hi * (hi + 1) / 2;
}

// The option checks in their fixed order; the first failure raises the
// invalid-argument error with that check's message.
void validate_acsf_options(const AcsfOptions& options);

struct AcsfG4ParameterIndex {
    std::vector<double> unique_etas;
    std::vector<std::pair<double, double>> unique_zeta_lambda;
    std::vector<int64_t> eta_index;          // n_g4 entries
    std::vector<int64_t> zeta_lambda_index;  // n_g4 entries
};

// Distinct G4 etas and (zeta, lambda) pairs in order of first appearance
// (exact comparison). Needs options that passed validate_acsf_options.
AcsfG4ParameterIndex build_acsf_g4_parameter_index(const AcsfOptions& options);

}  // namespace kelvane
