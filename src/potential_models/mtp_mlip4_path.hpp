// The MLIP-4 path of the moment-tensor calculator.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/mtp_options.hpp"
#include "potential_models/official_mtp_model.hpp"

namespace kelvane {

// Number of outputs of the MLIP-4 state; 0 without state.
int64_t mlip4_feature_count(const OfficialMtpModel& model);

// The calculator's MLIP-4 path, from the batch check on.
void compute_mlip4_descriptor(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                              double* out, ComputeControl& control);

}  // namespace kelvane
