// SOAP internals without a Python entry of their own: basis tables, hashes,
// the batched harmonics and the coefficients of one centre.
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_batch_harmonics.hpp"
#include "soap/soap_expansion.hpp"
#include "soap/soap_kernels.hpp"
#include "soap/soap_options.hpp"
#include "soap/soap_workspace.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Options from a dict of field names; unnamed fields keep their defaults.
SoapOptions options_from(const py::dict& d) {
    // Only keys present in the dict are read. Each value is cast to its field's own type, so a
    // value of the wrong type fails in the cast.
    SoapOptions o;
    const auto get = [&](const char* name, auto& field) {
        if (d.contains(name)) field = d[name].cast<std::decay_t<decltype(field)>>();
    };
    get("species", o.species);
    get("r_cut", o.r_cut);
    get("n_max", o.n_max);
    get("l_max", o.l_max);
    get("sigma", o.sigma);
    get("radial_basis", o.radial_basis);
    get("alphas", o.alphas);
    get("betas", o.betas);
    get("radial_grid", o.radial_grid);
    get("radial_weights", o.radial_weights);
    get("radial_values", o.radial_values);
    get("weighting_function", o.weighting_function);
    get("weighting_has_w0", o.weighting_has_w0);
    get("weighting_has_function", o.weighting_has_function);
    get("weighting_r0", o.weighting_r0);
    get("weighting_c", o.weighting_c);
    get("weighting_d", o.weighting_d);
    get("weighting_m", o.weighting_m);
    get("weighting_w0", o.weighting_w0);
    get("species_weights", o.species_weights);
    get("compression", o.compression);
    get("inner_average", o.inner_average);
    get("outer_average", o.outer_average);
    return o;
}

py::dict basis_tables(const py::dict& d) {
    // The options are checked before the basis is built from them.
    const SoapOptions o = options_from(d);
    check_soap_options(o);
    const SoapBasis b = build_soap_basis(o);
    py::dict out;
    out["prefactors"] = b.prefactors;
    out["harmonic_norms"] = b.harmonic_norms;
    out["gaussian_factors_a"] = b.gaussian_factors_a;
    out["gaussian_factors_b"] = b.gaussian_factors_b;
    out["gaussian_hash"] = b.gaussian_hash;
    out["polynomial_projection"] = b.polynomial_projection;
    out["polynomial_grid_weights"] = b.polynomial_grid_weights;
    out["polynomial_hash"] = b.polynomial_hash;
    out["pi_1_5"] = b.pi_1_5;
    return out;
}

py::array_t<double> batch_harmonics(int32_t l_max, const Array& xyz) {
    // Only l_max 3 and 4 are accepted.
    if (l_max != 3 && l_max != 4) throw std::invalid_argument("l_max must be 3 or 4");
    if (xyz.ndim() != 2 || xyz.shape(1) != 3) throw std::invalid_argument("xyz must have shape (K, 3)");
    // nlm = (l_max + 1)^2, so 16 rows for l_max 3 and 25 for 4.
    const int64_t K = xyz.shape(0), nlm = (l_max + 1) * (l_max + 1);
    std::vector<double> x(K), y(K), z(K);
    // Splits the rows of xyz into three separate coordinate arrays.
    for (int64_t e = 0; e < K; ++e) x[e] = xyz.at(e, 0), y[e] = xyz.at(e, 1), z[e] = xyz.at(e, 2);
    // One row per (l, m) and one column per point.
    py::array_t<double> out({nlm, K});
    soap_batch_harmonics(l_max, K, x.data(), y.data(), z.data(), out.mutable_data());
    return out;
}

