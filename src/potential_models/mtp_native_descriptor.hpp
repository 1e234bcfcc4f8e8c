// The native moment-tensor descriptor: per neighbour species and radial
// channel, Cartesian moment tensors of ranks 0 to G of the unit vectors to the
// neighbours, reduced to full traces of the even ranks and to dot products
// between equal ranks of every pair of channels.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

struct MtpNativeContext {
    const StructureBatch* batch = nullptr;
    const int32_t* atom_species = nullptr;  // species index of every batch atom
    double* out = nullptr;                  // n_atoms rows of `count`
    int64_t count = 0;
    double min_dist = 0.0;
    double max_dist = 0.0;                  // the neighbours' cut-off
    int32_t radial_basis_size = 0;   // B
    int32_t radial_funcs_count = 0;  // R
    int32_t max_rank = 0;            // G, 0 to 5
    int64_t channels = 0;            // P = species·R·B
};

// Doubles of one atom's moment buffer: P·(3^(G+1) − 1)/2, refused with
// "invalid MTP parameters" beyond int64.
int64_t mtp_native_moment_buffer_size(int64_t channels, int32_t max_rank);

// Fills every row of the context's batch; CancelledError after the join when cancelled.
void run_mtp_native_parallel(int num_threads, ComputeControl& control, const MtpNativeContext& context);

}  // namespace kelvane
