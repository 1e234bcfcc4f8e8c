// The MLIP-4 JSON reader and potential loader on arbitrary text; a potential
// that loads has its radial basis evaluated across the cut-off and, when its
// graph is built, its descriptor evaluated on a small structure, so that an
// accepted potential can never make the descriptor read or write out of bounds.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/compute_control.hpp"
#include "core/species.hpp"
#include "fuzz_harness.hpp"
#include "potential_models/json_reader.hpp"
#include "potential_models/mlip4_descriptor.hpp"
#include "potential_models/mlip4_potential_file.hpp"
#include "potential_models/mlip4_radial_basis.hpp"

namespace {

void evaluate(const kelvane::Mlip4ModelState& state) {
    using namespace kelvane;
    const double maxdist = state.radial_basis.maxdist;
    // keep runs short
    if (!state.graph_built || state.species_count < 1 || state.species_count > 128 || !(maxdist >= 0.5 && maxdist <= 6.0) ||
        state.nodes.size() > 4096 || state.outputs.size() > 4096)
        return;
    // Three atoms in a small cell, of species 0, 1 and 2 where the potential has them.
    std::vector<int32_t> species(static_cast<size_t>(state.species_count));
    for (size_t k = 0; k < species.size(); ++k) species[k] = static_cast<int32_t>(k) + 1;
    int32_t numbers[3];
    for (int k = 0; k < 3; ++k) numbers[k] = species[static_cast<size_t>(k) % species.size()];
    const double positions[9] = {0.0, 0.0, 0.0, 1.1, 0.2, 0.0, 0.3, 0.9, 1.4};
    const double cell[9] = {3.0, 0.0, 0.0, 0.4, 3.2, 0.0, 0.0, 0.5, 2.9};
    const int32_t pbc[3] = {1, 1, 1};
    const int64_t offsets[2] = {0, 3};
    const StructureBatch batch{numbers, positions, cell, pbc, offsets, 1, 3};
    const SpeciesIndexMap index = build_species_index(species);
    std::vector<double> out(3 * state.outputs.size());
    ComputeControl control;
    Mlip4Context context;
    context.batch = &batch;
    context.model = &state;
    context.species = &index;
    context.out = out.data();
    context.count = static_cast<int64_t>(state.outputs.size());
    run_mlip4_parallel(1, control, context);
}

void target(std::string_view data) {
    using namespace kelvane;
    try {
        (void)parse_mlip4_json(data);
    } catch (const std::exception&) {
    }
    Mlip4ModelState state;
    read_mlip4_json_text(state, data);
    const Mtp4RadialBasis& basis = state.radial_basis;
    double t[32];
    for (int k = 1; k <= 16; ++k) {
        const double r = basis.maxdist * k / 16.0;
        if (mlip4_radial_species_covered(basis, 0, 0)) evaluate_mlip4_radial_basis(basis, r * r, r, 0, 0, t);
    }
    evaluate(state);
}

}  // namespace

int main(int argc, char** argv) { return kelvane_fuzz::run_fuzz_harness(argc, argv, &target); }
