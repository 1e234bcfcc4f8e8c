// The two ACSF drivers: one structure with its atoms in parallel, and a batch
// of structures.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/acsf_functions.hpp"

namespace kelvane {

// Rows of the atoms of the one structure of `batch`, from `out` (the row of
// its first atom). With parallel_atoms the atoms run on num_threads threads
// (below 1: the OpenMP maximum) and a cancellation is raised after the join;
// otherwise they run on the calling thread and cancelled atoms are skipped.
void compute_acsf_structure(const StructureBatch& batch, const AcsfAtomContext& context,
                            const NeighborList& list, double* out, ComputeControl& control,
                            bool parallel_atoms, int num_threads);

// Every row of every structure: those that take the team
// (core/structure_teams.hpp) one after another with their search and atoms on
// it, the others one per thread with their own serial neighbour list; each
// finished structure is counted, and a cancellation is raised after the join.
void compute_acsf_batch(const StructureBatch& batch, const AcsfAtomContext& context, double* out,
                        ComputeControl& control, int num_threads);

}  // namespace kelvane
