// Species index of every atom of a batch, by first position in the species list.
#pragma once

#include <cstdint>
#include <vector>

#include "core/species.hpp"
#include "core/structure_batch.hpp"

namespace kelvane {

// Raises "batch contains an atomic number outside calculator species" for an
// atomic number absent from the map.
std::vector<int32_t> map_atom_species(const StructureBatch& batch, const FirstSpeciesIndexMap& map);

}  // namespace kelvane
