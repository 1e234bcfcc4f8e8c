// The QUELM-MLFF special functions and radial basis, which have no Python entry of their own.
#include <cstdint>
#include <vector>

#include "spherical/spherical_bessel_j.hpp"
#include "symmetry_global/quelm_mlff_basis.hpp"
#include "symmetry_global/quelm_mlff_options.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <class F>
py::array_t<double> map_values(const Array& x, F f) {
    // The output has the same shape as x. Array's forcecast and c_style give contiguous doubles,
    // so the flat loop over x.size() covers every element.
    py::array_t<double> out(x.request().shape);
    const double* in = x.data();
    double* o = out.mutable_data();
    for (py::ssize_t i = 0; i < x.size(); ++i) o[i] = f(in[i]);
    return out;
}

// Options with a single species and the given radial settings. Validation runs here, so bad sizes
// raise before any basis is built.
QUELMMlffOptions basis_options(int32_t n_radial, int32_t l_max, double r_cut, int32_t cutoff_function) {
    QUELMMlffOptions o;
    o.species = {1};
    o.n_radial = n_radial;
    o.l_max = l_max;
    o.r_cut = r_cut;
    o.cutoff_function = cutoff_function;
    validate_quelm_mlff_options(o);
    return o;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("spherical_bessel_j", [](int32_t l, const Array& x) {
        return map_values(x, [l](double v) { return spherical_bessel_j(l, v); });
    });
    m.def("legendre_polynomial", [](int32_t l, const Array& x) {
        return map_values(x, [l](double v) { return legendre_polynomial(l, v); });
    });
    m.def("quelm_mlff_cutoff", [](int32_t code, const Array& r, double r_cut) {
        return map_values(r, [code, r_cut](double v) { return quelm_mlff_cutoff(code, v, r_cut); });
    });
    // (zeros, norms, radial_counts) of a one-species basis.
    m.def("quelm_mlff_basis", [](int32_t n_radial, int32_t l_max, double r_cut) {
        QuelmMlffRadialBasis basis;
        // The cutoff function code is fixed at 0 for this entry.
        build_quelm_mlff_radial_basis(basis_options(n_radial, l_max, r_cut, 0), basis);
        return py::make_tuple(basis.zeros, basis.norms, basis.radial_counts);
    });
    m.def("quelm_mlff_radial_function", [](int32_t n_radial, int32_t l_max, double r_cut, int32_t cutoff_function,
                                           int32_t l, int32_t n, const Array& r) {
        const QUELMMlffOptions o = basis_options(n_radial, l_max, r_cut, cutoff_function);
        QuelmMlffRadialBasis basis;
        build_quelm_mlff_radial_basis(o, basis);
        // l is checked before radial_counts is indexed with it, so the lookup stays in range.
        if (l < 0 || l > l_max || n < 0 || n >= basis.radial_counts[static_cast<size_t>(l)])
            throw std::invalid_argument("radial index out of range");
        // Captures by reference; the lambda runs only inside this call, while o and basis are
        // alive.
        return map_values(r, [&](double v) { return quelm_mlff_radial_function(o, basis, l, n, v); });
    });
}
