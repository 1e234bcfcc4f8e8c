/*
 * Computes the native moment-tensor descriptor of each atom. For every neighbour inside [min_dist,
 * max_dist] it forms, per channel (species, radial power q, Chebyshev order n), a cutoff-weighted
 * radial value. It adds that value, times each tensor power of the unit bond vector up to
 * max_rank, into a moment buffer. The atom's row then holds, per channel, the scalar moment and
 * the full traces of its even-rank tensors, followed by dot products of same-rank tensors for
 * every unordered channel pair. Per-thread scratch is cut from one storage vector sized before the
 * parallel region.
 */
#include "potential_models/mtp_native_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/numerics.hpp"
#include "potential_models/mtp_parallel.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalidMtpParameters = "invalid MTP parameters";
constexpr double kPi = 3.141592653589793;

constexpr int64_t power_of_three(int32_t n) {
    int64_t p = 1;
    for (int32_t k = 0; k < n; ++k) p *= 3;
    return p;
}

// (3^n − 1)/2 = 3^0 + … + 3^(n−1): the start of rank n in a stack of ranks.
constexpr int64_t rank_start(int32_t n) { return (power_of_three(n) - 1) / 2; }

// One thread's storage: the moment buffer, the product chain of one channel,
// and the Chebyshev and power values of one neighbour.
struct NativeScratch {
    // Holds p · rank_start(g + 1) values; rank L of channel c starts at p · rank_start(L) + c ·
    // 3^L.
    double* moments;
    // Holds rank_start(g + 1) values, with rank L starting at rank_start(L).
    double* chain;
    double* chebyshev;
    double* powers;
};

