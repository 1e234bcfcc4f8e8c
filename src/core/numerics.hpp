// Small numeric helpers shared by every descriptor.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvane {

// Finite when the exponent bits are not all ones; independent of -ffast-math.
inline bool is_finite(double x) {
    return (std::bit_cast<uint64_t>(x) & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

// Checked 64-bit size arithmetic: an overflow raises the caller's own message
// (the family's invalid-argument error) instead of wrapping.
inline int64_t checked_mul(int64_t a, int64_t b, const char* message) {
    int64_t r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) throw std::invalid_argument(message);
    return r;
}

inline int64_t checked_add(int64_t a, int64_t b, const char* message) {
    int64_t r;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) throw std::invalid_argument(message);
    return r;
}

// Signed variants for sizes formed from unchecked options: a negative result
// passes (it fails later in the array allocation, as callers rely on), only a
// result outside int64 is refused.
inline int64_t checked_signed_mul(int64_t a, int64_t b, const char* message) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::invalid_argument(message);
    return r;
}

inline int64_t checked_signed_add(int64_t a, int64_t b, const char* message) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::invalid_argument(message);
    return r;
}

// A finite double converted to int64 only when it fits; otherwise the caller's message.
inline int64_t checked_to_int64(double x, const char* message) {
    if (!is_finite(x) || x >= 9.2e18 || x <= -9.2e18) throw std::invalid_argument(message);
    return static_cast<int64_t>(x);
}

// A sum of squares held as scale^2 * sum, so that a norm the double range
// holds is found even where the plain sum of squares overflows or loses its
// terms to underflow.
struct SumOfSquares {
    double scale = 1.0;
    double sum = 0.0;
    // Infinite only beyond the double range; NaN for a NaN value.
    double norm() const { return scale * std::sqrt(sum); }
    // Whether the sum of squares exceeds `bound`, a positive normal number:
    // a scaled sum lies far beyond every such bound, above or below.
    bool exceeds(double bound) const { return scale == 1.0 ? sum > bound : scale > 1.0; }
};

// The squares of `count` values summed in order. Where that plain sum is
// finite and far enough inside the normal range that no square lost to
// underflow could change it, it is returned as it is (scale 1), so the norm
// has the bits of sqrt(sum). Otherwise the values are scaled by the power of
// two of the largest magnitude first, which is exact, as BLAS nrm2 scales.
inline SumOfSquares sum_of_squares(const double* values, int64_t count) {
    double plain = 0.0;
    for (int64_t k = 0; k < count; ++k) plain += values[k] * values[k];
    if (is_finite(plain) && plain >= 0x1p-969) return {1.0, plain};
    double largest = 0.0;
    for (int64_t k = 0; k < count; ++k) {
        if (!is_finite(values[k])) return {1.0, plain};  // inf or NaN, as the plain sum tells it
        largest = std::max(largest, std::fabs(values[k]));
    }
    if (largest == 0.0) return {1.0, plain};
    int exponent = 0;
    std::frexp(largest, &exponent);
    // Scaled into [1, 2): the scale 2^(exponent - 1) is itself a double.
    double sum = 0.0;
    for (int64_t k = 0; k < count; ++k) {
        const double v = std::ldexp(values[k], 1 - exponent);
        sum += v * v;
    }
    return {std::ldexp(1.0, exponent - 1), sum};
}

// A result computed from accepted finite inputs must never reach the caller
// holding NaN or inf; parameters that overflow a formula are refused here.
inline void require_finite_values(const double* values, int64_t count, const char* message) {
    for (int64_t k = 0; k < count; ++k) {
        if (!is_finite(values[k])) throw std::invalid_argument(message);
    }
}

}  // namespace kelvane
