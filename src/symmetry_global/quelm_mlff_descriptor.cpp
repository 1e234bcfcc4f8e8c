#include "symmetry_global/quelm_mlff_descriptor.hpp"

#include <algorithm>
#include <cmath>

#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"

namespace kelvane {

namespace {

constexpr double kTwoSqrtPi = 3.544907701811032;
constexpr double kFourPi = 12.566370614359172;
constexpr double kEightPiSquared = 78.95683520871486;

// Per-thread scratch, sized once per call for the longest neighbour row.
struct QuelmMlffScratch {
    std::vector<double> vectors;     // 3 per kept neighbour
    std::vector<double> distances;   // 1 per kept neighbour
    std::vector<int32_t> species;    // 1 per kept neighbour
    std::vector<double> channels;    // per kept neighbour: g_ln(r) for every degree in use, n < c_l
    std::vector<double> legendre;    // P_l(cos) for l = 0..l_max
};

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
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) sum += values[i] * values[i];
    if (sum > 1e-20) {
        const double inverse = 1.0 / std::sqrt(sum);
        for (int64_t i = 0; i < count; ++i) values[i] *= inverse;
    }
}

// Entry (i, j) of degree l's triangle sums, over the kept neighbours k (outer)
// and m (inner), P_l(cos angle km) G_l(k)[i] G_l(m)[j] f_l. G_l(k) is zero
// outside the neighbour's own species, so a pair (k, m) feeds exactly the
// entries whose i lies in species s_k and j in s_m: for s_k > s_m none of the
// stored triangle, otherwise a contiguous run of each row. Visiting the pairs
// in that order adds every entry's non-zero terms in the same order as the
// full double sum, and the left-out terms are exact zeros, so the values are
// the same to the last bit.
void add_angular_pairs(const QUELMMlffOptions& o, const QuelmMlffRadialBasis& basis, const QuelmMlffWidths& widths,
                       const ChannelLayout& layout, QuelmMlffScratch& scratch, int64_t K, double* row,
                       const ComputeControl& control) {
    const auto n_species = static_cast<int64_t>(o.species.size());
    const double* v = scratch.vectors.data();
    const double* r = scratch.distances.data();
    const int32_t* species = scratch.species.data();
    const double* channels = scratch.channels.data();
    double* legendre = scratch.legendre.data();
    for (int64_t k = 0; k < K; ++k) {
        throw_if_cancelled(control);
        const int32_t sk = species[k];
        const double* vk = v + 3 * k;
        for (int64_t m = 0; m < K; ++m) {
            if (m == k && o.exclude_self_interaction) continue;
            const int32_t sm = species[m];
            if (sm < sk) continue;
            const double* vm = v + 3 * m;
            double c = ((vm[1] * vk[1] + vm[0] * vk[0]) + vm[2] * vk[2]) / (r[m] * r[k]);
            c = c < 1.0 ? c : 1.0;
            c = std::max(c, -1.0);
            legendre[0] = 1.0;
            if (o.l_max >= 1) legendre[1] = c;
            for (int32_t i = 1; i < o.l_max; ++i) legendre[i + 1] = legendre_next(i, c, legendre[i], legendre[i - 1]);

            for (int32_t l = 0; l <= o.l_max; ++l) {
                const int64_t cl = basis.radial_counts[static_cast<size_t>(l)];
                const int64_t a = n_species * cl;
                const double p = legendre[l];
                const double f = (2.0 * l + 1.0) / kFourPi;
                const double* __restrict gk = channels + k * layout.width + layout.offset[static_cast<size_t>(l)];
                const double* __restrict gm = channels + m * layout.width + layout.offset[static_cast<size_t>(l)];
                double* __restrict block = row + widths.angular_start[static_cast<size_t>(l)];
                for (int64_t ni = 0; ni < cl; ++ni) {
                    const int64_t i = sk * cl + ni;
                    // (i, j) lies at i a - i (i - 1) / 2 + (j - i) of the row-major upper triangle.
                    double* __restrict entries = block + (i * a - i * (i - 1) / 2 - i) + sm * cl;
                    const double gki = gk[ni];
                    for (int64_t nj = (sm == sk ? ni : 0); nj < cl; ++nj) entries[nj] += p * ((gm[nj] * gki) * f);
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

void compute_quelm_mlff_atom(const QuelmMlffContext& ctx, const ChannelLayout& layout, int64_t atom,
                             QuelmMlffScratch& scratch, const ComputeControl& control) {
    const QUELMMlffOptions& o = *ctx.options;
    const QuelmMlffRadialBasis& basis = *ctx.basis;
    const QuelmMlffWidths& widths = *ctx.widths;
    const NeighborList& list = *ctx.list;
    double* row = ctx.out + atom * widths.features;

    int64_t K = 0;
    for (int64_t e = list.offsets[atom]; e < list.offsets[atom + 1]; ++e) {
        const double d2 = list.distances_sq[e];
        if (d2 <= 1e-24) continue;  // the centre itself and coincident images
        for (int c = 0; c < 3; ++c) scratch.vectors[3 * K + c] = list.vectors[3 * e + c];
        scratch.distances[K] = std::sqrt(d2);
        scratch.species[K] = ctx.atom_species[list.neighbors[e]];
        ++K;
    }
    if (K == 0) return;

    const int64_t c0 = basis.radial_counts[0];
    for (int64_t k = 0; k < K; ++k) {
        const int32_t s = scratch.species[k];
        const double r = scratch.distances[k];
        double* g = scratch.channels.data() + k * layout.width;
        for (int32_t l = 0; l < layout.degrees; ++l) {
            const int32_t cl = basis.radial_counts[static_cast<size_t>(l)];
            double* gl = g + layout.offset[static_cast<size_t>(l)];
            for (int32_t n = 0; n < cl; ++n) {
                gl[n] = quelm_mlff_radial_function(o, basis, l, n, r);
                if (l == 0 && o.include_radial) row[s * c0 + n] += gl[n] / kTwoSqrtPi;
            }
        }
    }
    if (o.include_radial && o.normalize_radial) scale_block(row, widths.radial);

    if (o.include_angular) {
        add_angular_pairs(o, basis, widths, layout, scratch, K, row, control);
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

void compute_quelm_mlff_structure(const QuelmMlffContext& ctx, const ChannelLayout& layout, int64_t s,
                                  QuelmMlffScratch& scratch, const ComputeControl& control) {
    for (int64_t a = ctx.batch->offsets[s]; a < ctx.batch->offsets[s + 1]; ++a) {
        throw_if_cancelled(control);
        compute_quelm_mlff_atom(ctx, layout, a, scratch, control);
    }
}

}  // namespace

void compute_quelm_mlff_batch(const QuelmMlffContext& ctx, ComputeControl& control, int num_threads) {
    const StructureBatch& batch = *ctx.batch;
    const NeighborList& list = *ctx.list;
    const ChannelLayout layout = channel_layout(*ctx.options, *ctx.basis);
    int64_t longest = 0;
    for (int64_t a = 0; a < batch.n_atoms; ++a) longest = std::max(longest, list.offsets[a + 1] - list.offsets[a]);

    const int threads = resolve_thread_count(num_threads);
    const char* message = kQuelmMlffParameterMessage;
    const auto rows = static_cast<size_t>(longest);
    const auto channel_values = static_cast<size_t>(checked_mul(longest, layout.width, message));
    std::vector<QuelmMlffScratch> scratch(static_cast<size_t>(threads));
    for (auto& w : scratch) {
        w.vectors.resize(3 * rows);
        w.distances.resize(rows);
        w.species.resize(rows);
        w.channels.resize(channel_values);
        w.legendre.resize(static_cast<size_t>(ctx.options->l_max) + 1);
    }

    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    if (batch.n_structures >= threads) {
        parallel_for_items(batch.n_structures, &control, loop, [&](int64_t s, int t) {
            compute_quelm_mlff_structure(ctx, layout, s, scratch[static_cast<size_t>(t)], control);
        });
        return;
    }
    // Too few structures to keep every thread busy: their atoms share the team.
    loop.count_completed = false;  // the structure, not its atoms, is the unit of progress
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const int64_t first = batch.offsets[s];
        parallel_for_items(batch.offsets[s + 1] - first, &control, loop, [&](int64_t i, int t) {
            compute_quelm_mlff_atom(ctx, layout, first + i, scratch[static_cast<size_t>(t)], control);
        });
        control.add_completed();
    }
}

}  // namespace kelvane
