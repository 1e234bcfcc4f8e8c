// The QUELM-MLFF rows of a batch: per centre atom a radial block of l = 0
// channel sums and an angular block of pairwise Legendre power spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "symmetry_global/quelm_mlff_basis.hpp"
#include "symmetry_global/quelm_mlff_options.hpp"

namespace kelvane {

inline constexpr const char* kQuelmMlffNotFiniteMessage = "QUELM-MLFF features are not finite";

// Read-only inputs shared by the worker threads; only the output rows are written.
struct QuelmMlffContext {
    const StructureBatch* batch = nullptr;
    const int32_t* atom_species = nullptr;  // species index of every batch atom
    const QUELMMlffOptions* options = nullptr;
    const QuelmMlffRadialBasis* basis = nullptr;
    const QuelmMlffWidths* widths = nullptr;
    double* out = nullptr;                  // n_atoms rows of widths->features values
};

// Fills the rows of every atom of the batch (already zeroed) from each atom's
// neighbours as they are visited, structures shared by the team rule
// (core/structure_teams.hpp). Rows do not depend on the path or the thread
// count. Raises CancelledError when the control is cancelled, and
// kQuelmMlffNotFiniteMessage for a block whose norm overflows.
void compute_quelm_mlff_batch(const QuelmMlffContext& context, ComputeControl& control, int num_threads);

}  // namespace kelvane
