// Small numeric helpers shared by every descriptor.
#pragma once

#include <bit>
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

// A result computed from accepted finite inputs must never reach the caller
// holding NaN or inf; parameters that overflow a formula are refused here.
inline void require_finite_values(const double* values, int64_t count, const char* message) {
    for (int64_t k = 0; k < count; ++k) {
        if (!is_finite(values[k])) throw std::invalid_argument(message);
    }
}

}  // namespace kelvane
