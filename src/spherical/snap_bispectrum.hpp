// SNAP-style bispectrum: Cayley-Klein hyperspherical harmonics U_j summed over
// a neighbourhood and coupled by Clebsch-Gordan coefficients. All angular
// indices are doubled integers.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "spherical/pyxtal_options.hpp"

namespace kelvane {

using BispectrumTriple = std::array<int32_t, 3>;  // (j1, j2, j)

// The (j1, j2, j) triples in column order. `kind3` selects by `diagonal`
// (1: j2 = j1; 2: only (j1, j1, j1); 3: j >= j1; other values: every triple);
// without it the rule is j >= j1.
std::vector<BispectrumTriple> build_bispectrum_index_list(int32_t twojmax, int32_t diagonal, bool kind3);

// o_j = 1^2 + ... + j^2 for j = 0 ... twojmax, then the array length
// o_twojmax + (twojmax+1)^2 as the last entry.
std::vector<int64_t> cayley_klein_block_offsets(int32_t twojmax);

// The recurrence factors of U_j, the same for every vector: at the position
// of element (mb, ma), ma < j, of block U_j, sqrt((j - ma)/(j - mb)) in `a`
// and sqrt((ma + 1)/(j - mb)) in `b`.
struct CayleyKleinFactors {
    std::vector<double> a;
    std::vector<double> b;
};
CayleyKleinFactors build_cayley_klein_factors(int32_t twojmax, const std::vector<int64_t>& offsets);

// U_0 ... U_twojmax of one separation vector, block U_j row-major (row mb,
// column ma) at offsets[j]. `u` must hold offsets.back() values.
void compute_cayley_klein_u(const double vector[3], int32_t twojmax, const std::vector<int64_t>& offsets,
                            const CayleyKleinFactors& factors, double rc, double rfac0, double rmin0,
                            std::complex<double>* u);

// Clebsch-Gordan coefficient of doubled indices; m1 in [0, j1], m2 in [0, j2].
double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2);

// Everything one call needs that does not depend on the atom: the triples,
// the block offsets, the recurrence factors and every triple's Clebsch-Gordan
// values, cg[t][m1 (j2+1) + m2].
struct BispectrumTables {
    int32_t twojmax = 0;
    std::vector<BispectrumTriple> triples;
    std::vector<int64_t> offsets;
    CayleyKleinFactors factors;
    std::vector<std::vector<double>> cg;
};

// Stops with CancelledError once the control is cancelled (large twojmax
// takes a while).
BispectrumTables build_bispectrum_tables(const PyXtalOptions& options, const ComputeControl& control);

// Per-thread scratch of one atom.
struct BispectrumScratch {
    std::vector<std::complex<double>> sum;
    std::vector<std::complex<double>> pair;
};

// Bispectrum row of batch atom i (one value per triple) from its neighbour entries.
void compute_bispectrum_atom(const StructureBatch& batch, int64_t i, const PyXtalOptions& options,
                             const BispectrumTables& tables, const AtomNeighbors& neighbors,
                             const ComputeControl& control, BispectrumScratch& scratch, double* row);

}  // namespace kelvane
