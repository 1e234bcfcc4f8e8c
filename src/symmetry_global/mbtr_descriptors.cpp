#include "symmetry_global/mbtr_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "core/cell.hpp"
#include "core/chunk_sums.hpp"
#include "core/memory_limits.hpp"
#include "core/neighbor_list.hpp"
#include "core/numerics.hpp"
#include "core/output_blocks.hpp"
#include "core/parallel_loop.hpp"
#include "core/species.hpp"
#include "core/structure_teams.hpp"
#include "symmetry_global/mbtr_terms.hpp"

namespace kelvane {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
// Entries closer than this are the centre itself or a coincident atom.
constexpr double kCoincident = 1e-12;
constexpr const char* kSizeMessage = "invalid MBTR grid";

// One structure's atoms, in local indices, and its neighbour search (null for
// k1, which needs none).
struct MbtrStructure {
    const MbtrOptions& options;
    const StructureNeighborSearch* search;
    const int32_t* numbers;
    const int32_t* species_of;  // species index of every atom
    int64_t atoms;
    int64_t n_species;
    int64_t columns;
    ComputeControl& control;  // polled every few thousand terms
};

// Centre i's entries, in this thread's storage until its next centre.
const AtomNeighbors& centre_neighbors(const MbtrStructure& st, int64_t i) {
    AtomNeighbors& nb = thread_atom_neighbors();
    if (!st.search->visit(i, &st.control, nb)) throw CancelledError();
    return nb;
}

double entry_distance(const AtomNeighbors& nb, int64_t p) { return std::sqrt(std::max(nb.distances_sq[p], 0.0)); }

bool has_zero_shift(const AtomNeighbors& nb, int64_t p) {
    const int32_t* shift = &nb.shifts[3 * p];
    return shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

// |v_q - v_p| squared: the side opposite the centre.
double opposite_side_sq(const AtomNeighbors& nb, int64_t p, int64_t q) {
    const double* a = &nb.vectors[3 * p];
    const double* b = &nb.vectors[3 * q];
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return dx * dx + dy * dy + dz * dz;
}

double k2_value(const MbtrOptions& o, double r) { return o.geometry == mbtr_k2_inverse_distance ? 1.0 / r : r; }

double* block_of(const MbtrStructure& st, double* row, int64_t block) { return row + block * st.options.grid_n; }

// One term per atom, each up to a grid of bins: a large structure's sum takes
// seconds on its one thread, so the control is polled by the bins.
void add_k1(const MbtrStructure& st, double* row) {
    int64_t steps = 0;
    for (int64_t i = 0; i < st.atoms; ++i) {
        poll_cancellation(st.control, steps, st.options.grid_n);
        broaden_mbtr_gaussian(block_of(st, row, st.species_of[i]), static_cast<double>(st.numbers[i]), 1.0, st.options);
    }
}

// Pairs inside the cell once (j >= i); every image pair from both of its
// directed entries at half weight. Centres [begin, end) only.
void add_global_k2(const MbtrStructure& st, int64_t begin, int64_t end, double* row, int64_t& steps) {
    for (int64_t i = begin; i < end; ++i) {
        const AtomNeighbors& nb = centre_neighbors(st, i);
        for (int64_t p = 0; p < nb.size(); ++p) {
            const double r = entry_distance(nb, p);
            const int64_t j = nb.neighbors[p];
            const bool zero_shift = has_zero_shift(nb, p);
            if (r <= kCoincident || (zero_shift && j < i)) continue;
            poll_cancellation(st.control, steps);
            double weight = mbtr_weight(st.options, r, 0.0, 0.0);
            if (!zero_shift) weight *= 0.5;
            const int64_t a = st.species_of[i], b = st.species_of[j];
            broaden_mbtr_gaussian(block_of(st, row, mbtr_pair_index(std::min(a, b), std::max(a, b), st.n_species)),
                                  k2_value(st.options, r), weight, st.options);
        }
    }
}

void add_global_k3(const MbtrStructure& st, int64_t begin, int64_t end, double* row, int64_t& steps) {
    const MbtrOptions& o = st.options;
    const int64_t pairs = st.n_species * (st.n_species + 1) / 2;
    for (int64_t i = begin; i < end; ++i) {
        const int64_t centre_blocks = st.species_of[i] * pairs;
        const AtomNeighbors& nb = centre_neighbors(st, i);
        for (int64_t p = 0; p < nb.size(); ++p) {
            const double r_p = entry_distance(nb, p);
            if (r_p <= kCoincident) continue;
            for (int64_t q = p + 1; q < nb.size(); ++q) {
                const double r_q = entry_distance(nb, q);
                if (r_q <= kCoincident) continue;
                poll_cancellation(st.control, steps);
                const double r_pq_sq = opposite_side_sq(nb, p, q);
                const double weight = mbtr_weight(o, r_p, r_q, std::sqrt(r_pq_sq));
                if (weight == 0.0) continue;
                const double cosine =
                    std::clamp((nb.distances_sq[p] + nb.distances_sq[q] - r_pq_sq) / (2.0 * r_p * r_q), -1.0, 1.0);
                const double x = o.geometry == mbtr_k3_cosine ? cosine : std::acos(cosine) * kDegreesPerRadian;
                const int64_t a = st.species_of[nb.neighbors[p]], b = st.species_of[nb.neighbors[q]];
                broaden_mbtr_gaussian(
                    block_of(st, row, centre_blocks + mbtr_pair_index(std::min(a, b), std::max(a, b), st.n_species)),
                    x, weight, o);
            }
        }
    }
}

// Block e = species index + 1 of the neighbour; block 0 stays empty.
void add_local_k2(const MbtrStructure& st, int64_t i, double* row, int64_t& steps) {
    const AtomNeighbors& nb = centre_neighbors(st, i);
    for (int64_t p = 0; p < nb.size(); ++p) {
        const double r = entry_distance(nb, p);
        if (r <= kCoincident) continue;
        poll_cancellation(st.control, steps);
        broaden_mbtr_gaussian(block_of(st, row, st.species_of[nb.neighbors[p]] + 1), k2_value(st.options, r),
                              mbtr_weight(st.options, r, 0.0, 0.0), st.options);
    }
}

// The three angles of every triangle (centre, p, q): at the centre into the
// extended-pair blocks, at each neighbour into the blocks after them.
void add_local_k3(const MbtrStructure& st, int64_t i, double* row, int64_t& steps) {
    const int64_t n = st.n_species;
    const int64_t centre_blocks = (n + 1) * (n + 2) / 2;
    const AtomNeighbors& nb = centre_neighbors(st, i);
    for (int64_t p = 0; p < nb.size(); ++p) {
        const double r_p = entry_distance(nb, p);
        if (r_p <= kCoincident) continue;
        const int64_t v_p = st.species_of[nb.neighbors[p]];
        for (int64_t q = p + 1; q < nb.size(); ++q) {
            const double r_q = entry_distance(nb, q);
            if (r_q <= kCoincident) continue;
            poll_cancellation(st.control, steps);
            const double r_pq = std::sqrt(opposite_side_sq(nb, p, q));
            const double weight = mbtr_weight(st.options, r_p, r_q, r_pq);
            if (weight == 0.0) continue;
            const int64_t v_q = st.species_of[nb.neighbors[q]];
            const int64_t e_p = v_p + 1, e_q = v_q + 1;
            add_local_mbtr_angle(row, mbtr_pair_index(std::min(e_p, e_q), std::max(e_p, e_q), n + 1), r_p, r_q, r_pq,
                                 weight, st.options);
            add_local_mbtr_angle(row, centre_blocks + v_p * (n + 1) + e_q, r_p, r_pq, r_q, weight, st.options);
            add_local_mbtr_angle(row, centre_blocks + v_q * (n + 1) + e_p, r_q, r_pq, r_p, weight, st.options);
        }
    }
}

void finish_row(const MbtrStructure& st, double* row, const MbtrStructureDensity& density) {
    normalize_mbtr_row(row, st.columns, st.options, st.atoms, density);
    require_finite_values(row, st.columns, kMbtrNotFiniteMessage);
}

// Global rows at `out`, local rows from `out` on, one per atom. With
// `parallel` the centre atoms share its threads: a global row is summed in
// fixed chunks of centres either way (core/chunk_sums.hpp) and a local row is
// one centre's, so no row depends on how its structure was run.
void compute_structure_rows(const MbtrStructure& st, const MbtrStructureDensity& density, double* out,
                            const ParallelLoopOptions* parallel, std::vector<double>& partials) {
    const MbtrOptions& o = st.options;
    if (o.geometry == mbtr_k1) {
        // Every local atom carries the k1 spectrum of its own structure.
        if (o.local && st.atoms == 0) return;
        add_k1(st, out);
        finish_row(st, out, density);
        if (o.local) {
            int64_t steps = 0;
            for (int64_t i = 1; i < st.atoms; ++i) {
                poll_cancellation(st.control, steps, st.columns);
                std::copy(out, out + st.columns, out + i * st.columns);
            }
        }
    } else if (!o.local) {
        const AtomChunks chunks = atom_chunks(st.atoms, st.columns, kSizeMessage);
        const bool k2 = mbtr_is_k2(o.geometry);
        add_chunk_sums(chunks, out, st.control, parallel, partials, kSizeMessage,
                       [&](int64_t c, double* sum) {
                           int64_t steps = 0;
                           if (k2) {
                               add_global_k2(st, chunks.begin(c), chunks.end(c), sum, steps);
                           } else {
                               add_global_k3(st, chunks.begin(c), chunks.end(c), sum, steps);
                           }
                       });
        finish_row(st, out, density);
    } else {
        const auto run_atom = [&](int64_t i, int64_t& steps) {
            double* row = out + i * st.columns;
            if (mbtr_is_k2(o.geometry)) {
                add_local_k2(st, i, row, steps);
            } else {
                add_local_k3(st, i, row, steps);
            }
            finish_row(st, row, density);
        };
        if (parallel != nullptr) {
            parallel_for_items(st.atoms, &st.control, *parallel, [&](int64_t i, int) {
                int64_t steps = 0;
                run_atom(i, steps);
            });
        } else {
            int64_t steps = 0;
            for (int64_t i = 0; i < st.atoms; ++i) run_atom(i, steps);
        }
    }
}

// Terms of a structure from which its centre atoms share the team: below, the
// stages of one structure are too short for waking the team, and running it
// beside the others is better.
constexpr double kTermsOfALargeStructure = 1 << 18;
// Atoms from which a structure shares the team whatever its density: a
// molecule in a box of vacuum has far more neighbours than its cell's density
// tells.
constexpr int64_t kAtomsOfALargeStructure = 512;

// Whether a structure is worth the whole team, judged from its own atoms, cell
// and neighbour radius (its rows are the same bits whichever way it runs). The
// terms are estimated from the density of the cell: one per neighbour of each
// centre, one per pair of them for angles.
bool mbtr_structure_is_large(const StructureBatch& batch, int64_t s, const MbtrOptions& o, double cutoff) {
    const int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
    if (atoms >= kAtomsOfALargeStructure) return true;
    const double n = static_cast<double>(atoms);
    const double sphere = 4.0 / 3.0 * std::numbers::pi * cutoff * cutoff * cutoff;
    const double neighbors = n * sphere / std::abs(cell_determinant(cell_at(batch, s)));
    const double per_centre = mbtr_is_k3(o.geometry) ? neighbors * neighbors / 2 : neighbors;
    return n * per_centre >= kTermsOfALargeStructure;
}

// The pieces a team can share of one structure's work: its centre chunks for a
// global row, its centres for local rows; k1 is one sum.
int64_t mbtr_structure_pieces(const StructureBatch& batch, int64_t s, const MbtrOptions& o, int64_t columns) {
    if (o.geometry == mbtr_k1) return 1;
    const int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
    return o.local ? atoms : atom_chunks(atoms, columns, kSizeMessage).count;
}

bool mbtr_structure_takes_team(const StructureBatch& batch, int64_t s, const MbtrOptions& o, double cutoff,
                               int64_t columns, int team) {
    const bool large = mbtr_structure_is_large(batch, s, o, cutoff) || structure_holds_large_share(batch, s, team);
    return structure_takes_team(batch.n_structures, mbtr_structure_pieces(batch, s, o, columns), large, team);
}

// Working storage of one thread, kept across its structures.
struct MbtrScratch {
    std::vector<double> partials;
    std::vector<double> species_counts;
};

// What the global rows' chunk sums (core/chunk_sums.hpp) hold beside the rows:
// a row's width on each thread that runs structures alone, and one per chunk
// of the widest structure that takes the team. Local and k1 rows are summed in
// place.
double mbtr_partial_sum_bytes(const StructureBatch& batch, const MbtrOptions& o, double cutoff, int64_t columns,
                              int team) {
    if (o.local || o.geometry == mbtr_k1) return 0.0;
    int64_t alone = 0;
    int64_t team_chunks = 0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (mbtr_structure_takes_team(batch, s, o, cutoff, columns, team)) {
            team_chunks = std::max(team_chunks, mbtr_structure_pieces(batch, s, o, columns));
        } else {
            ++alone;
        }
    }
    const double stride = static_cast<double>(atom_chunks(0, columns, kSizeMessage).stride);
    return 8.0 * stride * static_cast<double>(std::min<int64_t>(team, alone) + team_chunks);
}

}  // namespace

