#include "spherical/gto_radial_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

namespace {

constexpr int kPoints = kGtoTableDegree + 1;

// Doublings of the grid tried before the intervals still out of bound are
// left to the exact evaluation.
constexpr int kRefinements = 3;

// The largest table kept (values per degree); beyond it every value is
// evaluated exactly.
constexpr int64_t kMaxTableValues = int64_t{1} << 18;

struct Nodes {
    std::array<double, kPoints> nodes{};                    // Chebyshev points of the first kind
    std::array<double, kGtoTableDegree + 2> checks{};       // the ends and the points between the nodes
    std::array<std::array<double, kPoints>, kPoints> fit{}; // monomial coefficient p from node j
};

Nodes make_nodes() {
    Nodes s;
    constexpr double pi = std::numbers::pi;
    for (int j = 0; j < kPoints; ++j) s.nodes[j] = std::cos(pi * (j + 0.5) / kPoints);
    for (int j = 0; j <= kPoints; ++j) s.checks[j] = std::cos(pi * j / kPoints);
    // Monomial coefficients of the Chebyshev polynomials T_k.
    std::array<std::array<double, kPoints>, kPoints> t{};
    t[0][0] = 1.0;
    t[1][1] = 1.0;
    for (int k = 2; k < kPoints; ++k) {
        for (int p = 0; p < kPoints; ++p) {
            t[k][p] = (p > 0 ? 2.0 * t[k - 1][p - 1] : 0.0) - t[k - 2][p];
        }
    }
    // Chebyshev coefficients c_k = (2 / kPoints) sum_j f_j T_k(t_j), c_0 halved.
    for (int j = 0; j < kPoints; ++j) {
        for (int p = 0; p < kPoints; ++p) {
            double sum = 0.0;
            for (int k = 0; k < kPoints; ++k) {
                const double ck = (k == 0 ? 1.0 : 2.0) / kPoints * std::cos(pi * k * (j + 0.5) / kPoints);
                sum += ck * t[k][p];
            }
            s.fit[p][j] = sum;
        }
    }
    return s;
}

// Built when the library is loaded: a function-local static would be built
// under a guard by the first worker, and a fork at that moment would leave
// the guard taken in the child.
const Nodes kNodes = make_nodes();

struct Level {
    CacheLineVector<double> coefficients;
    CacheLineVector<unsigned char> exact;
    std::vector<double> errors;  // per interval, absolute
    double scale = 0.0;
};

// Fits and checks every interval of a grid of n intervals.
Level build_level(const GtoRadialBasis& basis, double density_width, int64_t n, const Nodes& s) {
    const int64_t N = basis.n_radial;
    const double h = basis.radius / static_cast<double>(n);
    Level level;
    level.coefficients.assign(static_cast<size_t>(n * kPoints * N), 0.0);
    level.exact.assign(static_cast<size_t>(n), 0);
    level.errors.assign(static_cast<size_t>(n), 0.0);
    std::vector<double> values(static_cast<size_t>(kPoints * N)), radial, scratch, fitted(static_cast<size_t>(N));
    // The exact evaluation at r; false where it has no finite value, which
    // leaves the interval to that evaluation (and its refusal) per neighbour.
    const auto evaluate = [&](double r) {
        try {
            basis.radial_integrals(r, basis.l, density_width, radial, scratch);
        } catch (const std::invalid_argument&) {
            return false;
        }
        return true;
    };
    for (int64_t i = 0; i < n; ++i) {
        double* c = level.coefficients.data() + i * kPoints * N;
        const auto at = [&](double t) { return (static_cast<double>(i) + 0.5 * (t + 1.0)) * h; };
        bool finite = true;
        for (int j = 0; j < kPoints && finite; ++j) {
            finite = evaluate(at(s.nodes[j]));
            for (int64_t m = 0; m < N && finite; ++m) {
                values[j * N + m] = radial[m];
                level.scale = std::max(level.scale, std::fabs(radial[m]));
            }
        }
        if (!finite) {
            level.errors[i] = std::numeric_limits<double>::infinity();
            continue;
        }
        for (int p = 0; p < kPoints; ++p) {
            for (int64_t m = 0; m < N; ++m) {
                double sum = 0.0;
                for (int j = 0; j < kPoints; ++j) sum += s.fit[p][j] * values[j * N + m];
                c[p * N + m] = sum;
            }
        }
        double error = 0.0;
        for (double t : s.checks) {
            if (!evaluate(at(t))) {
                error = std::numeric_limits<double>::infinity();
                break;
            }
            evaluate_gto_table_interval(c, N, t, fitted.data());
            for (int64_t m = 0; m < N; ++m) {
                level.scale = std::max(level.scale, std::fabs(radial[m]));
                const double d = std::fabs(fitted[m] - radial[m]);
                error = is_finite(d) ? std::max(error, d) : std::numeric_limits<double>::infinity();
            }
        }
        level.errors[i] = error;
    }
    return level;
}

}  // namespace

