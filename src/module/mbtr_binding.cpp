/*
 * Exposes compute_mbtr. All scalar settings and the species list are packed into one MbtrOptions
 * value, which both lambdas share by reference. local decides the row kind: one row per atom when
 * true, one per structure otherwise. The row width comes from mbtr_feature_count(options).
 */
#include <cstdint>
#include <vector>

#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "symmetry_global/mbtr_descriptors.hpp"

namespace kelvane {

namespace {

py::array_t<double> compute_mbtr(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                                 const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species,
                                 int32_t geometry, int32_t weighting, int32_t normalization, double grid_min,
                                 double grid_max, double grid_sigma, int32_t grid_n, bool normalize_gaussians,
                                 double scale, double threshold, double r_cut, double sharpness, bool local,
                                 const ControlArg& control) {
    // Aggregate initialisation fills MbtrOptions in its member order, so reordering its members
    // would put values into the wrong fields without any error wherever neighbouring members share
    // a type.
    const MbtrOptions options{species,    geometry, weighting,           normalization, grid_min,
                              grid_max,   grid_sigma, grid_n,            normalize_gaussians, scale,
                              threshold,  r_cut,    sharpness,           local};
    return run_batch_computation(
        BatchArrays{numbers, positions, cells, pbc, offsets}, control,
        local ? OutputRows::atoms : OutputRows::structures,
        [&](const StructureBatch& batch) {
            // With n_atoms 12 and n_structures 2, local gives 12 rows and otherwise 2.
            const int64_t rows = local ? batch.n_atoms : batch.n_structures;
            return OutputShape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(mbtr_feature_count(options))};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            compute_mbtr_descriptors(batch, options, out, ctl);
        });
}

}  // namespace

void register_mbtr(py::module_& m) {
    // Only species is required after the arrays; local defaults to false, so structure rows are
    // the default.
    m.def("compute_mbtr", &compute_mbtr, KELVANE_BATCH_ARGS, py::arg("species"), py::arg("geometry") = 1,
          py::arg("weighting") = 1, py::arg("normalization") = 0, py::arg("grid_min") = 0.0,
          py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50,
          py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5, py::arg("threshold") = 0.001,
          py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0, py::arg("local") = false,
          py::arg("control") = py::none());
}

}  // namespace kelvane
