/*
 * For each atom, collects the distances of the neighbours found by the cutoff search, sorts them
 * and writes the first max_neighbors into fixed slots, padding with the cutoff. Rows hold either
 * one slot group per neighbour species or a single merged group. Inputs are checked and the output
 * cleared before the parallel pass over centres, and per-thread distance lists are reused between
 * centres.
 */
#include "spherical/featomic_sorted_distances.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/kept_scratch.hpp"
#include "core/neighbor_loop.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"

namespace kelvane {

namespace {

// Per-thread distance lists, one per species, reused across atoms and calls.
thread_local KeptScratch<std::vector<std::vector<double>>> t_species_distances;
thread_local KeptScratch<std::vector<double>> t_all_distances;

// Distances first, then the cutoff for missing neighbours; an empty list
// leaves its slots untouched (0.0).
void fill_slots(std::vector<double>& distances, int32_t slots, double cutoff, double* row) {
    if (distances.empty()) return;
    std::sort(distances.begin(), distances.end());
    const size_t n = distances.size();
    // Example: 3 slots, distances {2.1, 1.4} and cutoff 5 give 1.4, 2.1, 5.
    for (int32_t k = 0; k < slots; ++k) {
        row[k] = static_cast<size_t>(k) < n ? distances[static_cast<size_t>(k)] : cutoff;
    }
}

}  // namespace

// Example: 4 neighbours and 3 species give 12 values when separated, else 4.
int64_t sorted_distances_width(int32_t max_neighbors, int64_t n_species, bool separate_neighbor_types) {
    return separate_neighbor_types ? static_cast<int64_t>(max_neighbors) * n_species
                                   : static_cast<int64_t>(max_neighbors);
}

void compute_sorted_distances(const StructureBatch& batch, const FeatomicOptions& options,
                              int32_t max_neighbors, bool separate_neighbor_types, double* out,
                              ComputeControl& control) {
    validate_batch_offsets(batch);
    validate_finite_positions(batch);
    options.validate();
    check_batch_species(batch, options.species);
    if (max_neighbors <= 0) throw std::invalid_argument(kMaxNeighborsMessage);
    control.reset(batch.n_structures);

    const std::vector<int32_t> atom_species =
        atom_species_indices(batch, build_first_species_index(options.species), &control);
    const size_t n_species = options.species.size();
    const int64_t width = sorted_distances_width(max_neighbors, static_cast<int64_t>(n_species),
                                                 separate_neighbor_types);
    // Clearing first matters because fill_slots skips empty lists, so their slots keep these
    // zeros.
    clear_output_values(out, batch.n_atoms * width, &control, options.num_threads);
    // What any structure's search would refuse stops the batch before one runs or is counted.
    const NeighborSearchSpec search{options.cutoff, false, true};
    check_neighbor_searches(batch, search);

    // The loop tests the control before each centre: one may sort millions of distances.
    const ParallelLoopOptions loop{options.num_threads, true, true};
    parallel_for_atom_neighbors(batch, search, &control, loop, [&](int64_t c, const AtomNeighbors& nb, int) {
        auto& lists = *t_species_distances;
        // The lists only grow; each is cleared per centre so distances of the previous centre or
        // call never carry over.
        if (lists.size() < n_species) lists.resize(n_species);
        for (size_t k = 0; k < n_species; ++k) lists[k].clear();
        for (int64_t e = 0; e < nb.size(); ++e) {
            const auto ue = static_cast<size_t>(e);
            const int32_t j = nb.neighbors[ue];
            const int32_t* shift = &nb.shifts[3 * ue];
            // Only the centre itself with a zero shift is dropped; its images in shifted cells
            // count as neighbours.
            if (j == c && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) continue;
            const double r = std::sqrt(std::max(nb.distances_sq[ue], 0.0));
            // Distances are grouped by the neighbour's species index, so slot group k of a
            // separated row holds species index k.
            lists[static_cast<size_t>(atom_species[static_cast<size_t>(j)])].push_back(r);
        }
        double* row = out + c * width;
        if (separate_neighbor_types) {
            for (size_t k = 0; k < n_species; ++k) {
                fill_slots(lists[k], max_neighbors, options.cutoff,
                           row + static_cast<int64_t>(k) * max_neighbors);
            }
        } else {
            auto& all = *t_all_distances;
            all.clear();
            // Concatenation order does not matter because fill_slots sorts the merged list.
            for (size_t k = 0; k < n_species; ++k) all.insert(all.end(), lists[k].begin(), lists[k].end());
            fill_slots(all, max_neighbors, options.cutoff, row);
        }
    });
}

}  // namespace kelvane
