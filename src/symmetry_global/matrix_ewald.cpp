#include "symmetry_global/matrix_ewald.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/cell.hpp"
#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/numerics.hpp"
#include "symmetry_global/matrix_finalize.hpp"

namespace kelvane {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr const char* kRangeMessage = "r_cut and g_cut are too large for the cell";
// Lattice ranges beyond this many points per axis cannot be summed in any case.
constexpr double kMaxAxisPoints = 2147483647.0;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Vec3 {
    double x, y, z;
};

struct ReciprocalTerm {
    Vec3 k;
    double weight;
};

inline Vec3 row(const Cell& c, int k) { return {c[3 * k], c[3 * k + 1], c[3 * k + 2]}; }
inline Vec3 column(const Cell& c, int k) { return {c[k], c[3 + k], c[6 + k]}; }
inline double norm(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
inline double dot(const double* r, const Vec3& v) { return (r[0] * v.x + r[1] * v.y) + r[2] * v.z; }

// Number of integers in [lo, hi), refused when it cannot be a real lattice range.
int64_t axis_points(double lo, double hi) {
    const double count = hi - lo;
    if (!(count <= kMaxAxisPoints)) throw std::invalid_argument(kRangeMessage);
    return static_cast<int64_t>(count);
}

template <class T>
void reserve_checked(std::vector<T>& v, int64_t count, const char* what) {
    const int64_t bytes = checked_mul(count, static_cast<int64_t>(sizeof(T)), kRangeMessage);
    require_memory(static_cast<double>(bytes), what);
    v.reserve(static_cast<size_t>(count));
}

bool positive(double x) { return !(x <= 0.0); }  // NaN counts as positive

// Reciprocal coefficients along b_k reach |p| <= this (see reciprocal_terms).
double reciprocal_axis_reach(const Cell& c, int k, double g_cut) { return std::ceil(g_cut * norm(row(c, k)) / kTwoPi); }

// Fractional reach along a_k of the translations within r_cut of a point, with a margin.
double translation_reach(const Cell& inv, int k, double r_cut) { return r_cut * norm(column(inv, k)) + 0.01; }

// Every K = p b_0 + q b_1 + u b_2 with 1e-24 < |K|^2 <= g_cut^2. The integer
// coefficient of K along b_k is K . a_k / 2 pi, so |p| <= g_cut |a_0| / 2 pi
// reaches every such K also in a skewed cell; one extra layer is kept as margin.
void reciprocal_terms(const Cell& c, const Cell& inv, double g_cut, double alpha, const ComputeControl* control,
                      std::vector<ReciprocalTerm>& terms) {
    terms.clear();
    if (!is_finite(g_cut)) return;
    Vec3 b[3];
    int64_t m[3];
    int64_t candidates = 1;
    for (int k = 0; k < 3; ++k) {
        const Vec3 ck = column(inv, k);
        b[k] = {ck.x * kTwoPi, ck.y * kTwoPi, ck.z * kTwoPi};
        const double bound = reciprocal_axis_reach(c, k, g_cut);
        if (!(bound <= kMaxAxisPoints)) throw std::invalid_argument(kRangeMessage);
        m[k] = static_cast<int64_t>(bound);
        candidates = checked_mul(candidates, 2 * m[k] + 3, kRangeMessage);
    }
    reserve_checked(terms, candidates, "the reciprocal-space terms of the Ewald sum");
    const double g_cut_sq = g_cut * g_cut;
    const double denominator = (alpha * 4.0) * alpha;
    for (int64_t p = -m[0] - 1; p <= m[0] + 1; ++p) {
        const double fp = static_cast<double>(p);
        for (int64_t q = -m[1] - 1; q <= m[1] + 1; ++q) {
            if (is_cancelled(control)) throw CancelledError();
            const double fq = static_cast<double>(q);
            for (int64_t u = -m[2] - 1; u <= m[2] + 1; ++u) {
                const double fu = static_cast<double>(u);
                const Vec3 k{(fq * b[1].x + fp * b[0].x) + fu * b[2].x,
                             (fq * b[1].y + fp * b[0].y) + fu * b[2].y,
                             (fq * b[1].z + fp * b[0].z) + fu * b[2].z};
                const double k2 = (k.y * k.y + k.x * k.x) + k.z * k.z;
                if (k2 > 1e-24 && k2 <= g_cut_sq) terms.push_back({k, std::exp(-k2 / denominator) / k2});
            }
        }
    }
}

// Lattice translations T = p a_0 + q a_1 + u a_2 around fractional point g:
// p from floor(g_0 - e_0) while p < ceil(g_0 + e_0), and likewise for q and u.
// Returns the index in `out` of T = floor(g), the one that wrapping removed.
int64_t translations_around(const Cell& c, const double g[3], const double e[3], const ComputeControl* control,
                            std::vector<Vec3>& out) {
    double lo[3];
    int64_t count[3];
    int64_t total = 1;
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::floor(g[k] - e[k]);
        count[k] = axis_points(lo[k], std::ceil(g[k] + e[k]));
        total = checked_mul(total, count[k], kRangeMessage);
    }
    int64_t home = 0;
    for (int k = 0; k < 3; ++k) home = home * count[k] + static_cast<int64_t>(std::floor(g[k]) - lo[k]);
    out.clear();
    reserve_checked(out, total, "the real-space translations of the Ewald sum");
    const Vec3 a0 = row(c, 0), a1 = row(c, 1), a2 = row(c, 2);
    for (int64_t tp = 0; tp < count[0]; ++tp) {
        const double p = lo[0] + static_cast<double>(tp);
        for (int64_t tq = 0; tq < count[1]; ++tq) {
            if (is_cancelled(control)) throw CancelledError();
            const double q = lo[1] + static_cast<double>(tq);
            for (int64_t tu = 0; tu < count[2]; ++tu) {
                const double u = lo[2] + static_cast<double>(tu);
                out.push_back({(p * a0.x + q * a1.x) + u * a2.x, (p * a0.y + q * a1.y) + u * a2.y,
                               (p * a0.z + q * a1.z) + u * a2.z});
            }
        }
    }
    return home;
}

// Zeroes an n x n matrix row by row, the control polled between rows: the
// matrix of a large structure takes a noticeable time to clear.
void clear_matrix(double* matrix, int64_t n, const ComputeControl* control) {
    int64_t steps = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (control != nullptr) poll_cancellation(*control, steps, n);
        std::fill(matrix + i * n, matrix + (i + 1) * n, 0.0);
    }
}

