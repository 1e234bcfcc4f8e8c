/*
 * Builds a NEP calculator around a model read at construction, then computes descriptor rows under
 * the calculator lock once the batch has passed its checks.
 */
#include "potential_models/nep_calculator.hpp"

#include <stdexcept>

#include "core/calculator_lock.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/nep_descriptor.hpp"

namespace kelvane {

NepCalculator::NepCalculator(const NepOptions& options)
    : model_(load_nep_model(options.model_path)), num_threads_(options.num_threads) {
    if (num_threads_ < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
}

void NepCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    // The closed flag and the lock come first. After them, an empty batch returns without
    // validating anything or writing to `out`.
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::before_mutex, "NEP calculator is closed");
    if (batch.n_atoms == 0) return;
    validate_batch_offsets(batch);
    // A non-finite coordinate would silently drop out of every neighbour row.
    validate_finite_positions(batch);
    compute_nep_descriptors(batch, *model_, num_threads_, out, control);
}

}  // namespace kelvane
