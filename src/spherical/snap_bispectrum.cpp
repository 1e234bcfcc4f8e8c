/*
 * Builds the atom-independent tables of the bispectrum and evaluates one atom's row from them. The
 * tables hold the kept (j1, j2, j) triples, the packed layout of the blocks U_0 ... U_twojmax, the
 * recurrence factors and the Clebsch-Gordan values. For each neighbour inside its cutoff,
 * compute_cayley_klein_u fills the blocks of its separation vector. The row adds them, with a
 * switching function and a weight, to an identity term for the centre, can rescale each block, and
 * couples the blocks triple by triple into one real value per triple. The tables are not modified
 * after build_bispectrum_tables; each thread has its own BispectrumScratch.
 */
#include "spherical/snap_bispectrum.hpp"

#include <algorithm>
#include <cmath>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFourPi = 12.566370614359172;

// n! as a double through Gamma(n + 1); clebsch_gordan calls it directly, and
// build_bispectrum_tables uses it to fill its factorial table.
double factorial(int32_t n) { return std::tgamma(static_cast<double>(n) + 1.0); }

// Element (mb, ma) of block U_j.
inline int64_t u_index(const std::vector<int64_t>& offsets, int32_t j, int32_t mb, int32_t ma) {
    // Block j is (j+1) x (j+1), row-major. Example: the offsets for twojmax 2 are 0, 1, 5, 14, so
    // element (1, 2) of U_2 sits at 5 + 1*3 + 2 = 10.
    return offsets[static_cast<size_t>(j)] + static_cast<int64_t>(mb) * (j + 1) + ma;
}

bool keeps_triple(int32_t j1, int32_t j2, int32_t j, int32_t diagonal, bool kind3) {
    // Outside kind 3 the rule is j >= j1 whatever diagonal holds; kind 3 with diagonal 2 never
    // reaches here, because the list builder handles it before the j2 loop.
    if (!kind3) return j >= j1;
    if (diagonal == 1) return j2 == j1;
    if (diagonal == 3) return j >= j1;
    return true;
}

// Start of the coupled index range and its length for one doubled index m of
// block j: the m1 range of U_j1 and the matching m2 = m2max - k of U_j2.
struct CouplingRange {
    int32_t m1min, m2max, count;
};

CouplingRange coupling_range(int32_t j1, int32_t j2, int32_t j, int32_t m) {
    // The numerators are even whenever j1 + j2 + j is, so the halvings are exact. Example j1 = j2
    // = 1, j = 2, m = 1: m1min 0, m2max 1, count 2, giving the pairs (m1, m2) = (0, 1) and (1, 0).
    // A count of zero or less leaves the callers' loops empty.
    const int32_t m1min = std::max(0, (2 * m - j - j2 + j1) / 2);
    const int32_t m2max = (2 * m - j - 2 * m1min + j1 + j2) / 2;
    const int32_t count = std::min(j1, (2 * m - j + j2 + j1) / 2) - m1min + 1;
    return {m1min, m2max, count};
}

}  // namespace

std::vector<BispectrumTriple> build_bispectrum_index_list(int32_t twojmax, int32_t diagonal, bool kind3) {
    std::vector<BispectrumTriple> triples;
    // In the general loop j steps by 2 from j1 - j2, so j1 + j2 + j is always even; only the
    // diagonal-2 triples (t, t, t) with odd t are odd. Example twojmax 2 outside kind 3: (0,0,0),
    // (1,0,1), (1,1,2), (2,0,2), (2,2,2), five columns.
    for (int32_t j1 = 0; j1 <= twojmax; ++j1) {
        if (kind3 && diagonal == 2) {
            triples.push_back({j1, j1, j1});
            continue;
        }
        for (int32_t j2 = 0; j2 <= j1; ++j2) {
            for (int32_t j = j1 - j2; j <= std::min(j1 + j2, twojmax); j += 2) {
                if (keeps_triple(j1, j2, j, diagonal, kind3)) triples.push_back({j1, j2, j});
            }
        }
    }
    return triples;
}

