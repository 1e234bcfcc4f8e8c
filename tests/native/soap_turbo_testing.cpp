// SOAPTurbo internals without a Python entry of their own: the radial basis
// and its integrals, the angular factors and harmonics, the feature map.
#include <stdexcept>
#include <complex>
#include <string>

#include "module/call_frame.hpp"
#include "soap/soap_turbo_angular.hpp"
#include "soap/soap_turbo_feature_map.hpp"
#include "soap/soap_turbo_options.hpp"
#include "soap/soap_turbo_radial.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Checked options from a dict of field names; unnamed fields keep their defaults.
SoapTurboOptions turbo_options(const py::dict& d) {
    SoapTurboOptions o;
    // Same reading as the SOAP dict: only present keys are cast to their field types.
    const auto get = [&](const char* name, auto& field) {
        if (d.contains(name)) field = d[name].cast<std::decay_t<decltype(field)>>();
    };
    get("species", o.species);
    get("alpha_max", o.alpha_max);
    get("central_species", o.central_species);
    get("atom_sigma_r", o.atom_sigma_r);
    get("atom_sigma_r_scaling", o.atom_sigma_r_scaling);
    get("atom_sigma_t", o.atom_sigma_t);
    get("atom_sigma_t_scaling", o.atom_sigma_t_scaling);
    get("amplitude_scaling", o.amplitude_scaling);
    get("central_weight", o.central_weight);
    get("l_max", o.l_max);
    get("rcut_hard", o.rcut_hard);
    get("rcut_soft", o.rcut_soft);
    get("nf", o.nf);
    get("radial_enhancement", o.radial_enhancement);
    get("basis", o.basis);
    get("compression", o.compression);
    // Validation runs after every field is set, so an invalid combination raises before any basis
    // is built.
    validate_soap_turbo_options(o);
    return o;
}

size_t species_index(const SoapTurboOptions& o, int64_t s) {
    // s must index o.species; out-of-range values raise out_of_range.
    if (s < 0 || s >= static_cast<int64_t>(o.species.size())) throw std::out_of_range("species index");
    return static_cast<size_t>(s);
}

void require_poly_count(int n_poly) {
    // Allows 0 to kSoapTurboMaxAlpha polynomials, which also bounds the output buffer.
    if (n_poly < 0 || n_poly > kSoapTurboMaxAlpha) throw std::invalid_argument("polynomial count out of range");
}

// Takes values by value and moves them into an n by n array.
py::array_t<double> square(std::vector<double> values, int32_t n) { return array_from(std::move(values), {n, n}); }

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("soap_turbo_overlap_matrix", [](const py::dict& d, int64_t s) {
        const SoapTurboOptions o = turbo_options(d);
        const SquareMatrix S = soap_turbo_overlap_matrix(o, species_index(o, s));
        return square(S.values, S.n);
    });
    m.def("soap_turbo_radial_basis", [](const py::dict& d, int64_t s) {
        const SoapTurboOptions o = turbo_options(d);
        const SoapTurboRadialBasis b = build_soap_turbo_radial_basis(o, species_index(o, s));
        // W is flat and reshaped to alpha_max by alpha_max on the way out.
        return py::make_tuple(b.alpha_max, b.gaussian, b.width, square(b.W, b.alpha_max));
    });
    m.def("soap_turbo_gaussian_overlaps", [](const py::dict& d, int64_t s) {
        const SoapTurboOptions o = turbo_options(d);
        return soap_turbo_gaussian_overlaps(build_soap_turbo_radial_basis(o, species_index(o, s)));
    });
    m.def("soap_turbo_inner_integrals", [](int n_poly, double x, double K, double P) {
        require_poly_count(n_poly);
        // One integral per polynomial; n_poly = 0 gives an empty list.
        std::vector<double> out(static_cast<size_t>(n_poly));
        soap_turbo_inner_integrals(n_poly, x, K, P, out.data());
        return out;
    });
    m.def("soap_turbo_buffer_integrals", [](int n_poly, double x, double K, double P, double nf) {
        require_poly_count(n_poly);
        std::vector<double> out(static_cast<size_t>(n_poly));
        // The filter value is the return value, while the integrals go into out.
        const double filter = soap_turbo_buffer_integrals(n_poly, x, K, P, nf, out.data());
        return py::make_tuple(filter, out);
    });
    m.def("soap_turbo_radial_coefficients", [](const py::dict& d, int64_t s, double r, bool central) {
        const SoapTurboOptions o = turbo_options(d);
        const size_t k = species_index(o, s);
        const SoapTurboRadialBasis b = build_soap_turbo_radial_basis(o, k);
        std::vector<double> out(static_cast<size_t>(b.alpha_max));
        // central is passed straight through, so one radius can be evaluated both as a central and
        // as a neighbour contribution.
        soap_turbo_radial_coefficients(b, o, k, r, central, out.data());
        return out;
    });
    m.def("soap_turbo_central_gaussian_term", [](const py::dict& d, int64_t s) {
        const SoapTurboOptions o = turbo_options(d);
        std::vector<SoapTurboRadialBasis> bases;
        // A basis is built for every species because the central term takes the whole list; s
        // picks which species the term is for.
        for (size_t k = 0; k < o.species.size(); ++k) bases.push_back(build_soap_turbo_radial_basis(o, k));
        return soap_turbo_central_gaussian_term(o, bases, species_index(o, s));
    });
    m.def("soap_turbo_associated_legendre", [](int l, int m_, double x) {
        // Requires 0 <= m <= l <= 100 before the call.
        if (m_ < 0 || m_ > l || l > 100) throw std::invalid_argument("need 0 <= m <= l <= 100");
        return soap_turbo_associated_legendre(l, m_, x);
    });
    m.def("soap_turbo_angular_factors", [](int L, double u) {
        // Requires 0 <= L <= 20; the result holds L + 1 factors.
        if (L < 0 || L > 20) throw std::invalid_argument("need 0 <= L <= 20");
        std::vector<double> out(static_cast<size_t>(L) + 1);
        soap_turbo_angular_factors(L, u, out.data());
        return out;
    });
    m.def("soap_turbo_angular_coefficients", [](const py::dict& d, int64_t s, double r, std::vector<double> v) {
        const SoapTurboOptions o = turbo_options(d);
        if (v.size() != 3) throw std::invalid_argument("vector of 3 expected");
        const int64_t n_lm = soap_turbo_lm_count(o.l_max);
        // Real and imaginary parts interleave, with entry k at 2k and 2k + 1.
        std::vector<double> out(static_cast<size_t>(2 * n_lm));
        soap_turbo_angular_coefficients(o, soap_turbo_harmonic_norms(o.l_max), species_index(o, s), r, v.data(),
                                        out.data());
        py::array_t<std::complex<double>> result(n_lm);
        for (int64_t k = 0; k < n_lm; ++k) result.mutable_data()[k] = {out[2 * k], out[2 * k + 1]};
        return result;
    });
    m.def("soap_turbo_feature_map", [](const py::dict& d) {
        const SoapTurboOptions o = turbo_options(d);
        // The compression setting is normalized first, and the normalized form drives the map.
        const SparseFeatureMap map = build_soap_turbo_feature_map(o, normalize_soap_turbo_compression(o.compression));
        // Returned as (row_start, index, weight).
        return py::make_tuple(map.row_start, map.index, map.weight);
    });
    m.def("normalize_soap_turbo_compression", &normalize_soap_turbo_compression);
}
