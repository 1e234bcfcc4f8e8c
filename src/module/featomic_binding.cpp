// The five compute_featomic_ entries: argument conversion and registration.
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "spherical/featomic_by_pair.hpp"
#include "spherical/featomic_composition.hpp"
#include "spherical/featomic_options.hpp"
#include "spherical/featomic_pair_list.hpp"
#include "spherical/featomic_sorted_distances.hpp"
#include "spherical/featomic_spherical.hpp"

namespace kelvane {

namespace {

using Species = std::vector<int32_t>;

// One row per structure when per_system is true, else one per atom, and one column per entry of
// species, in its order.
py::array_t<double> atomic_composition(const Int32Array& numbers, const Float64Array& positions,
                                       const Float64Array& cells, const Int32Array& pbc,
                                       const Int64Array& offsets, const Species& species, bool per_system,
                                       const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    // With structure rows the frame clears nothing, so any row the body leaves unwritten keeps
    // what the fresh array held; with atom rows, atoms outside every structure are zeroed first.
    return run_batch_computation(
        arrays, control, per_system ? OutputRows::structures : OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // For 3 structures holding 40 atoms and 3 species, per_system gives 3 by 3 and
            // otherwise 40 by 3.
            const int64_t rows = per_system ? batch.n_structures : batch.n_atoms;
            return OutputShape{rows, static_cast<py::ssize_t>(species.size())};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            // per_system is passed on too, so the driver writes the layout the shape function
            // chose.
            compute_atomic_composition(batch, species, per_system, out, ctl);
        });
}

py::array_t<double> sorted_distances(const Int32Array& numbers, const Float64Array& positions,
                                     const Float64Array& cells, const Int32Array& pbc,
                                     const Int64Array& offsets, const Species& species, double cutoff,
                                     int32_t max_neighbors, bool separate_neighbor_types, int32_t num_threads,
                                     const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    // Only species, cutoff and num_threads are set; max_neighbors and separate_neighbor_types
    // reach the driver as their own arguments, and this entry does not validate the options.
    FeatomicOptions options;
    options.species = species;
    options.cutoff = cutoff;
    options.num_threads = num_threads;
    return run_batch_computation(
        arrays, control, OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // A negative width fails in the allocation with NumPy's own error.
            return OutputShape{batch.n_atoms, sorted_distances_width(max_neighbors,
                                                                     static_cast<int64_t>(species.size()),
                                                                     separate_neighbor_types)};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            compute_sorted_distances(batch, options, max_neighbors, separate_neighbor_types, out, ctl);
        });
}

py::tuple neighbor_list(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                        const Int32Array& pbc, const Int64Array& offsets, double cutoff, bool full_neighbor_list,
                        bool self_pairs, const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    // The pair count is known only when the computation ends, so the deferred frame returns the
    // result and the arrays are built once the lock is held again.
    FeatomicPairList list = run_batch_computation_deferred(
        arrays, control, [&](const StructureBatch& batch, ComputeControl& ctl) {
            return compute_pair_list(batch, cutoff, full_neighbor_list, self_pairs, ctl);
        });
    // pairs is one flat vector with kPairRowWidth values per pair, so dividing its size by that
    // width gives the row count.
    const auto n_pairs = static_cast<py::ssize_t>(list.pairs.size() / kPairRowWidth);
    const auto n_offsets = static_cast<py::ssize_t>(list.pair_offsets.size());
    // array_from hands each vector's buffer to its array without copying. The tuple holds the pair
    // rows first, then pair_offsets as a 1-D array.
    return py::make_tuple(array_from(std::move(list.pairs), {n_pairs, kPairRowWidth}),
                          array_from(std::move(list.pair_offsets), {n_offsets}));
}

// The fields shared by the expansion entries; the others keep their defaults.
FeatomicOptions expansion_options(const Species& species, double cutoff, double density_width, int32_t max_radial,
                                  int32_t max_angular, int32_t num_threads) {
    // spherical adds the LODE fields to its copy; spherical_by_pair uses these fields alone.
    FeatomicOptions options;
    options.species = species;
    options.cutoff = cutoff;
    options.density_width = density_width;
    options.max_radial = max_radial;
    options.max_angular = max_angular;
    options.num_threads = num_threads;
    return options;
}

