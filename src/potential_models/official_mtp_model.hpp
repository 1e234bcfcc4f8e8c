// A potential loaded by the moment-tensor calculator: the parts of an MLIP-2
// text potential that define its descriptor, or an MLIP-4 model with the
// summary of its radial basis. Never changed after loading.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

// The MLIP-4 state; defined with the MLIP-4 reader.
struct NativeMtp4Model;

struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<NativeMtp4Model> mlip4_model;  // empty for MLIP-2
    int32_t species_count = 0;                     // S
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    int32_t radial_basis_size = 0;    // B
    int32_t radial_funcs_count = 0;   // R
    int32_t alpha_moments_count = 0;  // M
    std::vector<std::array<int32_t, 4>> alpha_index_basic;  // (mu, a, b, c)
    std::vector<std::array<int32_t, 4>> alpha_index_times;  // (i, j, mult, k)
    std::vector<int32_t> alpha_moment_mapping;
    std::vector<double> radial_coeffs;  // S·S·R·B; block (i, j), function mu at ((i·S + j)·R + mu)·B
};

}  // namespace kelvane