// Coefficients (C, n_max, nlm) of one centre of a single periodic structure.
py::array_t<double> centre_coefficients(const py::dict& d, const py::array_t<int32_t>& numbers,
                                        const Array& positions, const Array& cell, int64_t centre) {
    const SoapOptions o = options_from(d);
    check_soap_options(o);
    const int64_t n_atoms = numbers.shape(0);
    // Positions must be (n_atoms, 3), the cell must have 9 values and centre must index an atom;
    // otherwise the call raises.
    if (positions.ndim() != 2 || positions.shape(0) != n_atoms || positions.shape(1) != 3 || cell.size() != 9 ||
        centre < 0 || centre >= n_atoms) {
        throw std::invalid_argument("bad structure");
    }
    // The offsets {0, n_atoms} make one structure span every atom, and the cell is periodic in all
    // three directions.
    int64_t offsets[2] = {0, n_atoms};
    const int32_t pbc[3] = {1, 1, 1};
    StructureBatch batch{numbers.data(), positions.data(), cell.data(), pbc, offsets, 1, n_atoms};
    check_batch_species(batch, o.species);
    const SoapBasis basis = build_soap_basis(o);
    const NeighborSearchSpec spec{soap_neighbor_cutoff(o), false, true};
    const StructureNeighborSearch search(batch, 0, spec, nullptr, 1);
    AtomNeighbors neighbors;
    // Gathers the neighbours of the chosen centre only.
    search.visit(centre, nullptr, neighbors);
    std::vector<int32_t> species(n_atoms);
    // Maps each atomic number to its species index; at() throws std::out_of_range for a number not
    // in the map.
    for (int64_t i = 0; i < n_atoms; ++i) species[i] = basis.species_map.at(numbers.data()[i]);
    const SoapLayout layout = soap_layout(o);
    SoapWorkspace ws;
    // The workspace is sized from the layout before the expansion writes into it.
    size_soap_workspace(ws, layout, o, basis);
    expand_soap_density(neighbors, centre, species.data(), o, basis, layout, ws, nullptr);
    py::array_t<double> out({layout.channels, layout.n, layout.nlm});
    // ws.coefficients is expected to hold channels * n * nlm values, in the order of the output
    // shape.
    std::copy(ws.coefficients.begin(), ws.coefficients.end(), out.mutable_data());
    return out;
}

// Bound of a radial cache: inserting distinct keys never keeps more than the
// bound, and a key that survives reads back its own slot.
py::dict radial_cache_probe(int64_t width, int64_t keys) {
    SoapRadialCache cache;
    // The cache is bound with the requested width before any insert.
    cache.bind(1, static_cast<uint64_t>(width));
    uint64_t peak = 0;
    int64_t wrong = 0;
    for (int64_t k = 0; k < keys; ++k) {
        // The multiplier is odd, so distinct k give distinct 64-bit keys.
        const int64_t at = cache.insert(static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ULL);
        cache.values[at] = static_cast<double>(k);
        // peak keeps the largest size the value store reached across all inserts.
        peak = std::max<uint64_t>(peak, cache.values.size());
        const int64_t again = cache.find(static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ULL);
        // A key counts as wrong when a find right after its insert returns another slot or a slot
        // holding a different value.
        if (again != at || cache.values[again] != static_cast<double>(k)) ++wrong;
    }
    py::dict out;
    out["peak_values"] = peak;
    out["bound"] = SoapRadialCache::max_values;
    out["wrong"] = wrong;
    return out;
}

}  // namespace

// exp of every value through the baseline or the automatically chosen kernels.
Array kernel_exp(const Array& x, bool baseline) {
    // baseline selects the baseline kernel set; otherwise the automatically chosen set is used.
    const SoapKernels& k = baseline ? soap_kernels_baseline() : soap_kernels();
    // The output is one-dimensional with x.size() entries, whatever the shape of x.
    Array out(x.size());
    k.exp_values(x.data(), x.size(), out.mutable_data());
    return out;
}

KELVANE_TESTING_REGISTER(m) {
    m.def("soap_kernel_exp", &kernel_exp);
    m.def("soap_force_baseline_kernels", &soap_force_baseline_kernels);
    m.def("soap_avx2_kernels_available", &soap_avx2_kernels_available);
    m.def("soap_basis_tables", &basis_tables);
    m.def("soap_value_hash", &soap_value_hash);
    m.def("soap_batch_harmonics", &batch_harmonics);
    m.def("soap_centre_coefficients", &centre_coefficients);
    m.def("soap_radial_cache_probe", &radial_cache_probe);
}
