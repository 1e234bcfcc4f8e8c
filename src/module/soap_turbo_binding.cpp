// Python surface of SoapTurboOptions and SoapTurboCalculator.
#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "soap/soap_turbo_calculator.hpp"

namespace kelvane {

// Exposes the calculator to Python. It is built from a SoapTurboOptions value, and feature_count
// and species are read-only properties. closed is bound as an ordinary method, so Python calls it
// as closed(). compute goes through the shared compute_atom_rows template, which takes the common
// batch arguments plus an optional control that defaults to None.
void register_soap_turbo_calculator(py::module_& m) {
    bind_class<SoapTurboCalculator>(m, "SoapTurboCalculator")
        .def(py::init<SoapTurboOptions>())
        .def_property_readonly("feature_count", &SoapTurboCalculator::feature_count)
        .def_property_readonly("species", &SoapTurboCalculator::species)
        .def("close", &SoapTurboCalculator::close)
        .def("closed", &SoapTurboCalculator::closed)
        .def("compute", &compute_atom_rows<SoapTurboCalculator>, KELVANE_BATCH_ARGS, py::arg("control") = py::none());
}

// Exposes the options with a no-argument constructor and read-write access to every field. Python
// code sets the fields and then hands the object to the SoapTurboCalculator constructor registered
// above.
void register_soap_turbo_options(py::module_& m) {
    bind_class<SoapTurboOptions>(m, "SoapTurboOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapTurboOptions::species)
        .def_readwrite("alpha_max", &SoapTurboOptions::alpha_max)
        .def_readwrite("central_species", &SoapTurboOptions::central_species)
        .def_readwrite("atom_sigma_r", &SoapTurboOptions::atom_sigma_r)
        .def_readwrite("atom_sigma_r_scaling", &SoapTurboOptions::atom_sigma_r_scaling)
        .def_readwrite("atom_sigma_t", &SoapTurboOptions::atom_sigma_t)
        .def_readwrite("atom_sigma_t_scaling", &SoapTurboOptions::atom_sigma_t_scaling)
        .def_readwrite("amplitude_scaling", &SoapTurboOptions::amplitude_scaling)
        .def_readwrite("central_weight", &SoapTurboOptions::central_weight)
        .def_readwrite("l_max", &SoapTurboOptions::l_max)
        .def_readwrite("rcut_hard", &SoapTurboOptions::rcut_hard)
        .def_readwrite("rcut_soft", &SoapTurboOptions::rcut_soft)
        .def_readwrite("nf", &SoapTurboOptions::nf)
        .def_readwrite("radial_enhancement", &SoapTurboOptions::radial_enhancement)
        .def_readwrite("basis", &SoapTurboOptions::basis)
        .def_readwrite("compression", &SoapTurboOptions::compression)
        .def_readwrite("num_threads", &SoapTurboOptions::num_threads);
}

}  // namespace kelvane
