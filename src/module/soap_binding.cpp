// Python surface of SoapOptions and SoapCalculator.
#include <cstdint>

#include "module/batch_arrays.hpp"
#include "module/bound_class.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "soap/soap_calculator.hpp"

namespace kelvane {

namespace {

// Bound as a method, so calculator is self. The per-call thread count and the two averaging flags
// travel in SoapCallArguments, separately from the options the calculator was built with.
py::array_t<double> soap_compute(SoapCalculator& calculator, const Int32Array& numbers,
                                 const Float64Array& positions, const Float64Array& cells, const Int32Array& pbc,
                                 const Int64Array& offsets, const ControlArg& control, int32_t num_threads,
                                 bool inner_average, bool outer_average) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    const SoapCallArguments call{num_threads, inner_average, outer_average};
    // SoapCalculator::averages(call) picks the row kind and row_count below picks the count, both
    // from the same call, so the two stay consistent.
    return run_batch_computation(
        arrays, control, SoapCalculator::averages(call) ? OutputRows::structures : OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // The width is the calculator's fixed feature_count; only the row count depends on the
            // batch and the averaging flags.
            return OutputShape{static_cast<py::ssize_t>(SoapCalculator::row_count(batch, call)),
                               static_cast<py::ssize_t>(calculator.feature_count())};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            // The calculator, the batch and call arguments pass straight through; the output
            // buffer already has the shape returned above.
            calculator.compute(batch, out, ctl, call);
        });
}

}  // namespace

void register_soap_calculator(py::module_& m) {
    bind_class<SoapCalculator>(m, "SoapCalculator")
        .def(py::init<SoapOptions>())
        .def_property_readonly("feature_count", &SoapCalculator::feature_count)
        .def_property_readonly("species", [](const SoapCalculator& c) { return c.options().species; })
        .def("close", &SoapCalculator::close)
        .def("closed", &SoapCalculator::closed)
        .def("compute", &soap_compute, KELVANE_BATCH_ARGS, py::arg("control") = py::none(),
             py::arg("num_threads") = 0, py::arg("inner_average") = true, py::arg("outer_average") = false);
}

void register_soap_options(py::module_& m) {
    // Every SoapOptions member is exposed read/write with no check on assignment; values are only
    // used when a SoapCalculator is built from them.
    bind_class<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapOptions::species)
        .def_readwrite("r_cut", &SoapOptions::r_cut)
        .def_readwrite("n_max", &SoapOptions::n_max)
        .def_readwrite("l_max", &SoapOptions::l_max)
        .def_readwrite("sigma", &SoapOptions::sigma)
        .def_readwrite("radial_basis", &SoapOptions::radial_basis)
        .def_readwrite("alphas", &SoapOptions::alphas)
        .def_readwrite("betas", &SoapOptions::betas)
        .def_readwrite("radial_grid", &SoapOptions::radial_grid)
        .def_readwrite("radial_weights", &SoapOptions::radial_weights)
        .def_readwrite("radial_values", &SoapOptions::radial_values)
        .def_readwrite("weighting_function", &SoapOptions::weighting_function)
        .def_readwrite("weighting_has_w0", &SoapOptions::weighting_has_w0)
        .def_readwrite("weighting_has_function", &SoapOptions::weighting_has_function)
        .def_readwrite("weighting_r0", &SoapOptions::weighting_r0)
        .def_readwrite("weighting_c", &SoapOptions::weighting_c)
        .def_readwrite("weighting_d", &SoapOptions::weighting_d)
        .def_readwrite("weighting_m", &SoapOptions::weighting_m)
        .def_readwrite("weighting_threshold", &SoapOptions::weighting_threshold)
        .def_readwrite("weighting_w0", &SoapOptions::weighting_w0)
        .def_readwrite("species_weights", &SoapOptions::species_weights)
        .def_readwrite("compression", &SoapOptions::compression)
        .def_readwrite("inner_average", &SoapOptions::inner_average)
        .def_readwrite("outer_average", &SoapOptions::outer_average)
        .def_readwrite("num_threads", &SoapOptions::num_threads);
}

}  // namespace kelvane
