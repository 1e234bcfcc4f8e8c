/*
 * Binds NepCalculator and NepOptions. The calculator is built from options through
 * build_without_interpreter_lock and computes one row per atom through compute_atom_rows. Its
 * read-only properties read the loaded model through model(). model_path on both classes is a
 * FilePath, so it goes in as str, bytes or a path-like object and comes back decoded with the
 * file-system encoding.
 */
#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/file_path.hpp"
#include "module/registration.hpp"
#include "potential_models/nep_calculator.hpp"

namespace kelvane {

void register_nep_calculator(py::module_& m) {
    bind_class<NepCalculator>(m, "NepCalculator", "Scaled radial and angular descriptor of a NEP model file")
        .def(py::init(&build_without_interpreter_lock<NepCalculator, NepOptions>))
        .def_property_readonly("feature_count", &NepCalculator::feature_count, "Columns per atom")
        .def_property_readonly("species", &NepCalculator::species, "Atomic number of each model type")
        .def_property_readonly(
            "model_path", [](const NepCalculator& c) { return FilePath{c.model().path}; },
            "Path the model was read from")
        .def_property_readonly(
            "radial_cutoff", [](const NepCalculator& c) { return c.model().max_radial_cutoff; },
            "Largest radial cut-off")
        .def_property_readonly(
            "angular_cutoff", [](const NepCalculator& c) { return c.model().max_angular_cutoff; },
            "Largest angular cut-off")
        .def_property_readonly(
            "n_max_radial", [](const NepCalculator& c) { return c.model().n_max_radial; }, "Highest radial function")
        .def_property_readonly(
            "n_max_angular", [](const NepCalculator& c) { return c.model().n_max_angular; },
            "Highest angular function")
        .def_property_readonly(
            "l_max", [](const NepCalculator& c) { return c.model().l_max; }, "Highest order of the angular sums")
        .def("close", &NepCalculator::close)
        .def("closed", &NepCalculator::closed)
        .def("compute", &compute_atom_rows<NepCalculator>, KELVANE_BATCH_ARGS, py::arg("control") = py::none());
}

void register_nep_options(py::module_& m) {
    auto options = bind_class<NepOptions>(m, "NepOptions", "Options of a NepCalculator");
    options.def(py::init<>());
    // def_path_readwrite returns the class, so num_threads is chained onto it.
    def_path_readwrite(options, "model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace kelvane