GtoRadialTable build_gto_radial_table(const GtoRadialBasis& basis, double density_width) {
    GtoRadialTable table;
    table.n_radial = basis.n_radial;
    table.l = basis.l;
    const int64_t N = basis.n_radial;
    if (N <= 0 || !(basis.radius > 0.0) || !is_finite(basis.radius) || !(density_width > 0.0)) return table;
    // The integrals vary on the scale of the density width convolved with
    // the narrowest radial function; start from that and refine.
    const double length = std::max(density_width, basis.radius / static_cast<double>(N));
    const double start = std::ceil(basis.radius / length);
    if (!(start * kPoints * static_cast<double>(N) <= static_cast<double>(kMaxTableValues))) return table;
    int64_t n = std::max<int64_t>(1, static_cast<int64_t>(start));
    Level level;
    for (int refinement = 0;; ++refinement) {
        level = build_level(basis, density_width, n, kNodes);
        const double bound = kGtoTableTolerance * level.scale;
        bool all = true;
        for (int64_t i = 0; i < n; ++i) all = all && level.errors[i] <= bound;
        if (all || refinement == kRefinements || 2 * n * kPoints * N > kMaxTableValues) break;
        n *= 2;
    }
    const double bound = kGtoTableTolerance * level.scale;
    for (int64_t i = 0; i < n; ++i) {
        if (level.errors[i] <= bound) {
            table.max_error = std::max(table.max_error, level.errors[i]);
        } else {
            level.exact[i] = 1;
            ++table.exact_intervals;
        }
    }
    table.n_intervals = n;
    table.inverse_width = static_cast<double>(n) / basis.radius;
    table.scale = level.scale;
    table.coefficients = std::move(level.coefficients);
    table.exact = std::move(level.exact);
    return table;
}

const GtoRadialTables& cached_gto_radial_tables(GtoRadialTableCache& cache,
                                                            const std::vector<GtoRadialBasis>& bases,
                                                            int32_t max_degree, double density_width,
                                                            ComputeControl* control, int num_threads) {
    if (max_degree < 0 || static_cast<size_t>(max_degree) >= bases.size()) {
        throw std::invalid_argument("invalid Featomic descriptor parameters");
    }
    const GtoRadialBasis& first = bases.front();
    if (cache.built && cache.n_radial == first.n_radial && cache.radius == first.radius &&
        cache.max_degree == max_degree && cache.density_width == density_width) {
        return cache.tables;
    }
    // One degree per item; each table depends on its basis and the width only.
    GtoRadialTables tables(static_cast<size_t>(max_degree) + 1);
    parallel_for_items(max_degree + 1, control, ParallelLoopOptions{num_threads, false, false, "radial table"},
                       [&](int64_t l, int) {
                           tables[static_cast<size_t>(l)] =
                               build_gto_radial_table(bases[static_cast<size_t>(l)], density_width);
                       });
    cache.tables.swap(tables);
    cache.n_radial = first.n_radial;
    cache.radius = first.radius;
    cache.max_degree = max_degree;
    cache.density_width = density_width;
    cache.built = true;
    return cache.tables;
}

}  // namespace kelvane
