// Maps from atomic number to its position in a species list.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

using SpeciesIndexMap = std::unordered_map<int32_t, int32_t>;
using FirstSpeciesIndexMap = std::unordered_map<int32_t, uint64_t>;

// Raises "species must not contain duplicates".
SpeciesIndexMap build_species_index(const std::vector<int32_t>& species);

// Repeats keep their first position.
FirstSpeciesIndexMap build_first_species_index(const std::vector<int32_t>& species);

// Every atom positive ("atomic numbers must be positive") and listed
// ("batch contains an atomic number outside calculator species").
void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species);

// Species index of every atom of the batch, looked up once so that the
// descriptors never hash per neighbour. An unlisted atomic number raises
// "batch contains an atomic number outside calculator species". With a
// control, tested every few tens of thousands of atoms: a batch of a hundred
// million atoms takes a second.
std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndexMap& map,
                                          const ComputeControl* control = nullptr);
std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const FirstSpeciesIndexMap& map,
                                          const ComputeControl* control = nullptr);

}  // namespace kelvane
