// The symmetric eigensolver of the matrix descriptors, on a copy of the input.
#include <stdexcept>
#include <vector>

#include "symmetry_global/symmetric_eigensolver.hpp"
#include "testing_module.hpp"

namespace {

namespace py = pybind11;

// forcecast converts any numeric input to C-ordered doubles. The solver overwrites its matrix
// argument, so it works on the copy in work and the caller's array stays unchanged. The values
// come back sorted by descending magnitude.
py::array_t<double> eigenvalues(const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
    if (a.ndim() != 2 || a.shape(0) != a.shape(1)) throw std::invalid_argument("square matrix expected");
    const py::ssize_t n = a.shape(0);
    std::vector<double> work(a.data(), a.data() + a.size());
    std::vector<double> values(static_cast<size_t>(n));
    kelvane::symmetric_eigenvalues(work.data(), n, values.data());
    py::array_t<double> out(n);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) { m.def("symmetric_eigenvalues", &eigenvalues); }
