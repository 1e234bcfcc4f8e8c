/*
 * Computes the MLIP-2 MTP descriptor for every atom of a batch. run_mlip2_parallel allocates one
 * scratch slice per thread before the parallel region, and run_mtp_structures_parallel calls its
 * lambda once per atom with that atom's neighbours and a thread index. compute_mlip2_atom sums
 * basic moments over the neighbours within max_dist, each from a Chebyshev radial expansion times
 * powers of the bond vector. It then combines the moments through the alpha_index_times rows and
 * writes a 1 followed by the mapped moments into the atom's output row. A non-finite value in any
 * column fails the compute.
 */
#include "potential_models/mlip2_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/numerics.hpp"
#include "potential_models/mtp_parallel.hpp"

namespace kelvane {

namespace {

// The shared message for rows holding a non-finite value.
constexpr const char* kNotFinite = "MLIP-2 MTP features are not finite";

// Pointers into one thread's slice, laid out in run_mlip2_parallel; the contents are overwritten
// for every atom and every neighbour.
struct Mlip2Scratch {
    double* moments;  // M
    double* basis;    // B
    double* radial;   // R
    double* rho;      // L + 1 each
    double* px;
    double* py;
    double* pz;
};

void compute_mlip2_atom(const Mlip2Context& ctx, int64_t atom, const AtomNeighbors& entries,
                        const Mlip2Scratch& scratch, ComputeControl& control) {
    const OfficialMtpModel& model = *ctx.model;
    const int64_t ns = model.species_count;
    const int32_t nb = model.radial_basis_size;
    const int32_t nr = model.radial_funcs_count;
    const int64_t top = ctx.max_tensor_rank;
    const bool repulsive = model.radial_basis_type == "RBChebyshev_repuls";
    // Each atom owns the row at atom * count, so threads never write the same row.
    double* row = ctx.out + atom * ctx.count;
    std::fill(row, row + ctx.count, 0.0);
    double* m = scratch.moments;
    // Moments accumulate over the neighbours, so they must start at zero for each atom.
    std::fill(m, m + model.alpha_moments_count, 0.0);
    const int64_t centre = ctx.atom_species[atom];

    for (int64_t e = 0; e < entries.size(); ++e) {
        // The cancellation test runs on the last neighbour of every group of
        // kMtpNeighborsPerCancelTest.
        if (e % kMtpNeighborsPerCancelTest == kMtpNeighborsPerCancelTest - 1) throw_if_cancelled(control);
        const int32_t neighbor = entries.neighbors[e];
        const int32_t* shift = entries.shifts.data() + 3 * e;
        // Only the atom itself with a zero cell shift is skipped; its periodic images with a
        // nonzero shift still contribute.
        if (neighbor == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        const int64_t s = ctx.atom_species[neighbor];
        const double r = std::sqrt(std::max(0.0, entries.distances_sq[e]));
        // The negated test also drops a NaN distance. A pair exactly at max_dist is kept, and its
        // basis is zero because r - max_dist is 0.
        if (!(r > 0.0 && r <= model.max_dist)) continue;
        // The repulsive basis evaluates the radial functions no closer than min_dist; the powers
        // below still use the true r.
        const double r_basis = repulsive ? std::max(model.min_dist, r) : r;
        mlip2_chebyshev_basis(r_basis, model.min_dist, model.max_dist, nb, model.scaling, scratch.basis);
        // The coefficients of the (centre species, neighbour species) pair, in the layout
        // read_radial_coeffs fills: ns·ns blocks of nr functions of nb values each.
        const double* coeffs = model.radial_coeffs.data() + (centre * ns + s) * nr * nb;
        for (int32_t mu = 0; mu < nr; ++mu) {
            double q = 0.0;
            for (int32_t k = 0; k < nb; ++k) q += coeffs[mu * nb + k] * scratch.basis[k];
            scratch.radial[mu] = q;
        }
        const double* v = entries.vectors.data() + 3 * e;
        // rho[j] = r^j and px, py, pz hold x^j, y^j, z^j, for j up to L.
        scratch.rho[0] = scratch.px[0] = scratch.py[0] = scratch.pz[0] = 1.0;
        for (int64_t j = 1; j <= top; ++j) {
            scratch.rho[j] = r * scratch.rho[j - 1];
            scratch.px[j] = scratch.px[j - 1] * v[0];
            scratch.py[j] = scratch.py[j - 1] * v[1];
            scratch.pz[j] = scratch.pz[j - 1] * v[2];
        }
        double* target = m;
        // Basic rows fill m[0], m[1] and so on in order. Each term is R_mu·x^a·y^b·z^c /
        // r^(a+b+c); for a=1, b=c=0 it is R_mu·x/r.
        for (const auto& [mu, a, b, c] : model.alpha_index_basic) {
            *target++ += (((scratch.px[a] * scratch.py[b]) * scratch.pz[c]) * scratch.radial[mu]) /
                         scratch.rho[a + b + c];
        }
    }
    // Rows run in file order, so a row may read moments written by earlier rows: m[k] +=
    // mult·m[i]·m[j].
    for (const auto& [i, j, mult, k] : model.alpha_index_times) m[k] += (static_cast<double>(mult) * m[i]) * m[j];
    row[0] = 1.0;
    for (size_t q = 0; q < model.alpha_moment_mapping.size(); ++q) row[1 + q] = m[model.alpha_moment_mapping[q]];
    // Every column is checked, the leading 1 included.
    for (int64_t col = 0; col < ctx.count; ++col) {
        if (!is_finite(row[col])) throw std::invalid_argument(kNotFinite);
    }
}

}  // namespace

// Returns 0 when there are no basic rows.
int64_t mlip2_max_tensor_rank(const OfficialMtpModel& model) {
    int64_t top = 0;
    for (const auto& [mu, a, b, c] : model.alpha_index_basic) top = std::max(top, int64_t{a} + b + c);
    return top;
}

// v0 = d², v1 = t·d², and each later term follows the Chebyshev recurrence, all scaled at the end.
// With min 0, max 5 and r 2.5: t = 0, d = -2.5, so v = 6.25, 0, -6.25 before scaling.
void mlip2_chebyshev_basis(double r, double min_dist, double max_dist, int32_t size, double scaling, double* v) {
    const double d = r - max_dist;
    v[0] = d * d;
    if (size > 1) {
        const double t = (r + r - (min_dist + max_dist)) / (max_dist - min_dist);
        v[1] = (t * d) * d;
        for (int32_t i = 2; i < size; ++i) v[i] = (2.0 * t) * v[i - 1] - v[i - 2];
    }
    for (int32_t i = 0; i < size; ++i) v[i] *= scaling;
}

// Scratch is allocated once for all threads, and each callback carves its thread's slice into the
// seven arrays of Mlip2Scratch.
void run_mlip2_parallel(int num_threads, ComputeControl& control, const Mlip2Context& context) {
    const OfficialMtpModel& model = *context.model;
    // The reader bounds M by the file size and L by kMaxMlip2TensorRank, so
    // these sums cannot overflow; the storage is allocated once, before the region.
    const int64_t powers = context.max_tensor_rank + 1;
    // Worked example: M 10, B 8, R 2 and L 4 give 10 + 8 + 2 + 4·5 = 40 doubles per thread.
    const int64_t stride = int64_t{model.alpha_moments_count} + model.radial_basis_size + model.radial_funcs_count +
                           4 * powers;
    std::vector<double> storage = mtp_thread_storage(stride, num_threads, "the MLIP-2 moment buffers");
    run_mtp_structures_parallel(*context.batch, model.max_dist, num_threads, control,
                                [&](int64_t atom, const AtomNeighbors& neighbors, int thread) {
                                    // The thread index selects a private slice, so no two
                                    // callbacks running at once share scratch.
                                    double* base = storage.data() + thread * mtp_thread_stride(stride);
                                    Mlip2Scratch scratch{};
                                    scratch.moments = base;
                                    scratch.basis = scratch.moments + model.alpha_moments_count;
                                    scratch.radial = scratch.basis + model.radial_basis_size;
                                    scratch.rho = scratch.radial + model.radial_funcs_count;
                                    scratch.px = scratch.rho + powers;
                                    scratch.py = scratch.px + powers;
                                    scratch.pz = scratch.py + powers;
                                    compute_mlip2_atom(context, atom, neighbors, scratch, control);
                                });
}

}  // namespace kelvane
