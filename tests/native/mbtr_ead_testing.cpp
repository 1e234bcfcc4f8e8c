// MBTR's neighbour radius and Gaussian broadening, and the EAD term list.
#include <vector>

#include "symmetry_global/ead_options.hpp"
#include "symmetry_global/mbtr_options.hpp"
#include "symmetry_global/mbtr_terms.hpp"
#include "testing_module.hpp"

namespace {

using namespace kelvane;
namespace py = pybind11;

// Sets a single species, 1, plus the given grid, weighting, scale, threshold and cut-off fields;
// every other field keeps its default.
MbtrOptions mbtr_options(int32_t geometry, int32_t weighting, double grid_min, double grid_max, double grid_sigma,
                         int32_t grid_n, bool normalize_gaussians, double scale, double threshold, double r_cut) {
    MbtrOptions o;
    o.species = {1};
    o.geometry = geometry;
    o.weighting = weighting;
    o.grid_min = grid_min;
    o.grid_max = grid_max;
    o.grid_sigma = grid_sigma;
    o.grid_n = grid_n;
    o.normalize_gaussians = normalize_gaussians;
    o.scale = scale;
    o.threshold = threshold;
    o.r_cut = r_cut;
    return o;
}

double neighbor_cutoff(int32_t geometry, int32_t weighting, double grid_max, double scale, double threshold,
                       double r_cut) {
    // Grid minimum 0, sigma 0.1, 50 points and normalised Gaussians are fixed; only the arguments
    // listed feed the cut-off.
    return mbtr_neighbor_cutoff(mbtr_options(geometry, weighting, 0.0, grid_max, 0.1, 50, true, scale, threshold, r_cut));
}

std::vector<double> broaden(double x, double weight, double grid_min, double grid_max, double grid_sigma,
                            int32_t grid_n, bool normalize_gaussians) {
    // Geometry 1, weighting 0, scale 0.5, threshold 0.001 and r_cut 6 are fixed. The parameters
    // are validated first, so a bad grid raises before the block is touched.
    const MbtrOptions o = mbtr_options(1, 0, grid_min, grid_max, grid_sigma, grid_n, normalize_gaussians, 0.5, 0.001, 6.0);
    validate_mbtr_parameters(o);
    // The block has one entry per grid point and starts at zero.
    std::vector<double> block(static_cast<size_t>(grid_n), 0.0);
    broaden_mbtr_gaussian(block.data(), x, weight, o);
    return block;
}

std::vector<std::vector<int32_t>> ead_terms(int32_t max_degree) {
    std::vector<std::vector<int32_t>> out;
    // Each term becomes the list [lx, ly, lz, l].
    for (const EadTerm& t : build_ead_terms(max_degree)) out.push_back({t.lx, t.ly, t.lz, t.l});
    return out;
}

}  // namespace

KELVANE_TESTING_REGISTER(m) {
    m.def("mbtr_neighbor_cutoff", &neighbor_cutoff, py::arg("geometry"), py::arg("weighting"), py::arg("grid_max"),
          py::arg("scale"), py::arg("threshold"), py::arg("r_cut"));
    m.def("broaden_mbtr_gaussian", &broaden, py::arg("x"), py::arg("weight"), py::arg("grid_min"),
          py::arg("grid_max"), py::arg("grid_sigma"), py::arg("grid_n"), py::arg("normalize_gaussians"));
    m.def("ead_terms", &ead_terms);
}
