/*
 * Evaluates the four MLIP-4 radial bases for one neighbour pair and prepares the constants that
 * two of them need. The cinf and vdw preparations read fixed entries of mlip4_radial_table into
 * the basis's recurrence steps and scalars, so evaluation runs a three-term recurrence over those
 * steps without touching the table again. Each preparation also sets the basis kind.
 * evaluate_mlip4_radial_basis dispatches on that kind and raises a logic error for a basis whose
 * kind is still none.
 */
#include "potential_models/mlip4_radial_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "potential_models/mlip4_radial_table.hpp"

namespace kelvane {

namespace {

// Each cinf coefficient is a 26-term cosine series. The table holds the norm0 series at 0 and,
// from offset 26, 78 entries per recurrence step: the factor, shift and lag series in turn.
constexpr int32_t cinf_terms = 26;
constexpr size_t cinf_steps_offset = 26;
// Vdw steps are stored as plain triples (factor, shift, lag) from this offset, with no series to
// sum.
constexpr size_t vdw_steps_offset = 1664;
// q_0 of the inverse-squared-distance polynomials: (integral of h^6 exp(2/(h - 1)))^(-1/2).
constexpr double vdw_q0 = 102.29506754983308;

// Sum over j = 25 .. 0 of cos(2 j theta) · table[first + j], in that order.
double cosine_series(size_t first, double theta) {
    double sum = 0.0;
    for (int32_t j = cinf_terms - 1; j >= 0; --j)
        sum += std::cos(static_cast<double>(2 * j) * theta) * mlip4_radial_table[first + static_cast<size_t>(j)];
    return sum;
}

// Writes d² T_k(u) with d = r − maxdist, so every value vanishes at the cutoff, and u maps
// [mindist, maxdist] onto [−1, 1]. For mindist 2, maxdist 5 and r 3.5: d = −1.5, u = 0, and t =
// 2.25, 0, −2.25.
void evaluate_chebyshev(const Mtp4RadialBasis& basis, double a_sq, double r, double* t) {
    const int32_t n = basis.basis_size;
    if (a_sq >= basis.maxdist_sq) {
        for (int32_t k = 0; k < n; ++k) t[k] = 0.0;
        return;
    }
    const double d = r - basis.maxdist;
    const double u = (2.0 * r - (basis.maxdist + basis.mindist)) / (basis.maxdist - basis.mindist);
    t[0] = d * d;
    if (n > 1) t[1] = d * u * d;
    for (int32_t k = 2; k < n; ++k) t[k] = 2.0 * u * t[k - 1] - t[k - 2];
}

// t_(n+1) = ((x + shift_n) t_n + lag_n t_(n-1)) factor_n for n = first .. B-2;
// the lag term is absent at n = first.
void run_recurrence(const Mtp4RadialBasis& basis, double x, int32_t first, double* t) {
    const int32_t n_max = basis.basis_size;
    for (int32_t n = first; n + 1 < n_max; ++n) {
        const Mtp4Recurrence& s = basis.recurrence[static_cast<size_t>(n)];
        const double lagged = n > first ? s.lag * t[n - 1] : 0.0;
        t[n + 1] = ((x + s.shift) * t[n] + lagged) * s.factor;
    }
}

void evaluate_cinf(const Mtp4RadialBasis& basis, double a_sq, double* t) {
    // limit_sq lies below maxdist_sq, so 1 − x stays positive. With f = 0.5, x < 0.99 and the
    // exponent −1.5 is divided by more than 0.01. At and beyond the limit, all values are zero.
    if (a_sq >= basis.limit_sq) {
        for (int32_t k = 0; k < basis.basis_size; ++k) t[k] = 0.0;
        return;
    }
    const double x = a_sq / basis.maxdist_sq;
    t[0] = std::exp(basis.exponent / (1.0 - x)) * basis.norm0;
    run_recurrence(basis, x, 0, t);
}

void evaluate_vdw(const Mtp4RadialBasis& basis, double a_sq, double* t) {
    const int32_t n = basis.basis_size;
    for (int32_t k = 0; k < n; ++k) t[k] = 0.0;
    // Below 1.02 mindist² the switch holds its plateau of 2.5 and the other values stay zero. At
    // a_sq = 1.02 mindist², h ≈ 0.980 and exp(1/(h − 1)) ≈ exp(−51), so the formula below also
    // gives nearly 2.5.
    if (a_sq <= basis.limit_sq) {
        t[0] = 2.5;
        return;
    }
    if (a_sq >= basis.maxdist_sq) return;
    const double h = basis.mindist * basis.mindist / a_sq;
    const double e = std::exp(1.0 / (h - 1.0));
    const double s = 1.0 - e * 2.718281828459045;
    t[0] = 2.5 * s * s * s;
    if (n > 1) t[1] = h * h * h * e * vdw_q0;
    // t_0 is the switch, not a polynomial: the recurrence starts from t_1.
    run_recurrence(basis, h, 1, t);
}

void evaluate_vdw_damped(const Mtp4RadialBasis& basis, double a_sq, int32_t si, int32_t sj, double* t) {
    require_mlip4_radial_species(basis, si, sj);
    const std::vector<double>& p = basis.damping_params;
    // p[0] scales and p[1] offsets the sum of the two species' parameters, which are stored from
    // index 2 on.
    const double g = (p[static_cast<size_t>(sj) + 2] + p[static_cast<size_t>(si) + 2]) * p[0] + p[1];
    const double h = g * g;
    const double h2 = h * h;
    const double a2 = a_sq * a_sq;
    // With h = g², this is 100/(g⁶ + a_sq³), and t[1] is 100/(g⁸ + a_sq⁴).
    t[0] = 100.0 / (h2 * h + a2 * a_sq);
    if (basis.basis_size == 2) t[1] = 100.0 / (a2 * a2 + h2 * h2);
}

}  // namespace

void prepare_mlip4_cinf_basis(Mtp4RadialBasis& basis) {
    const double f = basis.mindist / basis.maxdist;
    // With f = 0.4: limit_sq = 0.988 maxdist², exponent = −1.68, and theta = acos(0.5) = π/3, the
    // angle at which every series below is summed.
    basis.limit_sq = (f + 49.0) * basis.maxdist_sq / 50.0;
    basis.exponent = (1.0 - f * f) * -2.0;
    // f <= 0.8 is checked at load; the clamp keeps a rounded 1.25 f inside acos's domain.
    const double theta = std::acos(std::min(1.25 * f, 1.0));
    for (size_t n = 0; n < basis.recurrence.size(); ++n) {
        Mtp4Recurrence& s = basis.recurrence[n];
        const size_t first = cinf_steps_offset + 78 * n;
        s.factor = cosine_series(first, theta);
        s.shift = cosine_series(first + 26, theta);
        s.lag = cosine_series(first + 52, theta);
    }
    basis.norm0 = cosine_series(0, theta);
    // The kind is set only after every constant is written; a basis still of kind none throws when
    // evaluated.
    basis.kind = Mtp4RadialKind::cinf;
}

void prepare_mlip4_vdw_basis(Mtp4RadialBasis& basis) {
    for (size_t n = 0; n < basis.recurrence.size(); ++n) {
        const size_t first = vdw_steps_offset + 3 * n;
        basis.recurrence[n] = {mlip4_radial_table[first], mlip4_radial_table[first + 1], mlip4_radial_table[first + 2]};
    }
    // This bounds the constant 2.5 plateau of the switch in evaluate_vdw.
    basis.limit_sq = basis.mindist * basis.mindist * 1.02;
    basis.kind = Mtp4RadialKind::vdw;
}

bool mlip4_radial_species_covered(const Mtp4RadialBasis& basis, int32_t centre_species, int32_t neighbor_species) {
    if (basis.kind != Mtp4RadialKind::vdw_damped) return true;
    const auto count = static_cast<int64_t>(basis.damping_params.size());
    // A species s is covered when damping_params has an entry at s + 2, so with four parameters
    // only species 0 and 1 are covered. The sum is done in int64_t, so an s near INT32_MAX cannot
    // wrap.
    auto covered = [&](int32_t s) { return s >= 0 && static_cast<int64_t>(s) + 2 < count; };
    return covered(centre_species) && covered(neighbor_species);
}

void require_mlip4_radial_species(const Mtp4RadialBasis& basis, int32_t centre_species, int32_t neighbor_species) {
    if (!mlip4_radial_species_covered(basis, centre_species, neighbor_species))
        throw std::invalid_argument("RadialBasisVdwDamped params do not cover MLIP-4 species");
}

void evaluate_mlip4_radial_basis(const Mtp4RadialBasis& basis, double a_sq, double r, int32_t centre_species,
                                 int32_t neighbor_species, double* t) {
    switch (basis.kind) {
        case Mtp4RadialKind::chebyshev: evaluate_chebyshev(basis, a_sq, r, t); return;
        case Mtp4RadialKind::cinf: evaluate_cinf(basis, a_sq, t); return;
        case Mtp4RadialKind::vdw: evaluate_vdw(basis, a_sq, t); return;
        case Mtp4RadialKind::vdw_damped:
            evaluate_vdw_damped(basis, a_sq, centre_species, neighbor_species, t);
            return;
        case Mtp4RadialKind::none: break;
    }
    // Reached for kind none, which neither prepare function here leaves behind.
    throw std::logic_error("MLIP-4 radial basis was not prepared");
}

}  // namespace kelvane
