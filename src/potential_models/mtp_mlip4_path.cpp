/*
 * Runs the MLIP-4 descriptor of a loaded potential. It fetches the model state behind
 * OfficialMtpModel, checks that the graph was built and that the species counts agree, and hands a
 * context to run_mlip4_parallel. The number of features is the number of graph outputs.
 */
#include "potential_models/mtp_mlip4_path.hpp"

#include <stdexcept>

#include "core/species.hpp"
#include "potential_models/mlip4_descriptor.hpp"
#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

namespace {

const Mlip4ModelState* mlip4_state(const OfficialMtpModel& model) {
    // Null when the model holds no MLIP-4 part; the count below then reads 0, and compute raises a
    // logic error.
    return model.mlip4_model ? model.mlip4_model->state.get() : nullptr;
}

}  // namespace

int64_t mlip4_feature_count(const OfficialMtpModel& model) {
    const Mlip4ModelState* state = mlip4_state(model);
    return state ? static_cast<int64_t>(state->outputs.size()) : 0;
}

void compute_mlip4_descriptor(const OfficialMtpModel& model, const MtpOptions& options, const StructureBatch& batch,
                              double* out, ComputeControl& control) {
    validate_structure_batch(batch);
    const Mlip4ModelState* state = mlip4_state(model);
    if (!state || !state->graph_built) throw std::logic_error("MLIP-4 potential holds no descriptor graph");
    if (static_cast<int64_t>(options.species.size()) != state->species_count)
        throw std::invalid_argument("MLIP-4 potential species_order does not match calculator species");
    const int64_t count = static_cast<int64_t>(state->outputs.size());
    // species is a local, and the context keeps its address only for the run below.
    const SpeciesIndexMap species = build_species_index(options.species);
    Mlip4Context context;
    context.batch = &batch;
    context.model = state;
    context.species = &species;
    context.out = out;
    context.count = count;
    run_mlip4_parallel(options.num_threads, control, context);
}

}  // namespace kelvane
