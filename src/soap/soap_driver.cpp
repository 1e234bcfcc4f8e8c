#include "soap/soap_driver.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "soap/soap_expansion.hpp"
#include "soap/soap_power_spectrum.hpp"
#include "soap/soap_workspace.hpp"

namespace kelvane {

namespace {

enum class Averaging { none, inner, outer };

Averaging averaging_of(const SoapOptions& o) {
    if (o.inner_average) return Averaging::inner;
    if (o.outer_average) return Averaging::outer;
    return Averaging::none;
}

// Finite inputs can still overflow a product; such a row is refused rather
// than returned as a result.
void check_row_finite(const double* row, int64_t count) {
    require_finite_values(row, count, "SOAP features are not finite");
}

// Per-thread sums in one block, each thread's sum a whole number of cache
// lines apart so that no two threads write the same line.
struct ThreadSums {
    int64_t stride = 0;
    std::vector<double> values;
    ThreadSums(int threads, int64_t size) : stride(size == 0 ? 0 : (size + 15) / 8 * 8) {
        values.assign(checked_mul(stride, threads, "invalid SOAP parameters") + 8, 0.0);
    }
    double* of(int t) { return values.data() + 8 + t * stride; }
};

// Per-thread sums added in thread order, then scaled by 1/count.
void reduce_thread_sums(ThreadSums& sums, int threads, double scale, double* out, int64_t size) {
    std::fill(out, out + size, 0.0);
    for (int t = 0; t < threads; ++t) {
        const double* part = sums.of(t);
        for (int64_t k = 0; k < size; ++k) out[k] += part[k];
    }
    for (int64_t k = 0; k < size; ++k) out[k] *= scale;
}

}  // namespace

void compute_soap_structure(const StructureBatch& structure, const SoapOptions& o, const NeighborList& list,
                            double* rows, ComputeControl& control, bool parallel_atoms, const SoapBasis& basis) {
    const int64_t first = structure.offsets[0];
    const int64_t n_s = structure.offsets[1] - first;
    const SoapLayout s = soap_layout(o);
    const std::vector<int32_t> atom_species = atom_species_indices(structure, basis.species_map);
    const Averaging mode = averaging_of(o);
    const int64_t F = s.features;
    const double inv_n = n_s > 0 ? 1.0 / static_cast<double>(n_s) : 0.0;

    SoapWorkspace& own = thread_soap_workspace();
    size_soap_workspace(own, s, o, basis);
    if (mode == Averaging::outer && n_s < 1) {
        std::fill(rows, rows + F, 0.0);
        return;
    }

    // One atom: expansion, then its row or its share of the average.
    const auto run_atom = [&](int64_t i, SoapWorkspace& ws, double* sum) {
        expand_soap_density(list, first + i, atom_species.data(), first, o, basis, s, ws);
        if (mode == Averaging::inner) {
            for (int64_t k = 0; k < s.coefficient_count; ++k) sum[k] += ws.coefficients[k];
        } else if (mode == Averaging::outer) {
            soap_power_spectrum(ws.coefficients.data(), ws.spectrum.data(), ws.species_sum.data(), o, basis, s);
            for (int64_t k = 0; k < F; ++k) sum[k] += ws.spectrum[k];
        } else {
            double* row = rows + i * F;
            soap_power_spectrum(ws.coefficients.data(), row, ws.species_sum.data(), o, basis, s);
            check_row_finite(row, F);
        }
    };

    const int64_t sum_size = mode == Averaging::inner ? s.coefficient_count : (mode == Averaging::outer ? F : 0);
    std::vector<double> mean(mode == Averaging::inner ? s.coefficient_count : 0, 0.0);
    std::vector<double> outer_sum;
    if (parallel_atoms) {
        const int threads = resolve_thread_count(o.num_threads);
        ThreadSums sums(threads, sum_size);
        ParallelLoopOptions loop;
        loop.num_threads = threads;
        loop.count_completed = false;
        loop.raise_cancelled = true;
        parallel_for_items(n_s, &control, loop, [&](int64_t i, int t) {
            if (t >= threads) throw std::logic_error("SOAP thread index out of range");
            SoapWorkspace& ws = thread_soap_workspace();
            size_soap_workspace(ws, s, o, basis);
            run_atom(i, ws, sums.of(t));
        });
        if (mode == Averaging::inner) {
            reduce_thread_sums(sums, threads, inv_n, mean.data(), s.coefficient_count);
        } else if (mode == Averaging::outer) {
            reduce_thread_sums(sums, threads, inv_n, rows, F);
        }
    } else {
        double* sum = nullptr;
        if (mode == Averaging::inner) {
            sum = mean.data();
        } else if (mode == Averaging::outer) {
            outer_sum.assign(F, 0.0);
            sum = outer_sum.data();
        }
        for (int64_t i = 0; i < n_s; ++i) {
            throw_if_cancelled(control);
            run_atom(i, own, sum);
        }
        if (mode == Averaging::inner) {
            for (double& v : mean) v *= inv_n;
        } else if (mode == Averaging::outer) {
            for (int64_t k = 0; k < F; ++k) rows[k] = outer_sum[k] * inv_n;
        }
    }
    if (mode == Averaging::inner) {
        // An empty structure gets the spectrum of zero coefficients.
        soap_power_spectrum(mean.data(), rows, own.species_sum.data(), o, basis, s);
    }
    if (mode != Averaging::none) check_row_finite(rows, F);
}

void compute_soap_batch(const StructureBatch& batch, const SoapOptions& o, double neighbor_cutoff, double* out,
                        ComputeControl& control, const SoapBasis& basis) {
    const int64_t F = soap_feature_count(o);
    const bool averaged = o.inner_average || o.outer_average;
    ParallelLoopOptions loop;
    loop.num_threads = o.num_threads;
    loop.count_completed = true;
    loop.raise_cancelled = true;
    parallel_for_items(batch.n_structures, &control, loop, [&](int64_t s, int) {
        int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        // Inside this loop the search returns early on a cancellation; the
        // loop raises it after the join.
        NeighborList& list = thread_soap_neighbor_list();
        const KeptNeighborList kept{list};
        build_neighbor_list(view, neighbor_cutoff, &control, 1, false, true, list);
        double* rows = out + (averaged ? s : batch.offsets[s]) * F;
        compute_soap_structure(view, o, list, rows, control, false, basis);
    });
}

}  // namespace kelvane
