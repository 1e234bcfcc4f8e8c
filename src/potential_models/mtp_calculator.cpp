/*
 * Dispatches each compute call to one of three descriptor paths: the native one when no potential
 * was read, and otherwise the MLIP-4 or MLIP-2 path, chosen by the model's is_mlip4 flag. The
 * model is assigned only in the constructor, so feature_count and the paths read it without
 * locking. compute holds the calculator mutex for the whole call and refuses work once the
 * calculator is closed. Each path validates the batch, builds a species index from the options,
 * and hands a context to a parallel runner that fills the output rows.
 */
#include "potential_models/mtp_calculator.hpp"

#include <stdexcept>
#include <utility>

#include "core/calculator_lock.hpp"
#include "core/species.hpp"
#include "potential_models/mlip2_descriptor.hpp"
#include "potential_models/mtp_mlip4_path.hpp"
#include "potential_models/mtp_native_descriptor.hpp"
#include "potential_models/mtp_potential_loader.hpp"

namespace kelvane {

MtpCalculator::MtpCalculator(MtpOptions options) : options_(std::move(options)) {
    if (!options_.potential_path.empty()) {
        // The model is stored only after load_mtp_potential returns, so a throwing loader leaves
        // no partly read model behind.
        auto model = std::make_shared<OfficialMtpModel>();
        load_mtp_potential(*model, options_.potential_path);
        official_model_ = std::move(model);
    }
}

int64_t MtpCalculator::feature_count() const {
    if (!official_model_) return mtp_native_feature_count(options_);
    if (official_model_->is_mlip4) return mlip4_feature_count(*official_model_);
    // MLIP-2 gives one value per alpha_moment_mapping entry, plus one more.
    return static_cast<int64_t>(official_model_->alpha_moment_mapping.size()) + 1;
}

void MtpCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    // The lock lives until compute returns, so two compute calls on one calculator never overlap.
    const auto lock = enter_calculator(mutex_, closed_, ClosedTest::before_mutex, "MTP calculator is closed");
    if (!official_model_) {
        compute_native(batch, out, control);
    } else if (official_model_->is_mlip4) {
        compute_mlip4_descriptor(*official_model_, options_, batch, out, control);
    } else {
        compute_mlip2(batch, out, control);
    }
}

void MtpCalculator::compute_native(const StructureBatch& batch, double* out, ComputeControl& control) {
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    validate_mtp_native_options(options_);
    // Validation comes first, so bad input throws even for an empty batch. With no atoms, out has
    // no rows and is left untouched.
    if (batch.n_atoms == 0) return;
    const int64_t count = mtp_native_feature_count(options_);
    // Without structures there is nothing to search or run; the frame has
    // cleared the rows of the atoms that belong to none.
    if (batch.n_structures == 0) return;
    // The context keeps a raw pointer into atom_species; the vector lives until
    // run_mtp_native_parallel returns.
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_species_index(options_.species));
    MtpNativeContext context;
    context.batch = &batch;
    context.atom_species = atom_species.data();
    context.out = out;
    context.count = count;
    context.min_dist = options_.min_dist;
    context.max_dist = options_.max_dist;
    context.radial_basis_size = options_.radial_basis_size;
    context.radial_funcs_count = options_.radial_funcs_count;
    context.max_rank = options_.max_rank;
    context.channels = mtp_native_channel_count(options_);
    run_mtp_native_parallel(options_.num_threads, control, context);
}

void MtpCalculator::compute_mlip2(const StructureBatch& batch, double* out, ComputeControl& control) {
    const OfficialMtpModel& model = *official_model_;
    validate_structure_batch(batch);
    check_batch_species(batch, options_.species);
    // The atom species indices are built from options_.species, so their count must equal the
    // potential's species_count.
    if (static_cast<int64_t>(options_.species.size()) != model.species_count) {
        throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
    }
    if (batch.n_atoms == 0) return;
    const int64_t count = feature_count();
    if (batch.n_structures == 0) return;  // as on the native path
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_species_index(options_.species));
    Mlip2Context context;
    context.batch = &batch;
    context.atom_species = atom_species.data();
    context.model = &model;
    // The largest tensor rank is read from the model once per call and passed to every atom
    // through the context.
    context.max_tensor_rank = mlip2_max_tensor_rank(model);
    context.out = out;
    context.count = count;
    run_mlip2_parallel(options_.num_threads, control, context);
}

}  // namespace kelvane
