// The QUELM-MLFF calculator: a copy of its options checked at construction,
// the radial basis built once, one computation at a time, and a closed flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/calculator_lock.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/quelm_mlff_basis.hpp"
#include "symmetry_global/quelm_mlff_options.hpp"

namespace kelvane {

class QUELMMlffCalculator {
public:
    // Raises the option checks' errors and the basis construction's.
    explicit QUELMMlffCalculator(QUELMMlffOptions options);
    QUELMMlffCalculator(const QUELMMlffCalculator&) = delete;
    QUELMMlffCalculator& operator=(const QUELMMlffCalculator&) = delete;

    int64_t feature_count() const { return widths_.features; }
    std::vector<int32_t> species() const { return options_.species; }
    std::vector<int32_t> radial_counts() const { return basis_.radial_counts; }
    const QUELMMlffOptions& options() const { return options_; }
    const QuelmMlffRadialBasis& basis() const { return basis_; }
    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Fills `out` (n_atoms rows of feature_count() values) for the batch.
    void compute(const StructureBatch& batch, double* out, ComputeControl& control);

private:
    QUELMMlffOptions options_;
    CalculatorMutex mutex_;
    std::atomic<bool> closed_{false};
    QuelmMlffRadialBasis basis_;
    QuelmMlffWidths widths_;
    bool ready_ = false;
};

}  // namespace kelvane
