// Options of the SOAPTurbo descriptor, its compression string, feature counts
// and option checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

enum SoapTurboBasis : int32_t { soap_turbo_poly3 = 0, soap_turbo_poly3_gauss = 1 };

struct SoapTurboOptions {
    std::vector<int32_t> species;
    std::vector<int32_t> alpha_max;
    std::vector<int32_t> central_species;
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    int32_t radial_enhancement = 0;
    int32_t basis = soap_turbo_poly3;
    std::string compression;
    int32_t num_threads = 0;
};

// Lower-cased copy; "none" and "off" become the empty string.
std::string normalize_soap_turbo_compression(const std::string& compression);

// Mode of a normalised compression string. `invalid` strings are rejected by
// the checks; until then they are counted as no compression.
struct SoapTurboCompression {
    enum Kind { none, trivial, mixed, invalid } kind = none;
    int radial_digit = 0;   // X of X_Y
    int species_digit = 0;  // Y of X_Y
};
SoapTurboCompression parse_soap_turbo_compression(const std::string& normalized);

// Counts from the options as they stand, without checks; every product and
// sum is checked 64-bit arithmetic ("invalid SOAPTurbo parameters" instead
// of wrapping). Unchecked options may give a negative count.
int64_t soap_turbo_radial_total(const SoapTurboOptions& options);  // N = sum of alpha_max
int64_t soap_turbo_full_feature_count(const SoapTurboOptions& options);
int64_t soap_turbo_feature_count(const SoapTurboOptions& options);

// Every option check in its fixed order; the first failure raises
// std::invalid_argument with its message.
void validate_soap_turbo_options(const SoapTurboOptions& options);

// Length, then finiteness, of one per-species vector.
void check_soap_turbo_species_values(const std::vector<double>& values, const char* name, size_t species_count);

}  // namespace kelvane
