// The ACSF calculator: a copy of its options, one computation at a time, and
// a closed flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/acsf_options.hpp"

namespace kelvane {

class AcsfCalculator {
public:
    explicit AcsfCalculator(AcsfOptions options) : options_(std::move(options)) {}
    AcsfCalculator(const AcsfCalculator&) = delete;
    AcsfCalculator& operator=(const AcsfCalculator&) = delete;

    // Computed from the options on every call, before they are checked.
    int64_t feature_count() const { return acsf_feature_count(options_); }
    std::vector<int32_t> species() const { return options_.species; }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Fills `out` (n_atoms rows of feature_count() values) for the batch.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    AcsfOptions options_;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kelvane
