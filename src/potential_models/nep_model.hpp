// The descriptor part of a NEP model file: sizes, cut-offs, expansion
// coefficients and per-column scales. The network weights are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/species.hpp"

namespace kelvane {

struct NepModel {
    std::string path;
    int32_t version = 0;
    int32_t type_count = 0;
    int32_t n_max_radial = 0;
    int32_t n_max_angular = 0;
    int32_t basis_size_radial = 0;
    int32_t basis_size_angular = 0;
    int32_t l_max = 0;
    int32_t term_count = 0;
    std::array<bool, 6> angular_flags{};
    int32_t feature_count = 0;
    double max_radial_cutoff = 0.0;
    double max_angular_cutoff = 0.0;
    std::vector<int32_t> type_numbers;
    std::vector<double> radial_cutoffs;
    std::vector<double> angular_cutoffs;
    std::vector<double> radial_coefficients;   // [p][n][k], p = t1·N + t2
    std::vector<double> angular_coefficients;  // [p][n][k]
    std::vector<double> pair_radial_cutoffs;   // N·N
    std::vector<double> pair_angular_cutoffs;  // N·N
    std::vector<double> descriptor_scales;     // feature_count
    FirstSpeciesIndexMap type_of_number;       // first listing of an element wins
};

using NepModelPtr = std::shared_ptr<const NepModel>;

// Parses the text of a model file; `path` is stored and names the model.
NepModelPtr parse_nep_model(std::string_view text, const std::string& path);

// Reads and parses the file at `path`.
NepModelPtr load_nep_model(const std::string& path);

}  // namespace kelvane
