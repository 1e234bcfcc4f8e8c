#include "symmetry_global/acsf_calculator.hpp"

#include "core/calculator_lock.hpp"
#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/species.hpp"
#include "symmetry_global/acsf_drivers.hpp"
#include "symmetry_global/acsf_functions.hpp"

namespace kelvane {

void AcsfCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::after_mutex, "ACSF calculator is closed");
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    validate_acsf_options(options_);
    control.reset(batch.n_structures);

    const AcsfG4ParameterIndex g4_index = build_acsf_g4_parameter_index(options_);
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_species_index(options_.species));
    const AcsfAtomContext context = make_acsf_atom_context(options_, g4_index, atom_species.data(), &control);
    if (batch.n_structures == 1) {
        const NeighborList list =
            build_neighbor_list(batch, options_.r_cut, &control, options_.num_threads, false, true);
        compute_acsf_structure(batch, context, list, out, control, true, options_.num_threads);
        control.add_completed();
    } else {
        compute_acsf_batch(batch, context, out, control, options_.num_threads);
    }
    require_finite_values(out, batch.n_atoms * context.feature_count, "ACSF features are not finite");
}

}  // namespace kelvane
