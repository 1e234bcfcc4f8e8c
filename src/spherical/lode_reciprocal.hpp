// Reciprocal-lattice vectors inside LODE's k-space cutoff, one of each +-k pair.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cell.hpp"
#include "core/compute_control.hpp"

namespace kelvane {

struct ReciprocalVector {
    double kx, ky, kz;  // the vector
    double ux, uy, uz;  // k / |k|
    double norm;        // |k|
};

// Every k with |k| < k_cutoff except 0, one of each pair, in the fixed order
// (0, 0, n3 > 0), (0, n2 > 0, *), (n1 > 0, *, *). Raises "cell matrix is
// singular", and "invalid Featomic descriptor parameters" when the search box
// holds more vectors than any computation can store. The search is long for
// large boxes; a non-null control stops it with CancelledError.
std::vector<ReciprocalVector> compute_reciprocal_vectors(const Cell& cell, double k_cutoff,
                                                         const ComputeControl* control = nullptr);

// Whether compute_reciprocal_vectors would return any vector (same errors).
bool has_reciprocal_vectors(const Cell& cell, double k_cutoff);

}  // namespace kelvane
