// SO(3) power spectrum: a Gaussian neighbour density expanded in complex
// spherical harmonics and in polynomials orthonormalised on [0, cutoff],
// integrated on Gauss-Chebyshev nodes.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "spherical/pyxtal_options.hpp"

namespace kelvane {

// K_lm = sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!) at l (l+1)/2 + m, m = 0 ... l.
std::vector<double> so3_harmonic_normalizers(int32_t l_max);

// Y_lm of one vector, Condon-Shortley phase, at index l^2 + l + m, for l = 0
// ... l_max, l_max at most kPyXtalMaxSo3Degree. `normalizers` from
// so3_harmonic_normalizers; `legendre` is scratch of (l_max+1)(l_max+2)/2 values.
void complex_spherical_harmonics(const double vector[3], int32_t l_max, const double* normalizers,
                                 double* legendre, std::complex<double>* y);

// S^(-1/2) of a symmetric n x n row-major matrix by cyclic-maximum Jacobi
// rotations; `eigenvalues` receives the n diagonal values it ends with.
std::vector<double> so3_inverse_sqrt(const std::vector<double>& s, int32_t n, std::vector<double>& eigenvalues);

// The overlap of phi_a(r) = (rc - r)^(a+2) / norm_a, a = 1 ... n, which
// depends on n alone.
std::vector<double> so3_radial_overlap(int32_t n);

// The radial basis on its quadrature nodes. `g` holds n_max x nodes values
// G[n][q] without the Gaussian factor exp(-alpha r_q^2), which the
// coefficients fold into exp(-alpha (r - r_q)^2) together with the e^(-x)
// scaling of the Bessel values, so no factor overflows.
struct So3RadialBasis {
    int32_t n_max = 0;
    int32_t l_max = 0;
    int64_t nodes = 0;
    double cutoff = 0.0;
    double alpha = 0.0;
    std::vector<double> r;           // node radii
    std::vector<double> g;           // n_max x nodes
    std::vector<double> normalizer;  // K_lm at l (l+1)/2 + m, m = 0 ... l
    std::vector<double> degree_factor;  // sqrt(2 sqrt(2) pi / sqrt(2l + 1)) per l
};

// Refuses an n_max whose overlap is too ill-conditioned for its inverse
// square root to orthonormalise the basis in double precision (ValueError).
So3RadialBasis build_so3_radial_basis(int32_t n_max, int32_t l_max, double cutoff, double alpha);

// Per-thread scratch of one atom.
struct So3Scratch {
    std::vector<double> legendre;
    std::vector<std::complex<double>> harmonics;
    std::vector<double> bessel;    // nodes x (l_max + 1): exp(-a (r - r_q)^2) e^(-x) i_l(x)
    std::vector<double> radial;    // n_max x (l_max + 1)
    std::vector<std::complex<double>> coefficients;
    void resize_for(const So3RadialBasis& basis);
};

// Power-spectrum row of batch atom i from its neighbour entries.
void compute_so3_atom(const StructureBatch& batch, int64_t i, const PyXtalOptions& options,
                      const So3RadialBasis& basis, const AtomNeighbors& neighbors, const ComputeControl& control,
                      So3Scratch& scratch, double* row);

}  // namespace kelvane
