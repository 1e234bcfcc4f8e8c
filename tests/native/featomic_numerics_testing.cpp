// Internal numerics of the Featomic-defined descriptors: special functions,
// the Gaussian-type radial basis with its cache, the real harmonics and
// the pieces of LODE.
#include <array>
#include <vector>

#include "spherical/gto_radial_basis.hpp"
#include "spherical/gto_radial_table.hpp"
#include "spherical/lode_potential.hpp"
#include "spherical/lode_radial.hpp"
#include "spherical/lode_reciprocal.hpp"
#include "spherical/special_functions.hpp"
#include "spherical/spherical_harmonics.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Expects a square list of rows: n is the row count, and every row must hold at least n values.
py::array_t<double> matrix(const std::vector<std::vector<double>>& rows) {
    const py::ssize_t n = static_cast<py::ssize_t>(rows.size());
    py::array_t<double> out({n, n});
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < n; ++j) out.mutable_at(i, j) = rows[i][j];
    return out;
}

// Exposes the basis fields as a dict, with the nested transform rows turned into an n x n array.
py::dict basis_fields(const GtoRadialBasis& basis) {
    py::dict d;
    d["n_radial"] = basis.n_radial;
    d["radius"] = basis.radius;
    d["l"] = basis.l;
    d["widths"] = basis.widths;
    d["exponents"] = basis.exponents;
    d["gamma_nl"] = basis.gamma_nl;
    d["k_prefactors"] = basis.k_prefactors;
    d["gamma_l"] = basis.gamma_l;
    d["transform"] = matrix(basis.transform);
    return d;
}

// Builds a fresh basis on each call, so no cache is involved. scratch is working storage for the
// integral routine.
std::vector<double> radial_integrals(int32_t n_radial, double radius, int32_t basis_l, double r, int32_t l,
                                     double density_width) {
    const GtoRadialBasis basis(n_radial, radius, basis_l);
    std::vector<double> out, scratch;
    basis.radial_integrals(r, l, density_width, out, scratch);
    return out;
}

// One cache for the whole test process, as a thread would keep it.
py::dict cached_bases(int32_t max_radial, int32_t max_angular, double radius) {
    // Function-local static, so the cache persists across calls for the life of the test process.
    // The returned key shows the parameters it holds after this call.
    static GtoBasisCache cache;
    const std::vector<GtoRadialBasis>& bases = cached_gto_bases(cache, max_radial, max_angular, radius);
    py::list list;
    for (const GtoRadialBasis& b : bases) list.append(basis_fields(b));
    py::dict d;
    d["key"] = py::make_tuple(cache.max_radial, cache.max_angular, cache.radius);
    d["bases"] = list;
    return d;
}

// p is working storage for the harmonics routine; only y is returned.
std::vector<double> harmonics(std::array<double, 3> v, int32_t max_angular) {
    std::vector<double> y, p;
    compute_real_spherical_harmonics(v.data(), max_angular, y, p);
    return y;
}

