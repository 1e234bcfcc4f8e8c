// Rotation-invariant products of coefficient blocks: one SOAP row.
#pragma once

#include <cstdint>

#include "soap/soap_basis.hpp"
#include "soap/soap_options.hpp"
#include "soap/soap_workspace.hpp"

namespace kelvane {

// Writes the F columns of `row` from C * n * nlm coefficients in the column
// order of the options' compression mode. `species_sum` (n * nlm doubles) is
// the scratch of the species_summed_partner mode. A column count that does
// not match layout.features raises std::logic_error before anything is written.
void soap_power_spectrum(const double* coefficients, double* row, double* species_sum,
                         const SoapOptions& options, const SoapBasis& basis, const SoapLayout& layout);

// Columns written by the options' compression mode.
int64_t soap_spectrum_columns(const SoapOptions& options, const SoapLayout& layout);

}  // namespace kelvane
