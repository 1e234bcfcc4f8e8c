#include "symmetry_global/quelm_mlff_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/kept_scratch.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

namespace {

constexpr double kTwoSqrtPi = 3.544907701811032;
constexpr double kFourPi = 12.566370614359172;
constexpr double kEightPiSquared = 78.95683520871486;

// One thread's scratch, kept across atoms and calls and grown to the most
// neighbours an atom has kept. The kept neighbours are stored grouped by
// species, each group in list order.
struct QuelmMlffScratch {
    std::vector<double> vectors;        // 3 per kept neighbour
    std::vector<double> distances;      // 1 per kept neighbour
    std::vector<int32_t> species;       // 1 per kept neighbour
    std::vector<int64_t> group_start;   // n_species + 1: neighbours of species s are [start[s], start[s+1])
    std::vector<double> channels;       // per kept neighbour: g_ln(r) for every degree in use, n < c_l
    std::vector<double> legendre;       // (l_max + 1) rows of one value per kept neighbour

    size_t held_bytes() const { return heap_bytes(vectors, distances, species, group_start, channels, legendre); }
};

QuelmMlffScratch& thread_scratch() {
    thread_local KeptScratch<QuelmMlffScratch> scratch;
    return *scratch;
}

// Layout of one neighbour's channel row: degree l's c_l values start at offset[l].
struct ChannelLayout {
    int32_t degrees = 1;
    std::vector<int64_t> offset;
    int64_t width = 0;
};

ChannelLayout channel_layout(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis) {
    ChannelLayout layout;
    layout.degrees = o.include_angular ? o.l_max + 1 : 1;
    for (int32_t l = 0; l < layout.degrees; ++l) {
        layout.offset.push_back(layout.width);
        layout.width += basis.radial_counts[static_cast<size_t>(l)];
    }
    return layout;
}

void scale_block(double* values, int64_t count) {
    const SumOfSquares squares = sum_of_squares(values, count);
    const double norm = squares.norm();
    // A norm beyond the double range would scale the block to zeros, which no check after it sees.
    if (!is_finite(norm)) throw std::invalid_argument(kQuelmMlffNotFiniteMessage);
    if (!squares.exceeds(1e-20)) return;
    if (squares.scale == 1.0) {
        const double inverse = 1.0 / norm;
        for (int64_t i = 0; i < count; ++i) values[i] *= inverse;
    } else {
        // The inverse of a norm this large may be subnormal, short of bits.
        for (int64_t i = 0; i < count; ++i) values[i] /= norm;
    }
}

// Adds the terms of neighbours m in [m0, m1) and [m2, m3), in that order, to W
// consecutive entries kept in registers: entry q gets p_m ((g_m[q] gki) f).
template <int W>
void add_terms(double* entries, const double* g, int64_t stride, const double* p, int64_t m0, int64_t m1,
               int64_t m2, int64_t m3, double gki, double f) {
    double acc[W];
    for (int q = 0; q < W; ++q) acc[q] = entries[q];
    for (int64_t m = m0; m < m1; ++m) {
        const double* gm = g + m * stride;
        for (int q = 0; q < W; ++q) acc[q] += p[m] * ((gm[q] * gki) * f);
    }
    for (int64_t m = m2; m < m3; ++m) {
        const double* gm = g + m * stride;
        for (int q = 0; q < W; ++q) acc[q] += p[m] * ((gm[q] * gki) * f);
    }
    for (int q = 0; q < W; ++q) entries[q] = acc[q];
}

void add_run(double* entries, const double* g, int64_t stride, const double* p, int64_t count, int64_t m0,
             int64_t m1, int64_t m2, int64_t m3, double gki, double f) {
    int64_t q = 0;
    for (; q + 8 <= count; q += 8) add_terms<8>(entries + q, g + q, stride, p, m0, m1, m2, m3, gki, f);
    if (q + 4 <= count) {
        add_terms<4>(entries + q, g + q, stride, p, m0, m1, m2, m3, gki, f);
        q += 4;
    }
    if (q + 2 <= count) {
        add_terms<2>(entries + q, g + q, stride, p, m0, m1, m2, m3, gki, f);
        q += 2;
    }
    if (q < count) add_terms<1>(entries + q, g + q, stride, p, m0, m1, m2, m3, gki, f);
}

// Entry (i, j) of degree l's triangle sums, over the kept neighbours k (outer)
// and m (inner), P_l(cos angle km) G_l(k)[i] G_l(m)[j] f_l. G_l(k) is zero
// outside the neighbour's own species, so only k of species s_i and m of
// species s_j add anything, and for them the order of the terms is their list
// order within their species group. The left-out terms are exact zeros, so
// the values are the same to the last bit as the full double sum's.
void add_angular_block(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis, const QuelmMlffWidths& widths,
                       const ChannelLayout& layout, QuelmMlffScratch& scratch, int64_t K, double* row,
                       const ComputeControl& control) {
    const auto n_species = static_cast<int64_t>(o.species.size());
    const double* v = scratch.vectors.data();
    const double* r = scratch.distances.data();
    const int32_t* species = scratch.species.data();
    const int64_t* start = scratch.group_start.data();
    const double* channels = scratch.channels.data();
    double* legendre = scratch.legendre.data();
    for (int64_t k = 0; k < K; ++k) {
        throw_if_cancelled(control);
        const int32_t sk = species[k];
        const double* vk = v + 3 * k;
        // Every neighbour from k's own group on; earlier groups feed no stored entry.
        for (int64_t m = start[sk]; m < K; ++m) {
            const double* vm = v + 3 * m;
            double c = ((vm[1] * vk[1] + vm[0] * vk[0]) + vm[2] * vk[2]) / (r[m] * r[k]);
            c = c < 1.0 ? c : 1.0;
            c = std::max(c, -1.0);
            legendre[m] = 1.0;
            if (o.l_max >= 1) legendre[K + m] = c;
            for (int32_t i = 1; i < o.l_max; ++i)
                legendre[(i + 1) * K + m] = legendre_next(i, c, legendre[i * K + m], legendre[(i - 1) * K + m]);
        }
        for (int32_t l = 0; l <= o.l_max; ++l) {
            const int64_t cl = basis.radial_counts[static_cast<size_t>(l)];
            const int64_t a = n_species * cl;
            const double f = (2.0 * l + 1.0) / kFourPi;
            const double* p = legendre + l * K;
            const double* g = channels + layout.offset[static_cast<size_t>(l)];
            double* block = row + widths.angular_start[static_cast<size_t>(l)];
            for (int64_t ni = 0; ni < cl; ++ni) {
                const int64_t i = sk * cl + ni;
                const double gki = g[k * layout.width + ni];
                // (i, j) lies at i a - i (i - 1) / 2 + (j - i) of the row-major upper triangle.
                double* entries_of_i = block + (i * a - i * (i - 1) / 2 - i);
                for (int64_t sm = sk; sm < n_species; ++sm) {
                    const int64_t m0 = start[sm];
                    const int64_t m3 = start[sm + 1];
                    if (m0 == m3) continue;
                    const int64_t first = sm == sk ? ni : 0;
                    // Without the self interaction, the pair of k with itself is skipped.
                    const bool split = sm == sk && o.exclude_self_interaction;
                    const int64_t m1 = split ? k : m3;
                    const int64_t m2 = split ? k + 1 : m3;
                    add_run(entries_of_i + sm * cl + first, g + first, layout.width, p, cl - first, m0, m1, m2, m3,
                            gki, f);
                }
            }
        }
    }
    for (int32_t l = 0; l <= o.l_max; ++l) {
        const int64_t a = n_species * basis.radial_counts[static_cast<size_t>(l)];
        const double scale = std::sqrt(kEightPiSquared / (2.0 * l + 1.0));
        double* block = row + widths.angular_start[static_cast<size_t>(l)];
        for (int64_t e = 0; e < a * (a + 1) / 2; ++e) block[e] = block[e] * scale;
    }
}

template <class T>
void grow_to(std::vector<T>& values, size_t size) {
    if (values.size() < size) values.resize(size);
}

// Room for K kept neighbours of `layout`: the scratch only grows.
void reserve_neighbours(const QUELMMlffOptions& o, const ChannelLayout& layout, int64_t K, QuelmMlffScratch& w) {
    const char* message = kQuelmMlffParameterMessage;
    const auto rows = static_cast<size_t>(K);
    grow_to(w.vectors, 3 * rows);
    grow_to(w.distances, rows);
    grow_to(w.species, rows);
    grow_to(w.channels, static_cast<size_t>(checked_mul(K, layout.width, message)));
    grow_to(w.legendre, static_cast<size_t>(checked_mul(K, o.l_max + 1, message)));
}

// Kept neighbours (squared distance above 1e-24: not the centre itself nor a
// coincident image) stored by species, each species in list order.
int64_t gather_neighbours(const QuelmMlffContext& ctx, const ChannelLayout& layout, const AtomNeighbors& nb,
                          QuelmMlffScratch& scratch) {
    const auto n_species = static_cast<int64_t>(ctx.options->species.size());
    grow_to(scratch.group_start, static_cast<size_t>(n_species) + 1);
    int64_t* start = scratch.group_start.data();
    std::fill(start, start + n_species + 1, 0);
    for (int64_t e = 0; e < nb.size(); ++e) {
        if (!(nb.distances_sq[e] <= 1e-24)) ++start[ctx.atom_species[nb.neighbors[e]] + 1];
    }
    for (int64_t s = 0; s < n_species; ++s) start[s + 1] += start[s];
    const int64_t K = start[n_species];
    reserve_neighbours(*ctx.options, layout, K, scratch);
    for (int64_t e = 0; e < nb.size(); ++e) {
        const double d2 = nb.distances_sq[e];
        if (d2 <= 1e-24) continue;
        const int32_t s = ctx.atom_species[nb.neighbors[e]];
        const int64_t k = start[s]++;
        for (int c = 0; c < 3; ++c) scratch.vectors[3 * k + c] = nb.vectors[3 * e + c];
        scratch.distances[k] = std::sqrt(d2);
        scratch.species[k] = s;
    }
    // start[s] now holds the end of group s; shift back to group starts.
    for (int64_t s = n_species; s > 0; --s) start[s] = start[s - 1];
    start[0] = 0;
    return K;
}

void compute_quelm_mlff_atom(const QuelmMlffContext& ctx, const ChannelLayout& layout, int64_t atom,
                             const AtomNeighbors& nb, QuelmMlffScratch& scratch, const ComputeControl& control) {
    const QUELMMlffOptions& o = *ctx.options;
    const QuelmMlffRadialBasis& basis = *ctx.basis;
    const QuelmMlffWidths& widths = *ctx.widths;
    double* row = ctx.out + atom * widths.features;

    const int64_t K = gather_neighbours(ctx, layout, nb, scratch);
    if (K == 0) return;

    const int64_t c0 = basis.radial_counts[0];
    for (int64_t k = 0; k < K; ++k) {
        const int32_t s = scratch.species[k];
        const double r = scratch.distances[k];
        const double fc = quelm_mlff_cutoff(o.cutoff_function, r, o.r_cut);
        double* g = scratch.channels.data() + k * layout.width;
        for (int32_t l = 0; l < layout.degrees; ++l)
            quelm_mlff_radial_functions(o, basis, l, r, fc, g + layout.offset[static_cast<size_t>(l)]);
        if (o.include_radial) {
            for (int64_t n = 0; n < c0; ++n) row[s * c0 + n] += g[n] / kTwoSqrtPi;
        }
    }
    if (o.include_radial && o.normalize_radial) scale_block(row, widths.radial);

    if (o.include_angular) {
        add_angular_block(o, basis, widths, layout, scratch, K, row, control);
        if (o.normalize_angular) scale_block(row + widths.radial, widths.angular);
    }

    if (o.super_vector) {
        const double radial_scale = std::sqrt(o.radial_weight);
        const double angular_scale = std::sqrt(o.angular_weight);
        for (int64_t i = 0; i < widths.radial; ++i) row[i] *= radial_scale;
        for (int64_t i = widths.radial; i < widths.features; ++i) row[i] *= angular_scale;
        scale_block(row, widths.features);
    }
}

}  // namespace

void compute_quelm_mlff_batch(const QuelmMlffContext& ctx, ComputeControl& control, int num_threads) {
    const ChannelLayout layout = channel_layout(*ctx.options, *ctx.basis);
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    const NeighborSearchSpec search{ctx.options->r_cut, false, false};
    parallel_for_atom_neighbors(*ctx.batch, search, &control, loop, [&](int64_t atom, const AtomNeighbors& nb, int) {
        compute_quelm_mlff_atom(ctx, layout, atom, nb, thread_scratch(), control);
    });
}

}  // namespace kelvane
