// Driver of the SOAP computation: the structures of a batch and their atoms,
// with averaging, progress and cancellation.
#pragma once

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_options.hpp"

namespace kelvane {

// Rows of every structure of the batch on the options' num_threads: one
// averaged row per structure with the options' inner_average or
// outer_average, else one row per atom. Structures that take the team
// (core/structure_teams.hpp) run one after another with their search and
// atoms on it, the others one per worker. Averages are summed in fixed chunks
// of atoms, so rows are bitwise the same for any thread count, alone or in a
// batch. Adds one to `completed` per structure and raises CancelledError
// after the loop when cancelled.
void compute_soap_batch(const StructureBatch& batch, const SoapOptions& options, double* out,
                        ComputeControl& control, const SoapBasis& basis);

}  // namespace kelvane
