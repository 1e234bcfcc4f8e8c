/*
 * Binds compute_ead. The call converts the five batch arrays and packs the scalar and list
 * arguments into one EadOptions. It then runs compute_ead_descriptors in the shared batch frame,
 * which gives a float64 array with one row per atom and ead_feature_count(options) columns.
 */
#include <cstdint>
#include <vector>

#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "symmetry_global/ead_descriptors.hpp"

namespace kelvane {

namespace {

py::array_t<double> compute_ead(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                                const Int32Array& pbc, const Int64Array& offsets, int32_t max_degree, double cutoff,
                                const std::vector<double>& eta, const std::vector<double>& rs,
                                const ControlArg& control) {
    // Built once under the interpreter lock; both lambdas capture it by reference, so the shape
    // and the computation use the same options.
    const EadOptions options{max_degree, cutoff, eta, rs};
    // Atom rows: the frame zeroes the rows of atoms outside every structure before the descriptors
    // are written.
    return run_batch_computation(
        BatchArrays{numbers, positions, cells, pbc, offsets}, control, OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // For example, 10 atoms and a feature count of 24 give a 10 by 24 output.
            return OutputShape{static_cast<py::ssize_t>(batch.n_atoms),
                               static_cast<py::ssize_t>(ead_feature_count(options))};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            compute_ead_descriptors(batch, options, out, ctl);
        });
}

}  // namespace

// eta and rs have no default although they follow defaulted arguments: a call
// that omits either fails in argument matching.
void register_ead(py::module_& m) {
    // max_degree and cutoff default to 3 and 6.0, and control defaults to None.
    m.def("compute_ead", &compute_ead, KELVANE_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0,
          py::arg("eta"), py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace kelvane
