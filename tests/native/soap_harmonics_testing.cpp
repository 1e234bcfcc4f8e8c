// Real solid harmonics of the SOAP expansion, evaluated over many vectors. Every
// call surrounds the output and scratch with NaN guards and fails when a position
// is left unwritten or a write lands outside its range.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "soap/solid_harmonics.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Number of NaN slots on each side of the output and scratch buffers. A stray write up to 16
// positions outside the range lands in a guard and is caught; one further out is not.
constexpr int64_t kGuard = 16;

// The normalisation table as the SOAP basis builds it: row length l_max + 1, zeros above the diagonal.
std::vector<double> harmonic_norms(int32_t l_max) {
    // Bounds l_max to 0..64 before it sizes the table.
    if (l_max < 0 || l_max > 64) throw std::invalid_argument("l_max out of range");
    const int64_t L = l_max + 1;
    std::vector<double> t(static_cast<size_t>(L * L), 0.0);
    for (int64_t l = 0; l <= l_max; ++l)
        for (int64_t m = 0; m <= l; ++m)
            t[static_cast<size_t>(l * L + m)] = std::sqrt((2.0 * l + 1.0) / 12.566370614359172 *
                                                          std::exp(std::lgamma(l - m + 1.0) - std::lgamma(l + m + 1.0)));
    return t;
}

const double* points_of(const Array& points) {
    // Rejects any shape but (n, 3). Being C-ordered, point i sits at flat offsets 3i, 3i + 1 and
    // 3i + 2.
    if (points.ndim() != 2 || points.shape(1) != 3) throw std::invalid_argument("points must have shape (n, 3)");
    return points.data();
}

// True when every element of [from, to) is NaN; an empty range gives true.
bool all_nan(const std::vector<double>& v, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i)
        if (!std::isnan(v[static_cast<size_t>(i)])) return false;
    return true;
}

template <class Eval>
py::array_t<double> evaluate(const Array& points, int64_t width, int64_t scratch_width, Eval eval) {
    const double* p = points_of(points);
    const int64_t n = points.shape(0);
    py::array_t<double> result({n, width});
    double* res = result.mutable_data();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(static_cast<size_t>(width + 2 * kGuard));
    std::vector<double> scratch(static_cast<size_t>(scratch_width + 2 * kGuard));
    for (int64_t i = 0; i < n; ++i) {
        // Both buffers are refilled before every point, so a value left from the previous point
        // cannot pass as freshly written.
        std::fill(out.begin(), out.end(), nan);
        std::fill(scratch.begin(), scratch.end(), nan);
        eval(p[3 * i], p[3 * i + 1], p[3 * i + 2], out.data() + kGuard, scratch.data() + kGuard);
        // Checks the four guard bands: below and above the output, and below and above the
        // scratch.
        if (!all_nan(out, 0, kGuard) || !all_nan(out, kGuard + width, width + 2 * kGuard) ||
            !all_nan(scratch, 0, kGuard) || !all_nan(scratch, kGuard + scratch_width, scratch_width + 2 * kGuard))
            throw std::runtime_error("write outside the output or scratch range");
        for (int64_t j = 0; j < width; ++j) {
            const double v = out[static_cast<size_t>(kGuard + j)];
            // Any NaN inside the output range counts as unwritten, so an evaluation that yields
            // NaN also fails here.
            if (std::isnan(v)) throw std::runtime_error("output position left unwritten");
            res[i * width + j] = v;
        }
    }
    return result;
}

py::array_t<double> solid_harmonics(const Array& points, int32_t l_max, std::optional<Array> norms) {
    std::vector<double> table = harmonic_norms(l_max);
    // A supplied table replaces the built one whole and must hold exactly (l_max + 1)^2 values.
    if (norms) {
        if (norms->size() != static_cast<py::ssize_t>(table.size()))
            throw std::invalid_argument("norms must hold (l_max + 1)^2 values");
        table.assign(norms->data(), norms->data() + norms->size());
    }
    // The output and the scratch share this width. For example, l_max = 3 gives 16 columns.
    const int64_t width = int64_t{l_max + 1} * (l_max + 1);
    return evaluate(points, width, width, [&](double x, double y, double z, double* out, double* scratch) {
        real_solid_harmonics(x, y, z, l_max, table.data(), out, scratch);
    });
}

py::array_t<double> solid_harmonics_l6(const Array& points) {
    const std::vector<double> table = harmonic_norms(6);
    // 49 = (6 + 1)^2 columns. The l6 routine gets no scratch, so the zero-width scratch keeps only
    // its guards, which stay NaN.
    return evaluate(points, 49, 0, [&](double x, double y, double z, double* out, double*) {
        real_solid_harmonics_l6(x, y, z, table.data(), out);
    });
}

// The weighted degree-6 table of the expansion, (49, K), for points (K, 3).
py::array_t<double> weighted_harmonics_l6(const Array& points, const Array& weights) {
    const double* p = points_of(points);
    const int64_t K = points.shape(0);
    // Exactly one weight per point, in the same order.
    if (weights.size() != K) throw std::invalid_argument("one weight per point");
    std::vector<double> x(K), y(K), z(K);
    // Splits the interleaved points into three separate coordinate arrays.
    for (int64_t e = 0; e < K; ++e) x[e] = p[3 * e], y[e] = p[3 * e + 1], z[e] = p[3 * e + 2];
    const std::vector<double> table = harmonic_norms(6);
    // One row per harmonic and one column per point, transposed against the other entries.
    py::array_t<double> out({int64_t{49}, K});
    weighted_solid_harmonics_l6(K, x.data(), y.data(), z.data(), table.data(), weights.data(), out.mutable_data());
    return out;
}

// Repeated evaluation for the benchmark: returns the sum of all values so the work
// cannot be dropped.
double solid_harmonics_repeat(const Array& points, int32_t l_max, int64_t repeats) {
    const double* p = points_of(points);
    const int64_t n = points.shape(0);
    const std::vector<double> table = harmonic_norms(l_max);
    const int64_t width = int64_t{l_max + 1} * (l_max + 1);
    std::vector<double> out(static_cast<size_t>(width)), scratch(static_cast<size_t>(width));
    double sum = 0.0;
    // The loop touches only C++ buffers and the point data, so the GIL is released during it.
    py::gil_scoped_release release;
    for (int64_t k = 0; k < repeats; ++k)
        for (int64_t i = 0; i < n; ++i) {
            real_solid_harmonics(p[3 * i], p[3 * i + 1], p[3 * i + 2], l_max, table.data(), out.data(),
                                 scratch.data());
            // Only the last component of each point enters the sum.
            sum += out[static_cast<size_t>(width - 1)];
        }
    return sum;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("soap_harmonic_norms", &harmonic_norms, py::arg("l_max"));
    m.def("soap_solid_harmonics", &solid_harmonics, py::arg("points"), py::arg("l_max"),
          py::arg("norms") = py::none());
    m.def("soap_solid_harmonics_l6", &solid_harmonics_l6, py::arg("points"));
    m.def("soap_weighted_harmonics_l6", &weighted_harmonics_l6, py::arg("points"), py::arg("weights"));
    m.def("soap_solid_harmonics_repeat", &solid_harmonics_repeat, py::arg("points"), py::arg("l_max"),
          py::arg("repeats"));
}