py::array_t<double> spherical(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                              const Int32Array& pbc, const Int64Array& offsets, const Species& species, double cutoff,
                              double density_width, int32_t max_radial, int32_t max_angular, int32_t kind,
                              double k_cutoff, int32_t exponent, double radial_radius, int32_t num_threads,
                              const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    FeatomicOptions options =
        expansion_options(species, cutoff, density_width, max_radial, max_angular, num_threads);
    options.k_cutoff = k_cutoff;
    options.exponent = exponent;
    // Zero, negative or NaN selects the cutoff as the LODE basis radius.
    options.radial_radius = radial_radius > 0.0 ? radial_radius : cutoff;
    return run_batch_computation(
        arrays, control, OutputRows::atoms,
        [&](const StructureBatch& batch) {
            // Validation runs inside the shape function, after copy_batch's shape checks and
            // before the output is allocated, so bad options raise without allocating anything.
            options.validate();
            // pybind11 turns std::invalid_argument into ValueError.
            if (options.species.empty()) throw std::invalid_argument("species must not be empty");
            // The width depends on kind as well as on the options.
            return OutputShape{batch.n_atoms, options.feature_count(kind)};
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            compute_spherical_descriptors(batch, options, kind, out, ctl);
        });
}

py::tuple spherical_by_pair(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
                            const Int32Array& pbc, const Int64Array& offsets, const Species& species, double cutoff,
                            double density_width, int32_t max_radial, int32_t max_angular, int32_t num_threads,
                            const ControlArg& control) {
    const BatchArrays arrays{numbers, positions, cells, pbc, offsets};
    const FeatomicOptions options =
        expansion_options(species, cutoff, density_width, max_radial, max_angular, num_threads);
    // Deferred for the same reason as neighbor_list: the pair count and the width of the values
    // come only from the finished result.
    FeatomicPairExpansion result = run_batch_computation_deferred(
        arrays, control,
        [&](const StructureBatch& batch, ComputeControl& ctl) { return compute_spherical_by_pair(batch, options, ctl); });
    // n_pairs, taken from pairs, is also the row count of values, each row result.width wide; for
    // example, 10 pairs at width 48 give a 10 by 48 values array.
    const auto n_pairs = static_cast<py::ssize_t>(result.pairs.size() / kPairRowWidth);
    const auto n_offsets = static_cast<py::ssize_t>(result.pair_offsets.size());
    // The order differs from neighbor_list's: values first, then pair_offsets, then the pair rows.
    return py::make_tuple(array_from(std::move(result.values), {n_pairs, result.width}),
                          array_from(std::move(result.pair_offsets), {n_offsets}),
                          array_from(std::move(result.pairs), {n_pairs, kPairRowWidth}));
}

}  // namespace

void register_featomic_functions(py::module_& m) {
    // per_system defaults to true, so rows are structures unless asked otherwise.
    m.def("compute_featomic_atomic_composition", &atomic_composition, KELVANE_BATCH_ARGS, py::arg("species"),
          py::arg("per_system") = true, py::arg("control") = py::none());
    // species, cutoff and max_neighbors are required; separate_neighbor_types defaults to true and
    // num_threads to 0.
    m.def("compute_featomic_sorted_distances", &sorted_distances, KELVANE_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff"), py::arg("max_neighbors"), py::arg("separate_neighbor_types") = true,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
    // Takes no species; full_neighbor_list defaults to true and self_pairs to false.
    m.def("compute_featomic_neighbor_list", &neighbor_list, KELVANE_BATCH_ARGS, py::arg("cutoff"),
          py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false, py::arg("control") = py::none());
    // radial_radius defaults to 0.0, which spherical replaces by cutoff as the LODE basis radius.
    m.def("compute_featomic_spherical", &spherical, KELVANE_BATCH_ARGS, py::arg("species"), py::arg("cutoff") = 6.0,
          py::arg("density_width") = 0.3, py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0,
          py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 0.0,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
    // The same expansion defaults as compute_featomic_spherical, without kind or the LODE
    // arguments.
    m.def("compute_featomic_spherical_by_pair", &spherical_by_pair, KELVANE_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace kelvane
