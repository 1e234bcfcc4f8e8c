// Options of the moment-tensor calculator and the native feature count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct MtpOptions {
    std::vector<int32_t> species;
    std::string potential_path;  // empty: the native descriptor
    double min_dist = 0.0;
    double max_dist = 5.0;
    int32_t radial_basis_size = 4;
    int32_t radial_funcs_count = 1;
    int32_t max_rank = 2;
    int32_t num_threads = 0;
};

// P = len(species)·R·B, the number of native radial channels.
int64_t mtp_native_channel_count(const MtpOptions& options);

// (G + 1)·(P + 1)·P / 2 + P·(G / 2 + 1), formed before the options are checked:
// a negative result is returned as is (the output allocation refuses it), a
// result outside int64 raises "invalid MTP parameters".
int64_t mtp_native_feature_count(const MtpOptions& options);

// "invalid MTP parameters" unless the window, sizes, rank and thread count are usable.
void validate_mtp_native_options(const MtpOptions& options);

}  // namespace kelvane
