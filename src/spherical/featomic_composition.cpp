#include "spherical/featomic_composition.hpp"

#include <algorithm>

#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"

namespace kelvane {

void compute_atomic_composition(const StructureBatch& batch, const std::vector<int32_t>& species,
                                bool per_system, double* out, ComputeControl& control) {
    validate_batch_offsets(batch);
    check_batch_species(batch, species);
    control.reset(batch.n_structures);
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_first_species_index(species));
    const int64_t width = static_cast<int64_t>(species.size());
    const int64_t rows = per_system ? batch.n_structures : batch.n_atoms;
    clear_output_values(out, rows * width, &control, 0);

    parallel_for_items(batch.n_structures, &control, ParallelLoopOptions{}, [&](int64_t s, int) {
        int64_t steps = 0;
        for (int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
            poll_cancellation(control, steps);
            const int64_t row = per_system ? s : j;
            out[row * width + atom_species[static_cast<size_t>(j)]] += 1.0;
        }
    });
}

}  // namespace kelvane
