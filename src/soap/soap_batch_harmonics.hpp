// Real solid harmonics of degrees up to 3 or 4 for all neighbours of a centre
// in one pass, with the normalisations folded into constants.
#pragma once

#include <cstdint>

namespace kelvane {

// table[lm * count + e] = R_lm(x[e], y[e], z[e]) for lm < (l_max + 1)^2;
// l_max must be 3 or 4.
void soap_batch_harmonics(int32_t l_max, int64_t count, const double* x, const double* y, const double* z,
                          double* table);

}  // namespace kelvane
