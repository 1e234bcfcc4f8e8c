// Internal routines of the frame that have no Python entry of their own.
#include <stdexcept>

#include "core/cell.hpp"
#include "core/symmetric_inverse_sqrt.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

py::array_t<double> inverse_sqrt(const py::array_t<double, py::array::c_style | py::array::forcecast>& s) {
    if (s.ndim() != 2 || s.shape(0) != s.shape(1)) throw std::invalid_argument("square matrix expected");
    SquareMatrix m{static_cast<int32_t>(s.shape(0)), std::vector<double>(s.data(), s.data() + s.size())};
    const SquareMatrix w = symmetric_inverse_sqrt(m);
    py::array_t<double> out({s.shape(0), s.shape(0)});
    std::copy(w.values.begin(), w.values.end(), out.mutable_data());
    return out;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("symmetric_inverse_sqrt", &inverse_sqrt);
    m.def("invert_cell", [](std::array<double, 9> c) { return invert_cell(c); });
    m.def("cell_determinant", [](std::array<double, 9> c) { return cell_determinant(c); });
}
