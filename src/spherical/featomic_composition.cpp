#include "spherical/featomic_composition.hpp"

#include <algorithm>

#include "core/parallel_loop.hpp"
#include "core/species.hpp"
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
    std::fill(out, out + rows * width, 0.0);

    parallel_for_items(batch.n_structures, &control, ParallelLoopOptions{}, [&](int64_t s, int) {
        for (int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
            const int64_t row = per_system ? s : j;
            out[row * width + atom_species[static_cast<size_t>(j)]] += 1.0;
        }
    });
}

}  // namespace kelvane
