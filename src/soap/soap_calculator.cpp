#include "soap/soap_calculator.hpp"

#include "core/calculator_lock.hpp"
#include "core/species.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_driver.hpp"

namespace kelvane {

void SoapCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control,
                             const SoapCallArguments& call) {
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::after_mutex, "SOAP calculator is closed");
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    // The call's flags decide the rows and the averaging alike, so rows
    // allocated are exactly the rows written.
    SoapOptions options = options_;
    options.inner_average = call.inner_average;
    options.outer_average = call.outer_average;
    if (call.num_threads >= 1) options.num_threads = call.num_threads;
    check_soap_options(options);
    control.reset(batch.n_structures);

    compute_soap_batch(batch, options, out, control, build_soap_basis(options));
}

}  // namespace kelvane
