// Internals of the PyXtal-defined descriptors.
#include <omp.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "spherical/pyxtal_options.hpp"
#include "spherical/snap_bispectrum.hpp"
#include "spherical/so3_power_spectrum.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Copies values row-major into an n by n array; values is expected to hold exactly n * n entries.
py::array_t<double> square(const std::vector<double>& values, int32_t n) {
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("bispectrum_index_list", [](int32_t twojmax, int32_t diagonal, bool kind3) {
        return build_bispectrum_index_list(twojmax, diagonal, kind3);
    });
    // Only kind and the four size fields are set; every other option keeps its default.
    m.def("pyxtal_feature_count", [](int32_t kind, int32_t n_max, int32_t l_max, int32_t twojmax, int32_t diagonal) {
        PyXtalOptions o;
        o.kind = kind;
        o.n_max = n_max;
        o.l_max = l_max;
        o.twojmax = twojmax;
        o.diagonal = diagonal;
        return pyxtal_feature_count(o);
    });
    m.def("clebsch_gordan", &clebsch_gordan);
    // Threads of the caller's later parallel regions; returns the previous count.
    m.def("set_omp_max_threads", [](int n) {
        // Read before the set, so passing the returned count back restores the earlier setting.
        const int previous = omp_get_max_threads();
        omp_set_num_threads(n);
        return previous;
    });
    // Blocks U_0 ... U_twojmax of one vector, each a (j+1) x (j+1) complex matrix.
    m.def("cayley_klein_u", [](std::array<double, 3> v, int32_t twojmax, double rc, double rfac0, double rmin0) {
        // offsets[j] is where block j starts in the flat array, and offsets.back() is the total
        // length, so u holds every block.
        const std::vector<int64_t> offsets = cayley_klein_block_offsets(twojmax);
        std::vector<std::complex<double>> u(static_cast<size_t>(offsets.back()));
        // The factor table is rebuilt on each call from the same offsets.
        compute_cayley_klein_u(v.data(), twojmax, offsets, build_cayley_klein_factors(twojmax, offsets), rc, rfac0,
                               rmin0, u.data());
        py::list blocks;
        for (int32_t j = 0; j <= twojmax; ++j) {
            py::array_t<std::complex<double>> block({j + 1, j + 1});
            // Block j has (j + 1)^2 entries. For example, j = 2 copies the 9 values starting at
            // offsets[2].
            std::copy(u.begin() + offsets[j], u.begin() + offsets[j] + int64_t{j + 1} * (j + 1),
                      block.mutable_data());
            blocks.append(block);
        }
        return blocks;
    });
    m.def("so3_harmonics", [](std::array<double, 3> v, int32_t l_max) {
        // Checked before any buffer is sized from l_max.
        if (l_max > kPyXtalMaxSo3Degree) throw std::invalid_argument("l_max above the SO(3) limit");
        const std::vector<double> k = so3_harmonic_normalizers(l_max);
        // p has one slot per (l, m) with 0 <= m <= l, and y has (l_max + 1)^2 slots; l_max = 3
        // gives 10 and 16. Only y is returned.
        std::vector<double> p(static_cast<size_t>(l_max + 1) * (l_max + 2) / 2);
        std::vector<std::complex<double>> y(static_cast<size_t>(l_max + 1) * (l_max + 1));
        complex_spherical_harmonics(v.data(), l_max, k.data(), p.data(), y.data());
        return y;
    });
    m.def("so3_radial_overlap", [](int32_t n) { return square(so3_radial_overlap(n), n); });
    m.def("so3_inverse_sqrt", [](const std::vector<double>& s, int32_t n) {
        std::vector<double> eigenvalues;
        // The eigenvalues are filled through the out parameter and returned beside the n by n
        // matrix.
        const std::vector<double> w = so3_inverse_sqrt(s, n, eigenvalues);
        return py::make_tuple(square(w, n), eigenvalues);
    });
    // Node radii and the basis G[n][q] with its Gaussian factor exp(-alpha r_q^2).
    m.def("so3_radial_basis", [](int32_t n_max, int32_t l_max, double cutoff, double alpha) {
        const So3RadialBasis basis = build_so3_radial_basis(n_max, l_max, cutoff, alpha);
        py::array_t<double> g({static_cast<py::ssize_t>(n_max), static_cast<py::ssize_t>(basis.nodes)});
        // basis.g is flat with index n * nodes + q. For example, with 20 nodes, row n = 1 starts
        // at 20.
        for (int32_t n = 0; n < n_max; ++n)
            for (int64_t q = 0; q < basis.nodes; ++q)
                g.mutable_at(n, q) = basis.g[static_cast<size_t>(n * basis.nodes + q)] *
                                     std::exp(-alpha * basis.r[static_cast<size_t>(q)] * basis.r[static_cast<size_t>(q)]);
        return py::make_tuple(basis.r, g);
    });
}
