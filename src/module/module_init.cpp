// Module initialisation: version test, multi-phase definition without
// sub-interpreter support, and the body that registers every name once per
// interpreter.
#include <pybind11/pybind11.h>

#include "module/registration.hpp"

namespace kelvane {

// Called by module_exec only when the cache lookup finds no finished module, so each register_*
// function runs once per interpreter and in the order written here.
static void define_module(py::module_& m) {
    m.doc() = "Kelvane periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m);
    register_compute_control(m);
    register_build_neighbor_graph(m);
    register_matrix_descriptors(m);
    register_featomic_functions(m);
    register_soap_calculator(m);
    register_acsf_calculator(m);
    register_mtp_calculator(m);
    register_soap_options(m);
    register_acsf_options(m);
    register_mtp_options(m);
}

// Used as the module's exec slot. It returns 0 on success, or -1 with the Python error set by the
// catch macro.
static int module_exec(PyObject* module_object) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module_object);
        // The cache is keyed by the spec's name. A second exec in the same interpreter finds the
        // cached module and skips registration.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            define_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

}  // namespace kelvane

extern "C" PYBIND11_EXPORT PyObject* PyInit__kelvane_core() {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        pybind11::detail::ensure_internals();
        // Static, so the slots array and the definition outlive this call; PyModuleDef_Init
        // returns the definition itself, and the interpreter goes on using it.
        static pybind11::detail::slots_array slots =
            pybind11::detail::init_slots(&kelvane::module_exec, pybind11::multiple_interpreters::not_supported());
        // m_size 0: the module keeps no per-module state block.
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_kelvane_core", nullptr, 0, nullptr,
                                      slots.data(), nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
