// The frame every batch entry runs in: build the batch view, size and
// allocate the output under the interpreter lock, resolve the control,
// release the lock for the computation, and take it back on every exit.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "module/batch_arrays.hpp"

namespace kelvane {

using OutputShape = std::vector<py::ssize_t>;

// Refuses an output whose byte size does not fit the address space (the
// array's own stride arithmetic would overflow) or that no machine could hold.
// Negative extents are left to the array library's own error.
inline void check_output_size(const OutputShape& shape, int64_t element_bytes = sizeof(double)) {
    int64_t bytes = element_bytes;
    for (const py::ssize_t extent : shape) {
        if (extent < 0) return;
        if (__builtin_mul_overflow(bytes, static_cast<int64_t>(extent), &bytes)) {
            throw OutOfMemoryError("output array is too large for the address space");
        }
    }
    require_memory(static_cast<double>(bytes), "the output array");
}

// Runs the computation without the interpreter lock; an allocation failure
// that no item or table has described is told as the computation's own. The
// calling thread gives back its scratch beyond the kept bound when it returns.
template <class Fn>
auto run_without_interpreter_lock(Fn&& fn) {
    py::gil_scoped_release release;
    const KeptScratchTrim trim;
    try {
        return fn();
    } catch (const OutOfMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError("could not allocate the working storage of the computation");
    }
}

// What the first axis of an output stands for.
enum class OutputRows { structures, atoms };

// Values per row of an output: the product of its extents after the first.
inline int64_t values_per_row(const OutputShape& shape) {
    int64_t width = 1;
    for (size_t k = 1; k < shape.size(); ++k) width *= static_cast<int64_t>(shape[k]);
    return width;
}

// One float64 output. shape_of_output(batch) runs the entry's sizing checks
// and returns the final shape; body(batch, out, control) runs without the
// interpreter lock and writes the output in place. No driver visits the atoms
// outside every structure, so with atom rows the frame zeroes theirs before
// the body runs; drivers write only the rows of the atoms they visit.
template <class ShapeFn, class Body>
py::array_t<double> run_batch_computation(const BatchArrays& arrays, const ControlArg& control, OutputRows rows,
                                          ShapeFn&& shape_of_output, Body&& body) {
    const BatchCopy copy = copy_batch(arrays);
    const StructureBatch& batch = copy.view;
    const OutputShape shape = shape_of_output(batch);
    check_output_size(shape);
    py::array_t<double> out(shape);
    double* data = out.mutable_data();
    const ComputeControlPtr ctl = resolve_control(control);
    run_without_interpreter_lock([&] {
        if (rows == OutputRows::atoms) clear_rows_outside_structures(batch, data, values_per_row(shape));
        body(batch, data, *ctl);
    });
    return out;
}

// Entries whose arrays are built from a finished result: body(batch, control)
// runs without the lock and its value is returned once the lock is held again.
template <class Body>
auto run_batch_computation_deferred(const BatchArrays& arrays, const ControlArg& control, Body&& body) {
    const BatchCopy copy = copy_batch(arrays);
    const ComputeControlPtr ctl = resolve_control(control);
    return run_without_interpreter_lock([&] { return body(copy.view, *ctl); });
}

// `compute` of a calculator whose rows are the batch's atoms, feature_count() columns each.
template <class Calculator>
py::array_t<double> compute_atom_rows(Calculator& calculator, Int32Array numbers, Float64Array positions,
                                      Float64Array cells, Int32Array pbc, Int64Array offsets,
                                      const ControlArg& control) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    return run_batch_computation(
        arrays, control, OutputRows::atoms,
        [&](const StructureBatch& batch) {
            return OutputShape{static_cast<py::ssize_t>(batch.n_atoms),
                               static_cast<py::ssize_t>(calculator.feature_count())};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) { calculator.compute(batch, out, ctl); });
}

// Constructor of a calculator that reads and builds its model when built: the
// reading runs without the interpreter lock, as computations do, so other
// Python threads go on; its exceptions translate as any other.
template <class Calculator, class Options>
std::unique_ptr<Calculator> build_without_interpreter_lock(Options options) {
    py::gil_scoped_release release;
    const KeptScratchTrim trim;
    return std::make_unique<Calculator>(std::move(options));
}

// An array of the given shape that takes over the buffer of `values`, whose
// size the shape describes: nothing is copied under the interpreter lock,
// and the buffer is freed with the array's last reference (its base, a
// capsule, owns the vector).
template <class T, class Allocator>
py::array_t<T> array_from(std::vector<T, Allocator>&& values, const OutputShape& shape) {
    check_output_size(shape, sizeof(T));
    if (values.empty()) return py::array_t<T>(shape);  // data() may be null; a zero-size array needs no buffer
    using Holder = std::vector<T, Allocator>;
    auto holder = std::make_unique<Holder>(std::move(values));
    const T* data = holder->data();
    const py::capsule owner(holder.get(), [](void* p) { delete static_cast<Holder*>(p); });
    holder.release();  // the capsule deletes it from here on
    return py::array_t<T>(shape, data, owner);
}

}  // namespace kelvane
