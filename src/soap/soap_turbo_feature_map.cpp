/*
 * Derives the sizes of one SOAPTurbo call and the sparse map from a centre's full power spectrum
 * to its output features. soap_turbo_layout prefix-sums alpha_max into species blocks and refuses
 * storage that is too large. The map is stored row-wise as row_start, index and weight, in one of
 * three modes: identity for no compression, a selection of full features for trivial, and weighted
 * sums for X_Y. X_Y rows are built from two identical passes of walk_mixed. The full index q runs
 * over i <= j < N and then l, the order soap_turbo_power_spectrum writes.
 */
#include "soap/soap_turbo_feature_map.hpp"

#include <stdexcept>

#include "core/numerics.hpp"
#include "soap/soap_turbo_angular.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalidParameters = "invalid SOAPTurbo parameters";

// Each thread holds one full spectrum and the map holds up to two entries per
// full feature; beyond this the call could not run on any machine.
constexpr int64_t kMaxFullFeatures = int64_t{1} << 26;

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2 = 0.7071067811865475;

// Rows of X_Y, built in two passes (count, then fill) over the same walk so
// that each row keeps its entries in the order they were added.
template <class Emit>
void walk_mixed(const SoapTurboOptions& o, const SoapTurboCompression& c, Emit&& emit) {
    const int64_t A = o.alpha_max[0];
    const auto S = static_cast<int64_t>(o.alpha_max.size());
    const int X = c.radial_digit, Y = c.species_digit;
    // d and t are how many radial and species values the first index keeps, where 1 collapses it;
    // oo and u are the same for the second index. A is alpha_max[0], which the checks make equal
    // for every species.
    const int64_t d = X >= 1 ? A : 1, oo = X == 2 ? A : 1;
    const int64_t t = Y >= 1 ? S : 1, u = Y == 2 ? S : 1;
    const int64_t L1 = static_cast<int64_t>(o.l_max) + 1;
    const int64_t n = S * A;
    // When neither digit is 1, both sides collapse alike and rows are unordered pairs; otherwise
    // rows are ordered pairs on a P by oo*u grid.
    const bool even = X != 1 && Y != 1;
    const int64_t P = d * t;
    // The full index i = species * A + alpha maps to (alpha mod d) + d * (species mod t).
    const auto w = [&](int64_t i) { return (i % A) % d + d * ((i / A) % t); };
    const auto D = [&](int64_t j) { return (j % A) % oo + oo * ((j / A) % u); };
    int64_t q = 0;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = i; j < n; ++j) {
            for (int64_t l = 0; l < L1; ++l, ++q) {
                if (even) {
                    const int64_t wi = w(i), Dj = D(j);
                    const int64_t a = wi < Dj ? wi : Dj, b = wi < Dj ? Dj : wi;
                    // a(2P - a + 1)/2 counts the pairs whose first member is below a, so each (a,
                    // b) with a <= b gets its own triangular index.
                    const int64_t row = L1 * (a * (2 * P - a + 1) / 2 + (b - a)) + l;
                    // A cross term (i != j) that lands on a diagonal pair is scaled by sqrt 2.
                    emit(row, q, i != j && a == b ? kSqrt2 : 1.0);
                    continue;
                }
                const int64_t r1 = L1 * (w(i) * oo * u + D(j)) + l;
                if (i == j) {
                    emit(r1, q, 1.0);
                    continue;
                }
                // The swapped pair is also a row: if it is the same row, that row gets weight sqrt
                // 2; otherwise each of the two rows gets 1/sqrt 2. Example: 1_0 with one species,
                // A = 2 and l_max = 0 gives row 0 = full[0] + full[1]/sqrt 2 and row 1 =
                // full[1]/sqrt 2 + full[2].
                const int64_t r2 = L1 * (w(j) * oo * u + D(i)) + l;
                if (r2 == r1) {
                    emit(r1, q, kSqrt2);
                } else {
                    emit(r1, q, kInvSqrt2);
                    emit(r2, q, kInvSqrt2);
                }
            }
        }
    }
}

}  // namespace

