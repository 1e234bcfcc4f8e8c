#include "spherical/lode.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/cell.hpp"
#include "core/kept_scratch.hpp"
#include "core/memory_limits.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"
#include "spherical/gto_radial_basis.hpp"
#include "spherical/lode_potential.hpp"
#include "spherical/lode_radial.hpp"
#include "spherical/lode_reciprocal.hpp"
#include "spherical/spherical_harmonics.hpp"

namespace kelvane {

namespace {

constexpr const char* kMessage = kFeatomicParametersMessage;

// Reciprocal vectors per pass over the atoms (the projections of one chunk,
// (L+1)^2 N rows of it, are meant to stay in cache). The phases are formed per
// chunk too, so their table stays bounded for large structures; chunks shrink
// when the atoms are many. Sums run over q in ascending order whatever the
// chunk, so the chunk size never changes a result.
constexpr int64_t kChunk = 256;
constexpr double kPhaseTableBytes = 64.0 * (1 << 20);
// Vectors of the structure factors that one thread of a team sums.
constexpr int64_t kVectorsPerFactorBlock = 16;

int64_t chunk_for(int64_t n_atoms) {
    const double fit = kPhaseTableBytes / (16.0 * static_cast<double>(std::max<int64_t>(n_atoms, 1)));
    return std::clamp<int64_t>(static_cast<int64_t>(fit), 8, kChunk);
}

// Tables of one structure, kept per thread so that their storage is reused.
struct LodeScratch {
    std::vector<double> cos_table, sin_table;  // atom a, vector q0 + c of a chunk at a * chunk + c
    std::vector<double> cos_sum, sin_sum;      // species s, vector q0 + c at s * chunk + c
    std::vector<double> coefficients;          // e_q
    std::vector<double> harmonics;             // q * (L+1)^2 + l^2 + l + m
    std::vector<double> projections;           // T_l from l^2 * N * n_k on
    std::vector<double> h_re, h_im;
    std::vector<double> y, legendre, radial_scratch;
    std::vector<const double*> radial;         // R_nl(|k_q|) at l * N + n
    std::vector<int32_t> present;
    std::vector<char> seen;