std::vector<int64_t> cayley_klein_block_offsets(int32_t twojmax) {
    // Block k holds (k+1)^2 entries, so offsets[j] is the sum of the sizes of the blocks before j.
    // The twojmax + 2 entries let offsets[j + 1] mark the end of block j for every j.
    std::vector<int64_t> offsets(static_cast<size_t>(twojmax) + 2, 0);
    for (int32_t j = 1; j <= twojmax; ++j) offsets[static_cast<size_t>(j)] = offsets[j - 1] + int64_t{j} * j;
    offsets[static_cast<size_t>(twojmax) + 1] =
        offsets[static_cast<size_t>(twojmax)] + int64_t{twojmax + 1} * (twojmax + 1);
    return offsets;
}

CayleyKleinFactors build_cayley_klein_factors(int32_t twojmax, const std::vector<int64_t>& offsets) {
    // Both vectors start at zero. Only the upper rows mb <= j/2 and the columns ma < j are set,
    // which are the entries the recurrence reads. There j - mb >= j/2 > 0, so inv is finite.
    CayleyKleinFactors f{std::vector<double>(static_cast<size_t>(offsets.back())),
                         std::vector<double>(static_cast<size_t>(offsets.back()))};
    for (int32_t j = 1; j <= twojmax; ++j) {
        for (int32_t mb = 0; 2 * mb <= j; ++mb) {
            const double inv = 1.0 / static_cast<double>(j - mb);
            for (int32_t ma = 0; ma < j; ++ma) {
                const auto k = static_cast<size_t>(u_index(offsets, j, mb, ma));
                f.a[k] = std::sqrt(static_cast<double>(j - ma) * inv);
                f.b[k] = std::sqrt(static_cast<double>(ma + 1) * inv);
            }
        }
    }
    return f;
}

void compute_cayley_klein_u(const double v[3], int32_t twojmax, const std::vector<int64_t>& offsets,
                            const CayleyKleinFactors& factors, double rc, double rfac0, double rmin0,
                            std::complex<double>* u) {
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // theta0 grows linearly from 0 at r = rmin0 to rfac0 pi at r = rc; r must be nonzero, and the
    // only caller skips r <= 1e-8.
    const double theta0 = (r - rmin0) * rfac0 * kPi / (rc - rmin0);
    const double sin_over_r = std::sin(theta0) / r;
    // a_conj = cos theta0 + i z sin theta0 / r and b_conj = (y + i x) sin theta0 / r, the
    // conjugated factors the recurrence multiplies by.
    const std::complex<double> a_conj = std::conj(std::complex<double>(std::cos(theta0), -v[2] * sin_over_r));
    const std::complex<double> b_conj = std::conj(std::complex<double>(v[1] * sin_over_r, -v[0] * sin_over_r));
    u[0] = 1.0;
    for (int32_t j = 1; j <= twojmax; ++j) {
        for (int32_t mb = 0; 2 * mb <= j; ++mb) {
            const int64_t start = u_index(offsets, j, mb, 0);
            std::complex<double>* row = u + start;
            // The row is zeroed because each of its entries can receive two contributions: one
            // from prev[ma] through a_conj and one from prev[ma - 1] through b_conj.
            std::fill(row, row + j + 1, std::complex<double>(0.0));
            // Row mb of U_{j-1} may be one of its lower rows (for j = 2, row 1 of U_1), which the
            // symmetry pass of the previous j filled. That pass must therefore finish before the
            // next block starts.
            const std::complex<double>* prev = u + u_index(offsets, j - 1, mb, 0);
            const double* fa = factors.a.data() + start;
            const double* fb = factors.b.data() + start;
            for (int32_t ma = 0; ma < j; ++ma) {
                row[ma] += fa[ma] * a_conj * prev[ma];
                row[ma + 1] += -fb[ma] * b_conj * prev[ma];
            }
        }
        // Inversion symmetry fills the lower rows, walking in place.
        for (int32_t mb = 0; 2 * mb <= j; ++mb) {
            for (int32_t ma = 0; ma <= j; ++ma) {
                const std::complex<double> value = std::conj(u[u_index(offsets, j, mb, ma)]);
                // Rows mb <= j/2 are targets only in the middle row of an even j, which maps onto
                // itself reversed. Its right half is rewritten from its left half. When those
                // entries are read back the signs (-1)^(mb+ma) and (-1)^(mb+j-ma) agree, so the
                // left half ends unchanged.
                u[u_index(offsets, j, j - mb, j - ma)] = ((mb + ma) % 2 == 0) ? value : -value;
            }
        }
    }
}

