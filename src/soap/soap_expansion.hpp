// Expansion of one centre's weighted neighbour density on the radial basis
// times the real solid harmonics.
#pragma once

#include <cstdint>

#include "core/neighbor_list.hpp"
#include "soap/soap_basis.hpp"
#include "soap/soap_options.hpp"
#include "soap/soap_workspace.hpp"

namespace kelvane {

// Leaves the C * n * nlm coefficients of centre `centre` (a batch atom
// index), whose entries are `neighbors`, in ws.coefficients, channel ch,
// function n, harmonic lm at (ch * n_max + n) * nlm + lm. atom_species[j] is
// the species index of batch atom j. The workspace must have been sized for
// this computation (size_soap_workspace); its per-neighbour storage grows to
// the centre's entries. A non-null control is tested inside the expansion,
// which then raises CancelledError.
void expand_soap_density(const AtomNeighbors& neighbors, int64_t centre, const int32_t* atom_species,
                         const SoapOptions& options, const SoapBasis& basis, const SoapLayout& layout,
                         SoapWorkspace& ws, const ComputeControl* control);

}  // namespace kelvane