// Radial values at each r for l = 0..max_angular, (n_r, L+1, N), by the exact
// per-neighbour evaluation or by the tables, with the tables' build record.
py::dict gto_radial_values(int32_t max_radial, int32_t max_angular, double cutoff, double density_width,
                           const std::vector<double>& rs) {
    const std::vector<GtoRadialBasis> bases = build_gto_bases(max_radial, max_angular, cutoff);
    GtoRadialTableCache cache;
    const GtoRadialTables& tables = cached_gto_radial_tables(cache, bases, max_angular, density_width, nullptr, 0);
    // L = max_angular + 1 degrees and N = max_radial + 1 values per degree give the (n_r, L, N)
    // output shape.
    const py::ssize_t n_r = static_cast<py::ssize_t>(rs.size()), L = max_angular + 1, N = max_radial + 1;
    py::array_t<double> exact({n_r, L, N}), fast({n_r, L, N});
    std::vector<double> radial, scratch, values(static_cast<size_t>(N));
    for (py::ssize_t i = 0; i < n_r; ++i) {
        for (py::ssize_t l = 0; l < L; ++l) {
            bases[l].radial_integrals(rs[i], static_cast<int32_t>(l), density_width, radial, scratch);
            // When the table does not cover an r (it returns false), the exact values are copied
            // in, so fast equals exact at that point.
            if (!evaluate_gto_radial_table(tables[l], rs[i], values.data())) values = radial;
            for (py::ssize_t n = 0; n < N; ++n) {
                exact.mutable_at(i, l, n) = radial[n];
                fast.mutable_at(i, l, n) = values[n];
            }
        }
    }
    py::list records;
    for (const GtoRadialTable& t : tables) {
        py::dict d;
        d["n_intervals"] = t.n_intervals;
        d["exact_intervals"] = t.exact_intervals;
        d["scale"] = t.scale;
        d["max_error"] = t.max_error;
        // The byte count is the coefficient doubles plus the element count of exact.
        d["bytes"] = t.coefficients.size() * sizeof(double) + t.exact.size();
        records.append(d);
    }
    py::dict d;
    d["exact"] = exact;
    d["fast"] = fast;
    d["tables"] = records;
    return d;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("checked_tgamma", &checked_tgamma);
    m.def("hypergeometric_1f1", &hypergeometric_1f1);
    m.def("hypergeometric_1f1_asymptotic", &hypergeometric_1f1_asymptotic);
    m.def("exponential_integral_e1", &exponential_integral_e1);
    m.def("gto_radial_basis",
          [](int32_t n, double radius, int32_t l) { return basis_fields(GtoRadialBasis(n, radius, l)); });
    m.def("gto_radial_integrals", &radial_integrals);
    m.def("gto_cached_bases", &cached_bases);
    m.def("gto_radial_values", &gto_radial_values);
    m.def("real_spherical_harmonics", &harmonics);
}

// ---------------------------------------------------------------- LODE

namespace {

// Each of the seven columns per reciprocal vector holds, in order, kx, ky, kz, ux, uy, uz and
// norm.
py::array_t<double> reciprocal_vectors(std::array<double, 9> cell, double k_cutoff) {
    const std::vector<ReciprocalVector> k = compute_reciprocal_vectors(cell, k_cutoff);
    py::array_t<double> out({static_cast<py::ssize_t>(k.size()), py::ssize_t{7}});
    for (size_t q = 0; q < k.size(); ++q) {
        const double row[7] = {k[q].kx, k[q].ky, k[q].kz, k[q].ux, k[q].uy, k[q].uz, k[q].norm};
        for (int c = 0; c < 7; ++c) out.mutable_at(q, c) = row[c];
    }
    return out;
}

// The output holds n_radial values for the single k and degree l, computed on a freshly built
// basis.
std::vector<double> radial_values(int32_t n_radial, double radius, int32_t basis_l, double k, int32_t l) {
    const GtoRadialBasis basis(n_radial, radius, basis_l);
    std::vector<double> out(static_cast<size_t>(n_radial)), scratch;
    lode_radial_values(basis, k, l, out.data(), scratch);
    return out;
}

// Sizes of a radial cache fed n_structures structures of n_k new |k| each.
std::vector<int64_t> radial_cache_sizes(int32_t max_radial, int32_t max_angular, int64_t n_structures, int64_t n_k) {
    // Both cache preparation and bases use the fixed radius 5.0.
    LodeRadialCache cache;
    const std::vector<GtoRadialBasis> bases = build_gto_bases(max_radial, max_angular, 5.0);
    std::vector<double> scratch;
    std::vector<int64_t> sizes;
    // k starts at 0.1 and grows by 1e-7 on every lookup and never repeats, so each structure
    // presents only |k| values not seen before. The cache size is recorded after each structure.
    double k = 0.1;
    for (int64_t s = 0; s < n_structures; ++s) {
        prepare_lode_radial_cache(cache, max_radial, max_angular, 5.0, n_k);
        for (int64_t q = 0; q < n_k; ++q, k += 1e-7) lode_radial_lookup(cache, bases, k, scratch);
        sizes.push_back(static_cast<int64_t>(cache.values.size()));
    }
    return sizes;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("lode_reciprocal_vectors", &reciprocal_vectors);
    m.def("lode_potential_coefficient", &lode_potential_coefficient);
    m.def("lode_radial_values", &radial_values);
    m.def("lode_radial_cache_sizes", &radial_cache_sizes);
}