namespace {

// The coefficient with n! given by `factorial`, so a table of the same values
// gives the same coefficients as evaluating each factorial on demand.
template <class Factorial>
double clebsch_gordan_with(const Factorial& factorial, int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2) {
    const int32_t aa = 2 * m1 - j1;
    const int32_t bb = 2 * m2 - j2;
    // aa and bb are the projections 2 m1 - j1 and 2 m2 - j2. An odd aa + bb + j, or an m outside
    // [0, j], matches no column of block j, and 0 is returned before any factorial is taken.
    if ((aa + bb + j) % 2 != 0) return 0.0;
    const int32_t m = (aa + bb + j) / 2;
    if (m < 0 || m > j) return 0.0;
    const int32_t cc = 2 * m - j;
    // zmin and zmax keep every factorial argument of the alternating sum non-negative; when zmin >
    // zmax the sum, and so the coefficient, is 0.
    const int32_t zmin = std::max({0, -(j - j2 + aa) / 2, -(j - j1 - bb) / 2});
    const int32_t zmax = std::min({(j1 + j2 - j) / 2, (j1 - aa) / 2, (j2 + bb) / 2});
    double sum = 0.0;
    for (int32_t z = zmin; z <= zmax; ++z) {
        const double sign = (z % 2 == 0) ? 1.0 : -1.0;
        sum += sign / (factorial(z) * factorial((j1 + j2 - j) / 2 - z) * factorial((j1 - aa) / 2 - z) *
                       factorial((j2 + bb) / 2 - z) * factorial((j - j2 + aa) / 2 + z) *
                       factorial((j - j1 - bb) / 2 + z));
    }
    // d is the triangle factor, and f the square root of the six projection factorials times j +
    // 1; the coefficient is their product with the sum.
    const double d = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                               factorial((-j1 + j2 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    const double f = std::sqrt(factorial((j1 + aa) / 2) * factorial((j1 - aa) / 2) * factorial((j2 + bb) / 2) *
                               factorial((j2 - bb) / 2) * factorial((j + cc) / 2) * factorial((j - cc) / 2) *
                               static_cast<double>(j + 1));
    return sum * d * f;
}

}  // namespace

double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2) {
    return clebsch_gordan_with(factorial, j1, j2, j, m1, m2);
}

BispectrumTables build_bispectrum_tables(const PyXtalOptions& options, const ComputeControl& control) {
    BispectrumTables tables;
    tables.twojmax = static_cast<int32_t>(pyxtal_bispectrum_twojmax(options));
    tables.triples = build_bispectrum_index_list(tables.twojmax, options.diagonal, pyxtal_is_kind3(options));
    tables.offsets = cayley_klein_block_offsets(tables.twojmax);
    tables.factors = build_cayley_klein_factors(tables.twojmax, tables.offsets);
    // The coefficients are the same for every atom: evaluated once per call,
    // from a table of the factorials up to (j1 + j2 + j)/2 + 1.
    std::vector<double> factorials(static_cast<size_t>(3 * tables.twojmax / 2 + 2));
    for (size_t n = 0; n < factorials.size(); ++n) factorials[n] = factorial(static_cast<int32_t>(n));
    const auto from_table = [&](int32_t n) { return factorials[static_cast<size_t>(n)]; };
    // cg[t] is m1-major with stride j2 + 1, the order coupled_element reads it in.
    tables.cg.reserve(tables.triples.size());
    for (const auto& [j1, j2, j] : tables.triples) {
        // Checked once per triple, so a cancellation takes effect after at most one triple's
        // (j1+1)(j2+1) coefficients.
        throw_if_cancelled(control);
        std::vector<double> values(static_cast<size_t>(j1 + 1) * static_cast<size_t>(j2 + 1));
        for (int32_t m1 = 0; m1 <= j1; ++m1)
            for (int32_t m2 = 0; m2 <= j2; ++m2)
                values[static_cast<size_t>(m1) * (j2 + 1) + m2] = clebsch_gordan_with(from_table, j1, j2, j, m1, m2);
        tables.cg.push_back(std::move(values));
    }
    return tables;
}

namespace {

// Z(mb, ma) of one triple from the summed blocks U_j1 and U_j2.
std::complex<double> coupled_element(const BispectrumTables& tables, const BispectrumTriple& triple,
                                     const double* cg, const std::complex<double>* u, int32_t mb, int32_t ma) {
    const auto [j1, j2, j] = triple;
    // rb pairs the rows (b1, b2) of U_j1 and U_j2 that couple to row mb, and ra the columns that
    // couple to ma. Z(mb, ma) is the sum over row pairs of cg(b1, b2) times the sum over column
    // pairs of cg(a1, a2) U_j1(b1, a1) U_j2(b2, a2).
    const CouplingRange rb = coupling_range(j1, j2, j, mb);
    const CouplingRange ra = coupling_range(j1, j2, j, ma);
    const int32_t stride = j2 + 1;
    std::complex<double> z(0.0);
    for (int32_t ib = 0; ib < rb.count; ++ib) {
        const int32_t b1 = rb.m1min + ib, b2 = rb.m2max - ib;
        const std::complex<double>* u1 = u + u_index(tables.offsets, j1, b1, 0);
        const std::complex<double>* u2 = u + u_index(tables.offsets, j2, b2, 0);
        std::complex<double> inner(0.0);
        for (int32_t ia = 0; ia < ra.count; ++ia) {
            const int32_t a1 = ra.m1min + ia, a2 = ra.m2max - ia;
            inner += cg[a1 * stride + a2] * u1[a1] * u2[a2];
        }
        z += cg[b1 * stride + b2] * inner;
    }
    return z;
}

double bispectrum_component(const BispectrumTables& tables, size_t t, const std::complex<double>* u) {
    const BispectrumTriple& triple = tables.triples[t];
    const auto [j1, j2, j] = triple;
    // Only the diagonal-2 triples (t, t, t) with odd t get here, and all their stored coefficients
    // are 0, so the coupling work is skipped.
    if ((j1 + j2 + j) % 2 != 0) return 0.0;
    const double* cg = tables.cg[t].data();
    const std::complex<double>* uj = u + u_index(tables.offsets, j, 0, 0);
    auto term = [&](int32_t mb, int32_t ma) {
        const std::complex<double> z = coupled_element(tables, triple, cg, u, mb, ma);
        const std::complex<double> x = uj[mb * (j + 1) + ma];
        // Re(conj(x) z), the summed entry of block j times its coupled counterpart.
        return x.real() * z.real() + x.imag() * z.imag();
    };
    double s = 0.0;
    // Only the upper half of block j is visited. Each entry of the rows mb < j/2, and of the left
    // half of the middle row for even j, counts twice; the centre entry (j/2, j/2) counts once.
    // Example j = 0: there are no full rows, and 2 * 0.5 * term(0, 0) gives term(0, 0).
    for (int32_t mb = 0; 2 * mb < j; ++mb)
        for (int32_t ma = 0; ma <= j; ++ma) s += term(mb, ma);
    if (j % 2 == 0) {
        const int32_t mb = j / 2;
        for (int32_t ma = 0; ma < mb; ++ma) s += term(mb, ma);
        s += 0.5 * term(mb, mb);
    }
    return 2.0 * s;
}

// The row of atom i from its `count` entries, wherever they are stored.
void bispectrum_atom_row(const StructureBatch& batch, int64_t i, const PyXtalOptions& options,
                         const BispectrumTables& tables, int64_t count, const int32_t* neighbors,
                         const double* vectors, const double* distances_sq, const ComputeControl& control,
                         BispectrumScratch& scratch, double* row) {
    const int32_t twojmax = tables.twojmax;
    const auto& offsets = tables.offsets;
    const size_t length = static_cast<size_t>(offsets.back());
    // sum is reset for each atom, while pair is only resized: compute_cayley_klein_u writes every
    // entry of pair, the upper rows directly and the lower rows by symmetry.
    scratch.sum.assign(length, std::complex<double>(0.0));
    scratch.pair.resize(length);
    std::complex<double>* sum = scratch.sum.data();
    std::complex<double>* pair = scratch.pair.data();

    const bool kind1 = options.kind == 1;
    const bool has_radii = !options.neighbor_radii.empty();
    const double self_weight = kind1 ? static_cast<double>(batch.numbers[i]) : 1.0;
    // The centre adds self_weight to each diagonal element of every block. That is its atomic
    // number for kind 1 and 1 otherwise.
    for (int32_t j = 0; j <= twojmax; ++j)
        for (int32_t ma = 0; ma <= j; ++ma) sum[u_index(offsets, j, ma, ma)] = self_weight;

    const double rmin0 = options.rmin0;
    for (int64_t e = 0; e < count; ++e) {
        const auto k = static_cast<size_t>(e);
        const int32_t nb = neighbors[k];
        const double r = std::sqrt(std::max(distances_sq[k], 0.0));
        if (r <= 1e-8) continue;  // also the centre's own entry, at distance exactly 0
        // With radii each pair has its own cutoff (R_i + R_j) rcutfac. The search radius covers
        // the largest such value in the structure, so entries beyond this pair's cutoff are
        // dropped by the next test.
        const double rc = has_radii
                              ? (options.neighbor_radii[static_cast<size_t>(i)] + options.neighbor_radii[static_cast<size_t>(nb)]) *
                                    options.rcutfac
                              : options.cutoff;
        if (r > rc) continue;
        throw_if_cancelled(control);
        compute_cayley_klein_u(&vectors[3 * k], twojmax, offsets, tables.factors, rc, options.rfac0, rmin0, pair);
        // The switching factor is 1 up to rmin0, then a cosine falling to 0 at rc; halfway between
        // rmin0 and rc it is 0.5.
        const double switching = r <= rmin0 ? 1.0 : 0.5 * (std::cos(kPi * (r - rmin0) / (rc - rmin0)) + 1.0);
        // Kind 1 weights by the neighbour's atomic number. Otherwise the weight is the per-atom
        // value at the neighbour's batch index, or weight_scale when no per-atom weights are
        // given.
        const double weight = kind1 ? static_cast<double>(batch.numbers[nb])
                              : options.neighbor_weights.empty()
                                  ? options.weight_scale
                                  : options.neighbor_weights[static_cast<size_t>(nb)];
        const double factor = weight * switching;
        for (size_t v = 0; v < length; ++v) sum[v] += factor * pair[v];
    }
    // Applied after the sum, so the centre's identity term is rescaled as well; block j is
    // multiplied by 4 pi / sqrt(j + 1), so block 0 by 4 pi.
    if (options.normalize_u) {
        for (int32_t j = 0; j <= twojmax; ++j) {
            const double scale = kFourPi / std::sqrt(static_cast<double>(j + 1));
            for (int64_t v = offsets[static_cast<size_t>(j)]; v < offsets[static_cast<size_t>(j) + 1]; ++v) sum[v] *= scale;
        }
    }
    for (size_t t = 0; t < tables.triples.size(); ++t) {
        // One cancellation check per column, so a long row can stop between triples.
        throw_if_cancelled(control);
        row[t] = bispectrum_component(tables, t, sum);
    }
}

}  // namespace

void compute_bispectrum_atom(const StructureBatch& batch, int64_t i, const PyXtalOptions& options,
                             const BispectrumTables& tables, const AtomNeighbors& neighbors,
                             const ComputeControl& control, BispectrumScratch& scratch, double* row) {
    bispectrum_atom_row(batch, i, options, tables, neighbors.size(), neighbors.neighbors.data(),
                        neighbors.vectors.data(), neighbors.distances_sq.data(), control, scratch, row);
}

}  // namespace kelvane
