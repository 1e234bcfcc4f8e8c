// The pieces every MBTR term is built from: weights, Gaussians integrated
// over the grid bins, local angles and the normalisation of finished rows.
#pragma once

#include <cstdint>

#include "symmetry_global/mbtr_options.hpp"

namespace kelvane {

inline constexpr const char* kMbtrNotFiniteMessage = "MBTR values are not finite: the weighting or the grid overflows";

// w(x, y, z): k2 passes (r, 0, 0), k3 (r_p, r_q, r_pq).
double mbtr_weight(const MbtrOptions& options, double x, double y, double z);

// Adds `weight` times the mean over each of the grid_n bins of a unit-area
// Gaussian at x (scaled by sigma sqrt(2 pi) without normalize_gaussians).
// Values more than 8 sigma outside the grid add nothing.
void broaden_mbtr_gaussian(double* block, double x, double weight, const MbtrOptions& options);

// The angle between sides b and c, opposite side d, as a cosine (geometry 4)
// or in degrees, added to block `block` of a local row.
void add_local_mbtr_angle(double* row, int64_t block, double b, double c, double d, double weight,
                          const MbtrOptions& options);

// Per-species atom counts and cell volume of a structure, read by the
// volume-density normalisation of global k2 and k3 rows.
struct MbtrStructureDensity {
    const double* species_counts = nullptr;
    double volume = 0.0;
};

void normalize_mbtr_row(double* row, int64_t columns, const MbtrOptions& options, int64_t atom_count,
                        const MbtrStructureDensity& density);

// Index of the unordered pair a <= b among n values (a outer).
inline int64_t mbtr_pair_index(int64_t a, int64_t b, int64_t n) { return a * n - a * (a + 1) / 2 + b; }

}  // namespace kelvane
