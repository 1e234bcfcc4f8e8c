/*
 * Exposes the Coulomb-matrix and general matrix descriptors as module functions. Each entry
 * gathers its five batch arrays into one BatchArrays value and hands run_batch_computation two
 * lambdas. The first checks n_atoms_max and returns the output shape, with one row per structure.
 * The second calls the descriptor routine to fill the output buffer. The row width is n_atoms_max
 * for the "eigenspectrum" permutation and n_atoms_max squared for any other, with the square
 * checked for 64-bit overflow; compute_matrix also packs its five Ewald settings into one
 * EwaldParameters value.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include "module/batch_arrays.hpp"
#include "module/call_frame.hpp"
#include "module/registration.hpp"
#include "symmetry_global/matrix_descriptors.hpp"

namespace kelvane {

namespace {

// Shared by the sign check and the overflow check, so both refusals raise the same message.
constexpr const char* kNAtomsMaxMessage = "n_atoms_max must be a positive value";

// n_atoms_max^2 when it fits 64 bits (either sign), else the sizing error.
int64_t checked_square(int64_t n_atoms_max) {
    int64_t square;
    // The GCC/Clang builtin stores the wrapped product and returns true on overflow: 3037000499
    // squared fits below 2^63-1, while 3037000500 squared does not and is refused.
    if (__builtin_mul_overflow(n_atoms_max, n_atoms_max, &square)) throw std::invalid_argument(kNAtomsMaxMessage);
    return square;
}

// Both entries size their output by n_atoms_max, so a value below 1 is refused
// before the output exists: sized from it, the output would be negative or
// absurdly large and fail as the allocation's error instead.
void require_positive_n_atoms_max(int64_t n_atoms_max) {
    // Zero is refused as well. The square is checked even for "eigenspectrum", which never uses
    // it, so any value above 3037000499 is refused whatever the permutation.
    if (n_atoms_max <= 0) throw std::invalid_argument(kNAtomsMaxMessage);
    (void)checked_square(n_atoms_max);
}

OutputShape matrix_output_shape(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation) {
    // Only the exact string "eigenspectrum" picks the narrow width; any other string, valid or
    // not, gets the square. For example, n_atoms_max 4 gives width 4 or 16.
    const int64_t width = permutation == "eigenspectrum" ? n_atoms_max : checked_square(n_atoms_max);
    return {static_cast<py::ssize_t>(batch.n_structures), static_cast<py::ssize_t>(width)};
}

py::array_t<double> compute_coulomb_matrix(const Int32Array& numbers, const Float64Array& positions,
                                           const Float64Array& cells, const Int32Array& pbc,
                                           const Int64Array& offsets, int64_t n_atoms_max,
                                           const std::string& permutation, double exponent,
                                           const ControlArg& control) {
    return run_batch_computation(
        BatchArrays{numbers, positions, cells, pbc, offsets}, control, OutputRows::structures,
        [&](const StructureBatch& batch) {
            // The check sits inside the shape lambda, so a bad n_atoms_max is raised before
            // matrix_output_shape sizes anything from it.
            require_positive_n_atoms_max(n_atoms_max);
            return matrix_output_shape(batch, n_atoms_max, permutation);
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            compute_coulomb_matrix_descriptors(batch, n_atoms_max, permutation, exponent, out, ctl);
        });
}

py::array_t<double> compute_matrix(const Int32Array& numbers, const Float64Array& positions,
                                   const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                                   int64_t n_atoms_max, const std::string& permutation, double exponent,
                                   int32_t kind, double accuracy, double w, double r_cut, double g_cut, double a,
                                   const ControlArg& control) {
    // Built once, before the run, and read by reference from the compute lambda.
    const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
    return run_batch_computation(
        BatchArrays{numbers, positions, cells, pbc, offsets}, control, OutputRows::structures,
        [&](const StructureBatch& batch) {
            require_positive_n_atoms_max(n_atoms_max);
            return matrix_output_shape(batch, n_atoms_max, permutation);
        },
        [&](const StructureBatch& batch, double* out, ComputeControl& ctl) {
            // kind is handed on as the raw integer, with no check here.
            compute_matrix_descriptors(batch, n_atoms_max, permutation, exponent, kind, ewald, out, ctl);
        });
}

}  // namespace

void register_matrix_descriptors(py::module_& m) {
    // KELVANE_BATCH_ARGS fills the place of the five array arguments' names; n_atoms_max and
    // permutation have no default, so callers must pass them.
    m.def("compute_coulomb_matrix", &compute_coulomb_matrix, KELVANE_BATCH_ARGS, py::arg("n_atoms_max"),
          py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("control") = py::none());
    // The py::arg names must follow compute_matrix's parameters one for one, since pybind11 pairs
    // them by position.
    m.def("compute_matrix", &compute_matrix, KELVANE_BATCH_ARGS, py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
          py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace kelvane
