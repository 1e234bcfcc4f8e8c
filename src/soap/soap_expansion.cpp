#include "soap/soap_expansion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "soap/soap_batch_harmonics.hpp"
#include "soap/soap_kernels.hpp"
#include "soap/solid_harmonics.hpp"

namespace kelvane {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSelfRadius = 1e-14;

// Entries placed into channel groups; per-neighbour vectors filled in placed order.
void place_entries(const AtomNeighbors& nb, int64_t centre, const int32_t* atom_species, const SoapOptions& o,
                   const SoapLayout& s, SoapWorkspace& ws) {
    const int64_t K = nb.size();
    const bool shifts = !nb.shifts.empty();
    const bool merged = o.compression == soap_compression_species_merged;
    const bool single_group = merged || s.species == 1;
    auto& go = ws.group_offsets;
    if (single_group) {
        go[0] = 0;
        go[1] = static_cast<uint64_t>(K);
    } else {
        std::fill(go.begin(), go.end(), 0);
        for (int64_t k = 0; k < K; ++k) ++go[atom_species[nb.neighbors[k]] + 1];
        for (int64_t sp = 0; sp < s.species; ++sp) go[sp + 1] += go[sp];
        for (int64_t sp = 0; sp < s.species; ++sp) ws.group_cursor[sp] = go[sp];
    }
    for (int64_t k = 0; k < K; ++k) {
        const int32_t atom = nb.neighbors[k];
        const int32_t sp = atom_species[atom];
        const int64_t e = single_group ? k : static_cast<int64_t>(ws.group_cursor[sp]++);
        if (merged) ws.neighbor_species[e] = sp;
        ws.neighbor_x[e] = nb.vectors[3 * k];
        ws.neighbor_y[e] = nb.vectors[3 * k + 1];
        ws.neighbor_z[e] = nb.vectors[3 * k + 2];
        const double r2 = nb.distances_sq[k];
        ws.neighbor_r2[e] = r2;
        ws.neighbor_r[e] = std::sqrt(r2);
        ws.neighbor_is_self[e] = shifts && atom == centre && nb.shifts[3 * k] == 0 && nb.shifts[3 * k + 1] == 0 &&
                                 nb.shifts[3 * k + 2] == 0;
    }
}

double neighbor_weight(const SoapOptions& o, double r, bool is_self, int32_t species) {
    double w = 1.0;
    if (o.weighting_has_function) {
        const double x = r / o.weighting_r0;
        switch (o.weighting_function) {
            case soap_weight_polynomial_cutoff: {
                // The base rounds slightly below zero just inside r0.
                const double base = std::max(((x + x) * x * x + 1.0) - 3.0 * x * x, 0.0);
                w = r > o.weighting_r0 ? 0.0 : std::pow(base, o.weighting_m) * o.weighting_c;
                break;
            }
            case soap_weight_power_law:
                w = o.weighting_c / (std::pow(x, o.weighting_m) + o.weighting_d);
                break;
            case soap_weight_exponential:
                w = o.weighting_c / (std::exp(-x) + o.weighting_d);
                break;
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (is_self && o.weighting_has_w0) w = o.weighting_w0;
    if (!o.species_weights.empty()) w *= o.species_weights[species];
    // An exponential weight without d overflows far out; two atoms on one spot
    // make the power law infinite.
    if (!is_finite(w)) throw std::invalid_argument("invalid SOAP weighting parameters");
    return w;
}

// Weight of every placed entry.
void compute_weights(const SoapOptions& o, const SoapLayout& s, SoapWorkspace& ws) {
    const bool merged = o.compression == soap_compression_species_merged;
    const int64_t groups = (merged || s.species == 1) ? 1 : s.species;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t g0 = static_cast<int64_t>(ws.group_offsets[g]);
        const int64_t g1 = static_cast<int64_t>(ws.group_offsets[g + 1]);
        for (int64_t e = g0; e < g1; ++e) {
            const int32_t sp = merged ? ws.neighbor_species[e] : static_cast<int32_t>(g);
            ws.neighbor_weights[e] = neighbor_weight(o, ws.neighbor_r[e], ws.neighbor_is_self[e] != 0, sp);
        }
    }
}

// Harmonics of every placed entry times its weight, at lm * K + e.
void weighted_harmonics(const SoapOptions& o, const SoapBasis& basis, const SoapLayout& s, int64_t K,
                        SoapWorkspace& ws) {
    double* table = ws.harmonic_table.data();
    const double* w = ws.neighbor_weights.data();
    if (o.l_max == 3 || o.l_max == 4) {
        soap_batch_harmonics(o.l_max, K, ws.neighbor_x.data(), ws.neighbor_y.data(), ws.neighbor_z.data(), table);
        for (int64_t lm = 0; lm < s.nlm; ++lm)
            for (int64_t e = 0; e < K; ++e) table[lm * K + e] *= w[e];
        return;
    }
    if (o.l_max == 6) {
        weighted_solid_harmonics_l6(K, ws.neighbor_x.data(), ws.neighbor_y.data(), ws.neighbor_z.data(),
                                    basis.harmonic_norms.data(), w, table);
        return;
    }
    // Four neighbours at a time, so the table's rows are written in runs.
    double* h = ws.harmonics.data();  // 4 x nlm
    for (int64_t e0 = 0; e0 < K; e0 += 4) {
        const int64_t count = std::min<int64_t>(4, K - e0);
        for (int64_t q = 0; q < count; ++q)
            real_solid_harmonics(ws.neighbor_x[e0 + q], ws.neighbor_y[e0 + q], ws.neighbor_z[e0 + q], o.l_max,
                                 basis.harmonic_norms.data(), h + q * s.nlm, ws.legendre.data());
        for (int64_t lm = 0; lm < s.nlm; ++lm)
            for (int64_t q = 0; q < count; ++q) table[lm * K + e0 + q] = h[q * s.nlm + lm] * w[e0 + q];
    }
}

// Cancellation is tested between the stages of one centre and per block of
// its projections: a centre may have millions of neighbours.
void check_cancelled(const ComputeControl* control) {
    if (control != nullptr) throw_if_cancelled(*control);
}

void project_gaussian(const SoapOptions& o, const SoapBasis& basis, const SoapLayout& s, int64_t K,
                      SoapWorkspace& ws, const ComputeControl* control) {
    const int64_t n = s.n, L = s.L, nlm = s.nlm;
    const double* A = basis.gaussian_factors_a.data();
    const double* B = basis.gaussian_factors_b.data();
    const double* r2 = ws.neighbor_r2.data();
    const bool cached = soap_gaussian_uses_cache(o, basis);
    const SoapKernels& kernels = soap_kernels();
    double* radial = ws.gaussian_radial.data();
    if (cached) {
        // Four entries at a time, so the table's rows are written in runs;
        // no insert of a group clears the slots found before it.
        SoapRadialCache& cache = ws.gaussian_cache;
        const int64_t group = 4 * cache.width <= SoapRadialCache::max_values ? 4 : 1;
        for (int64_t e0 = 0; e0 < K; e0 += group) {
            const int64_t count = std::min(group, K - e0);
            cache.reserve(static_cast<uint64_t>(count));
            int64_t at[4];
            for (int64_t q = 0; q < count; ++q) {
                const uint64_t key = std::bit_cast<uint64_t>(r2[e0 + q]);
                at[q] = cache.find(key);
                if (at[q] < 0) {
                    at[q] = cache.insert(key);
                    kernels.scaled_exp_row(A, B, r2[e0 + q], L * n, cache.values.data() + at[q]);
                }
            }
            const double* v = cache.values.data();
            for (int64_t lk = 0; lk < L * n; ++lk)
                for (int64_t q = 0; q < count; ++q) radial[lk * K + e0 + q] = v[at[q] + lk];
        }
    }
    const double* hw = ws.harmonic_table.data();
    double* sums = ws.m_sums.data();        // (2l + 1) x n: per-m sums of every radial function
    double* mixed = ws.beta_sums.data();    // n x (2l + 1): the sums mixed by the betas
    double* exps = radial + n * K;          // n x K exponentials without their factors
    double* coef = ws.coefficients.data();
    const double* betas = o.betas.data();
    for (int64_t ch = 0; ch < s.channels; ++ch) {
        const int64_t g0 = static_cast<int64_t>(ws.group_offsets[ch]);
        const int64_t g1 = static_cast<int64_t>(ws.group_offsets[ch + 1]);
        const int64_t count = g1 - g0;
        if (count == 0) continue;
        for (int64_t l = 0; l < L; ++l) {
            check_cancelled(control);
            const int64_t l2 = l * l;
            const double* T = radial + l * n * K;
            if (!cached) {
                // Degrees with the same exponents as the one before share its
                // exponentials; exp(...) * 1 * A is bitwise exp(...) * A.
                if (l == 0 || !std::equal(B + l * n, B + (l + 1) * n, B + (l - 1) * n)) {
                    for (int64_t k = 0; k < n; ++k)
                        kernels.scaled_exp_column(1.0, B[l * n + k], r2 + g0, count, exps + k * K + g0);
                }
                for (int64_t k = 0; k < n; ++k) {
                    const double a = A[l * n + k];
                    const double* x = exps + k * K;
                    double* t = radial + k * K;
                    for (int64_t e = g0; e < g1; ++e) t[e] = x[e] * a;
                }
                T = radial;
            }
            const int64_t m = 2 * l + 1;
            kernels.dot_table(hw + l2 * K + g0, m, T + g0, n, K, count, sums);
            kernels.dot_table(betas + l * n * n, n, sums, m, n, n, mixed);
            for (int64_t v = 0; v < n; ++v) {
                double* dst = coef + (ch * n + v) * nlm + l2;
                for (int64_t j = 0; j < m; ++j) dst[j] += basis.pi_1_5 * mixed[v * m + j];
            }
        }
    }
}

// Grid points waiting for the downward recurrence, run in lockstep so the
// independent chains fill the pipeline.
struct MillerBatch {
    static constexpr int width = 8;
    int count = 0;
    int64_t index[width];
    double z[width];
    double i0[width];
};

// The downward (Miller) recurrence of i_l for up to 8 points with 1 < z < 2 l_max,
// normalised by each point's i_0. Starting 15 + z/2 degrees above l_max gives full
// double accuracy; the seed grows by at most (2N + 1)!! / z^N, far inside the
// double range.
void run_miller(MillerBatch& b, int64_t L, double* slot, int64_t G) {
    const int64_t l_max = L - 1;
    double z_max = 0.0;
    for (int m = 0; m < b.count; ++m) z_max = std::max(z_max, b.z[m]);
    const int64_t top = l_max + 15 + static_cast<int64_t>(0.5 * z_max);
    constexpr int W = MillerBatch::width;
    double inv_z[W], above[W], here[W];
    for (int m = 0; m < W; ++m) {
        inv_z[m] = m < b.count ? 1.0 / b.z[m] : 0.5;
        above[m] = 0.0;
        here[m] = 1e-30;
    }
    for (int64_t l = top; l >= 1; --l) {
        const double c = static_cast<double>(2 * l + 1);
        for (int m = 0; m < W; ++m) {
            const double below = above[m] + c * inv_z[m] * here[m];
            above[m] = here[m];
            here[m] = below;
        }
        if (l - 1 <= l_max) {
            for (int m = 0; m < b.count; ++m) slot[(l - 1) * G + b.index[m]] = here[m];
        }
    }
    for (int m = 0; m < b.count; ++m) {
        const double scale = b.i0[m] / slot[b.index[m]];
        for (int64_t l = 0; l < L; ++l) slot[l * G + b.index[m]] *= scale;
    }
    b.count = 0;
}

// e^(-a (r^2 + r_i^2)) i_l(z), z = 2 a r r_i, for l = 0 ... L - 1 at grid point i
// of the slot, which holds the upward recurrence's values already. That
// recurrence loses a factor (2l - 1)/z per degree once l exceeds z/2, so its
// values stand only where every step is stable (z >= 2 l_max); small z takes
// the power series, and the range between is queued for the downward
// recurrence.
// em and ep are exp(-a (r_i - r)^2) and exp(-a (r_i + r)^2).
void radial_bessel_point(double a, double r, double ri, double em, double ep, const double* series, int64_t L,
                         double* slot, int64_t G, int64_t i, MillerBatch& pending) {
    const int64_t l_max = L - 1;
    double* out = slot + i;
    double z = 2.0 * a * r * ri;
    if (z != z) z = 0.0;  // 0 * inf: r_i = 0 with an exponent beyond the double range
    if (!(z > 1.0)) {
        // i_l(z) = z^l / (2l + 1)!! * sum_k (z^2/2)^k / (k! (2l + 3)(2l + 5) ... (2l + 2k + 1)),
        // the sum by Horner's rule on the basis's coefficients
        const double e = std::exp(-a * (r * r + ri * ri));
        const double h = 0.5 * z * z;
        constexpr int64_t T = soap_bessel_series_terms;
        double lead = e;  // e z^l / (2l + 1)!!
        for (int64_t l = 0; l < L; ++l) {
            if (l > 0) lead *= z / static_cast<double>(2 * l + 1);
            const double* c = series + l * T;
            double sum = c[T - 1];
            for (int64_t k = T - 2; k >= 0; --k) sum = sum * h + c[k];
            out[l * G] = lead * sum;
        }
        return;
    }
    if (z >= 2.0 * static_cast<double>(l_max)) return;  // the upward values stand
    const double q = 0.25 / (ri * (a * r));
    const double i0 = (em - ep) * q;
    pending.index[pending.count] = i;
    pending.z[pending.count] = z;
    pending.i0[pending.count] = i0;
    if (++pending.count == MillerBatch::width) run_miller(pending, L, slot, G);
}

// I_l(r_i) = exp(-a (r^2 + r_i^2)) i_l(2 a r r_i) for l = 0 ... l_max at every grid point.
// The 2G exponentials go through the vector kernel first, in `scratch`.
void fill_polynomial_slot(const SoapOptions& o, const SoapLayout& s, const SoapKernels& kernels,
                          const double* series, double a, double r, double* slot, double* scratch) {
    const int64_t G = s.grid, L = s.L;
    if (!(r > kSelfRadius)) {
        for (int64_t i = 0; i < G; ++i) {
            const double ri = o.radial_grid[i];
            slot[i] = std::exp(-a * ri * ri);
            for (int64_t l = 1; l < L; ++l) slot[l * G + i] = 0.0;
        }
        return;
    }
    for (int64_t i = 0; i < G; ++i) {
        const double ri = o.radial_grid[i];
        scratch[i] = -a * (ri - r) * (ri - r);
        scratch[G + i] = -a * (ri + r) * (ri + r);
    }
    kernels.exp_values(scratch, 2 * G, scratch);
    kernels.bessel_upward(o.radial_grid.data(), a * r, scratch, scratch + G, L, G, slot);
    MillerBatch pending;
    for (int64_t i = 0; i < G; ++i)
        radial_bessel_point(a, r, o.radial_grid[i], scratch[i], scratch[G + i], series, L, slot, G, i, pending);
    if (pending.count > 0) run_miller(pending, L, slot, G);
}

void project_polynomial(const SoapOptions& o, const SoapBasis& basis, const SoapLayout& s, int64_t K,
                        SoapWorkspace& ws, const ComputeControl* control) {
    const int64_t n = s.n, L = s.L, nlm = s.nlm, G = s.grid;
    const double a = soap_gaussian_exponent(o.sigma);
    const SoapKernels& kernels = soap_kernels();
    double* density = ws.polynomial_density.data();
    std::fill(ws.polynomial_density.begin(), ws.polynomial_density.end(), 0.0);
    const double* hw = ws.harmonic_table.data();
    SoapRadialCache& cache = ws.polynomial_cache;
    // Neighbours go four at a time, so each grid row loaded serves four
    // contributions; every density value still receives them in entry order.
    const int64_t group = 4 * cache.width <= SoapRadialCache::max_values ? 4 : 1;
    double* v = ws.polynomial_factors.data();  // (2 l_max + 1) x 4
    for (int64_t ch = 0; ch < s.channels; ++ch) {
        const int64_t g0 = static_cast<int64_t>(ws.group_offsets[ch]);
        const int64_t g1 = static_cast<int64_t>(ws.group_offsets[ch + 1]);
        for (int64_t e0 = g0; e0 < g1; e0 += group) {
            if ((e0 - g0) % 4096 == 0) check_cancelled(control);
            const int64_t count = std::min(group, g1 - e0);
            // No insert of this group clears the slots found before it.
            cache.reserve(static_cast<uint64_t>(count));
            int64_t at[4];
            double inv_r[4], r_pow[4];
            bool self[4];
            for (int64_t q = 0; q < count; ++q) {
                const double r = ws.neighbor_r[e0 + q];
                const uint64_t key = std::bit_cast<uint64_t>(r);
                at[q] = cache.find(key);
                if (at[q] < 0) {
                    at[q] = cache.insert(key);
                    fill_polynomial_slot(o, s, kernels, basis.bessel_series.data(), a, r, cache.values.data() + at[q],
                                         ws.polynomial_exponentials.data());
                }
                self[q] = !(r > kSelfRadius);
                inv_r[q] = self[q] ? 0.0 : 1.0 / r;
                r_pow[q] = 1.0;  // r^(-l)
            }
            for (int64_t l = 0; l < L; ++l) {
                const double* I[4];
                int64_t active = 0;
                for (int64_t q = 0; q < count; ++q) {
                    if (self[q] && l > 0) continue;
                    const double f = kFourPi * r_pow[q];
                    const int64_t e = e0 + q;
                    I[active] = cache.values.data() + at[q] + l * G;
                    for (int64_t j = 0; j <= 2 * l; ++j) v[j * 4 + active] = f * hw[(l * l + j) * K + e];
                    ++active;
                    r_pow[q] *= inv_r[q];
                }
                if (active == 0) break;
                kernels.accumulate_density(I, v, active, 2 * l + 1, G, density + (ch * nlm + l * l) * G);
            }
        }
    }
    const double* P = basis.polynomial_projection.data();
    double* coef = ws.coefficients.data();
    for (int64_t ch = 0; ch < s.channels; ++ch)
        kernels.project_grid(P, n, density + ch * nlm * G, nlm, G, coef + ch * n * nlm, nlm);
}

}  // namespace

void expand_soap_density(const AtomNeighbors& neighbors, int64_t centre, const int32_t* atom_species,
                         const SoapOptions& o, const SoapBasis& basis, const SoapLayout& s, SoapWorkspace& ws,
                         const ComputeControl* control) {
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);
    const int64_t K = neighbors.size();
    ws.neighbor_x.resize(K);
    ws.neighbor_y.resize(K);
    ws.neighbor_z.resize(K);
    ws.neighbor_r2.resize(K);
    ws.neighbor_r.resize(K);
    ws.neighbor_is_self.resize(K);
    ws.neighbor_weights.resize(K);
    if (o.compression == soap_compression_species_merged) ws.neighbor_species.resize(K);
    ws.harmonic_table.resize(K * s.nlm);
    if (o.radial_basis == soap_basis_gaussian) {
        ws.gaussian_radial.resize(soap_gaussian_uses_cache(o, basis) ? K * s.L * s.n : 2 * K * s.n);
    }
    place_entries(neighbors, centre, atom_species, o, s, ws);
    compute_weights(o, s, ws);
    check_cancelled(control);
    weighted_harmonics(o, basis, s, K, ws);
    check_cancelled(control);
    if (o.radial_basis == soap_basis_gaussian) {
        project_gaussian(o, basis, s, K, ws, control);
    } else {
        project_polynomial(o, basis, s, K, ws, control);
    }
}

}  // namespace kelvane
