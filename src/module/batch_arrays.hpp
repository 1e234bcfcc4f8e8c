// Conversion of the five batch arrays and of the control argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

namespace py = pybind11;

// Forced-cast, row-major contiguous typed arrays: copied only when needed.
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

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

inline ComputeControlPtr resolve_control(const ControlArg& control) {
    return resolve_compute_control(control.value_or(nullptr));
}

// Keyword names of the five batch arrays, in order, for py::def.
#define KELVANE_BATCH_ARGS                                                                   \
    py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets")

}  // namespace kelvane
