// The SOAPTurbo calculator: an options copy, one computation at a time, a
// closed flag tested before the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_turbo_options.hpp"

namespace kelvane {

class SoapTurboCalculator {
public:
    explicit SoapTurboCalculator(SoapTurboOptions options) : options_(std::move(options)) {}
    SoapTurboCalculator(const SoapTurboCalculator&) = delete;
    SoapTurboCalculator& operator=(const SoapTurboCalculator&) = delete;

    // From the options as they stand, on every call, before they are checked.
    int64_t feature_count() const { return soap_turbo_feature_count(options_); }
    std::vector<int32_t> species() const { return options_.species; }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Fills `out` (n_atoms rows of feature_count() values) for the batch.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    SoapTurboOptions options_;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kelvane
