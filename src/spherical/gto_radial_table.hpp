// Piecewise polynomial tables of the orthonormalised GTO radial integrals of
// one degree over [0, radius] for one density width, with the per-thread
// cache that keeps them between calls.
//
// Each uniform interval holds, per radial function, the degree-9 polynomial
// interpolating the exact integrals at its Chebyshev nodes, in the local
// variable t in [-1, 1]. The node values come from the exact per-neighbour
// evaluation. Building measures the error of every interval against that
// evaluation at the ends and between the nodes and refines the grid until all
// are within the bound; intervals that still miss it are flagged and left to
// the exact evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cache_line_vector.hpp"
#include "core/compute_control.hpp"
#include "spherical/gto_radial_basis.hpp"

namespace kelvane {

constexpr int kGtoTableDegree = 9;

struct GtoRadialTable {
    int32_t n_radial = 0;
    int32_t l = 0;
    int64_t n_intervals = 0;              // 0: no table, every value is evaluated exactly
    double inverse_width = 0.0;           // n_intervals / radius
    double scale = 0.0;                   // largest |R_n(r)| seen while building
    double max_error = 0.0;               // largest measured error of the tabulated intervals
    int64_t exact_intervals = 0;          // intervals left to the exact evaluation
    CacheLineVector<double> coefficients;  // [interval][k = 0..degree][n], t^k
    CacheLineVector<unsigned char> exact;  // per interval: 1 where the table is not used

    size_t held_bytes() const { return heap_bytes(coefficients, exact); }
};

// Largest error accepted, relative to the table's scale.
constexpr double kGtoTableTolerance = 1e-13;

GtoRadialTable build_gto_radial_table(const GtoRadialBasis& basis, double density_width);

// The polynomials of one interval at t, n fastest: the same operations for the
// table's own check and for its use.
inline void evaluate_gto_table_interval(const double* c, int64_t N, double t, double* out) {
    const double* top = c + kGtoTableDegree * N;
    for (int64_t n = 0; n < N; ++n) out[n] = top[n];
    for (int k = kGtoTableDegree - 1; k >= 0; --k) {
        const double* ck = c + k * N;
        for (int64_t n = 0; n < N; ++n) out[n] = out[n] * t + ck[n];
    }
}

// The n_radial values at r in [0, radius] into out; false (out untouched)
// where the interval is left to the exact evaluation.
inline bool evaluate_gto_radial_table(const GtoRadialTable& table, double r, double* out) {
    if (table.n_intervals == 0) return false;
    const int64_t N = table.n_radial;
    if (r == 0.0 && table.l > 0) {
        // The centre's own entry: exactly nothing beyond l = 0.
        for (int64_t n = 0; n < N; ++n) out[n] = 0.0;
        return true;
    }
    const double x = r * table.inverse_width;
    int64_t i = static_cast<int64_t>(x);
    if (i >= table.n_intervals) i = table.n_intervals - 1;
    if (i < 0) i = 0;
    if (table.exact[static_cast<size_t>(i)]) return false;
    const double t = 2.0 * (x - static_cast<double>(i)) - 1.0;
    evaluate_gto_table_interval(table.coefficients.data() + i * (kGtoTableDegree + 1) * N, N, t, out);
    return true;
}

// The tables of degrees 0..max_degree; their records too are read by every
// thread in the inner loop.
using GtoRadialTables = CacheLineVector<GtoRadialTable>;

// Tables for l = 0..max_degree of bases built for at least that many degrees.
struct GtoRadialTableCache {
    bool built = false;
    int32_t n_radial = 0;
    int32_t max_degree = 0;
    double radius = 0.0;
    double density_width = 0.0;
    GtoRadialTables tables;

    size_t held_bytes() const { return heap_bytes(tables); }
};

// The cache's tables for the bases' (n_radial, radius), degrees 0..max_degree
// and the density width; rebuilt when any of them differs (doubles compared
// exactly). A table depends only on its basis, its degree and the width, so a
// cached table gives the same values as a fresh one, whichever thread built it.
// The degrees are built in parallel on num_threads; a cancelled control stops
// the build with CancelledError and leaves the cache as it was.
const GtoRadialTables& cached_gto_radial_tables(GtoRadialTableCache& cache,
                                                            const std::vector<GtoRadialBasis>& bases,
                                                            int32_t max_degree, double density_width,
                                                            ComputeControl* control, int num_threads);

}  // namespace kelvane
