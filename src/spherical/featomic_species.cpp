/*
 * Maps each atom's atomic number to its species index through a prebuilt map, throwing
 * invalid_argument at the first atom whose number the map lacks.
 */
#include "spherical/featomic_species.hpp"

#include <stdexcept>

namespace kelvane {

std::vector<int32_t> map_atom_species(const StructureBatch& batch, const FirstSpeciesIndexMap& map) {
    std::vector<int32_t> indices(static_cast<size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = map.find(batch.numbers[i]);
        if (found == map.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        indices[static_cast<size_t>(i)] = static_cast<int32_t>(found->second);
    }
    return indices;
}

}  // namespace kelvane
