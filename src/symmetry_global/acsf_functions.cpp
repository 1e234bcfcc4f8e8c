/*
 * Fills one atom's ACSF row from its neighbour entries. compute_acsf_atom zeroes the row and adds
 * each neighbour's G1, G2 and G3 terms into the radial block of that neighbour's species. When G4
 * or G5 functions exist, it also records the neighbour in per-thread scratch. add_angular_terms
 * then visits each unordered pair of recorded neighbours once and adds into the block of their
 * species pair. make_acsf_atom_context fixes the shared widths and turns on a per-pair cache only
 * when G4 functions repeat an eta or a (zeta, lambda).
 */
#include "symmetry_global/acsf_functions.hpp"

#include <algorithm>
#include <vector>

#include "core/kept_scratch.hpp"

namespace kelvane {

namespace {

// Per-thread scratch reused by every atom this thread evaluates.
struct AcsfScratch {
    std::vector<AcsfNeighbor> neighbor_records;
    std::vector<double> eta_exponentials;
    std::vector<double> angular_powers;

    size_t held_bytes() const { return heap_bytes(neighbor_records, eta_exponentials, angular_powers); }
};

AcsfScratch& thread_scratch() {
    // thread_local gives each worker its own scratch, so atoms on different threads never share
    // these vectors.
    thread_local KeptScratch<AcsfScratch> scratch;
    return *scratch;
}

// Block layout: G1 at 0, then n_g2 G2 values, then n_g3 G3 values. For example, n_g2 = 2 puts the
// first G3 at offset 3.
void add_radial_terms(const AcsfOptions& o, double r, double c, double* block) {
    block[0] += c;
    double* g2 = block + 1;
    for (int64_t k = 0; k < o.n_g2; ++k) {
        const double eta = o.g2_params[2 * k];
        const double rs = o.g2_params[2 * k + 1];
        const double d = r - rs;
        g2[k] += std::exp(-eta * (d * d)) * c;
    }
    double* g3 = block + 1 + o.n_g2;
    for (int64_t k = 0; k < o.n_g3; ++k) g3[k] += std::cos(o.g3_params[k] * r) * c;
}

void add_angular_terms(const AcsfAtomContext& ctx, AcsfScratch& scratch, double* row) {
    const AcsfOptions& o = *ctx.options;
    const AcsfG4ParameterIndex& index = *ctx.g4_index;
    const double r_cut = o.r_cut;
    const double* g4 = o.g4_params.data();
    const double* g5 = o.g5_params.data();
    const int64_t block_width = o.n_g4 + o.n_g5;
    // Angular blocks start after all n_species radial blocks. Example: 2 species with radial_width
    // 4 start the angular blocks at column 8.
    const int64_t angular_base = ctx.n_species * ctx.radial_width;
    const AcsfNeighbor* records = scratch.neighbor_records.data();
    const int64_t n = static_cast<int64_t>(scratch.neighbor_records.size());
    double* eta_exp = scratch.eta_exponentials.data();
    double* powers = scratch.angular_powers.data();
    const int64_t n_etas = static_cast<int64_t>(index.unique_etas.size());
    const int64_t n_zl = static_cast<int64_t>(index.unique_zeta_lambda.size());

    int64_t steps = 0;
    for (int64_t k = 0; k < n; ++k) {
        // Cancellation is tested once per outer neighbour, because the inner loop over earlier
        // neighbours grows with k.
        if (ctx.control != nullptr) poll_cancellation(*ctx.control, steps, k + 1);
        const AcsfNeighbor& nk = records[k];
        // A zero distance would divide by zero in cos_theta below, so such entries take part in no
        // pair.
        if (nk.r == 0.0) continue;
        // j < k visits each unordered pair once; the factor 2.0 below accounts for the other
        // order.
        for (int64_t j = 0; j < k; ++j) {
            const AcsfNeighbor& nj = records[j];
            if (nj.r == 0.0) continue;
            const double ex = nk.dx - nj.dx, ey = nk.dy - nj.dy, ez = nk.dz - nj.dz;
            const double rjk2 = (ex * ex + ey * ey) + ez * ez;
            const double rjk = std::sqrt(rjk2);
            const bool within = rjk <= r_cut;
            if (!within && o.n_g5 == 0) continue;  // every G4 term is 0 and there is no G5
            // Outside r_cut the pair still counts for G5, which has no cutoff on the j-k side;
            // only G4 uses cjk.
            const double cjk = within ? acsf_cutoff(rjk, r_cut) : 0.0;
            // a4 sums all three squared sides of the triangle for G4, while a5 sums only the two
            // centre-to-neighbour sides for G5.
            const double a4 = (nj.r2 + nk.r2) + rjk2;
            const double a5 = nj.r2 + nk.r2;
            // Antiparallel or parallel images can round |cos| past 1; clamp so
            // the power of a negative base never turns a valid row into NaN.
            const double dot = (nj.dx * nk.dx + nj.dy * nk.dy) + nj.dz * nk.dz;
            const double cos_theta = std::clamp(dot / (nj.r * nk.r), -1.0, 1.0);
            // Example: species indices 1 and 0 give pair index 0 + 1*2/2 = 1, so the block starts
            // at angular_base + block_width.
            double* block = row + angular_base + acsf_pair_index(nj.species_index, nk.species_index) * block_width;

            if (within && o.n_g4 > 0) {
                // Each distinct eta's exponential is computed once per pair and then read by every
                // G4 function that maps to it through eta_index.
                if (ctx.use_eta_cache)
                    for (int64_t u = 0; u < n_etas; ++u) eta_exp[u] = std::exp(-index.unique_etas[u] * a4);
                if (ctx.use_angular_cache)
                    for (int64_t u = 0; u < n_zl; ++u)
                        powers[u] = acsf_angular_power(cos_theta, index.unique_zeta_lambda[u].first,
                                                       index.unique_zeta_lambda[u].second);
                for (int64_t q = 0; q < o.n_g4; ++q) {
                    const double eta = g4[3 * q], zeta = g4[3 * q + 1], lambda = g4[3 * q + 2];
                    const double kq = ctx.use_angular_cache ? powers[index.zeta_lambda_index[q]]
                                                            : acsf_angular_power(cos_theta, zeta, lambda);
                    const double eq = ctx.use_eta_cache ? eta_exp[index.eta_index[q]] : std::exp(-eta * a4);
                    block[q] += 2.0 * kq * eq * nj.fc * nk.fc * cjk;
                }
            }
            double* g5_block = block + o.n_g4;
            for (int64_t q = 0; q < o.n_g5; ++q) {
                const double eta = g5[3 * q], zeta = g5[3 * q + 1], lambda = g5[3 * q + 2];
                g5_block[q] += 2.0 * acsf_angular_power(cos_theta, zeta, lambda) * std::exp(-eta * a5) * nj.fc * nk.fc;
            }
        }
    }
}

}  // namespace

AcsfAtomContext make_acsf_atom_context(const AcsfOptions& options, const AcsfG4ParameterIndex& g4_index,
                                       const int32_t* atom_species, const ComputeControl* control) {
    AcsfAtomContext ctx;
    ctx.control = control;
    ctx.options = &options;
    ctx.g4_index = &g4_index;
    ctx.atom_species = atom_species;
    ctx.n_species = static_cast<int64_t>(options.species.size());
    ctx.radial_width = acsf_radial_width(options);
    ctx.feature_count = acsf_feature_count(options);
    ctx.has_angular = options.n_g4 >= 1 || options.n_g5 >= 1;
    // A cache pays only when some G4 functions share a value. With 3 G4 functions and 2 distinct
    // etas the eta cache is on; with all etas distinct it stays off.
    ctx.use_eta_cache = static_cast<int64_t>(g4_index.unique_etas.size()) < options.n_g4;
    ctx.use_angular_cache = static_cast<int64_t>(g4_index.unique_zeta_lambda.size()) < options.n_g4;
    return ctx;
}

void compute_acsf_atom(const AcsfAtomContext& ctx, const AtomNeighbors& nb, int64_t e, double* row) {
    const AcsfOptions& o = *ctx.options;
    // The row must start at zero because every term below is added with +=.
    std::fill(row, row + ctx.feature_count, 0.0);
    AcsfScratch& scratch = thread_scratch();
    const int64_t n = nb.size();
    if (ctx.has_angular) {
        scratch.neighbor_records.clear();
        // The records are cleared for each atom but keep their capacity from earlier atoms.
        scratch.neighbor_records.reserve(static_cast<size_t>(n));
        scratch.eta_exponentials.resize(ctx.g4_index->unique_etas.size());
        scratch.angular_powers.resize(ctx.g4_index->unique_zeta_lambda.size());
    }
    int64_t steps = 0;
    for (int64_t t = 0; t < n; ++t) {
        if (ctx.control != nullptr) poll_cancellation(*ctx.control, steps);
        const int32_t j = nb.neighbors[t];
        const int32_t* shift = &nb.shifts[3 * t];
        // Skips only the centre's own entry (same atom and zero shift); periodic images of the
        // centre still count as neighbours.
        if (j == e && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
        // The species index picks the radial block at s * radial_width and, for angular terms, the
        // species pair.
        const int64_t s = ctx.atom_species[j];
        const double r2 = nb.distances_sq[t];
        const double r = std::sqrt(r2);
        const double c = acsf_cutoff(r, o.r_cut);
        add_radial_terms(o, r, c, row + s * ctx.radial_width);
        if (ctx.has_angular) {
            const double* d = &nb.vectors[3 * t];
            // The cutoff value c is stored so every pair reuses each side's cutoff instead of
            // recomputing it.
            scratch.neighbor_records.push_back(AcsfNeighbor{d[0], d[1], d[2], r2, r, c, s});
        }
    }
    if (ctx.has_angular) add_angular_terms(ctx, scratch, row);
}

}  // namespace kelvane
