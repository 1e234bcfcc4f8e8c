#include "soap/soap_turbo_driver.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "soap/soap_turbo_angular.hpp"
#include "soap/soap_turbo_radial.hpp"

namespace kelvane {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr int64_t kNeighborsPerCancelTest = 4096;

struct TurboWorkspace {
    std::vector<double> coefficients;  // 2 N n_lm
    EntryVector<double> full;          // F_full, every entry written per centre
    SoapTurboNeighborScratch neighbor;
};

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
    // so is one whose norm overflows (it would silently become zero).
    const char* message = "SOAPTurbo features are not finite";
    require_finite_values(row, F, message);
    double sum = 0.0;
    for (int64_t q = 0; q < F; ++q) sum += row[q] * row[q];
    const double norm = std::sqrt(sum);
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
    const std::vector<int32_t> atom_species = atom_species_indices(batch, first);
    const NeighborList list = build_neighbor_list(batch, o.rcut_hard, &control, o.num_threads, false, true);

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
    // Only atoms inside a structure run; the frame clears the rows of the rest.
    const AtomRange atoms = atoms_in_structures(batch);
    const int threads = loop_thread_count(o.num_threads, atoms.size());
    std::vector<TurboWorkspace> workspaces(static_cast<size_t>(threads));
    for (TurboWorkspace& ws : workspaces) {
        ws.coefficients.assign(static_cast<size_t>(layout.coefficient_count), 0.0);
        ws.full.resize(static_cast<size_t>(layout.full_features));
        ws.neighbor = make_soap_turbo_neighbor_scratch(n_lm);
    }

    // Atoms run in parallel (each row depends on its own neighbours alone, so
    // rows do not depend on the thread count); a structure counts as finished
    // when its last atom is.
    std::vector<std::atomic<int64_t>> remaining(static_cast<size_t>(batch.n_structures));
    for (int64_t k = 0; k < batch.n_structures; ++k) {
        const int64_t atoms = batch.offsets[k + 1] - batch.offsets[k];
        remaining[static_cast<size_t>(k)].store(atoms, std::memory_order_relaxed);
        if (atoms == 0) control.add_completed();
    }
    ParallelLoopOptions loop;
    loop.num_threads = threads;
    loop.count_completed = false;
    loop.raise_cancelled = true;
    parallel_for_items(atoms.size(), &control, loop, [&](int64_t item, int thread) {
        const int64_t t = atoms.first + item;
        TurboWorkspace& ws = workspaces[static_cast<size_t>(thread)];
        const auto s = static_cast<size_t>(atom_species[static_cast<size_t>(t)]);
        if (central_mask[s]) {
            double* c = ws.coefficients.data();
            std::copy(own_densities[s].begin(), own_densities[s].end(), c);
            for (int64_t e = list.offsets[t]; e < list.offsets[t + 1]; ++e) {
                if ((e - list.offsets[t]) % kNeighborsPerCancelTest == kNeighborsPerCancelTest - 1) {
                    throw_if_cancelled(control);
                }
                const int32_t j = list.neighbors[e];
                const int32_t* shift = &list.shifts[3 * e];
                if (j == t && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
                const double r = std::sqrt(std::max(list.distances_sq[e], 0.0));
                accumulate_soap_turbo_expansion(context, c, static_cast<size_t>(atom_species[j]), r,
                                                &list.vectors[3 * e], false, ws.neighbor);
            }
            const std::vector<double>& centre = centre_terms[s];
            for (size_t n = 0; n < centre.size(); ++n) {
                c[2 * (layout.block_offset[s] + static_cast<int64_t>(n)) * n_lm] += centre[n];
            }
            soap_turbo_power_spectrum(c, N, o.l_max, n_lm, ws.full.data());
            soap_turbo_feature_row(map, ws.full.data(), out + t * F);
        } else {
            std::fill(out + t * F, out + (t + 1) * F, 0.0);
        }
        const int64_t k = std::upper_bound(batch.offsets, batch.offsets + batch.n_structures + 1, t) - batch.offsets - 1;
        if (remaining[static_cast<size_t>(k)].fetch_sub(1, std::memory_order_relaxed) == 1) control.add_completed();
    });
}

}  // namespace kelvane
