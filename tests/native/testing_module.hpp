// Test-only module exposing internal algorithms to the Python tests. Each
// test file registers its own functions through a KELVANE_TESTING_REGISTER block.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <map>
#include <vector>

namespace kelvane_testing {

namespace py = pybind11;

std::vector<std::function<void(py::module_&)>>& registrars();

struct Registrar {
    explicit Registrar(std::function<void(py::module_&)> f) { registrars().push_back(std::move(f)); }
};

}  // namespace kelvane_testing

#define KELVANE_TESTING_CONCAT2(a, b) a##b
#define KELVANE_TESTING_CONCAT(a, b) KELVANE_TESTING_CONCAT2(a, b)
// Usage: KELVANE_TESTING_REGISTER(m) { m.def(...); }
#define KELVANE_TESTING_REGISTER(m)                                                       \
    static void KELVANE_TESTING_CONCAT(register_testing_, __LINE__)(pybind11::module_ & m); \
    static ::kelvane_testing::Registrar KELVANE_TESTING_CONCAT(registrar_, __LINE__)(     \
        &KELVANE_TESTING_CONCAT(register_testing_, __LINE__));                            \
    static void KELVANE_TESTING_CONCAT(register_testing_, __LINE__)(pybind11::module_ & m)
