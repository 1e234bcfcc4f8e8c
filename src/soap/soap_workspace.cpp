/*
 * Keeps per-thread scratch for the SOAP expansion and two bounded radial-value caches keyed by
 * exact distance bits. soap_layout derives the sizes once from the options, and
 * size_soap_workspace resizes the vectors and binds the matching cache to the basis hash and slot
 * width. Each cache is an open-addressing table with linear probing whose slot numbers index a
 * flat value array, so find and insert must agree on offset (slot - 1) * width.
 */
#include "soap/soap_workspace.hpp"

#include <algorithm>
#include <cmath>

#include "core/kept_scratch.hpp"
#include "core/numerics.hpp"
#include "soap/soap_kernels.hpp"

namespace kelvane {

void SoapRadialCache::clear() {
    // Keeps the vectors' capacity; a zero in slots marks every bucket empty again.
    std::fill(keys.begin(), keys.end(), 0);
    std::fill(slots.begin(), slots.end(), 0);
    values.clear();
    used = 0;
}

void SoapRadialCache::bind(uint64_t hash, uint64_t slot_width) {
    const SoapKernels* in_use = &soap_kernels();
    // Any change of basis, slot width or active kernels makes the cached values stale, so the
    // cache is emptied.
    if (hash == basis_hash && slot_width == width && in_use == kernels) return;
    clear();
    basis_hash = hash;
    width = slot_width;
    kernels = in_use;
}

int64_t SoapRadialCache::find(uint64_t key) const {
    if (slots.empty()) return -1;
    // The table size is 64 or a doubling of it, so masking wraps the probe; the probe ends because
    // insert keeps at least half the buckets empty.
    const uint64_t mask = slots.size() - 1;
    for (uint64_t b = soap_bits_hash(key) & mask;; b = (b + 1) & mask) {
        const uint64_t s = slots[b];
        if (s == 0) return -1;
        // Slot s (from 1) owns values[(s - 1) * width, s * width), matching the offset insert
        // returned.
        if (keys[b] == key) return static_cast<int64_t>((s - 1) * width);
    }
}

void SoapRadialCache::grow() {
    const uint64_t capacity = slots.empty() ? 64 : 2 * slots.size();
    std::vector<uint64_t> old_keys(capacity, 0), old_slots(capacity, 0);
    // After the swaps, keys and slots are the new zeroed tables and old_* hold the previous ones;
    // slot numbers move unchanged, so values need no copy.
    old_keys.swap(keys);
    old_slots.swap(slots);
    const uint64_t mask = capacity - 1;
    for (size_t k = 0; k < old_slots.size(); ++k) {
        if (old_slots[k] == 0) continue;
        uint64_t b = soap_bits_hash(old_keys[k]) & mask;
        while (slots[b] != 0) b = (b + 1) & mask;
        keys[b] = old_keys[k];
        slots[b] = old_slots[k];
    }
}

void SoapRadialCache::reserve(uint64_t count) {
    if (used > 0 && (used + count) * width > max_values) clear();
}

double SoapRadialCache::bytes_bound(uint64_t slot_width) {
    // A slot wider than the bound is kept alone; below, the values grow by
    // doubling to at most the bound, and the table of keys to four buckets
    // per slot.
    const double width = static_cast<double>(std::max<uint64_t>(slot_width, 1));
    const double bound = static_cast<double>(max_values);
    // A slot wider than the bound is stored alone; otherwise values may reach up to twice the
    // bound through doubling. For slot_width 64: 524288 doubles and 4 * 4098 buckets of 16 bytes,
    // 4456576 bytes.
    const double values = width > bound ? width : 2.0 * bound;
    const double buckets = 4.0 * (std::floor(bound / width) + 2.0);
    return 8.0 * values + 16.0 * buckets;
}

int64_t SoapRadialCache::insert(uint64_t key) {
    // The used > 0 test lets a single slot wider than max_values be stored after all.
    if (used > 0 && (used + 1) * width > max_values) clear();
    // Keeps the load at or below one half; the first insert creates the 64-bucket table.
    if (2 * (used + 1) > slots.size()) grow();
    const uint64_t mask = slots.size() - 1;
    uint64_t b = soap_bits_hash(key) & mask;
    while (slots[b] != 0) b = (b + 1) & mask;
    keys[b] = key;
    slots[b] = ++used;
    // Slots are appended in order, so this offset equals (used - 1) * width, as find computes.
    const int64_t offset = static_cast<int64_t>(values.size());
    values.resize(values.size() + width, 0.0);
    return offset;
}

SoapLayout soap_layout(const SoapOptions& o) {
    const char* message = "invalid SOAP parameters";
    SoapLayout s;
    s.n = o.n_max;
    s.L = static_cast<int64_t>(o.l_max) + 1;
    s.nlm = s.L * s.L;
    s.species = static_cast<int64_t>(o.species.size());
    s.channels = soap_channel_count(o);
    // The radial grid is sized only for the polynomial basis; other bases use no grid.
    s.grid = o.radial_basis == soap_basis_polynomial ? static_cast<int64_t>(o.radial_grid.size()) : 0;
    s.coefficient_count = checked_mul(checked_mul(s.channels, s.n, message), s.nlm, message);
    s.features = soap_feature_count(o);
    return s;
}

void size_soap_workspace(SoapWorkspace& ws, const SoapLayout& s, const SoapOptions& o, const SoapBasis& basis) {
    const char* message = "invalid SOAP parameters";
    ws.harmonics.resize(checked_mul(4, s.nlm, message));
    ws.legendre.resize(s.nlm);
    ws.m_sums.resize(checked_mul(2 * s.L + 1, s.n, message));
    ws.beta_sums.resize(checked_mul(2 * s.L + 1, s.n, message));
    ws.group_offsets.resize(s.species + 1);
    ws.group_cursor.resize(s.species);
    ws.coefficients.resize(s.coefficient_count);
    if (o.compression == soap_compression_species_summed_partner) {
        ws.species_sum.resize(checked_mul(s.n, s.nlm, message));
    }
    if (o.outer_average) ws.spectrum.resize(s.features);
    if (o.radial_basis == soap_basis_polynomial) {
        ws.polynomial_exponentials.resize(checked_mul(2, s.grid, message));
        ws.polynomial_factors.resize(checked_mul(2 * s.L - 1, 4, message));
        ws.polynomial_density.resize(checked_mul(checked_mul(s.channels, s.nlm, message), s.grid, message));
        // Polynomial slots hold L * G values and Gaussian slots L * n; either width change rebinds
        // and clears the cache.
        ws.polynomial_cache.bind(basis.polynomial_hash, static_cast<uint64_t>(s.L * s.grid));
    } else if (soap_gaussian_uses_cache(o, basis)) {
        ws.gaussian_cache.bind(basis.gaussian_hash, static_cast<uint64_t>(s.L * s.n));
    }
}

SoapWorkspace& thread_soap_workspace() {
    // Each thread keeps its own workspace, so caches and scratch are never shared between threads.
    thread_local KeptScratch<SoapWorkspace> workspace;
    return *workspace;
}

}  // namespace kelvane
