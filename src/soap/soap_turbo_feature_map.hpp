// The sparse linear map from a centre's full SOAPTurbo power spectrum to its
// compressed features, and the sizes of one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soap/soap_turbo_options.hpp"

namespace kelvane {

// Row q of the output is the sum over entries row_start[q] .. row_start[q+1]
// of weight * full[index], in the order the entries were added.
struct SparseFeatureMap {
    std::vector<int64_t> row_start;  // F + 1
    std::vector<int64_t> index;
    std::vector<double> weight;
    int64_t rows() const { return static_cast<int64_t>(row_start.size()) - 1; }
};

// Sizes of a call with checked options: species blocks, radial total N,
// angular pairs, full and compressed feature counts. Storage that no machine
// could hold is refused with "invalid SOAPTurbo parameters".
struct SoapTurboLayout {
    int64_t species = 0;
    int64_t radial_total = 0;  // N
    int64_t n_lm = 0;
    int64_t coefficient_count = 0;  // doubles of one centre's coefficients: 2 N n_lm
    int64_t full_features = 0;
    int64_t features = 0;
    std::vector<int64_t> block_offset;  // species + 1
};
SoapTurboLayout soap_turbo_layout(const SoapTurboOptions& options);

SparseFeatureMap build_soap_turbo_feature_map(const SoapTurboOptions& options, const std::string& normalized);

}  // namespace kelvane
