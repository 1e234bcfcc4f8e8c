// The SOAP calculator: an options copy, one computation at a time, a closed flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_options.hpp"

namespace kelvane {

// The per-call arguments of compute: they decide the rows and the averaging
// of that call; num_threads replaces the options' value when at least 1.
struct SoapCallArguments {
    int32_t num_threads = 0;
    bool inner_average = true;
    bool outer_average = false;
};

class SoapCalculator {
public:
    explicit SoapCalculator(SoapOptions options) : options_(std::move(options)) {}

    const SoapOptions& options() const { return options_; }
    int64_t feature_count() const { return soap_feature_count(options_); }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Rows of a call: structures when it averages, else atoms.
    static bool averages(const SoapCallArguments& call) { return call.inner_average || call.outer_average; }
    static int64_t row_count(const StructureBatch& batch, const SoapCallArguments& call) {
        return averages(call) ? batch.n_structures : batch.n_atoms;
    }

    // Writes row_count(batch, call) rows of feature_count() doubles into out.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control, const SoapCallArguments& call);

private:
    SoapOptions options_;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace kelvane
