// Every class of the module is registered through bind_class, so that no
// Python operation on its instances reads storage that nothing wrote or
// instantiates pybind11's common base (which aborts the process):
// - pickling at every protocol, copy.copy and copy.deepcopy raise the TypeError
//   of Python's own unpicklable objects;
// - an instance whose __init__ has not completed (made by cls.__new__(cls),
//   by a subclass's __init__ that skips it, or left by an __init__ that raised)
//   is refused with a TypeError wherever it is used: its methods, its
//   properties, and arguments of its type.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <typeinfo>

namespace kelvane {

namespace py = pybind11;

// Raises the TypeError of an instance of the registered `type` whose __init__ has not completed.
[[noreturn]] void refuse_uninitialised(const std::type_info& type);

// __reduce__ of every class: object.__reduce_ex__ calls it at every protocol,
// so pickle, copy.copy and copy.deepcopy raise, while a Python subclass may
// still define its own.
[[noreturn]] py::object refuse_pickling(py::handle self);

// Gives the class its own __new__ (the same allocation as the common base's):
// copyreg's search for a base to construct the state from, which
// object.__reduce__ runs, then stops at the class instead of instantiating the
// common base.
void give_own_new(PyHeapTypeObject* type);

// pybind11 allocates, but does not construct, the value of an instance at its
// first use as a C++ object when no __init__ has stored one; routed here, that
// use raises instead.
template <class T>
void* refuse_unconstructed_value(std::size_t) {
    refuse_uninitialised(typeid(T));
}

template <class T, class... Options, class... Extra>
py::class_<T, Options...> bind_class(py::module_& m, const char* name, const Extra&... extra) {
    py::class_<T, Options...> cls(m, name, py::custom_type_setup(&give_own_new), extra...);
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_unconstructed_value<T>;
    cls.def("__reduce__", &refuse_pickling);
    return cls;
}

}  // namespace kelvane
