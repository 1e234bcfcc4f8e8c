#include "soap/soap_turbo_calculator.hpp"

#include "core/calculator_lock.hpp"
#include "core/species.hpp"
#include "soap/soap_turbo_driver.hpp"
#include "soap/soap_turbo_feature_map.hpp"

namespace kelvane {

void SoapTurboCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock =
        enter_calculator(mutex_, closed_, ClosedTest::before_mutex, "SOAPTurbo calculator is closed");
    validate_soap_turbo_options(options_);
    validate_batch_offsets(batch);
    // A non-finite coordinate would silently drop neighbours from the rows.
    validate_finite_positions(batch);
    check_batch_species(batch, options_.species);
    // Without atoms nothing is built and the control is left as it was.
    if (batch.n_atoms == 0) return;
    const SparseFeatureMap map =
        build_soap_turbo_feature_map(options_, normalize_soap_turbo_compression(options_.compression));
    run_soap_turbo(batch, options_, map, out, control);
}

}  // namespace kelvane
