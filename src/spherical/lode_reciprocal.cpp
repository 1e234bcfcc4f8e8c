#include "spherical/lode_reciprocal.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "spherical/featomic_options.hpp"

namespace kelvane {

namespace {

// Search boxes beyond this many lattice points are refused: their vectors
// and per-atom phase tables could not be stored.
constexpr int64_t kMaxSearchPoints = int64_t{1} << 32;

struct Vec3 {
    double x, y, z;
};

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Calls visit(vector) in the emission order until it returns false.
template <class Visit>
void for_each_reciprocal_vector(const Cell& cell, double k_cutoff, const ComputeControl* control, Visit&& visit) {
    const Cell inverse = invert_cell(cell);  // "cell matrix is singular"
    constexpr double two_pi = 6.283185307179586;
    Vec3 b[3];
    for (int j = 0; j < 3; ++j) b[j] = {two_pi * inverse[j], two_pi * inverse[3 + j], two_pi * inverse[6 + j]};
    // The geometry runs on b / 2^e with its largest entry in [1, 2): for a
    // huge cell the products of tiny reciprocal vectors would underflow and
    // silently shrink the search box. Scaling by a power of two is exact, so
    // ordinary cells give the same bits as unscaled arithmetic.
    double largest = 0.0;
    for (const Vec3& v : b) largest = std::max({largest, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    const int e = std::ilogb(largest);
    for (Vec3& v : b) v = {std::ldexp(v.x, -e), std::ldexp(v.y, -e), std::ldexp(v.z, -e)};
    const double scaled_cutoff = std::ldexp(k_cutoff, -e);
    const double volume = std::fabs(dot(b[0], cross(b[1], b[2])));
    const char* message = kFeatomicParametersMessage;
    auto extent = [&](const Vec3& u, const Vec3& v) {
        const int64_t n = checked_to_int64(std::ceil(length(cross(u, v)) / volume * scaled_cutoff), message);
        return n < 2 ? int64_t{1} : n;
    };
    const int64_t n1 = extent(b[1], b[2]), n2 = extent(b[2], b[0]), n3 = extent(b[0], b[1]);
    const int64_t points = checked_mul(checked_mul(checked_add(checked_mul(2, n1, message), 1, message),
                                                   checked_add(checked_mul(2, n2, message), 1, message), message),
                                       checked_add(checked_mul(2, n3, message), 1, message), message);
    if (points > kMaxSearchPoints) throw std::invalid_argument(message);

    const double kc2 = scaled_cutoff * scaled_cutoff;
    // Returns false to stop.
    auto emit = [&](int64_t i1, int64_t i2, int64_t i3) {
        const double m1 = static_cast<double>(i1), m2 = static_cast<double>(i2), m3 = static_cast<double>(i3);
        const double kx = m1 * b[0].x + m2 * b[1].x + m3 * b[2].x;
        const double ky = m1 * b[0].y + m2 * b[1].y + m3 * b[2].y;
        const double kz = m1 * b[0].z + m2 * b[1].z + m3 * b[2].z;
        const double k2 = kx * kx + ky * ky + kz * kz;
        if (!(kc2 > k2)) return true;
        const double norm = std::sqrt(k2);
        return visit(ReciprocalVector{std::ldexp(kx, e), std::ldexp(ky, e), std::ldexp(kz, e), kx / norm, ky / norm,
                                      kz / norm, std::ldexp(norm, e)});
    };
    for (int64_t i3 = 1; i3 <= n3; ++i3)
        if (!emit(0, 0, i3)) return;
    for (int64_t i2 = 1; i2 <= n2; ++i2)
        for (int64_t i3 = -n3; i3 <= n3; ++i3)
            if (!emit(0, i2, i3)) return;
    for (int64_t i1 = 1; i1 <= n1; ++i1)
        for (int64_t i2 = -n2; i2 <= n2; ++i2) {
            if (is_cancelled(control)) throw CancelledError();  // the box may hold billions of points
            for (int64_t i3 = -n3; i3 <= n3; ++i3)
                if (!emit(i1, i2, i3)) return;
        }
}

}  // namespace

std::vector<ReciprocalVector> compute_reciprocal_vectors(const Cell& cell, double k_cutoff,
                                                         const ComputeControl* control) {
    std::vector<ReciprocalVector> vectors;
    for_each_reciprocal_vector(cell, k_cutoff, control, [&](const ReciprocalVector& k) {
        vectors.push_back(k);
        return true;
    });
    return vectors;
}

bool has_reciprocal_vectors(const Cell& cell, double k_cutoff) {
    bool found = false;
    for_each_reciprocal_vector(cell, k_cutoff, nullptr, [&](const ReciprocalVector&) {
        found = true;
        return false;
    });
    return found;
}

}  // namespace kelvane