void compute_mbtr_descriptors(const StructureBatch& batch, const MbtrOptions& o, double* out,
                              ComputeControl& control) {
    validate_periodic_structure_batch(batch);
    check_batch_species(batch, o.species);
    validate_mbtr_parameters(o);
    const SpeciesIndexMap map = build_mbtr_species_index(o.species);

    const int64_t columns = mbtr_feature_count(o);
    const int64_t rows = o.local ? batch.n_atoms : batch.n_structures;
    const int team = resolve_thread_count(0);
    const double cutoff = mbtr_neighbor_cutoff(o);
    // Refused before the rows are written: each may fit alone where both do not.
    require_memory(8.0 * static_cast<double>(rows) * static_cast<double>(columns) +
                       mbtr_partial_sum_bytes(batch, o, cutoff, columns, team),
                   "the MBTR rows and their partial sums");
    reset_unless_cancelled(control, batch.n_structures);
    clear_output_values(out, rows * columns, &control, team);

    if (o.geometry != mbtr_k1) check_neighbor_cutoff(cutoff);
    const std::vector<int32_t> species_of = atom_species_indices(batch, map, &control);
    const int64_t n_species = static_cast<int64_t>(o.species.size());
    const bool volume_scaling = o.normalization == mbtr_normalize_volume_density && !o.local && o.geometry != mbtr_k1;
    // Only the global k2 term tells an atom's own cell from its images.
    const NeighborSearchSpec spec{cutoff, true, !o.local && mbtr_is_k2(o.geometry)};

    // One structure on one thread (parallel null) or on the threads of `parallel`.
    const auto run_structure = [&](int64_t s, MbtrScratch& scratch, const ParallelLoopOptions* parallel) {
        const int64_t first = batch.offsets[s];
        int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        // Each centre's entries are visited where its terms are summed.
        std::optional<StructureNeighborSearch> search;
        if (o.geometry != mbtr_k1) search.emplace(view, 0, spec, &control, parallel ? parallel->num_threads : 1);
        const MbtrStructure st{o, search ? &*search : nullptr, view.numbers, species_of.data() + first,
                               view.n_atoms, n_species, columns, control};
        MbtrStructureDensity density;
        if (volume_scaling) {
            std::vector<double>& counts = scratch.species_counts;
            counts.assign(static_cast<size_t>(n_species), 0.0);
            for (int64_t i = 0; i < st.atoms; ++i) counts[st.species_of[i]] += 1.0;
            density = {counts.data(), std::abs(cell_determinant(cell_at(batch, s)))};
        }
        compute_structure_rows(st, density, out + (o.local ? first : s) * columns, parallel, scratch.partials);
    };

    // Structures run one per thread, each searched by its worker, so the
    // storage follows the largest of them rather than the whole batch. Those
    // that take the team then run one after another, their centre atoms
    // sharing it.
    std::vector<MbtrScratch> scratch(static_cast<size_t>(team));
    const ParallelLoopOptions loop{team, true, true};
    const ParallelLoopOptions parallel{team, false, true, o.local ? "atom" : "atom chunk"};
    parallel_for_items_with_teams(
        batch.n_structures, &control, loop,
        [&](int64_t s) { return mbtr_structure_takes_team(batch, s, o, cutoff, columns, team); },
        [&](int64_t s) { run_structure(s, scratch[0], &parallel); },
        [&](int64_t s, int thread) { run_structure(s, scratch[static_cast<size_t>(thread)], nullptr); });
}

}  // namespace kelvane
