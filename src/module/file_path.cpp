#include "module/file_path.hpp"

namespace pybind11::detail {

namespace {

// Keeps the new reference `result` in `held` and points `given` at it; false,
// with the error cleared for the caster's own refusal, when there is none.
bool hold(PyObject* result, object& held, PyObject*& given) {
    held = reinterpret_steal<object>(result);
    if (!held) {
        PyErr_Clear();
        return false;
    }
    given = held.ptr();
    return true;
}

}  // namespace

bool type_caster<kelvane::FilePath>::load(handle source, bool) {
    PyObject* given = source.ptr();
    object held;
    // An os.PathLike stands for its str or bytes form.
    if (!PyUnicode_Check(given) && !PyBytes_Check(given) && !PyByteArray_Check(given) &&
        !hold(PyOS_FSPath(given), held, given)) {
        return false;
    }
    // A NUL is kept, as os.fsencode keeps it: the reader refuses the path, naming it whole.
    if (PyUnicode_Check(given) && !hold(PyUnicode_EncodeFSDefault(given), held, given)) return false;
    if (PyByteArray_Check(given)) {
        value.bytes.assign(PyByteArray_AS_STRING(given), static_cast<size_t>(PyByteArray_GET_SIZE(given)));
    } else {
        value.bytes.assign(PyBytes_AS_STRING(given), static_cast<size_t>(PyBytes_GET_SIZE(given)));
    }
    return true;
}

handle type_caster<kelvane::FilePath>::cast(const kelvane::FilePath& path, return_value_policy, handle) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(), static_cast<Py_ssize_t>(path.bytes.size()));
    if (!text) throw error_already_set();
    return text;
}

}  // namespace pybind11::detail
