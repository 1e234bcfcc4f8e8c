// Conversion of the five batch arrays and of the control argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

namespace py = pybind11;

// Forced-cast, row-major contiguous typed arrays: copied only when needed.
template <class T>
using ForcedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
using ForcedInt32Array = ForcedArray<int32_t>;
// The forced cast wraps integers modulo 2**32: 2**32 + 14 would read as 14.
// This one refuses, as a TypeError like that of a list, any array holding a
// value that int32 cannot hold; fractions are still truncated.
class Int32Array : public ForcedInt32Array {
public:
    using ForcedInt32Array::ForcedInt32Array;
};

// `source` as a row-major int32 array of the module's own, or a null object
// when it holds a value that int32 cannot hold or cannot be converted. Each
// value of the caller's object is read once and tested as it is narrowed, so
// another thread writing to it cannot slip a value past the test. A plain
// int32 array is used as it is.
py::object int32_array_of(py::handle source);

// NumPy's forced cast follows an element that is a 0-d object array into what
// it holds, as deep as it goes: one that holds itself, directly or through
// others, takes the process down. These arrays are cast as ForcedArray is, but
// refuse such an element, as a TypeError like that of any element the cast
// cannot convert.
template <class T>
class NestingCheckedArray : public ForcedArray<T> {
public:
    using ForcedArray<T>::ForcedArray;
};
using Int64Array = NestingCheckedArray<int64_t>;
using Float64Array = NestingCheckedArray<double>;

// `source` as NumPy's cast to `type` is to read it: itself or, when it holds
// objects, a private array of them with each 0-d object array replaced by what
// it holds; a null object when one nests too deeply.
py::object nesting_checked_source(py::handle source, const py::dtype& type);

// `source` cast as ForcedArray casts it to `type`; a null object when the cast
// fails, except for want of memory or an interruption, which raise their own error.
py::object forced_array(py::handle source, py::dtype type);

// `control` argument: a ComputeControl or None.
using ControlArg = std::optional<ComputeControlPtr>;

struct BatchArrays {
    Int32Array numbers;
    Float64Array positions;
    Float64Array cells;
    Int32Array pbc;
    Int64Array offsets;
};

ArrayShape shape_of(const py::array& array);

// make_structure_batch over the converted arrays (which must outlive the view).
StructureBatch make_batch(const BatchArrays& arrays);

// Private copies of the five arrays and a view over them. A computation runs
// without the interpreter lock while other Python threads may write to the
// caller's arrays; offsets and numbers index memory, so the computation must
// work on data that cannot change under it. The copy is small next to any output.
struct BatchCopy {
    std::vector<int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<int32_t> pbc;
    std::vector<int64_t> offsets;
    StructureBatch view;
};

// Shape and length checks of make_batch, then the copy (under the interpreter lock).
BatchCopy copy_batch(const BatchArrays& arrays);

inline ComputeControlPtr resolve_control(const ControlArg& control) {
    return resolve_compute_control(control.value_or(nullptr));
}

// Keyword names of the five batch arrays, in order, for py::def.
#define KELVANE_BATCH_ARGS                                                                   \
    py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets")

}  // namespace kelvane

namespace pybind11::detail {

template <>
struct type_caster<kelvane::Int32Array> {
    bool load(handle src, bool convert) {
        if (!convert && !kelvane::ForcedInt32Array::check_(src)) return false;
        object converted = kelvane::int32_array_of(src);
        if (!converted) return false;
        value = reinterpret_steal<kelvane::Int32Array>(converted.release());
        return true;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(kelvane::Int32Array, handle_type_name<kelvane::ForcedInt32Array>::name);
};

template <class T>
struct nesting_checked_caster {
    using Forced = kelvane::ForcedArray<T>;

    bool load(handle src, bool convert) {
        if (!convert && !Forced::check_(src)) return false;
        const object source = kelvane::nesting_checked_source(src, dtype::of<T>());
        if (!source) return false;
        object forced = kelvane::forced_array(source, dtype::of<T>());
        if (!forced) return false;
        value = reinterpret_steal<kelvane::NestingCheckedArray<T>>(forced.release());
        return true;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(kelvane::NestingCheckedArray<T>, handle_type_name<Forced>::name);
};

// Whole specialisations: a partial one for the template would be as
// specialised as pybind11's own for any Python object type.
template <>
struct type_caster<kelvane::Float64Array> : nesting_checked_caster<double> {};
template <>
struct type_caster<kelvane::Int64Array> : nesting_checked_caster<int64_t> {};

// A control is taken by its holder, whose loader answers a control whose
// __init__ has not completed with a RuntimeError of its own; loading the plain
// value first raises the TypeError the control's methods raise (bound_class.hpp).
template <>
struct type_caster<kelvane::ControlArg> : optional_caster<kelvane::ControlArg> {
    bool load(handle src, bool convert) {
        if (!src.is_none() && !make_caster<kelvane::ComputeControl>().load(src, convert)) return false;
        return optional_caster<kelvane::ControlArg>::load(src, convert);
    }
};

}  // namespace pybind11::detail
