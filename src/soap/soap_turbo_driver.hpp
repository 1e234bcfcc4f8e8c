// The SOAPTurbo driver: per-call preparation and the parallel loop that
// expands each central atom's density, forms its full power spectrum,
// applies the feature map and normalises the row.
#pragma once

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "soap/soap_turbo_feature_map.hpp"
#include "soap/soap_turbo_options.hpp"

namespace kelvane {

// Full power spectrum of one centre's coefficients (N n_lm complex values)
// into `full` (F_full values, full order).
void soap_turbo_power_spectrum(const double* coefficients, int64_t N, int L, int64_t n_lm, double* full);

// Applies the map to `full` and normalises the result into `row` (F values).
void soap_turbo_feature_row(const SparseFeatureMap& map, const double* full, double* row);

// Fills the rows of every atom of a batch with at least one atom (checked
// options and batch); rows of atoms that are not central species are zero.
// Resets the control, then adds one to `completed` per finished structure;
// raises CancelledError after the loop.
void run_soap_turbo(const StructureBatch& batch, const SoapTurboOptions& options, const SparseFeatureMap& map,
                    double* out, ComputeControl& control);

}  // namespace kelvane
