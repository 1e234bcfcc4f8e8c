// Orthonormal real spherical harmonics without the Condon-Shortley phase.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// Y_lm of the direction of v for l = 0..max_angular at index l^2 + l + m.
// Vectors shorter than 1e-6 count as (0, 0, 1); at the poles phi is 0.
// `legendre` is the caller's scratch (normalised associated Legendre values).
// Both vectors are resized; max_angular must not be negative.
void compute_real_spherical_harmonics(const double v[3], int32_t max_angular, std::vector<double>& harmonics,
                                      std::vector<double>& legendre);

}  // namespace kelvane