// R(i, j) = Z_i Z_j sum over T of erfc(alpha |d|) / |d|, d = w_i - r_j + T,
// for 1e-16 < |d|^2 <= r_cut^2 (w_i: position i wrapped into the cell). For
// i = j the T that undoes the wrapping is the atom itself and is left out by
// index: far from the origin, w_i - r_i + T rounds to a distance above 1e-16.
void real_space_sum(const Cell& c, const Cell& inv, const int32_t* z, const double* r, int64_t n,
                    double r_cut, double alpha, const ComputeControl* control, double* real) {
    // Every entry is written below; only a sum without real-space terms is zero.
    if (!is_finite(r_cut)) {
        clear_matrix(real, n, control);
        return;
    }
    thread_local KeptScratch<std::vector<double>> kept_wrapped;
    thread_local KeptScratch<std::vector<Vec3>> kept_shifts;
    std::vector<double>& wrapped = *kept_wrapped;
    std::vector<Vec3>& shifts = *kept_shifts;
    const Vec3 a[3] = {row(c, 0), row(c, 1), row(c, 2)};
    const Vec3 col[3] = {column(inv, 0), column(inv, 1), column(inv, 2)};
    wrapped.resize(static_cast<size_t>(3 * n));
    for (int64_t i = 0; i < n; ++i) {
        double f[3];
        for (int k = 0; k < 3; ++k) {
            f[k] = dot(r + 3 * i, col[k]);
            f[k] -= std::floor(f[k]);
        }
        wrapped[3 * i] = (f[0] * a[0].x + f[1] * a[1].x) + f[2] * a[2].x;
        wrapped[3 * i + 1] = (f[0] * a[0].y + f[1] * a[1].y) + f[2] * a[2].y;
        wrapped[3 * i + 2] = (f[0] * a[0].z + f[1] * a[1].z) + f[2] * a[2].z;
    }
    const double e[3] = {translation_reach(inv, 0, r_cut), translation_reach(inv, 1, r_cut),
                         translation_reach(inv, 2, r_cut)};
    const double r_cut_sq = r_cut * r_cut;
    int64_t steps = 0;
    for (int64_t j = 0; j < n; ++j) {
        const double* rj = r + 3 * j;
        const double g[3] = {dot(rj, col[0]), dot(rj, col[1]), dot(rj, col[2])};
        const int64_t home = translations_around(c, g, e, control, shifts);
        const int64_t count = static_cast<int64_t>(shifts.size());
        const double zj = static_cast<double>(z[j]);
        for (int64_t i = 0; i < n; ++i) {
            if (control != nullptr) poll_cancellation(*control, steps, count);
            const double bx = wrapped[3 * i] - rj[0];
            const double by = wrapped[3 * i + 1] - rj[1];
            const double bz = wrapped[3 * i + 2] - rj[2];
            const int64_t itself = i == j ? home : -1;
            double sum = 0.0;
            for (int64_t k = 0; k < count; ++k) {
                if (k == itself) continue;
                const Vec3& t = shifts[static_cast<size_t>(k)];
                const double dx = bx + t.x, dy = by + t.y, dz = bz + t.z;
                const double d2 = (dx * dx + dy * dy) + dz * dz;
                if (d2 > 1e-16 && d2 <= r_cut_sq) {
                    const double d = std::sqrt(d2);
                    sum += std::erfc(alpha * d) / d;
                }
            }
            real[i * n + j] = sum * static_cast<double>(z[i]) * zj;
        }
    }
}

