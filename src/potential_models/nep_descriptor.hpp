// The per-atom NEP descriptor of a loaded model: scaled radial terms and
// angular invariants, one row of feature_count columns per atom.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/nep_model.hpp"

namespace kelvane {

// Per-atom working storage, one set per thread.
struct NepScratch {
    std::vector<double> radial;   // n_r sums
    std::vector<double> angular;  // n_a blocks of 80 sums
    std::vector<double> terms;    // term j of function n at j·n_a + n
    std::vector<double> basis;    // max(b_r, b_a) + 1 values
};

NepScratch make_nep_scratch(const NepModel& model);

// f_0 … f_b: the cosine cut-off times shifted Chebyshev polynomials of
// 2(r/r_c − 1)² − 1.
void nep_radial_basis(int32_t b, double cutoff, double r, double* f);

// One full row for the batch atom `centre` from its entries (shifts not
// needed); `types` holds the type of every batch atom. A cancelled `control`
// (may be null) raises CancelledError within a few hundred neighbours.
void compute_nep_atom(const NepModel& model, const AtomNeighbors& entries, const int32_t* types, int64_t centre,
                      double* row, NepScratch& scratch, const ComputeControl* control);

// Every row of the batch, each atom's from its neighbours as they are visited,
// the structures through the shared rule (core/structure_teams.hpp) on
// num_threads (below 1: the OpenMP maximum). Unknown elements raise "structure
// contains an element not present in the NEP model: <Z>" before any work.
void compute_nep_descriptors(const StructureBatch& batch, const NepModel& model, int32_t num_threads,
                             double* out, ComputeControl& control);

}  // namespace kelvane