SoapTurboLayout soap_turbo_layout(const SoapTurboOptions& o) {
    SoapTurboLayout layout;
    layout.species = static_cast<int64_t>(o.alpha_max.size());
    layout.block_offset.assign(static_cast<size_t>(layout.species) + 1, 0);
    for (int64_t s = 0; s < layout.species; ++s) {
        // block_offset[s] is where species s's radial rows begin; the last entry is N.
        layout.block_offset[s + 1] = checked_add(layout.block_offset[s], o.alpha_max[s], kInvalidParameters);
    }
    layout.radial_total = layout.block_offset[layout.species];
    layout.n_lm = soap_turbo_lm_count(o.l_max);
    layout.full_features = soap_turbo_full_feature_count(o);
    layout.features = soap_turbo_feature_count(o);
    // The size is refused before any per-centre storage is sized from it.
    if (layout.full_features > kMaxFullFeatures) throw std::invalid_argument(kInvalidParameters);
    layout.coefficient_count =
        checked_mul(checked_mul(2, layout.radial_total, kInvalidParameters), layout.n_lm, kInvalidParameters);
    return layout;
}

SparseFeatureMap build_soap_turbo_feature_map(const SoapTurboOptions& o, const std::string& normalized) {
    const SoapTurboLayout layout = soap_turbo_layout(o);
    const SoapTurboCompression c = parse_soap_turbo_compression(normalized);
    const int64_t L1 = static_cast<int64_t>(o.l_max) + 1;
    const int64_t N = layout.radial_total;
    SparseFeatureMap map;
    if (c.kind == SoapTurboCompression::trivial) {
        std::vector<char> is_start(static_cast<size_t>(N), 0);
        // Only the first radial function of each species is a block start; a pair is kept when
        // either side is one.
        for (int64_t s = 0; s < layout.species; ++s) is_start[layout.block_offset[s]] = 1;
        map.row_start.reserve(static_cast<size_t>(layout.features) + 1);
        map.row_start.push_back(0);
        int64_t q = 0;
        for (int64_t i = 0; i < N; ++i) {
            for (int64_t j = i; j < N; ++j) {
                for (int64_t l = 0; l < L1; ++l, ++q) {
                    // Each kept feature becomes its own single-entry row, so the rows keep full
                    // order.
                    if (!is_start[i] && !is_start[j]) continue;
                    map.index.push_back(q);
                    map.weight.push_back(1.0);
                    map.row_start.push_back(static_cast<int64_t>(map.index.size()));
                }
            }
        }
    } else if (c.kind == SoapTurboCompression::mixed) {
        const auto F = static_cast<size_t>(layout.features);
        std::vector<int64_t> count(F, 0);
        walk_mixed(o, c, [&](int64_t row, int64_t, double) { ++count[static_cast<size_t>(row)]; });
        map.row_start.assign(F + 1, 0);
        // Prefix sums turn the counts into row starts; next then tracks each row's fill position,
        // so entries keep their walk order.
        for (size_t q = 0; q < F; ++q) map.row_start[q + 1] = map.row_start[q] + count[q];
        map.index.resize(static_cast<size_t>(map.row_start[F]));
        map.weight.resize(map.index.size());
        std::vector<int64_t> next(map.row_start.begin(), map.row_start.end() - 1);
        walk_mixed(o, c, [&](int64_t row, int64_t q, double weight) {
            const auto at = static_cast<size_t>(next[static_cast<size_t>(row)]++);
            map.index[at] = q;
            map.weight[at] = weight;
        });
    } else {
        // No compression is the identity: one entry of weight 1 per full feature.
        const auto F = static_cast<size_t>(layout.full_features);
        map.row_start.resize(F + 1);
        map.index.resize(F);
        map.weight.assign(F, 1.0);
        for (size_t q = 0; q <= F; ++q) map.row_start[q] = static_cast<int64_t>(q);
        for (size_t q = 0; q < F; ++q) map.index[q] = static_cast<int64_t>(q);
    }
    // The map's row count must agree with soap_turbo_feature_count, which the options code
    // computes separately.
    if (map.rows() != layout.features) throw std::logic_error("SOAPTurbo feature map does not match its count");
    return map;
}

}  // namespace kelvane
