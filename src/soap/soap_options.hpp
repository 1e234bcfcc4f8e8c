// Options of the SOAP descriptor, its feature count and the option checks.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

enum SoapRadialBasis : int32_t { soap_basis_gaussian = 0, soap_basis_polynomial = 1 };

enum SoapWeightingFunction : int32_t {
    soap_weight_polynomial_cutoff = 1,
    soap_weight_power_law = 2,
    soap_weight_exponential = 3,
};

enum SoapCompression : int32_t {
    soap_compression_none = 0,
    soap_compression_species_merged = 1,
    soap_compression_species_summed_partner = 2,
    soap_compression_same_species_only = 3,
};

struct SoapOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_max = 8;
    int32_t l_max = 6;
    double sigma = 1.0;
    int32_t radial_basis = soap_basis_gaussian;
    std::vector<double> alphas;  // (l_max + 1) * n_max, exponent (l, k) at l * n_max + k
    std::vector<double> betas;   // (l_max + 1) * n_max * n_max, (l, n, k) at (l * n_max + n) * n_max + k
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;  // function n at grid point i: n * G + i
    int32_t weighting_function = 0;
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;  // exposed only; nothing reads it
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    int32_t compression = soap_compression_none;
    bool inner_average = true;
    bool outer_average = false;
    int32_t num_threads = 0;
};

// Columns of every row, from the options alone and without checks (an
// unchecked value may give a negative count). A count that does not fit in
// 64 bits raises "invalid SOAP parameters".
int64_t soap_feature_count(const SoapOptions& options);

// Density channels: one with species_merged, else one per species.
int64_t soap_channel_count(const SoapOptions& options);

// Every option check in its fixed order; the first failure raises
// std::invalid_argument with its message.
void check_soap_options(const SoapOptions& options);

// Reach of the neighbour search: r_cut plus the distance at which a Gaussian
// of width sigma has fallen to 0.001 of its peak.
double soap_neighbor_cutoff(const SoapOptions& options);

// 1 / (2 sigma^2), the exponent of every neighbour's Gaussian.
inline double soap_gaussian_exponent(double sigma) { return 1.0 / ((sigma + sigma) * sigma); }

}  // namespace kelvane
