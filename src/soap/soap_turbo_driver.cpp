#include "soap/soap_turbo_driver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "soap/soap_turbo_angular.hpp"
#include "soap/soap_turbo_radial.hpp"

namespace kelvane {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr int64_t kNeighborsPerCancelTest = 4096;

// Kept per thread across calls and sized for each centre: a warm thread
// does not allocate.
struct TurboWorkspace {
    std::vector<double> coefficients;  // 2 N n_lm
    EntryVector<double> full;          // F_full, every entry written per centre
    SoapTurboNeighborScratch neighbor;

    size_t held_bytes() const { return heap_bytes(coefficients, full, neighbor.radial, neighbor.angular); }
};

TurboWorkspace& thread_turbo_workspace(const SoapTurboLayout& layout) {
    thread_local KeptScratch<TurboWorkspace> kept;
    TurboWorkspace& ws = *kept;
    ws.coefficients.resize(static_cast<size_t>(layout.coefficient_count));
    ws.full.resize(static_cast<size_t>(layout.full_features));
    // Both are written in full for every neighbour.
    ws.neighbor.radial.resize(static_cast<size_t>(kSoapTurboMaxAlpha));
    ws.neighbor.angular.resize(static_cast<size_t>(2 * layout.n_lm));
    return ws;
}

}  // namespace

void soap_turbo_power_spectrum(const double* c, int64_t N, int L, int64_t n_lm, double* full) {
    int64_t q = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double* ci = c + 2 * i * n_lm;
        for (int64_t j = i; j < N; ++j) {
            const double* cj = c + 2 * j * n_lm;
            const double w0 = i == j ? 1.0 : kSqrt2;
            const double w1 = i == j ? 2.0 : 2.0 * kSqrt2;
            for (int l = 0; l <= L; ++l) {
                const int64_t k0 = 2 * (static_cast<int64_t>(l) * (l + 1) / 2);
                double p = 0.0;
                for (int m = 0; m <= l; ++m) {
                    const int64_t k = k0 + 2 * m;
                    p += (ci[k] * cj[k] + ci[k + 1] * cj[k + 1]) * (m == 0 ? w0 : w1);
                }
                full[q++] = p;
            }
        }
    }
}

void soap_turbo_feature_row(const SparseFeatureMap& map, const double* full, double* row) {
    const int64_t F = map.rows();
    for (int64_t q = 0; q < F; ++q) {
        double v = 0.0;
        for (int64_t e = map.row_start[q]; e < map.row_start[q + 1]; ++e) v += map.weight[e] * full[map.index[e]];
        row[q] = v;
    }
    // Finite options can still overflow a product; such a row is refused, and
    // so is one whose norm lies beyond the double range (it would silently
    // become zero).
    const char* message = "SOAPTurbo features are not finite";
    require_finite_values(row, F, message);
    const double norm = sum_of_squares(row, F).norm();
    if (!is_finite(norm)) throw std::invalid_argument(message);
    if (norm < 1e-5) return;
    for (int64_t q = 0; q < F; ++q) row[q] /= norm;
}

void run_soap_turbo(const StructureBatch& batch, const SoapTurboOptions& o, const SparseFeatureMap& map,
                    double* out, ComputeControl& control) {
    control.reset(batch.n_structures);
    const FirstSpeciesIndexMap first = build_first_species_index(o.species);
    std::vector<char> central_mask(o.species.size(), o.central_species.empty() ? 1 : 0);
    for (const int32_t z : o.central_species) central_mask[first.at(z)] = 1;
    std::vector<SoapTurboRadialBasis> bases;
    bases.reserve(o.species.size());
    for (size_t s = 0; s < o.species.size(); ++s) bases.push_back(build_soap_turbo_radial_basis(o, s));
    const SoapTurboLayout layout = soap_turbo_layout(o);
    const std::vector<double> norms = soap_turbo_harmonic_norms(o.l_max);
    // The Poly3Gauss centre term depends on the species alone.
    std::vector<std::vector<double>> centre_terms(o.species.size());
    if (o.basis == soap_turbo_poly3_gauss) {
        for (size_t s = 0; s < o.species.size(); ++s) {
            if (o.central_weight[s] != 0.0) centre_terms[s] = soap_turbo_central_gaussian_term(o, bases, s);
        }
    }
    const std::vector<int32_t> atom_species = atom_species_indices(batch, first, &control);
    // What any structure's search would refuse stops the batch before one runs or is counted.
    const NeighborSearchSpec spec{o.rcut_hard, false, true};
    check_neighbor_searches(batch, spec);

    const SoapTurboExpansionContext context{&o, &bases, &layout.block_offset, &norms, layout.n_lm};
    const int64_t N = layout.radial_total, n_lm = layout.n_lm, F = layout.features;
    // A centre's own density depends on its species alone: expanded once
    // into zeros here, it starts the coefficients of every such centre.
    const double zero[3] = {0.0, 0.0, 0.0};
    std::vector<std::vector<double>> own_densities(o.species.size());
    SoapTurboNeighborScratch own_scratch = make_soap_turbo_neighbor_scratch(n_lm);
    for (size_t s = 0; s < o.species.size(); ++s) {
        if (!central_mask[s]) continue;
        own_densities[s].assign(static_cast<size_t>(layout.coefficient_count), 0.0);
        accumulate_soap_turbo_expansion(context, own_densities[s].data(), s, 0.0, zero, true, own_scratch);
    }

    // Each row depends on its own neighbours alone, so rows do not depend on
    // the thread count; only central atoms are searched. Atoms outside every
    // structure are not visited: the frame clears their rows.
    ParallelLoopOptions loop;
    loop.num_threads = o.num_threads;
    loop.count_completed = true;
    loop.raise_cancelled = true;
    const auto run_atom = [&](const StructureNeighborSearch& search, int64_t t, int) {
        const auto s = static_cast<size_t>(atom_species[static_cast<size_t>(t)]);
        if (!central_mask[s]) {
            std::fill(out + t * F, out + (t + 1) * F, 0.0);
            return;
        }
        AtomNeighbors& nb = thread_atom_neighbors();
        if (!search.visit(t, &control, nb)) throw CancelledError();
        TurboWorkspace& ws = thread_turbo_workspace(layout);
        double* c = ws.coefficients.data();
        std::copy(own_densities[s].begin(), own_densities[s].end(), c);
        for (int64_t e = 0; e < nb.size(); ++e) {
            if (e % kNeighborsPerCancelTest == kNeighborsPerCancelTest - 1) throw_if_cancelled(control);
            const auto ue = static_cast<size_t>(e);
            const int32_t j = nb.neighbors[ue];
            const int32_t* shift = &nb.shifts[3 * ue];
            if (j == t && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double r = std::sqrt(std::max(nb.distances_sq[ue], 0.0));
            accumulate_soap_turbo_expansion(context, c, static_cast<size_t>(atom_species[static_cast<size_t>(j)]), r,
                                            &nb.vectors[3 * ue], false, ws.neighbor);
        }
        const std::vector<double>& centre = centre_terms[s];
        for (size_t n = 0; n < centre.size(); ++n) {
            c[2 * (layout.block_offset[s] + static_cast<int64_t>(n)) * n_lm] += centre[n];
        }
        soap_turbo_power_spectrum(c, N, o.l_max, n_lm, ws.full.data());
        soap_turbo_feature_row(map, ws.full.data(), out + t * F);
    };
    parallel_for_structure_searches(batch, spec, &control, loop, run_atom);
}

}  // namespace kelvane
