// The descriptor of a loaded MLIP-2 potential: per atom, the scalar moments
// its moment mapping selects, behind a leading 1.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/official_mtp_model.hpp"

namespace kelvane {

struct Mlip2Context {
    const StructureBatch* batch = nullptr;
    const int32_t* atom_species = nullptr;  // species index of every batch atom
    const OfficialMtpModel* model = nullptr;  // its max_dist is the neighbours' cut-off
    int64_t max_tensor_rank = 0;            // L, the largest a + b + c of the basic rows
    double* out = nullptr;                  // n_atoms rows of `count`
    int64_t count = 0;                      // len(alpha_moment_mapping) + 1
};

// L of the model's basic rows (0 without rows).
int64_t mlip2_max_tensor_rank(const OfficialMtpModel& model);

// v_i = scaling·T_i(t)·(r − max_dist)² for i < B, t = (2r − min − max)/(max − min), unclamped.
void mlip2_chebyshev_basis(double r, double min_dist, double max_dist, int32_t size, double scaling, double* v);

// Fills every row of the context's batch; CancelledError after the join when
// cancelled; "MLIP-2 MTP features are not finite" for a row that overflows.
void run_mlip2_parallel(int num_threads, ComputeControl& control, const Mlip2Context& context);

}  // namespace kelvane
