/*
 * Out-of-line helpers of bind_class: the two TypeErrors it raises and the hook that gives each
 * class the plain pybind11 allocation as its own __new__.
 */
#include "module/bound_class.hpp"

#include <string>

namespace kelvane {

void refuse_uninitialised(const std::type_info& type) {
    // The message uses the Python name of the registered type, so the type must already be bound.
    const std::string name = py::detail::get_type_info(type)->type->tp_name;
    throw py::type_error(name + " object is uninitialised: its __init__() has not completed");
}

py::object refuse_pickling(py::handle self) {
    throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
}

void give_own_new(PyHeapTypeObject* type) { type->ht_type.tp_new = py::detail::pybind11_object_new; }

}  // namespace kelvane
