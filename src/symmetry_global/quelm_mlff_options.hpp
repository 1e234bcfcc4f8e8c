// QUELM-MLFF options record, its cut-off codes and its construction checks.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

struct QUELMMlffOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_radial = 8;
    int32_t l_max = 4;
    int32_t cutoff_function = 0;  // QuelmMlffCutoff
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    int32_t num_threads = 0;
};

enum QuelmMlffCutoff : int32_t {
    kQuelmMlffCosine = 0,
    kQuelmMlffCubic = 1,
    kQuelmMlffPolynomial = 2,
    kQuelmMlffDampedPolynomial = 3,
};

// Bounds that keep the basis construction (a zero scan and a quadrature per
// degree, each O(l) per Bessel value) to about a second at worst and the
// feature count (quadratic in n_radial) far from any 64-bit limit.
inline constexpr int32_t kQuelmMlffMaxRadial = 256;
inline constexpr int32_t kQuelmMlffMaxDegree = 64;

inline constexpr const char* kQuelmMlffParameterMessage = "invalid QUELM-MLFF radial or angular parameters";

// The checks in their fixed order; the first failure raises the
// invalid-argument error with that check's message.
void validate_quelm_mlff_options(const QUELMMlffOptions& options);

}  // namespace kelvane
