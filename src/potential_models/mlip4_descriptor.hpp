// The descriptor of a loaded MLIP-4 potential: per atom, the values of the
// graph nodes its outputs name, from the basic moments of its neighbourhood.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/species.hpp"
#include "core/structure_batch.hpp"
#include "potential_models/mlip4_model_state.hpp"

namespace kelvane {

struct Mlip4Context {
    const StructureBatch* batch = nullptr;
    const Mlip4ModelState* model = nullptr;    // its radial basis's maxdist is the neighbours' cut-off
    const SpeciesIndexMap* species = nullptr;  // the calculator's species
    double* out = nullptr;                     // n_atoms rows of `count`
    int64_t count = 0;                         // len(outputs)
};

// The nodes an atom must evaluate to fill its row, in increasing index order
// (children always precede their parents).
std::vector<int32_t> mlip4_evaluation_plan(const Mlip4ModelState& model);

// Fills the accumulated moments, their angular products, the top u_x power and
// the plan, once the outputs are chosen.
void prepare_mlip4_evaluation(Mlip4ModelState& model);

// Checks every atom's species and, for "RadialBasisVdwDamped", the species of
// its evaluated pairs, then fills every row; CancelledError after the join
// when cancelled; "MLIP-4 MTP features are not finite" for a row that overflows.
void run_mlip4_parallel(int num_threads, ComputeControl& control, const Mlip4Context& context);

}  // namespace kelvane
