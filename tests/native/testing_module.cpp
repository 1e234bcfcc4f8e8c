/*
 * Gathers registration callbacks from test files and runs each one on the Python module when it is
 * imported.
 */
#include "testing_module.hpp"

namespace kelvane_testing {

std::vector<std::function<void(py::module_&)>>& registrars() {
    // A function-local static is built on first call, so static registrars in other files can
    // append to it safely during their own initialization.
    static std::vector<std::function<void(py::module_&)>> list;
    return list;
}

}  // namespace kelvane_testing

PYBIND11_MODULE(_kelvane_testing, m) {
    // Callbacks run in the order they were appended, which across files follows static
    // initialization order.
    for (auto& f : kelvane_testing::registrars()) f(m);
}