// S(i, j) = sum over K of (sin_i (sin_j - cos_j) + cos_i (cos_j + sin_j)) F_K / sqrt(2),
// accumulated per entry in the order of the terms; the +K/-K pairs make it
// sum over K of F_K cos(K . (r_i - r_j)) / sqrt(2).
void reciprocal_space_sum(const std::vector<ReciprocalTerm>& terms, const double* r, int64_t n,
                          const ComputeControl* control, double* recip) {
    clear_matrix(recip, n, control);
    thread_local KeptScratch<std::vector<double>> kept_trig;
    std::vector<double>& trig = *kept_trig;
    trig.resize(static_cast<size_t>(4 * n));
    double* sn = trig.data();
    double* cs = sn + n;
    double* plus = cs + n;
    double* minus = plus + n;
    const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
    int64_t steps = 0;
    for (const ReciprocalTerm& term : terms) {
        if (control != nullptr) poll_cancellation(*control, steps, n * (n + 1));
        for (int64_t i = 0; i < n; ++i) {
            const double theta = dot(r + 3 * i, term.k);
            sn[i] = std::sin(theta);
            cs[i] = std::cos(theta);
            plus[i] = cs[i] + sn[i];
            minus[i] = sn[i] - cs[i];
        }
        const double weight = term.weight;
        for (int64_t i = 0; i < n; ++i) {
            double* out = recip + i * n;
            const double si = sn[i], ci = cs[i];
            for (int64_t j = 0; j < n; ++j) out[j] += (si * minus[j] + ci * plus[j]) * weight * inv_sqrt2;
        }
    }
}

struct EwaldSplit {
    double alpha = 0.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
};

// The splitting parameter and both cut-offs of a structure of n atoms.
EwaldSplit ewald_split(int64_t n, double volume, const EwaldParameters& parameters) {
    EwaldSplit e;
    e.alpha = parameters.a > 0.0 ? parameters.a
                                 : std::pow(static_cast<double>(n) * parameters.w / (volume * volume),
                                            0.16666666666666666) * std::sqrt(kPi);
    e.r_cut = parameters.r_cut;
    e.g_cut = parameters.g_cut;
    if (positive(e.r_cut) != positive(e.g_cut)) {
        throw std::invalid_argument("r_cut and g_cut must be provided together");
    }
    if (!positive(e.r_cut)) {
        const double width = std::sqrt(-std::log(parameters.accuracy));
        e.r_cut = width / e.alpha;
        e.g_cut = (e.alpha + e.alpha) * width;
        if (e.r_cut <= 0.0 || e.g_cut <= 0.0) throw std::invalid_argument("r_cut and g_cut must be provided together");
    }
    return e;
}

}  // namespace

