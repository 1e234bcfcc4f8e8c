// The frame every batch entry runs in: build the batch view, size and
// allocate the output under the interpreter lock, resolve the control,
// release the lock for the computation, and take it back on every exit.
#pragma once

#include <utility>
#include <vector>

#include "module/batch_arrays.hpp"

namespace kelvane {

using OutputShape = std::vector<py::ssize_t>;

// One float64 output. shape_of_output(batch) runs the entry's sizing checks
// and returns the final shape; body(batch, out, control) runs without the
// interpreter lock and writes the output in place.
template <class ShapeFn, class Body>
py::array_t<double> run_batch_computation(const BatchArrays& arrays, const ControlArg& control,
                                          ShapeFn&& shape_of_output, Body&& body) {
    const StructureBatch batch = make_batch(arrays);
    py::array_t<double> out(shape_of_output(batch));
    double* data = out.mutable_data();
    const ComputeControlPtr ctl = resolve_control(control);
    {
        py::gil_scoped_release release;
        body(batch, data, *ctl);
    }
    return out;
}

// Several float64 outputs, returned as a tuple in the order of the shapes.
template <class ShapesFn, class Body>
py::tuple run_batch_computation_multi(const BatchArrays& arrays, const ControlArg& control,
                                      ShapesFn&& shapes_of_outputs, Body&& body) {
    const StructureBatch batch = make_batch(arrays);
    const std::vector<OutputShape> shapes = shapes_of_outputs(batch);
    std::vector<py::array_t<double>> outs;
    std::vector<double*> data;
    for (const auto& shape : shapes) {
        outs.emplace_back(shape);
        data.push_back(outs.back().mutable_data());
    }
    const ComputeControlPtr ctl = resolve_control(control);
    {
        py::gil_scoped_release release;
        body(batch, data, *ctl);
    }
    py::tuple result(outs.size());
    for (size_t k = 0; k < outs.size(); ++k) result[k] = std::move(outs[k]);
    return result;
}

// Entries whose arrays are built from a finished result: body(batch, control)
// runs without the lock and its value is returned once the lock is held again.
template <class Body>
auto run_batch_computation_deferred(const BatchArrays& arrays, const ControlArg& control, Body&& body) {
    const StructureBatch batch = make_batch(arrays);
    const ComputeControlPtr ctl = resolve_control(control);
    py::gil_scoped_release release;
    return body(batch, *ctl);
}

// A new array of the given shape holding a copy of `values`.
template <class T>
py::array_t<T> array_from(const std::vector<T>& values, const OutputShape& shape) {
    py::array_t<T> out(shape);
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace kelvane
