/*
 * Turns MBTR terms into spectrum values: a term's weight comes from mbtr_weight,
 * broaden_mbtr_gaussian spreads it over one block of grid_n bins, add_local_mbtr_angle first
 * derives an angle from three sides, and normalize_mbtr_row rescales a row once all its terms are
 * added.
 */
#include "symmetry_global/mbtr_terms.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kSqrtTwoPi = 2.5066282746310002;
// erf is exactly +-1 in double beyond this argument, so bins whose both edges
// lie beyond it receive exactly nothing and are not evaluated.
constexpr double kErfSaturation = 6.0;

// Falls from 1 at value 0 to 0 at r_cut and stays 0 beyond, since t is clamped; with g = 2 and t =
// 0.5: 1 + 2*0.125 - 3*0.25 = 0.5.
double smooth_cutoff(double value, double r_cut, double g) {
    const double t = std::clamp(value / r_cut, 0.0, 1.0);
    return 1.0 + g * std::pow(t, g + 1.0) - (g + 1.0) * std::pow(t, g);
}

}  // namespace

// Exponential weighting reads x + y + z; inverse square reads only x; smooth cut-off multiplies
// the factors of x and y and ignores z. A k2 caller passes y = 0, whose factor is 1 for a positive
// exponent.
double mbtr_weight(const MbtrOptions& o, double x, double y, double z) {
    switch (o.weighting) {
        case mbtr_weight_exponential: {
            const double e = std::exp(-o.scale * (x + y + z));
            return e >= o.threshold ? e : 0.0;
        }
        case mbtr_weight_inverse_square:
            // The 1e-30 floor keeps x = 0 from dividing by zero.
            return x <= o.r_cut ? 1.0 / std::max(1e-30, x * x) : 0.0;
        case mbtr_weight_smooth_cutoff:
            if (!(x <= o.r_cut && y <= o.r_cut)) return 0.0;
            return smooth_cutoff(x, o.r_cut, o.sharpness) * smooth_cutoff(y, o.r_cut, o.sharpness);
        default:
            return 1.0;
    }
}

void broaden_mbtr_gaussian(double* block, double x, double weight, const MbtrOptions& o) {
    const double sigma = o.grid_sigma;
    // Zero-weight terms and values more than 8 sigma outside the grid add nothing.
    if (weight == 0.0 || x < o.grid_min - 8.0 * sigma || x > o.grid_max + 8.0 * sigma) return;
    const int64_t g = o.grid_n;
    // Grid points sit at grid_min + k dx and each bin spans half a spacing on both sides; grid 0
    // to 6 with 50 points gives dx = 6/49.
    const double dx = (o.grid_max - o.grid_min) / static_cast<double>(g - 1);
    const double first_edge = o.grid_min - dx / 2.0;
    const double width = std::sqrt(2.0) * sigma;
    // Bins [k_begin, k_end) are the only ones with an edge inside the
    // unsaturated range (one bin of margin against rounding).
    const double reach = kErfSaturation * width;
    const double lo = std::floor((x - reach - first_edge) / dx) - 1.0;
    const double hi = std::ceil((x + reach - first_edge) / dx) + 1.0;
    const int64_t k_begin = static_cast<int64_t>(std::clamp(lo, 0.0, static_cast<double>(g)));
    const int64_t k_end = static_cast<int64_t>(std::clamp(hi, 0.0, static_cast<double>(g)));
    if (k_begin >= k_end) return;
    // A bin receives the Gaussian's mass in it, (erf(upper) - erf(lower)) / 2, divided by dx, i.e.
    // its mean density; without normalisation it is scaled by sqrt(2 pi) sigma so the peak height
    // approaches the weight.
    double factor = 0.5 / dx;
    if (!o.normalize_gaussians) factor *= kSqrtTwoPi * sigma;
    // Neighbouring bins share an edge, so each edge's erf is taken once.
    double lower = std::erf((first_edge + static_cast<double>(k_begin) * dx - x) / width);
    for (int64_t k = k_begin; k < k_end; ++k) {
        const double upper = std::erf((first_edge + static_cast<double>(k + 1) * dx - x) / width);
        block[k] += (upper - lower) * factor * weight;
        lower = upper;
    }
}

// Law of cosines for the angle between sides b and c, opposite d: b = c = d = 1 gives cosine 0.5,
// 60 degrees. A zero side keeps cosine 1, an angle of 0.
void add_local_mbtr_angle(double* row, int64_t block, double b, double c, double d, double weight,
                          const MbtrOptions& o) {
    double cosine = 1.0;
    if (2.0 * b * c > 0.0) cosine = std::clamp((b * b + c * c - d * d) / (2.0 * b * c), -1.0, 1.0);
    const double x = o.geometry == mbtr_k3_cosine ? cosine : std::acos(cosine) * kDegreesPerRadian;
    broaden_mbtr_gaussian(row + block * o.grid_n, x, weight, o);
}

void normalize_mbtr_row(double* row, int64_t columns, const MbtrOptions& o, int64_t atom_count,
                        const MbtrStructureDensity& density) {
    if (o.normalization == mbtr_normalize_l2) {
        // The norm comes from the row's sum of squares; an all-zero row has norm 0 and is left
        // unchanged.
        const double norm = sum_of_squares(row, columns).norm();
        // Dividing by a norm beyond the double range would leave a row of zeros that looks finite.
        if (!is_finite(norm)) throw std::invalid_argument(kMbtrNotFiniteMessage);
        if (norm > 0.0) {
            for (int64_t k = 0; k < columns; ++k) row[k] /= norm;
        }
    } else if (o.normalization == mbtr_normalize_atom_count) {
        // A structure with no atoms keeps its row unscaled.
        if (atom_count > 0) {
            for (int64_t k = 0; k < columns; ++k) row[k] /= static_cast<double>(atom_count);
        }
    } else if (o.normalization == mbtr_normalize_volume_density && !o.local && o.geometry != mbtr_k1) {
        const int64_t n = static_cast<int64_t>(o.species.size());
        const int64_t pairs = n * (n + 1) / 2;
        const double* counts = density.species_counts;
        const bool k2 = mbtr_is_k2(o.geometry);
        // Counts are products of up to three atom counts: formed in double.
        for (int64_t c = 0; c < (k2 ? 1 : n); ++c) {
            for (int64_t a = 0; a < n; ++a) {
                for (int64_t b = a; b < n; ++b) {
                    // A same-species k2 block counts n_a^2/2 pairs, a mixed one n_a n_b: counts 2
                    // and 3 give 2 and 6.
                    const double d = k2 ? (a == b ? counts[a] * counts[a] / 2.0 : counts[a] * counts[b])
                                        : counts[c] * counts[a] * counts[b];
                    if (!(d > 0.0)) continue;
                    // k2 blocks scale by V / (4 pi d), k3 blocks by V / d.
                    const double scale_factor = k2 ? density.volume / (4.0 * std::numbers::pi * d) : density.volume / d;
                    // Block c*pairs + pair index follows the global row layout: one block for each
                    // species pair, repeated for each centre species in k3.
                    double* block = row + (c * pairs + mbtr_pair_index(a, b, n)) * o.grid_n;
                    for (int64_t k = 0; k < o.grid_n; ++k) block[k] *= scale_factor;
                }
            }
        }
    }
}

}  // namespace kelvane
