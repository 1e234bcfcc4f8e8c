#include "potential_models/mtp_mlip4_path.hpp"

#include <stdexcept>

namespace kelvane {

int64_t mlip4_feature_count(const OfficialMtpModel& model) {
    (void)model;
    return 0;
}

void compute_mlip4_descriptor(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                              double* out, ComputeControl& control) {
    (void)model;
    (void)options;
    (void)batch;
    (void)out;
    (void)control;
    throw std::logic_error("MLIP-4 descriptor is not available");
}

}  // namespace kelvane