void compute_native_atom(const MtpNativeContext& ctx, int64_t atom, const AtomNeighbors& entries,
                         const NativeScratch& scratch, ComputeControl& control) {
    const int32_t nb = ctx.radial_basis_size;
    const int32_t nr = ctx.radial_funcs_count;
    const int32_t g = ctx.max_rank;
    const int64_t p = ctx.channels;
    double* row = ctx.out + atom * ctx.count;
    std::fill(row, row + ctx.count, 0.0);
    double* moments = scratch.moments;
    // A thread reuses its scratch across atoms, so both the row and the moments are cleared first.
    std::fill(moments, moments + p * rank_start(g + 1), 0.0);
    const double window = ctx.max_dist - ctx.min_dist;

    for (int64_t e = 0; e < entries.size(); ++e) {
        // Cancellation is tested once every kMtpNeighborsPerCancelTest neighbours, the first time
        // after that many.
        if (e % kMtpNeighborsPerCancelTest == kMtpNeighborsPerCancelTest - 1) throw_if_cancelled(control);
        const int32_t neighbor = entries.neighbors[e];
        const int32_t* shift = entries.shifts.data() + 3 * e;
        // The atom itself, seen without a periodic shift, adds nothing, but its periodic images
        // do.
        if (neighbor == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const int32_t s = ctx.atom_species[neighbor];
        const double r = std::sqrt(std::max(0.0, entries.distances_sq[e]));
        // Written as a negation so that a NaN distance is skipped as well.
        if (!(r > 0.0 && r >= ctx.min_dist && r <= ctx.max_dist)) continue;

        const double x = (r - ctx.min_dist) / window;
        // A cosine cutoff that falls from 1 at min_dist to 0 at max_dist; x = 0.5 gives 0.5.
        const double fc = (std::cos(kPi * x) + 1.0) * 0.5;
        const double inv_r = 1.0 / r;
        const double* v = entries.vectors.data() + 3 * e;
        const double u[3] = {v[0] * inv_r, v[1] * inv_r, v[2] * inv_r};
        const double t = 2.0 * x - 1.0;
        double* cheb = scratch.chebyshev;
        cheb[0] = 1.0;
        if (nb > 1) cheb[1] = t;
        for (int32_t n = 2; n < nb; ++n) cheb[n] = 2.0 * t * cheb[n - 1] - cheb[n - 2];
        // q = 0 and q = 2 are formed directly, without the pow call.
        for (int32_t q = 0; q < nr; ++q) scratch.powers[q] = q == 0 ? 1.0 : (q == 2 ? x * x : std::pow(x, q));

        for (int32_t q = 0; q < nr; ++q) {
            const double weight = (fc * fc) * scratch.powers[q];
            for (int32_t n = 0; n < nb; ++n) {
                // The channel index runs fastest over n, then q, then species. With nr = 2 and nb
                // = 3, species 1, q 0 and n 2 give channel (1·2 + 0)·3 + 2 = 8.
                const int64_t c = (int64_t{s} * nr + q) * nb + n;
                double* chain = scratch.chain;
                chain[0] = weight * cheb[n];
                moments[c] += chain[0];
                // Entry k of rank L is entry k mod 3^(L−1) of rank L − 1 times
                // u[digit L − 1 of k]: the unit-vector factors multiply onto g
                // in index order.
                for (int32_t rank = 1; rank <= g; ++rank) {
                    const int64_t lower = power_of_three(rank - 1);
                    const double* prev = chain + rank_start(rank - 1);
                    double* cur = chain + rank_start(rank);
                    for (int d = 0; d < 3; ++d) {
                        for (int64_t k = 0; k < lower; ++k) cur[d * lower + k] = prev[k] * u[d];
                    }
                    const int64_t size = 3 * lower;
                    double* target = moments + p * rank_start(rank) + c * size;
                    for (int64_t k = 0; k < size; ++k) target[k] += cur[k];
                }
            }
        }
    }

    // Columns run per channel: the scalar moment, then one trace for each even rank up to g. Then,
    // for each rank 0 to g, there is one column per channel pair c1 ≤ c2. With p = 2 and g = 2,
    // that makes 2·2 + 3·3 = 13 columns.
    int64_t col = 0;
    for (int64_t c = 0; c < p; ++c) {
        row[col++] = moments[c];
        for (int32_t rank = 2; rank <= g; rank += 2) {
            const int32_t half = rank / 2;
            const double* tensor = moments + p * rank_start(rank) + c * power_of_three(rank);
            double trace = 0.0;
            for (int64_t j = 0; j < power_of_three(half); ++j) {
                // Digit t of J names the equal pair (i_{L−2−2t}, i_{L−1−2t}).
                int64_t index = 0;
                int64_t rest = j;
                for (int32_t d = 0; d < half; ++d) {
                    index += (rest % 3) * power_of_three(2 * (half - 1 - d));
                    rest /= 3;
                }
                // Multiplying by 4 turns each base-9 digit a of index into the base-3 digit pair
                // (a, a). For rank 2, j = 0, 1, 2 reads entries 0, 4 and 8, the diagonal xx, yy,
                // zz.
                trace += tensor[4 * index];
            }
            row[col++] = trace;
        }
    }
    for (int32_t rank = 0; rank <= g; ++rank) {
        const int64_t size = power_of_three(rank);
        const double* block = moments + p * rank_start(rank);
        for (int64_t c1 = 0; c1 < p; ++c1) {
            const double* a = block + c1 * size;
            for (int64_t c2 = c1; c2 < p; ++c2) {
                const double* b = block + c2 * size;
                double sum = 0.0;
                // A full contraction over all 3^rank entries; c1 = c2 gives the squared norm, and
                // rank 0 gives plain products of scalar moments.
                for (int64_t k = 0; k < size; ++k) sum += a[k] * b[k];
                row[col++] = sum;
            }
        }
    }
}

}  // namespace

int64_t mtp_native_moment_buffer_size(int64_t channels, int32_t max_rank) {
    // kInvalidMtpParameters is the error text that checked_mul receives for this product.
    return checked_mul(channels, rank_start(max_rank + 1), kInvalidMtpParameters);
}

void run_mtp_native_parallel(int num_threads, ComputeControl& control, const MtpNativeContext& context) {
    // Per-thread storage sized once, before the region.
    const int64_t moments = mtp_native_moment_buffer_size(context.channels, context.max_rank);
    const int64_t chain = rank_start(context.max_rank + 1);
    // The stride per thread covers the moments, the chain, nb Chebyshev values and nr powers, in
    // the order the scratch below cuts them.
    const int64_t stride = checked_add(checked_add(moments, chain, kInvalidMtpParameters),
                                       int64_t{context.radial_basis_size} + context.radial_funcs_count,
                                       kInvalidMtpParameters);
    std::vector<double> storage = mtp_thread_storage(stride, num_threads, "the MTP moment buffers");
    run_mtp_structures_parallel(*context.batch, context.max_dist, num_threads, control,
                                [&](int64_t atom, const AtomNeighbors& neighbors, int thread) {
                                    // Each thread index selects its own block, with blocks
                                    // mtp_thread_stride(stride) apart.
                                    double* base = storage.data() + thread * mtp_thread_stride(stride);
                                    const NativeScratch scratch{base, base + moments, base + moments + chain,
                                                                base + moments + chain + context.radial_basis_size};
                                    compute_native_atom(context, atom, neighbors, scratch, control);
                                });
}

}  // namespace kelvane
