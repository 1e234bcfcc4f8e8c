// The NEP calculator: the model it loaded when built, its thread count, one
// computation at a time, and a closed flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/nep_model.hpp"

namespace kelvane {

struct NepOptions {
    std::string model_path;
    int32_t num_threads = 0;
};

class NepCalculator {
public:
    // Reads the model first, so a bad file wins over a bad thread count.
    explicit NepCalculator(const NepOptions& options);
    NepCalculator(const NepCalculator&) = delete;
    NepCalculator& operator=(const NepCalculator&) = delete;

    const NepModel& model() const { return *model_; }
    int64_t feature_count() const { return model_->feature_count; }
    std::vector<int32_t> species() const { return model_->type_numbers; }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Fills `out` (n_atoms rows of feature_count() values). The control is
    // neither reset nor counted.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    NepModelPtr model_;
    int32_t num_threads_ = 0;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kelvane