double ewald_working_bytes(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters) {
    const int64_t n = batch.offsets[s + 1] - batch.offsets[s];
    const auto atoms = static_cast<double>(n);
    double bytes = 8.0 * atoms * atoms + 56.0 * atoms;  // the real-space part, wrapped positions, phases
    const Cell c = cell_at(batch, s);
    Cell inv;
    EwaldSplit e;
    try {
        inv = invert_cell(c);
        e = ewald_split(n, std::fabs(cell_determinant(c)), parameters);
    } catch (const std::invalid_argument&) {
        return bytes;  // refused by the structure's own sum
    }
    // Every candidate term is reserved, and the translations around one atom
    // span at most 2 e + 2 points per axis. Ranges the sum refuses itself, as
    // too large for the cell or for the machine, are left to it.
    const double machine = physical_memory_bytes();
    double terms = 0.0;
    if (is_finite(e.g_cut)) {
        terms = 1.0;
        for (int k = 0; k < 3; ++k) {
            const double reach = reciprocal_axis_reach(c, k, e.g_cut);
            terms = reach <= kMaxAxisPoints ? terms * (2.0 * reach + 3.0) : kInfinity;
        }
        terms *= static_cast<double>(sizeof(ReciprocalTerm));
        if (!(terms <= machine)) terms = 0.0;
    }
    double translations = 0.0;
    if (is_finite(e.r_cut)) {
        translations = static_cast<double>(sizeof(Vec3));
        for (int k = 0; k < 3; ++k) translations *= 2.0 * translation_reach(inv, k, e.r_cut) + 2.0;
        if (!(translations <= machine)) translations = 0.0;
    }
    return bytes + terms + translations;
}

void compute_ewald_sum_matrix(const StructureBatch& batch, int64_t s, const EwaldParameters& parameters,
                              const ComputeControl* control, std::vector<double>& matrix) {
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    const Cell c = cell_at(batch, s);
    const Cell inv = invert_cell(c);
    const double volume = std::fabs(cell_determinant(c));
    const double sqrt_pi = std::sqrt(kPi);
    const EwaldSplit split = ewald_split(n, volume, parameters);
    const double alpha = split.alpha, r_cut = split.r_cut, g_cut = split.g_cut;
    size_structure_matrix(matrix, n, control);
    if (n == 0) return;
    const double background = kPi / (((volume + volume) * alpha) * alpha);
    if (!is_finite(alpha) || !is_finite(background)) {
        throw std::invalid_argument("Ewald splitting parameter is out of range");
    }

    const int32_t* z = batch.numbers + first;
    const double* r = batch.positions + 3 * first;
    thread_local KeptScratch<std::vector<ReciprocalTerm>> kept_terms;
    thread_local KeptScratch<std::vector<double>> kept_real;
    std::vector<ReciprocalTerm>& terms = *kept_terms;
    std::vector<double>& real = *kept_real;
    reciprocal_terms(c, inv, g_cut, alpha, control, terms);
    size_structure_matrix(real, n, control);
    real_space_sum(c, inv, z, r, n, r_cut, alpha, control, real.data());
    double* recip = matrix.data();  // S is assembled into M in place
    reciprocal_space_sum(terms, r, n, control, recip);

    const double prefactor = std::sqrt(2.0) * (kFourPi / volume);
    const double self = alpha / sqrt_pi;
    int64_t steps = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (control != nullptr) poll_cancellation(*control, steps, n);
        const double zi = static_cast<double>(z[i]);
        for (int64_t j = 0; j < n; ++j) {
            const double zj = static_cast<double>(z[j]);
            const double t = prefactor * recip[i * n + j] * zi * zj + real[i * n + j];
            matrix[i * n + j] = i != j ? t - ((background + background) * zi) * zj
                                       : 0.5 * t - self * zi * zi - ((background + background) * zi) * zi +
                                             (background * zi) * zi;
        }
    }
}

}  // namespace kelvane
