// Internal routines of the frame that have no Python entry of their own.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/cell.hpp"
#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "core/symmetric_inverse_sqrt.hpp"
#include "module/call_frame.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Copies the square input into a SquareMatrix, with its order cast to int32. It returns the
// symmetric inverse square root with the same n x n shape. Input that is not 2-D or not square
// raises invalid_argument.
py::array_t<double> inverse_sqrt(const Float64Array& s) {
    if (s.ndim() != 2 || s.shape(0) != s.shape(1)) throw std::invalid_argument("square matrix expected");
    SquareMatrix m{static_cast<int32_t>(s.shape(0)), std::vector<double>(s.data(), s.data() + s.size())};
    SquareMatrix w = symmetric_inverse_sqrt(m);
    return array_from(std::move(w.values), {s.shape(0), s.shape(0)});
}

// The batch neighbour list with every builder argument exposed.
py::tuple neighbor_list(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                        const Int32Array& pbc, const Int64Array& offsets, double cutoff, int num_threads,
                        bool prune_images, bool keep_shifts, const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    NeighborList list = run_batch_computation_deferred(arrays, control, [&](const StructureBatch& b, ComputeControl& c) {
        // The control pointer is passed only when the caller supplied a control; otherwise the
        // builder gets nullptr.
        return build_neighbor_list(b, cutoff, control ? &c : nullptr, num_threads, prune_images, keep_shifts);
    });
    // e counts neighbour entries and sizes both neighbors and distances_sq. vectors has three
    // values per entry, and shifts is a flat array of three values per row.
    const auto e = static_cast<py::ssize_t>(list.neighbors.size());
    const auto n_offsets = static_cast<py::ssize_t>(list.offsets.size());
    const auto n_shifts = static_cast<py::ssize_t>(list.shifts.size() / 3);
    // The tuple order is offsets, neighbors, shifts (rows of 3), vectors (e x 3), squared
    // distances.
    return py::make_tuple(array_from(std::move(list.offsets), {n_offsets}),
                          array_from(std::move(list.neighbors), {e}),
                          array_from(std::move(list.shifts), {n_shifts, 3}),
                          array_from(std::move(list.vectors), {e, 3}),
                          array_from(std::move(list.distances_sq), {e}));
}

// Best wall time of the builder alone (no copies into Python arrays), for the benchmark.
py::tuple time_neighbor_list(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                             const Int32Array& pbc, const Int64Array& offsets, double cutoff, int num_threads,
                             int repeats) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    // The start value exceeds any measured time, so the first repeat always sets best.
    double best = 1e300;
    // entries holds the neighbour count of the last repeat; with repeats <= 0 it stays 0 and best
    // stays 1e300.
    int64_t entries = 0;
    run_batch_computation_deferred(arrays, ControlArg{}, [&](const StructureBatch& b, ComputeControl&) {
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            // The benchmark uses fixed builder settings: no control, no image pruning, shifts
            // kept.
            const NeighborList list = build_neighbor_list(b, cutoff, nullptr, num_threads, false, true);
            const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
            best = std::min(best, dt.count());
            entries = static_cast<int64_t>(list.neighbors.size());
        }
        // The return value is discarded; results leave only through the captured best and entries.
        return 0;
    });
    return py::make_tuple(best, entries);
}

// A model batch entry: one row per structure holding the structure index, with
// an optional pause per structure and an optional failure at given structures.
py::array_t<double> frame_probe(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                                const Int32Array& pbc, const Int64Array& offsets, const ControlArg& control,
                                int num_threads, double pause_ms, std::vector<int64_t> fail_at, bool serial) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    return run_batch_computation(
        arrays, control, OutputRows::structures,
        [](const StructureBatch& b) { return OutputShape{b.n_structures, 1}; },
        [&](const StructureBatch& b, double* out, ComputeControl& c) {
            // The batch is checked before any output row is written, so a malformed batch fails
            // before the loop starts.
            validate_structure_batch(b);
            c.reset(b.n_structures);
            auto body = [&](int64_t s) {
                // A positive pause_ms sleeps before each structure on the thread running it, so
                // every item takes at least that long.
                if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause_ms));
                // A structure listed in fail_at throws invalid_argument naming its index before
                // its row is written. Duplicate entries in fail_at change nothing.
                for (int64_t f : fail_at)
                    if (f == s) throw std::invalid_argument("probe failure at structure " + std::to_string(s));
                out[s] = static_cast<double>(s);
            };
            // serial selects serial_for_items. Otherwise parallel_for_items runs with the given
            // num_threads, and the body ignores the thread index it receives.
            if (serial) {
                serial_for_items(b.n_structures, &c, true, body);
            } else {
                ParallelLoopOptions options;
                options.num_threads = num_threads;
                parallel_for_items(b.n_structures, &c, options, [&](int64_t s, int) { body(s); });
            }
        });
}

