/*
 * Exposes the ACSF calculator and its options to Python. An options object filled field by field
 * is passed by value to the calculator's constructor.
 */
#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "symmetry_global/acsf_calculator.hpp"

namespace kelvane {

void register_acsf_calculator(py::module_& m) {
    // compute goes through the shared atom-row entry point with the usual batch arguments. control
    // defaults to None. closed is bound as a method, not a property.
    bind_class<AcsfCalculator>(m, "AcsfCalculator")
        .def(py::init<AcsfOptions>())
        .def_property_readonly("feature_count", &AcsfCalculator::feature_count)
        .def_property_readonly("species", &AcsfCalculator::species)
        .def("close", &AcsfCalculator::close)
        .def("closed", &AcsfCalculator::closed)
        .def("compute", &compute_atom_rows<AcsfCalculator>, KELVANE_BATCH_ARGS, py::arg("control") = py::none());
}

void register_acsf_options(py::module_& m) {
    // Every field, including num_threads, stays writable. A calculator keeps the copy it was
    // constructed with, so later edits do not reach it.
    bind_class<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace kelvane
