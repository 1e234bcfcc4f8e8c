/*
 * Counts species per structure, or marks one-hot species per atom. The output is cleared and every
 * atom's species index is looked up once; then structures run in parallel, each atom adding 1.0 at
 * its species column of its row.
 */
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
    const std::vector<int32_t> atom_species = atom_species_indices(batch, build_first_species_index(species), &control);
    const int64_t width = static_cast<int64_t>(species.size());
    const int64_t rows = per_system ? batch.n_structures : batch.n_atoms;
    clear_output_values(out, rows * width, &control, 0);

    // A structure of millions of atoms is counted in blocks, the control tested before each.
    constexpr int64_t kAtomsPerTest = 4096;
    // Each structure is one item, so in per_system mode row s is only ever incremented by the
    // thread handling s. Per-atom rows are distinct in any case, so the += needs no locking.
    parallel_for_items(batch.n_structures, &control, ParallelLoopOptions{}, [&](int64_t s, int) {
        for (int64_t begin = batch.offsets[s]; begin < batch.offsets[s + 1]; begin += kAtomsPerTest) {
            if (begin > batch.offsets[s]) throw_if_cancelled(control);
            for (int64_t j = begin; j < std::min(batch.offsets[s + 1], begin + kAtomsPerTest); ++j) {
                const int64_t row = per_system ? s : j;
                out[row * width + atom_species[static_cast<size_t>(j)]] += 1.0;
            }
        }
    });
}

}  // namespace kelvane
