// Registration of every Python-visible name; define_module calls these in
// the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane {

namespace py = pybind11;

void register_cancelled_error(py::module_& m);
void register_compute_control(py::module_& m);
void register_build_neighbor_graph(py::module_& m);
void register_matrix_descriptors(py::module_& m);  // compute_coulomb_matrix, compute_matrix
void register_featomic_functions(py::module_& m);
void register_soap_calculator(py::module_& m);
void register_acsf_calculator(py::module_& m);
void register_mtp_calculator(py::module_& m);
void register_soap_options(py::module_& m);
void register_acsf_options(py::module_& m);
void register_mtp_options(py::module_& m);

}  // namespace kelvane
