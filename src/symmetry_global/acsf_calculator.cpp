/*
 * Runs one ACSF computation for a whole batch under the calculator's lock. The batch, its species
 * and the options are checked in that order, and then the control is reset. The per-atom context
 * is built before any parallel work starts. Each atom's neighbours within r_cut go to
 * compute_acsf_atom, which writes the row at atom * feature_count, and the whole output is then
 * checked for non-finite values.
 */
#include "symmetry_global/acsf_calculator.hpp"

#include "core/calculator_lock.hpp"
#include "core/neighbor_loop.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "symmetry_global/acsf_functions.hpp"

namespace kelvane {

void AcsfCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    // The lock is held for the whole call, so computations on one calculator run one at a time.
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::after_mutex, "ACSF calculator is closed");
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    validate_acsf_options(options_);
    control.reset(batch.n_structures);

    // The context keeps only pointers to the index and the species array, so both must outlive the
    // parallel loop below.
    const AcsfG4ParameterIndex g4_index = build_acsf_g4_parameter_index(options_);
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_species_index(options_.species), &control);
    const AcsfAtomContext context = make_acsf_atom_context(options_, g4_index, atom_species.data(), &control);
    ParallelLoopOptions loop;
    loop.num_threads = options_.num_threads;  // each finished structure counts once
    const NeighborSearchSpec search{options_.r_cut, false, true};
    parallel_for_atom_neighbors(batch, search, &control, loop, [&](int64_t atom, const AtomNeighbors& nb, int) {
        // Example: atom 3 with feature_count 10 fills values 30 to 39 of `out`.
        compute_acsf_atom(context, nb, atom, out + atom * context.feature_count);
    });
    require_finite_output(out, batch.n_atoms * context.feature_count, "ACSF features are not finite", &control,
                          options_.num_threads);
}

}  // namespace kelvane
