/*
 * Builds maps from atomic number to position in a species list and turns a batch's atomic numbers
 * into per-atom species indices. The strict map refuses repeats, while the "first" map keeps each
 * number's first position. check_batch_species builds the strict map and checks every atom against
 * it. Both atom_species_indices overloads share one lookup template that walks the atoms in
 * blocks, with the control passed along for each block.
 */
#include "core/species.hpp"

#include <stdexcept>

namespace kelvane {

SpeciesIndexMap build_species_index(const std::vector<int32_t>& species) {
    SpeciesIndexMap map;
    map.reserve(species.size());
    for (size_t i = 0; i < species.size(); ++i) {
        // emplace reports false when the key is already present, so for {8, 1, 8} the third entry
        // raises.
        if (!map.emplace(species[i], static_cast<int32_t>(i)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    return map;
}

FirstSpeciesIndexMap build_first_species_index(const std::vector<int32_t>& species) {
    FirstSpeciesIndexMap map;
    map.reserve(species.size());
    // emplace keeps an existing key, so {8, 1, 8} maps 8 to 0 and 1 to 1.
    for (size_t i = 0; i < species.size(); ++i) map.emplace(species[i], static_cast<uint64_t>(i));
    return map;
}

void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species) {
    const SpeciesIndexMap map = build_species_index(species);
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const int32_t z = batch.numbers[i];
        // Positivity is tested before membership, so a listed zero or negative number still gets
        // the positivity message.
        if (z <= 0) throw std::invalid_argument("atomic numbers must be positive");
        if (map.find(z) == map.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
    }
}

namespace {

template <class Map>
std::vector<int32_t> lookup_atom_species(const StructureBatch& batch, const Map& map, const ComputeControl* control) {
    // 2^16 = 65536 atoms between tests of the control.
    constexpr int64_t kAtomsPerTest = int64_t{1} << 16;
    std::vector<int32_t> indices(static_cast<size_t>(batch.n_atoms));
    for_polled_blocks(0, batch.n_atoms, kAtomsPerTest, control, [&](int64_t i) {
        const auto found = map.find(batch.numbers[i]);
        if (found == map.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        // The map's value is stored as int32 for either map type.
        indices[static_cast<size_t>(i)] = static_cast<int32_t>(found->second);
    });
    return indices;
}

}  // namespace

std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndexMap& map,
                                          const ComputeControl* control) {
    return lookup_atom_species(batch, map, control);
}

std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const FirstSpeciesIndexMap& map,
                                          const ComputeControl* control) {
    return lookup_atom_species(batch, map, control);
}

}  // namespace kelvane