    size_t held_bytes() const {
        return heap_bytes(cos_table, sin_table, cos_sum, sin_sum, coefficients, harmonics, projections, h_re, h_im,
                          y, legendre, radial_scratch, radial, present, seen);
    }
};

LodeScratch& lode_scratch() {
    thread_local KeptScratch<LodeScratch> scratch;
    return *scratch;
}

// The calling thread's bases, separate from the expansion's.
GtoBasisCache& lode_basis_cache() {
    thread_local KeptScratch<GtoBasisCache> cache;
    return *cache;
}

LodeRadialCache& lode_radial_cache() {
    thread_local KeptScratch<LodeRadialCache> cache;
    return *cache;
}

// out[r] += T[r n_k + q] source[q - q0] for q0 <= q < q1, in q order, for rows
// r0 <= r < r1. Eight rows run side by side so that their sums overlap.
void accumulate_rows(const double* T, int64_t n_k, const double* source, int64_t q0, int64_t q1, int64_t r0,
                     int64_t r1, double* out) {
    int64_t r = r0;
    for (; r + 8 <= r1; r += 8) {
        const double* p = T + r * n_k;
        double s0 = out[r], s1 = out[r + 1], s2 = out[r + 2], s3 = out[r + 3];
        double s4 = out[r + 4], s5 = out[r + 5], s6 = out[r + 6], s7 = out[r + 7];
        for (int64_t q = q0; q < q1; ++q) {
            const double v = source[q - q0];
            s0 += p[q] * v;
            s1 += p[n_k + q] * v;
            s2 += p[2 * n_k + q] * v;
            s3 += p[3 * n_k + q] * v;
            s4 += p[4 * n_k + q] * v;
            s5 += p[5 * n_k + q] * v;
            s6 += p[6 * n_k + q] * v;
            s7 += p[7 * n_k + q] * v;
        }
        out[r] = s0;
        out[r + 1] = s1;
        out[r + 2] = s2;
        out[r + 3] = s3;
        out[r + 4] = s4;
        out[r + 5] = s5;
        out[r + 6] = s6;
        out[r + 7] = s7;
    }
    for (; r < r1; ++r) {
        const double* p = T + r * n_k;
        double sum = out[r];
        for (int64_t q = q0; q < q1; ++q) sum += p[q] * source[q - q0];
        out[r] = sum;
    }
}

// The reciprocal-space tables of a structure: about (4/3) pi k_c^3 V / (2 pi)^3 / 2
// vectors, each with its harmonics, projections and radial values.
double lode_table_bytes(const Cell& cell, const FeatomicOptions& options) {
    const int64_t L = options.max_angular;
    const int64_t N = static_cast<int64_t>(options.max_radial) + 1;
    const int64_t n_lm = (L + 1) * (L + 1);  // bounded by the checked feature count
    const double volume = std::fabs(cell_determinant(cell));
    const double kc = options.k_cutoff;
    const double expected_vectors = kc * kc * kc * volume / (12.0 * 3.141592653589793 * 3.141592653589793);
    return expected_vectors * 8.0 * static_cast<double>(8 + n_lm * (N + 1) + N * (L + 1));
}

// Refused before a row is written: the rows and the tables that the threads
// hold at once. A structure that runs alone has its tables on its thread,
// which keeps the largest it built; one on the team has them on the calling
// thread alone (the workers hold one chunk of values each). Tables that no
// thread could hold alone are refused by their structure's own check.
void require_rows_and_tables(const StructureBatch& batch, const FeatomicOptions& options, int64_t width, int team) {
    if (batch.n_structures == 0) return;
    const auto tables = [&](int64_t s) { return lode_table_bytes(cell_at(batch, s), options); };
    double largest = 0.0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const double t = tables(s);
        if (!(t <= largest)) largest = t;  // also NaN, refused below by its structure
    }
    if (!(largest <= physical_memory_bytes())) return;
    const double held = bytes_held_by_structure_loop(
        batch.n_structures, team, [&](int64_t s) { return structure_atoms_take_team(batch, s, team); }, tables,
        tables);
    require_memory(8.0 * static_cast<double>(batch.n_atoms) * static_cast<double>(width) + held,
                   "the LODE rows and the reciprocal-space tables");
}

// Structure s into its rows of `out`. With `team` its atoms share the threads
// of that loop: the phases of a chunk by atom, the structure factors by
// vector, each summed over the atoms in order, then the values by atom, so the
// rows are the same bits either way.
void lode_structure_body(const StructureBatch& batch, int64_t s, const FeatomicOptions& options,
                         const std::vector<int32_t>& atom_species, const std::vector<GtoRadialBasis>& bases,
                         int64_t width, double* out, ComputeControl& control, const ParallelLoopOptions* team) {
    const int64_t begin = batch.offsets[s];
    const int64_t n_atoms = batch.offsets[s + 1] - begin;
    const Cell cell = cell_at(batch, s);
    const int64_t S = static_cast<int64_t>(options.species.size());
    const int64_t L = options.max_angular;
    const int64_t N = static_cast<int64_t>(options.max_radial) + 1;
    const int64_t n_lm = (L + 1) * (L + 1);  // bounded by the checked feature count
    const double volume = std::fabs(cell_determinant(cell));
    require_memory(lode_table_bytes(cell, options), "the LODE reciprocal-space tables");
    const std::vector<ReciprocalVector> k = compute_reciprocal_vectors(cell, options.k_cutoff, &control);
    const int64_t n_k = static_cast<int64_t>(k.size());
    const double prefactor = 12.566370614359172 / volume;
    LodeScratch& t = lode_scratch();

    t.present.clear();
    t.seen.assign(static_cast<size_t>(S), 0);
    for (int64_t a = 0; a < n_atoms; ++a) {
        const int64_t species = atom_species[begin + a];
        if (!t.seen[species]) {
            t.seen[species] = 1;
            t.present.push_back(static_cast<int32_t>(species));
        }
    }

    // The tables grow with k_cutoff^3: their passes poll the control.
    int64_t steps = 0;
    t.coefficients.resize(static_cast<size_t>(n_k));
    for (int64_t q = 0; q < n_k; ++q) {
        poll_cancellation(control, steps);
        t.coefficients[q] = lode_potential_coefficient(k[q].norm, options.exponent, options.density_width);
        // Only a density width narrow enough to overflow the coefficient gets here.
        if (!is_finite(t.coefficients[q])) throw std::invalid_argument(kMessage);
    }

    t.harmonics.resize(static_cast<size_t>(checked_mul(n_k, n_lm, kMessage)));
    for (int64_t q = 0; q < n_k; ++q) {
        poll_cancellation(control, steps, n_lm);
        const double u[3] = {k[q].ux, k[q].uy, k[q].uz};
        compute_real_spherical_harmonics(u, options.max_angular, t.y, t.legendre);
        std::copy(t.y.begin(), t.y.end(), t.harmonics.begin() + q * n_lm);
    }

    LodeRadialCache& cache = lode_radial_cache();
    prepare_lode_radial_cache(cache, options.max_radial, options.max_angular, options.radial_radius, n_k);
    t.radial.resize(static_cast<size_t>(n_k));
    for (int64_t q = 0; q < n_k; ++q) {
        poll_cancellation(control, steps, N * (L + 1));
        t.radial[q] = lode_radial_lookup(cache, bases, k[q].norm, t.radial_scratch).data();
    }

    // T_l[((m + l) N + n) n_k + q] = Y_lm(k_q) R_nl(|k_q|), the blocks of all l in a row.
    t.projections.assign(static_cast<size_t>(checked_mul(checked_mul(n_lm, N, kMessage), n_k, kMessage)), 0.0);
    for (int64_t l = 0; l <= L; ++l) {
        double* T = t.projections.data() + l * l * N * n_k;
        for (int64_t m = -l; m <= l; ++m)
            for (int64_t n = 0; n < N; ++n) {
                poll_cancellation(control, steps, n_k);
                double* row = T + ((m + l) * N + n) * n_k;
                for (int64_t q = 0; q < n_k; ++q) {
                    row[q] = t.harmonics[q * n_lm + l * l + l + m] * t.radial[q][l * N + n];
                }
            }
    }

    // Values are sums over q in ascending order; they are accumulated in the
    // output in chunks of q so that a chunk of the projections stays in cache
    // while every atom and species passes over it. The order of additions,
    // and so every bit of the result, is that of one pass over all q.
    const int64_t chunk = chunk_for(n_atoms);
    const int64_t phase_size = checked_mul(n_atoms, chunk, kMessage);
    t.cos_table.resize(static_cast<size_t>(phase_size));
    t.sin_table.resize(static_cast<size_t>(phase_size));
    t.cos_sum.resize(static_cast<size_t>(checked_mul(S, chunk, kMessage)));
    t.sin_sum.resize(t.cos_sum.size());
    t.h_re.resize(static_cast<size_t>(chunk));
    t.h_im.resize(static_cast<size_t>(chunk));
    for (int64_t q0 = 0; q0 < n_k; q0 += chunk) {
        throw_if_cancelled(control);
        const int64_t q1 = std::min(n_k, q0 + chunk);
        // Phases of the chunk and per-species structure factors, atoms in order.
        const auto phases = [&](int64_t a) {
            const double* r = batch.positions + 3 * (begin + a);
            double* c = t.cos_table.data() + a * chunk;
            double* sn = t.sin_table.data() + a * chunk;
            for (int64_t j = 0; j < q1 - q0; ++j) {
                const ReciprocalVector& kq = k[q0 + j];
                const double theta = kq.kx * r[0] + kq.ky * r[1] + kq.kz * r[2];
                c[j] = std::cos(theta);
                sn[j] = std::sin(theta);
            }
        };
        const auto add_to_factors = [&](int64_t a, int64_t j0, int64_t j1) {
            const int64_t species = atom_species[begin + a];
            const double* c = t.cos_table.data() + a * chunk;
            const double* sn = t.sin_table.data() + a * chunk;
            double* cs = t.cos_sum.data() + species * chunk;
            double* ss = t.sin_sum.data() + species * chunk;
            for (int64_t j = j0; j < j1; ++j) {
                cs[j] += c[j];
                ss[j] += sn[j];
            }
        };
        std::fill(t.cos_sum.begin(), t.cos_sum.end(), 0.0);
        std::fill(t.sin_sum.begin(), t.sin_sum.end(), 0.0);
        if (team == nullptr) {
            for (int64_t a = 0; a < n_atoms; ++a) {
                poll_cancellation(control, steps, q1 - q0);
                phases(a);
                add_to_factors(a, 0, q1 - q0);
            }
        } else {
            parallel_for_items(n_atoms, &control, *team, [&](int64_t a, int) { phases(a); });
            const int64_t blocks = (q1 - q0 + kVectorsPerFactorBlock - 1) / kVectorsPerFactorBlock;
            parallel_for_items(blocks, &control, *team, [&](int64_t b, int) {
                const int64_t j0 = b * kVectorsPerFactorBlock;
                const int64_t j1 = std::min(q1 - q0, j0 + kVectorsPerFactorBlock);
                for (int64_t a = 0; a < n_atoms; ++a) add_to_factors(a, j0, j1);
            });
        }
        // h_re and h_im are the scratch of the thread running the atom.
        const auto add_values = [&](int64_t a, LodeScratch& own) {
            const int64_t i = begin + a;
            const int64_t K = atom_species[i];
            const double* ca = t.cos_table.data() + a * chunk;
            const double* sa = t.sin_table.data() + a * chunk;
            for (const int32_t other : t.present) {
                const double* cs = t.cos_sum.data() + other * chunk;
                const double* ss = t.sin_sum.data() + other * chunk;
                for (int64_t j = 0; j < q1 - q0; ++j) {
                    const double g = 2.0 * (prefactor * t.coefficients[q0 + j]);
                    own.h_re[j] = (cs[j] * ca[j] + ss[j] * sa[j]) * g;
                    own.h_im[j] = (cs[j] * sa[j] - ca[j] * ss[j]) * g;
                }
                // Row (l^2 + l + m) N + n of the projections is value (l^2 + l + m) N + n of the block.
                double* block = out + i * width + (K * S + other) * n_lm * N;
                for (int64_t l = 0; l <= L; ++l) {
                    const double* source = (l % 2 == 0) ? own.h_re.data() : own.h_im.data();
                    accumulate_rows(t.projections.data(), n_k, source, q0, q1, l * l * N, (l + 1) * (l + 1) * N,
                                    block);
                }
            }
        };
        if (team == nullptr) {
            for (int64_t a = 0; a < n_atoms; ++a) {
                poll_cancellation(control, steps, (q1 - q0) * static_cast<int64_t>(t.present.size()) * n_lm * N);
                add_values(a, t);
            }
        } else {
            parallel_for_items(n_atoms, &control, *team, [&](int64_t a, int) {
                LodeScratch& own = lode_scratch();
                own.h_re.resize(static_cast<size_t>(chunk));
                own.h_im.resize(static_cast<size_t>(chunk));
                add_values(a, own);
            });
        }
    }
    // Re(i^l h) and Im(i^l h) by l mod 4.
    static constexpr double kSigns[4] = {1.0, -1.0, -1.0, 1.0};
    for (int64_t a = 0; a < n_atoms; ++a) {
        poll_cancellation(control, steps, static_cast<int64_t>(t.present.size()) * n_lm * N);
        const int64_t i = begin + a;
        for (const int32_t other : t.present) {
            double* block = out + i * width + (atom_species[i] * S + other) * n_lm * N;
            for (int64_t l = 0; l <= L; ++l)
                for (int64_t r = l * l * N; r < (l + 1) * (l + 1) * N; ++r) block[r] = kSigns[l % 4] * block[r];
        }
    }
}

}  // namespace

