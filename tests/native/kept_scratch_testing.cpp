// What the calling thread keeps from one call to the next (core/kept_scratch.hpp).
#include <vector>

#include "core/kept_scratch.hpp"
#include "module/call_frame.hpp"
#include "symmetry_global/matrix_descriptors.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// The Coulomb matrices of a batch (rows ordered by norm) in the frame of a
// call, on the threads the matrices choose; the rows are dropped.
void coulomb_matrices_in_frame(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                               const Int32Array& pbc, const Int64Array& offsets, int64_t n_atoms_max) {
    const BatchCopy copy = copy_batch(BatchArrays{numbers, positions, cells, pbc, offsets});
    std::vector<double> rows(static_cast<size_t>(copy.view.n_structures * n_atoms_max * n_atoms_max));
    ComputeControl control;
    run_without_interpreter_lock([&] {
        compute_coulomb_matrix_descriptors(copy.view, n_atoms_max, "sorted_l2", 2.4, rows.data(), control);
    });
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("kept_scratch_bound", [] { return kKeptScratchBytes; });
    m.def("kept_scratch", [] { return py::make_tuple(kept_scratch_bytes(), kept_scratch_releases()); });
    m.def("coulomb_matrices_in_frame", &coulomb_matrices_in_frame, KELVANE_BATCH_ARGS, py::arg("n_atoms_max"));
}
