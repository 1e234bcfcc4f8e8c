/*
 * Binds MtpCalculator and MtpOptions. The calculator is built from an MtpOptions through
 * build_without_interpreter_lock, and compute goes through compute_atom_rows. The official_*
 * properties read fields of the loaded potential model through model_value. When the calculator
 * has none, they fall back to a fixed empty value (false, "", an empty list or 0). On MtpOptions,
 * potential_path goes through def_path_readwrite, so it takes str, bytes and path-like objects.
 */
#include <string>
#include <vector>

#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/file_path.hpp"
#include "module/registration.hpp"
#include "potential_models/mtp_calculator.hpp"

namespace kelvane {

namespace {

// The model's value, or `none` without a potential.
template <class T, class Get>
T model_value(const MtpCalculator& calculator, T none, Get get) {
    // The pointer may be null; it is tested before any field is read.
    const OfficialMtpModel* model = calculator.official_model();
    // get runs only when a model exists, so the getter lambdas read its fields without checking. T
    // comes from `none`, and the getter's result is converted to it.
    return model ? get(*model) : none;
}

}  // namespace

void register_mtp_calculator(py::module_& m) {
    bind_class<MtpCalculator>(m, "MtpCalculator")
        .def(py::init(&build_without_interpreter_lock<MtpCalculator, MtpOptions>))
        .def_property_readonly("feature_count", &MtpCalculator::feature_count)
        .def_property_readonly("species", &MtpCalculator::species)
        .def_property_readonly("official_model",
                               [](const MtpCalculator& c) { return c.official_model() != nullptr; })
        .def_property_readonly("official_mlip4",
                               [](const MtpCalculator& c) {
                                   // False both without a model and for a non-MLIP-4 model;
                                   // official_model tells the two apart.
                                   return model_value(c, false, [](const OfficialMtpModel& o) { return o.is_mlip4; });
                               })
        .def_property_readonly("official_format",
                               [](const MtpCalculator& c) {
                                   return model_value(c, std::string(), [](const OfficialMtpModel& o) {
                                       // Any model that is not MLIP-4 is reported as "MLIP-2"; the
                                       // empty string means there is no model.
                                       return std::string(o.is_mlip4 ? "MLIP-4" : "MLIP-2");
                                   });
                               })
        .def_property_readonly("official_alpha_moment_mapping",
                               [](const MtpCalculator& c) {
                                   // An empty list means either no model or a model with an empty
                                   // mapping; official_model tells them apart.
                                   return model_value(c, std::vector<int32_t>(), [](const OfficialMtpModel& o) {
                                       return o.alpha_moment_mapping;
                                   });
                               })
        .def_property_readonly("official_min_dist",
                               [](const MtpCalculator& c) {
                                   // 0.0 without a model, which looks like an ordinary distance;
                                   // check official_model first.
                                   return model_value(c, 0.0, [](const OfficialMtpModel& o) { return o.min_dist; });
                               })
        .def_property_readonly("official_max_dist",
                               [](const MtpCalculator& c) {
                                   return model_value(c, 0.0, [](const OfficialMtpModel& o) { return o.max_dist; });
                               })
        .def_property_readonly("official_radial_basis_size",
                               [](const MtpCalculator& c) {
                                   // int32_t{0} is spelled out so that T is deduced as int32_t
                                   // rather than int.
                                   return model_value(c, int32_t{0},
                                                      [](const OfficialMtpModel& o) { return o.radial_basis_size; });
                               })
        .def_property_readonly("official_radial_funcs_count",
                               [](const MtpCalculator& c) {
                                   return model_value(c, int32_t{0},
                                                      [](const OfficialMtpModel& o) { return o.radial_funcs_count; });
                               })
        .def_property_readonly("official_radial_basis_type",
                               [](const MtpCalculator& c) {
                                   return model_value(c, std::string(),
                                                      [](const OfficialMtpModel& o) { return o.radial_basis_type; });
                               })
        .def("close", &MtpCalculator::close)
        .def("closed", &MtpCalculator::closed)
        .def("compute", &compute_atom_rows<MtpCalculator>, KELVANE_BATCH_ARGS, py::arg("control") = py::none());
}

void register_mtp_options(py::module_& m) {
    auto options = bind_class<MtpOptions>(m, "MtpOptions");
    // def_readwrite returns the class by reference, so the options object is reused for the path
    // field below.
    options.def(py::init<>()).def_readwrite("species", &MtpOptions::species);
    // def_path_readwrite returns the same class, so the remaining plain fields chain onto it.
    def_path_readwrite(options, "potential_path", &MtpOptions::potential_path)
        .def_readwrite("min_dist", &MtpOptions::min_dist)
        .def_readwrite("max_dist", &MtpOptions::max_dist)
        .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
        .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
        .def_readwrite("max_rank", &MtpOptions::max_rank)
        .def_readwrite("num_threads", &MtpOptions::num_threads);
}

}  // namespace kelvane