// Raises one kind of exception from inside the frame, with the interpreter lock released.
py::array_t<double> raise_in_frame(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                                   const Int32Array& pbc, const Int64Array& offsets, const std::string& kind) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    // The one-element output is never filled, because the body throws on every path.
    return run_batch_computation(
        arrays, ControlArg{}, OutputRows::structures, [](const StructureBatch&) { return OutputShape{1}; },
        [&](const StructureBatch&, double*, ComputeControl&) {
            if (kind == "invalid_argument") throw std::invalid_argument("message kept");
            if (kind == "domain_error") throw std::domain_error("message kept");
            if (kind == "length_error") throw std::length_error("message kept");
            if (kind == "range_error") throw std::range_error("message kept");
            if (kind == "out_of_range") throw std::out_of_range("message kept");
            if (kind == "overflow_error") throw std::overflow_error("message kept");
            if (kind == "bad_alloc") throw std::bad_alloc();
            if (kind == "runtime_error") throw std::runtime_error("message kept");
            if (kind == "logic_error") throw std::logic_error("message kept");
            if (kind == "cancelled") throw CancelledError();
            // Any unrecognised kind throws an int, which derives from no standard exception class.
            throw 42;
        });
}

// Builds the batch view from the arrays and runs only the named validator, with no computation. An
// unknown name raises invalid_argument.
void validate(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
              const Int32Array& pbc, const Int64Array& offsets, const std::string& which) {
    const StructureBatch b = make_batch(BatchArrays{numbers, positions, cells, pbc, offsets});
    if (which == "structure") validate_structure_batch(b);
    else if (which == "periodic") validate_periodic_structure_batch(b);
    else if (which == "offsets") validate_batch_offsets(b);
    else throw std::invalid_argument("unknown validator");
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("symmetric_inverse_sqrt", &inverse_sqrt);
    m.def("invert_cell", [](std::array<double, 9> c) { return invert_cell(c); });
    m.def("cell_determinant", [](std::array<double, 9> c) { return cell_determinant(c); });
    // Returns the scale, the scaled sum and the resulting norm from one sum_of_squares call.
    m.def("sum_of_squares", [](const std::vector<double>& v) {
        const SumOfSquares s = sum_of_squares(v.data(), static_cast<int64_t>(v.size()));
        return py::make_tuple(s.scale, s.sum, s.norm());
    });
    // Defaults: all threads chosen by the builder (0), no pruning, shifts kept, no control.
    m.def("neighbor_list", &neighbor_list, KELVANE_BATCH_ARGS, py::arg("cutoff"), py::arg("num_threads") = 0,
          py::arg("prune_images") = false, py::arg("keep_shifts") = true, py::arg("control") = py::none());
    m.def("prunes_through_bins", [](const Int32Array& numbers, const Float64Array& positions,
                                    const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                    double cutoff) {
        // prunes_through_bins is called with a fixed second argument of 0 and the given cutoff,
        // with no cancellation control.
        return run_batch_computation_deferred(
            BatchArrays{numbers, positions, cells, pbc, offsets}, ControlArg{},
            [&](const StructureBatch& b, ComputeControl&) { return prunes_through_bins(b, 0, cutoff); });
    }, KELVANE_BATCH_ARGS, py::arg("cutoff"));
    m.def("time_neighbor_list", &time_neighbor_list, KELVANE_BATCH_ARGS, py::arg("cutoff"),
          py::arg("num_threads"), py::arg("repeats"));
    m.def("frame_probe", &frame_probe, KELVANE_BATCH_ARGS, py::arg("control") = py::none(),
          py::arg("num_threads") = 0, py::arg("pause_ms") = 0.0, py::arg("fail_at") = std::vector<int64_t>{},
          py::arg("serial") = false);
    m.def("raise_in_frame", &raise_in_frame, KELVANE_BATCH_ARGS, py::arg("kind"));
    m.def("validate", &validate, KELVANE_BATCH_ARGS, py::arg("which"));
    // The index is copied into a std::map, so Python receives a dict whose keys were inserted in
    // ascending order.
    m.def("build_species_index", [](const std::vector<int32_t>& s) {
        auto map = build_species_index(s);
        return std::map<int32_t, int32_t>(map.begin(), map.end());
    });
    // The same copy as above, but with uint64 values.
    m.def("build_first_species_index", [](const std::vector<int32_t>& s) {
        auto map = build_first_species_index(s);
        return std::map<int32_t, uint64_t>(map.begin(), map.end());
    });
    // Runs the species check on a batch made from the arrays; only its exceptions reach Python.
    m.def("check_batch_species", [](const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                                    const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species) {
        check_batch_species(make_batch(BatchArrays{numbers, positions, cells, pbc, offsets}), species);
    }, KELVANE_BATCH_ARGS, py::arg("species"));
}
