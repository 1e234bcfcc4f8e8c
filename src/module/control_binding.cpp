/*
 * Registers CancelledError as a Python exception derived from Exception, and binds ComputeControl
 * through bind_class with a default constructor and its cancel, progress and reset methods.
 */
#include <pybind11/pybind11.h>

#include "core/compute_control.hpp"
#include "module/bound_class.hpp"
#include "module/registration.hpp"

namespace kelvane {

void register_cancelled_error(py::module_& m) {
    py::register_exception<CancelledError>(m, "CancelledError", PyExc_Exception);
}

void register_compute_control(py::module_& m) {
    // The shared_ptr holder is the holder that the ControlArg caster loads, so a control passed as
    // an argument is taken by its holder.
    bind_class<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", &ComputeControl::reset);
}

}  // namespace kelvane
