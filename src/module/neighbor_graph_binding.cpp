/*
 * Exposes build_neighbor_graph for one structure. The function checks the array shapes, copies
 * positions, cell and pbc into vectors it owns, and builds a one-structure StructureBatch over
 * those copies. It runs build_neighbor_list with the interpreter lock released. It returns five
 * arrays: per-atom offsets (n+1), neighbour indices, shifts (entries x 3), vectors (entries x 3)
 * and squared distances.
 */
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/neighbor_list.hpp"
#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"

namespace kelvane {

namespace {

py::tuple build_neighbor_graph(const Int32Array& numbers, const Float64Array& positions,
                               const Float64Array& cell, const Int32Array& pbc, double cutoff) {
    // The cell must be exactly 3x3 and pbc exactly three flags; anything else is refused before
    // any data is read.
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    }
    // The atom count comes from numbers, and positions must agree with it.
    const py::ssize_t n = numbers.shape(0);  // pybind11's own IndexError for a 0-d array
    if (positions.ndim() != 2 || positions.shape(1) != 3 || positions.shape(0) != n) {
        throw std::invalid_argument("invalid single-structure neighbor positions");
    }
    // Copies: the search runs without the interpreter lock.
    const std::vector<double> own_positions(positions.data(), positions.data() + 3 * n);
    // Nine values, the 3x3 cell in row order as the array holds it.
    const std::vector<double> own_cell(cell.data(), cell.data() + 9);
    const std::vector<int32_t> own_pbc(pbc.data(), pbc.data() + 3);
    // One structure spanning every atom: for n 4 this is {0, 4}.
    int64_t local_offsets[2] = {0, static_cast<int64_t>(n)};
    StructureBatch batch;
    batch.numbers = numbers.data();  // not read by the search
    batch.positions = own_positions.data();
    batch.cells = own_cell.data();
    batch.pbc = own_pbc.data();
    batch.offsets = local_offsets;
    batch.n_structures = 1;
    batch.n_atoms = n;
    NeighborList list;
    {
        // The lock is released only inside this block and taken back before any array is built;
        // trim is created after the release and destroyed before the lock returns.
        py::gil_scoped_release release;
        const KeptScratchTrim trim;
        list = build_neighbor_list(batch, cutoff, nullptr, 0, false, true);
    }
    // Every per-entry array shares this count; with 10 entries, shifts and vectors have shape (10,
    // 3).
    const auto entries = static_cast<py::ssize_t>(list.neighbors.size());
    // offsets has n+1 entries, one boundary per atom plus the end.
    return py::make_tuple(array_from(std::move(list.offsets), {n + 1}),
                          array_from(std::move(list.neighbors), {entries}),
                          array_from(std::move(list.shifts), {entries, 3}),
                          array_from(std::move(list.vectors), {entries, 3}),
                          array_from(std::move(list.distances_sq), {entries}));
}

}  // namespace

void register_build_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"),
          py::arg("cell"), py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace kelvane
