// compute_pyxtal: argument conversion and registration.
#include <vector>

#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "spherical/pyxtal_driver.hpp"
#include "spherical/pyxtal_options.hpp"

namespace kelvane {

namespace {

// Parameter order must match the py::arg list in register_compute_pyxtal one for one; control sits
// between diagonal and rfac0, so positional callers must place it there.
py::array_t<double> compute_pyxtal(const Int32Array& numbers, const Float64Array& positions,
                                   const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                   int32_t kind, int32_t n_max, int32_t l_max, double cutoff, double alpha,
                                   bool weight_on, bool normalize_u, double weight_scale, int32_t twojmax,
                                   int32_t diagonal, const ControlArg& control, double rfac0,
                                   const std::vector<double>& neighbor_weights, double rmin0, double rcutfac,
                                   const std::vector<double>& neighbor_radii) {
    // Each field is copied in from the arguments with no range check here; the two vectors are
    // copied because they are assigned from const references.
    PyXtalOptions options;
    options.kind = kind;
    options.n_max = n_max;
    options.l_max = l_max;
    options.cutoff = cutoff;
    options.alpha = alpha;
    options.weight_on = weight_on;
    options.normalize_u = normalize_u;
    options.weight_scale = weight_scale;
    options.rfac0 = rfac0;
    options.rmin0 = rmin0;
    options.rcutfac = rcutfac;
    options.neighbor_weights = neighbor_weights;
    options.neighbor_radii = neighbor_radii;
    options.twojmax = twojmax;
    options.diagonal = diagonal;
    // Always one row per atom, whatever kind is chosen.
    return run_batch_computation(
        BatchArrays{numbers, positions, cells, pbc, offsets}, control, OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // From the unchecked options: a negative width fails in the allocation.
            return OutputShape{static_cast<py::ssize_t>(batch.n_atoms),
                               static_cast<py::ssize_t>(pyxtal_feature_count(options))};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            // options is captured by reference and is still alive, since it belongs to this frame.
            compute_pyxtal_descriptors(batch, options, out, ctl);
        });
}

}  // namespace

void register_compute_pyxtal(py::module_& m) {
    // neighbor_weights and neighbor_radii default to empty lists; every other setting has a scalar
    // default.
    m.def("compute_pyxtal", &compute_pyxtal, KELVANE_BATCH_ARGS, py::arg("kind") = 0, py::arg("n_max") = 3,
          py::arg("l_max") = 3, py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,
          py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,
          py::arg("diagonal") = 3, py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
          py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0, py::arg("rcutfac") = 1.0,
          py::arg("neighbor_radii") = std::vector<double>{});
}

}  // namespace kelvane
