// Parameters of the PyXtal-defined descriptors (SO(3) power spectrum, kind 0,
// and the SNAP-style bispectrum, every other kind), their checks and widths.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

inline constexpr const char* kPyXtalParametersMessage = "invalid PyXtal descriptor parameters";

// Largest bispectrum twojmax: the factorial sums of the Clebsch-Gordan
// coefficients stay accurate to about 1e-13 up to here, and the cost of one
// atom (about twojmax^7) is already far beyond any practical use.
inline constexpr int64_t kPyXtalMaxTwojmax = 40;
// Largest SO(3) degree: the normalised Legendre products stay in the normal
// double range up to here (they underflow from about degree 85).
inline constexpr int64_t kPyXtalMaxSo3Degree = 64;

struct PyXtalOptions {
    int32_t kind = 0;
    int32_t n_max = 3;
    int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
    int32_t twojmax = 3;
    int32_t diagonal = 3;
};

// Kind 0 is the SO(3) power spectrum; 1 weights by atomic numbers; 3 takes
// its own twojmax and `diagonal`; every other value acts as 2.
inline bool pyxtal_is_so3(const PyXtalOptions& options) { return options.kind == 0; }
inline bool pyxtal_is_kind3(const PyXtalOptions& options) { return options.kind == 3; }

// The bispectrum's twojmax in 64 bits: max(twojmax, 0) for kind 3, else 2 l_max.
int64_t pyxtal_bispectrum_twojmax(const PyXtalOptions& options);

// Columns per atom from the unchecked options: kind 0 (l_max+1) n_max (n_max+1)/2
// (a negative value is left to the allocation), else the triple-list length.
// A twojmax above kPyXtalMaxTwojmax, or a width outside 64 bits, is refused
// with the family's message before any list is built.
int64_t pyxtal_feature_count(const PyXtalOptions& options);

// The option and list checks in their fixed order, for a batch of n_atoms.
// The bispectrum's twojmax limit is pyxtal_feature_count's, which runs first.
void validate_pyxtal_options(const PyXtalOptions& options, int64_t n_atoms);

}  // namespace kelvane
