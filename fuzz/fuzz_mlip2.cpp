// MLIP-2 text potentials: the reader, and the descriptor of every potential it
// accepts evaluated on a small structure, so that an accepted model can never
// make the descriptor read or write out of bounds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compute_control.hpp"
#include "fuzz_harness.hpp"
#include "potential_models/mlip2_descriptor.hpp"
#include "potential_models/mlip2_potential_reader.hpp"

namespace {

void evaluate(const kelvane::OfficialMtpModel& model) {
    using namespace kelvane;
    // Three atoms in a small cell, of species 0, 1 and 2 where the model has them.
    const int32_t numbers[3] = {1, 2, 3};
    const double positions[9] = {0.0, 0.0, 0.0, 1.1, 0.2, 0.0, 0.3, 0.9, 1.4};
    const double cell[9] = {3.0, 0.0, 0.0, 0.4, 3.2, 0.0, 0.0, 0.5, 2.9};
    const int32_t pbc[3] = {1, 1, 1};
    const int64_t offsets[2] = {0, 3};
    const StructureBatch batch{numbers, positions, cell, pbc, offsets, 1, 3};
    if (model.max_dist < 0.5 || model.max_dist > 6.0 || model.alpha_moments_count > 4096) return;  // keep runs short
    std::vector<int32_t> species(3);
    for (int k = 0; k < 3; ++k) species[k] = k % model.species_count;
    std::vector<double> out(3 * (model.alpha_moment_mapping.size() + 1));
    ComputeControl control;
    Mlip2Context context;
    context.batch = &batch;
    context.atom_species = species.data();
    context.model = &model;
    context.max_tensor_rank = mlip2_max_tensor_rank(model);
    context.out = out.data();
    context.count = static_cast<int64_t>(model.alpha_moment_mapping.size()) + 1;
    run_mlip2_parallel(1, control, context);
}

void target(std::string_view data) {
    kelvane::OfficialMtpModel model;
    kelvane::read_mlip2_potential(model, data, "fuzz.mtp");
    evaluate(model);
}

}  // namespace

int main(int argc, char** argv) { return kelvane_fuzz::run_fuzz_harness(argc, argv, &target); }
