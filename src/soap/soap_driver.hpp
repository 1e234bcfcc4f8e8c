// Drivers of the SOAP computation: the atoms of one structure, and the
// structures of a batch, with averaging, progress and cancellation.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_options.hpp"

namespace kelvane {

// Rows of one structure (a one-structure batch or view) from the first row
// pointed to: one averaged row with the options' inner_average or
// outer_average, else one row per atom. With parallel_atoms the atoms run on
// the options' num_threads, else on the calling thread; averages are summed
// in fixed chunks of atoms, so rows are bitwise the same either way. A
// cancellation raises CancelledError.
void compute_soap_structure(const StructureBatch& structure, const SoapOptions& options,
                            const NeighborList& list, double* rows, ComputeControl& control,
                            bool parallel_atoms, const SoapBasis& basis);

// Every structure of the batch on the options' num_threads: those that take
// the team (core/structure_teams.hpp) one after another with their search and
// atoms on it, the others one per worker; adds one to `completed` per
// structure and raises CancelledError after the loop when cancelled.
void compute_soap_batch(const StructureBatch& batch, const SoapOptions& options, double neighbor_cutoff,
                        double* out, ComputeControl& control, const SoapBasis& basis);

}  // namespace kelvane
