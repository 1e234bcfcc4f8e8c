// Options shared by the Featomic-defined descriptors, their checks and widths.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

inline constexpr const char* kFeatomicParametersMessage = "invalid Featomic descriptor parameters";

// `kind` codes of compute_featomic_spherical; any other value is the expansion.
enum FeatomicKind : int32_t {
    featomic_spherical_expansion = 0,
    featomic_radial_spectrum = 2,
    featomic_power_spectrum = 3,
    featomic_lode = 4,
};

struct FeatomicOptions {
    std::vector<int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    int32_t max_radial = 6;
    int32_t max_angular = 4;
    double k_cutoff = 2.5;
    int32_t exponent = 1;
    double radial_radius = 6.0;
    int32_t num_threads = 0;

    // "invalid Featomic descriptor parameters" for the first failing test;
    // also for sizes beyond 32-bit radial counts.
    void validate() const;

    // Values per atom for `kind`, in checked 64-bit arithmetic.
    int64_t feature_count(int32_t kind) const;
};

// n_radial = max_radial + 1, refused with the family's message when it is
// not positive or does not fit the radial basis' 32-bit count.
int32_t featomic_radial_count(int32_t max_radial);

// Values per pair of the per-pair expansion, (L+1)^2 * n_radial, checked.
int64_t featomic_pair_width(const FeatomicOptions& options);

}  // namespace kelvane
