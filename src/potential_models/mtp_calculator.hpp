// The moment-tensor calculator: the native descriptor shaped by its options,
// or the descriptor of the MLIP-2 or MLIP-4 potential read at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/mtp_options.hpp"
#include "potential_models/official_mtp_model.hpp"

namespace kelvane {

class MtpCalculator {
public:
    // Reads `potential_path` when it is not empty; reader errors leave here.
    explicit MtpCalculator(MtpOptions options);
    MtpCalculator(const MtpCalculator&) = delete;
    MtpCalculator& operator=(const MtpCalculator&) = delete;

    // Computed on every use from the current options or the model.
    int64_t feature_count() const;
    std::vector<int32_t> species() const { return options_.species; }
    // Null without a potential.
    const OfficialMtpModel* official_model() const { return official_model_.get(); }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Fills `out` (n_atoms rows of feature_count() values). Never resets the control.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    void compute_native(const StructureBatch& batch, double* out, ComputeControl& control);
    void compute_mlip2(const StructureBatch& batch, double* out, ComputeControl& control);

    MtpOptions options_;
    std::shared_ptr<OfficialMtpModel> official_model_;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kelvane