void compute_lode_descriptors(const StructureBatch& batch, const FeatomicOptions& options,
                              const std::vector<int32_t>& atom_species, double* out, ComputeControl& control) {
    if (options.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (!has_reciprocal_vectors(cell_at(batch, s), options.k_cutoff)) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
    }
    compute_lode_expansion(batch, options, atom_species, out, control);
}

void compute_lode_expansion(const StructureBatch& batch, const FeatomicOptions& options,
                            const std::vector<int32_t>& atom_species, double* out, ComputeControl& control) {
    const int64_t width = options.feature_count(featomic_lode);
    const int team = resolve_thread_count(options.num_threads);
    require_rows_and_tables(batch, options, width, team);
    clear_output_values(out, checked_mul(batch.n_atoms, width, kMessage), &control, options.num_threads);
    const std::vector<GtoRadialBasis>& bases =
        cached_gto_bases(lode_basis_cache(), options.max_radial, options.max_angular, options.radial_radius);
    const ParallelLoopOptions atoms{options.num_threads, false, true, "atom"};
    parallel_for_items_with_teams(
        batch.n_structures, &control, ParallelLoopOptions{options.num_threads, true, true},
        [&](int64_t s) { return structure_atoms_take_team(batch, s, team); },
        [&](int64_t s) { lode_structure_body(batch, s, options, atom_species, bases, width, out, control, &atoms); },
        [&](int64_t s, int) {
            lode_structure_body(batch, s, options, atom_species, bases, width, out, control, nullptr);
        });
}

}  // namespace kelvane
