// MBTR parameters: the option record, its codes, the row layout and the checks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/species.hpp"

namespace kelvane {

struct MbtrOptions {
    std::vector<int32_t> species;
    int32_t geometry = 1;
    int32_t weighting = 1;
    int32_t normalization = 0;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    int32_t grid_n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 6.0;
    double sharpness = 2.0;
    bool local = false;
};

enum MbtrGeometry : int32_t {
    mbtr_k1 = 0,
    mbtr_k2_distance = 1,
    mbtr_k2_inverse_distance = 2,
    mbtr_k3_angle = 3,
    mbtr_k3_cosine = 4,
};

// Codes other than 1 to 3 weigh every term by 1.
enum MbtrWeighting : int32_t {
    mbtr_weight_unity = 0,
    mbtr_weight_exponential = 1,
    mbtr_weight_inverse_square = 2,
    mbtr_weight_smooth_cutoff = 3,
};

// Codes other than 1 to 3 leave rows as they are.
enum MbtrNormalization : int32_t {
    mbtr_normalize_none = 0,
    mbtr_normalize_l2 = 1,
    mbtr_normalize_atom_count = 2,
    mbtr_normalize_volume_density = 3,
};

inline bool mbtr_is_k2(int32_t geometry) {
    return geometry == mbtr_k2_distance || geometry == mbtr_k2_inverse_distance;
}

inline bool mbtr_is_k3(int32_t geometry) { return geometry == mbtr_k3_angle || geometry == mbtr_k3_cosine; }

// Columns of a row: grid_n values per block. Any geometry other than 0 to 2 is
// sized as k3. Formed from unchecked options: a negative grid_n gives a
// negative count (refused by the output allocation), only an int64 overflow
// raises "invalid MBTR grid".
int64_t mbtr_feature_count(const MbtrOptions& options);

// Atomic number to species index. Raises "species must not be empty" and
// "species must contain unique positive atomic numbers".
SpeciesIndexMap build_mbtr_species_index(const std::vector<int32_t>& species);

// The grid ("invalid MBTR grid": fewer than two points, bounds not finite or
// not increasing, width not finite and positive), the geometry code
// ("invalid MBTR geometry"), then "invalid MBTR weighting parameters": the
// inverse-square weighting with a k3 geometry, or, where the smooth cut-off
// weighting is used, an exponent that is negative or not finite.
void validate_mbtr_parameters(const MbtrOptions& options);

// Radius of the neighbour search: r_cut, widened to the distance where the
// exponential weight falls below its threshold, and grid_max when neither
// gives a positive radius.
double mbtr_neighbor_cutoff(const MbtrOptions& options);

}  // namespace kelvane
