/*
 * Binds QUELMMlffCalculator and QUELMMlffOptions. The calculator is constructed directly from an
 * options value. It exposes feature_count, species and radial_counts as read-only properties and
 * computes one row per atom through compute_atom_rows. Every options field is a plain read/write
 * attribute.
 */
#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "symmetry_global/quelm_mlff_calculator.hpp"

namespace kelvane {

void register_quelm_mlff_calculator(py::module_& m) {
    // The constructor is py::init<QUELMMlffOptions>, so it takes the options object as its single
    // argument.
    bind_class<QUELMMlffCalculator>(m, "QUELMMlffCalculator")
        .def(py::init<QUELMMlffOptions>())
        .def_property_readonly("feature_count", &QUELMMlffCalculator::feature_count)
        .def_property_readonly("species", &QUELMMlffCalculator::species)
        .def_property_readonly("radial_counts", &QUELMMlffCalculator::radial_counts)
        .def("close", &QUELMMlffCalculator::close)
        .def("closed", &QUELMMlffCalculator::closed)
        .def("compute", &compute_atom_rows<QUELMMlffCalculator>, KELVANE_BATCH_ARGS, py::arg("control") = py::none());
}

void register_quelm_mlff_options(py::module_& m) {
    // Each field maps one-to-one onto a QUELMMlffOptions member with no check on assignment;
    // invalid values surface only when a calculator is built from them.
    bind_class<QUELMMlffOptions>(m, "QUELMMlffOptions")
        .def(py::init<>())
        .def_readwrite("species", &QUELMMlffOptions::species)
        .def_readwrite("r_cut", &QUELMMlffOptions::r_cut)
        .def_readwrite("n_radial", &QUELMMlffOptions::n_radial)
        .def_readwrite("l_max", &QUELMMlffOptions::l_max)
        .def_readwrite("cutoff_function", &QUELMMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &QUELMMlffOptions::include_radial)
        .def_readwrite("include_angular", &QUELMMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &QUELMMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &QUELMMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &QUELMMlffOptions::super_vector)
        .def_readwrite("radial_weight", &QUELMMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &QUELMMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &QUELMMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &QUELMMlffOptions::num_threads);
}

}  // namespace kelvane
