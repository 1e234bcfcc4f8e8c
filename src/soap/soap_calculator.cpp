#include "soap/soap_calculator.hpp"

#include "core/calculator_lock.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_driver.hpp"
#include "soap/soap_workspace.hpp"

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

    const double cutoff = soap_neighbor_cutoff(options);
    const SoapBasis basis = build_soap_basis(options);
    if (batch.n_structures == 1) {
        NeighborList& list = thread_soap_neighbor_list();
        const KeptNeighborList kept{list};
        build_neighbor_list(batch, cutoff, &control, options.num_threads, false, true, list);
        compute_soap_structure(batch, options, list, out, control, true, basis);
        throw_if_cancelled(control);
        control.add_completed();
        return;
    }
    compute_soap_batch(batch, options, cutoff, out, control, basis);
}

}  // namespace kelvane
