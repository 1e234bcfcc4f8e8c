#include "potential_models/mtp_mlip4_path.hpp"

#include <stdexcept>

#include "potential_models/mlip4_potential_file.hpp"

namespace kelvane {

int64_t mlip4_feature_count(const OfficialMtpModel& model) {
    if (!model.mlip4_model || !model.mlip4_model->state) return 0;
    return static_cast<int64_t>(model.mlip4_model->state->outputs.size());
}

void compute_mlip4_descriptor(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                              double* out, ComputeControl& control) {
    (void)options;
    (void)batch;
    (void)out;
    (void)control;
    require_mlip4_descriptor_graph(*model.mlip4_model->state);
    throw std::logic_error("MLIP-4 descriptor is not available");
}

}  // namespace kelvane
