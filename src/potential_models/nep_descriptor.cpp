/*
 * Computes the NEP descriptor rows. Each atom's neighbours within the larger of the model's radial
 * and angular cut-offs add into radial sums and per-order angular sums. Those sums are then turned
 * into invariants and scaled into the row. compute_nep_descriptors maps element numbers to model
 * types, gives each thread slot its own scratch, and passes every atom to compute_nep_atom.
 * compute_nep_atom zeroes the scratch, picks a template instance by l_max and basis size, and
 * writes n_r radial columns followed by n_a·term_count angular columns. The whole output is
 * checked for finite values after the loop.
 */
#include "potential_models/nep_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "potential_models/nep_angular.hpp"

namespace kelvane {

namespace {

constexpr double kPi = 3.141592653589793;

// Throws at the first unknown element, before any scratch is allocated or any neighbour work is
// done.
std::vector<int32_t> nep_atom_types(const StructureBatch& batch, const NepModel& model) {
    std::vector<int32_t> types(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = model.type_of_number.find(batch.numbers[i]);
        if (found == model.type_of_number.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[static_cast<size_t>(i)] = static_cast<int32_t>(found->second);
    }
    return types;
}

// Σ_k c_k·f_k in increasing k from 0; B > 0 fixes b at compile time.
template <int B>
inline double basis_dot(const double* c, const double* f, int32_t b) {
    // With B > 0 the runtime size is ignored. That instance is only chosen when both basis sizes
    // are 8, so c[0…8] and f[0…8] are summed.
    if constexpr (B > 0) b = B;
    double sum = c[0] * f[0];
    for (int32_t k = 1; k <= b; ++k) sum += c[k] * f[k];
    return sum;
}

}  // namespace

NepScratch make_nep_scratch(const NepModel& model) {
    const size_t n_r = static_cast<size_t>(model.n_max_radial) + 1;
    const size_t n_a = static_cast<size_t>(model.n_max_angular) + 1;
    // A single basis buffer sized for the larger basis serves both the radial and the angular
    // evaluation, which run one after the other.
    const size_t basis = static_cast<size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1;
    return NepScratch{std::vector<double>(n_r), std::vector<double>(n_a * kNepBlockSize),
                      std::vector<double>(n_a * static_cast<size_t>(model.term_count)), std::vector<double>(basis)};
}

void nep_radial_basis(int32_t b, double cutoff, double r, double* f) {
    // fc is 1 at r = 0 and falls to 0 at r = cutoff.
    const double fc = std::cos((r * kPi) / cutoff) * 0.5 + 0.5;
    f[0] = fc;
    if (b == 0) return;
    const double q = r / cutoff;
    // x runs from 1 at r = 0 to −1 at r = cutoff. For example, r = cutoff/2 gives q = 0.5 and x =
    // (−1)·(−0.5) − 1 = −0.5.
    const double x = ((q - 1.0) + (q - 1.0)) * (q - 1.0) - 1.0;
    const double two_x = x + x;
    // The Chebyshev recurrence T_{k+1} = 2x·T_k − T_{k−1}, unrolled for the common size 8. It
    // gives the same values as the general loop below.
    if (b == 8) {
        const double t2 = two_x * x - 1.0;
        const double t3 = two_x * t2 - x;
        const double t4 = two_x * t3 - t2;
        const double t5 = two_x * t4 - t3;
        const double t6 = two_x * t5 - t4;
        const double t7 = two_x * t6 - t5;
        const double t8 = two_x * t7 - t6;
        f[1] = (x + 1.0) * 0.5 * fc;
        f[2] = (t2 + 1.0) * 0.5 * fc;
        f[3] = (t3 + 1.0) * 0.5 * fc;
        f[4] = (t4 + 1.0) * 0.5 * fc;
        f[5] = (t5 + 1.0) * 0.5 * fc;
        f[6] = (t6 + 1.0) * 0.5 * fc;
        f[7] = (t7 + 1.0) * 0.5 * fc;
        f[8] = (t8 + 1.0) * 0.5 * fc;
        return;
    }
    // Starts from T_0 = 1 and T_1 = x. Each f[k] is (T_k + 1)/2 · fc.
    double previous = 1.0, current = x;
    f[1] = (x + 1.0) * 0.5 * fc;
    for (int32_t k = 1; k < b; ++k) {
        const double next = two_x * current - previous;
        previous = current;
        current = next;
        f[k + 1] = (current + 1.0) * 0.5 * fc;
    }
}

namespace {

// The radial sums and the angular sums of orders 1 … L of one centre. L (and
// B, both basis sizes when positive) are template arguments so that the
// per-order and per-basis loops unroll.
template <int L, int B>
void accumulate_nep_sums(const NepModel& model, const AtomNeighbors& entries, const int32_t* types, int64_t centre,
                         NepScratch& scratch, const ComputeControl* control) {
    const int32_t n_types = model.type_count;
    const int32_t n_r = model.n_max_radial + 1;
    const int32_t n_a = model.n_max_angular + 1;
    const int32_t b_r = model.basis_size_radial;
    const int32_t b_a = model.basis_size_angular;
    const int64_t radial_stride = static_cast<int64_t>(n_r) * (b_r + 1);
    const int64_t angular_stride = static_cast<int64_t>(n_a) * (b_a + 1);
    double* q = scratch.radial.data();
    double* s = scratch.angular.data();
    double* f = scratch.basis.data();
    const int64_t t1 = types[centre];
    NepAngularFactors factors;
    for (int64_t e = 0; e < entries.size(); ++e) {
        // Large bases make one neighbour costly: poll now and then so a cancel is honoured promptly.
        if ((e & 255) == 255 && control != nullptr) throw_if_cancelled(*control);
        const double d2 = entries.distances_sq[e];
        // The negated test also skips a NaN distance.
        if (!(d2 > 0.0)) continue;  // the centre itself and coincident atoms
        // Pair index in row-major order by centre type. It selects this pair's cut-offs and
        // coefficient rows in the model.
        const int64_t p = t1 * n_types + types[entries.neighbors[e]];
        const double r = std::sqrt(d2);
        const double rc_radial = model.pair_radial_cutoffs[p];
        // The neighbour search used the largest cut-off, so entries beyond this pair's radial
        // cut-off are filtered out here.
        if (r < rc_radial) {
            nep_radial_basis(b_r, rc_radial, r, f);
            const double* c = model.radial_coefficients.data() + p * radial_stride;
            // Radial function n uses the pair's b_r + 1 coefficients, starting at n·(b_r + 1).
            for (int32_t n = 0; n < n_r; ++n) q[n] += basis_dot<B>(c + n * (b_r + 1), f, b_r);
        }
        if constexpr (L > 0) {
            const double rc_angular = model.pair_angular_cutoffs[p];
            if (r < rc_angular) {
                // Overwrites f with the angular basis. This is only safe because the radial use of
                // f has already finished above.
                nep_radial_basis(b_a, rc_angular, r, f);
                const double inv_r = 1.0 / r;
                const double* v = &entries.vectors[3 * e];
                nep_angular_factors<L>(v[0] * inv_r, v[1] * inv_r, v[2] * inv_r, factors);
                const double* c = model.angular_coefficients.data() + p * angular_stride;
                for (int32_t n = 0; n < n_a; ++n) {
                    const double a = basis_dot<B>(c + n * (b_a + 1), f, b_a);
                    double* block = s + n * kNepBlockSize;
                    // Order l fills 2l + 1 sums starting at l² − 1, so orders 1 to 8 fill the
                    // 80-value block.
                    for (int l = 1; l <= L; ++l) add_nep_angular_sums(factors, l, a, block);
                }
            }
        }
    }
}

template <int B>
void dispatch_nep_sums(int32_t l_max, const NepModel& model, const AtomNeighbors& entries, const int32_t* types,
                       int64_t centre, NepScratch& scratch, const ComputeControl* control) {
    // l_max above 7 uses order 8. The model parser limits l_max to the range 0 to 8.
    switch (l_max) {
        case 0: accumulate_nep_sums<0, B>(model, entries, types, centre, scratch, control); break;
        case 1: accumulate_nep_sums<1, B>(model, entries, types, centre, scratch, control); break;
        case 2: accumulate_nep_sums<2, B>(model, entries, types, centre, scratch, control); break;
        case 3: accumulate_nep_sums<3, B>(model, entries, types, centre, scratch, control); break;
        case 4: accumulate_nep_sums<4, B>(model, entries, types, centre, scratch, control); break;
        case 5: accumulate_nep_sums<5, B>(model, entries, types, centre, scratch, control); break;
        case 6: accumulate_nep_sums<6, B>(model, entries, types, centre, scratch, control); break;
        case 7: accumulate_nep_sums<7, B>(model, entries, types, centre, scratch, control); break;
        default: accumulate_nep_sums<8, B>(model, entries, types, centre, scratch, control); break;
    }
}

}  // namespace

void compute_nep_atom(const NepModel& model, const AtomNeighbors& entries, const int32_t* types, int64_t centre,
                      double* row, NepScratch& scratch, const ComputeControl* control) {
    const int32_t n_r = model.n_max_radial + 1;
    const int32_t n_a = model.n_max_angular + 1;
    const int32_t l_max = model.l_max;
    const double* q = scratch.radial.data();
    const double* s = scratch.angular.data();
    // Required because the accumulation only adds. Without this, sums from the previous atom on
    // the same thread would carry over.
    std::fill(scratch.radial.begin(), scratch.radial.end(), 0.0);
    std::fill(scratch.angular.begin(), scratch.angular.end(), 0.0);
    // Both basis sizes must be 8 for the specialised instance. Any other combination uses the
    // runtime-size loops.
    if (model.basis_size_radial == 8 && model.basis_size_angular == 8) {
        dispatch_nep_sums<8>(l_max, model, entries, types, centre, scratch, control);
    } else {
        dispatch_nep_sums<0>(l_max, model, entries, types, centre, scratch, control);
    }

    double* terms = scratch.terms.data();
    for (int32_t n = 0; n < n_a; ++n) {
        const double* block = s + n * kNepBlockSize;
        int32_t j = 0;
        // Terms are the l_max order invariants, then the set flags in order 0 to 5. Their count
        // therefore equals model.term_count. Storing at j·n_a + n makes the angular columns
        // term-major: every n for term 0, then every n for term 1, and so on.
        for (int l = 1; l <= l_max; ++l) terms[(j++) * n_a + n] = nep_order_term(block, l);
        for (int flag = 0; flag < 6; ++flag) {
            if (model.angular_flags[flag]) terms[(j++) * n_a + n] = nep_flag_term(flag, block);
        }
    }
    const double* scales = model.descriptor_scales.data();
    // The first n_r scales belong to the radial sums, and the rest match the term-major angular
    // columns. For example, n_r = n_a = 5 with term_count 5 gives 5 + 25 = 30 columns.
    for (int32_t c = 0; c < n_r; ++c) row[c] = scales[c] * q[c];
    const int64_t angular_columns = static_cast<int64_t>(n_a) * model.term_count;
    for (int64_t c = 0; c < angular_columns; ++c) row[n_r + c] = terms[c] * scales[n_r + c];
}

void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model, int32_t num_threads,
                             double* out, ComputeControl& control) {
    const std::vector<int32_t> types = nep_atom_types(batch, model);
    // A single search radius covers both kinds of term. Pair-specific cut-offs are applied inside
    // the accumulation.
    const double cutoff = std::max(model.max_angular_cutoff, model.max_radial_cutoff);
    const int64_t width = model.feature_count;

    // One scratch set per resolved thread slot, indexed by the thread number the loop passes in,
    // so threads never share working storage.
    std::vector<NepScratch> scratch(static_cast<size_t>(resolve_thread_count(num_threads)));
    for (NepScratch& one : scratch) one = make_nep_scratch(model);
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    const NeighborSearchSpec search{cutoff, false, false};
    parallel_for_atom_neighbors(batch, search, &control, loop,
                                [&](int64_t i, const AtomNeighbors& entries, int thread) {
                                    compute_nep_atom(model, entries, types.data(), i, out + i * width,
                                                     scratch[static_cast<size_t>(thread)], &control);
                                });
    // Runs only after every row has been written. It scans the full n_atoms·width output.
    require_finite_output(out, batch.n_atoms * width, "NEP features are not finite", &control, num_threads);
}

}  // namespace kelvane
