// Per-thread scratch of the SOAP expansion and its bounded radial caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kept_scratch.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_options.hpp"

namespace kelvane {

struct SoapKernels;

// Radial values keyed by the exact bits of a distance (or squared distance):
// an open-addressing table from key to a slot of `width` doubles. A cached
// value is bitwise the value that would be computed, so clearing the cache
// never changes a result; it is cleared when its basis changes and when it
// reaches its size bound, so a long run of distinct distances cannot grow it
// without limit.
struct SoapRadialCache {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> slots;  // slot index + 1; 0 marks an empty bucket
    std::vector<double> values;
    uint64_t basis_hash = 0;
    uint64_t width = 0;
    uint64_t used = 0;
    const SoapKernels* kernels = nullptr;  // the kernels that computed the values

    // Doubles kept per cache before it is cleared (2 MiB, so a worker's
    // cache stays near its core).
    static constexpr uint64_t max_values = uint64_t{1} << 18;

    void clear();
    // Clears the cache now if `count` more slots would pass the bound, so
    // the next `count` inserts keep every slot found before them.
    void reserve(uint64_t count);
    // Empties the cache unless it belongs to this basis, slot width and set
    // of kernels.
    void bind(uint64_t hash, uint64_t slot_width);
    // Offset into `values` of the slot for `key`, or -1 when absent.
    int64_t find(uint64_t key) const;
    // Appends a slot of `width` zeros for a key known to be absent and
    // returns its offset; may clear the cache first to respect the bound.
    int64_t insert(uint64_t key);

    size_t held_bytes() const { return heap_bytes(keys, slots, values); }
    // The most a cache of slots `slot_width` wide can hold.
    static double bytes_bound(uint64_t slot_width);

private:
    void grow();
};

struct SoapWorkspace {
    std::vector<double> harmonics;  // 4 x nlm: the solid harmonics of four neighbours
    std::vector<double> legendre;
    std::vector<double> harmonic_table;  // lm * K + e
    std::vector<double> neighbor_x, neighbor_y, neighbor_z;
    std::vector<double> neighbor_r2, neighbor_r;
    std::vector<uint8_t> neighbor_is_self;
    std::vector<int32_t> neighbor_species;
    std::vector<double> neighbor_weights;
    std::vector<double> gaussian_radial;
    std::vector<double> polynomial_density;
    SoapRadialCache polynomial_cache;
    SoapRadialCache gaussian_cache;
    std::vector<double> m_sums;
    std::vector<double> beta_sums;  // n x (2 l_max + 1): per-m sums mixed by the betas
    std::vector<double> polynomial_exponentials;  // 2G: exponentials of one slot's grid points
    std::vector<double> polynomial_factors;       // (2 l_max + 1) x 4: factors of a group of neighbours
    std::vector<uint64_t> group_offsets;
    std::vector<uint64_t> group_cursor;
    std::vector<double> coefficients;
    std::vector<double> species_sum;
    std::vector<double> spectrum;
    // A structure's average, on the thread that runs the structure: its
    // total and, run in order, its chunks' partial sum (core/chunk_sums.hpp).
    std::vector<double> average_total;
    std::vector<double> average_partials;

    size_t held_bytes() const {
        return heap_bytes(harmonics, legendre, harmonic_table, neighbor_x, neighbor_y, neighbor_z, neighbor_r2,
                          neighbor_r, neighbor_is_self, neighbor_species, neighbor_weights, gaussian_radial,
                          polynomial_density, polynomial_cache, gaussian_cache, m_sums, beta_sums,
                          polynomial_exponentials, polynomial_factors, group_offsets, group_cursor, coefficients,
                          species_sum, spectrum, average_total, average_partials);
    }
};

// Sizes of one computation, derived once from the checked options.
struct SoapLayout {
    int64_t n = 0;        // n_max
    int64_t L = 0;        // l_max + 1
    int64_t nlm = 0;      // L^2
    int64_t species = 0;  // S
    int64_t channels = 0; // C
    int64_t grid = 0;     // G
    int64_t coefficient_count = 0;  // C * n * nlm
    int64_t features = 0;           // F
};

SoapLayout soap_layout(const SoapOptions& options);

// Sizes the fixed-size vectors for this computation and binds the caches
// to the basis; vectors only grow, so a warm workspace does not allocate.
void size_soap_workspace(SoapWorkspace& ws, const SoapLayout& layout, const SoapOptions& options,
                         const SoapBasis& basis);

// The calling thread's workspace, created on first use and kept from call to
// call within the bound of core/kept_scratch.hpp.
SoapWorkspace& thread_soap_workspace();

}  // namespace kelvane
