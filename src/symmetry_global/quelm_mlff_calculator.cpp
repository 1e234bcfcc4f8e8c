/*
 * A calculator checks a copy of its options and builds the radial basis and block widths once at
 * construction. Each compute call then holds the calculator's mutex, checks the batch and its
 * species, zeroes the output, maps atoms to species indices and runs the descriptor over a context
 * that points into this call's locals, ending with a finiteness check.
 */
#include "symmetry_global/quelm_mlff_calculator.hpp"

#include <algorithm>
#include <utility>

#include "core/calculator_lock.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/species.hpp"
#include "symmetry_global/quelm_mlff_descriptor.hpp"

namespace kelvane {

QUELMMlffCalculator::QUELMMlffCalculator(QUELMMlffOptions options) : options_(std::move(options)) {
    validate_quelm_mlff_options(options_);
    // The options must pass their checks first, as the basis reads l_max, n_radial and r_cut.
    build_quelm_mlff_radial_basis(options_, basis_);
    widths_ = quelm_mlff_widths(options_, basis_);
    ready_ = true;
}

void QUELMMlffCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    // The closed flag is read after the mutex is held, and the lock lasts the whole call.
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::after_mutex, "QUELM-MLFF calculator is closed");
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    control.reset(batch.n_structures);
    const int64_t values = batch.n_atoms * widths_.features;  // the frame allocated this many
    // Rows are built by adding into them, so every value must start at zero.
    clear_output_values(out, values, &control, options_.num_threads);

    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_species_index(options_.species), &control);
    QuelmMlffContext context;
    context.batch = &batch;
    context.atom_species = atom_species.data();
    context.options = &options_;
    context.basis = &basis_;
    context.widths = &widths_;
    context.out = out;
    compute_quelm_mlff_batch(context, control, options_.num_threads);
    // Rows are finite for every accepted input; a NaN or inf must never reach the caller silently.
    require_finite_output(out, values, kQuelmMlffNotFiniteMessage, &control, options_.num_threads);
}

}  // namespace kelvane
