#include "core/neighbor_list.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/cell.hpp"
#include "core/counted_storage.hpp"
#include "core/memory_limits.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/neighbor_loop.hpp"
#include "core/structure_teams.hpp"
#include "core/team_room.hpp"

namespace kelvane {

namespace {

constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kEntriesWhat = kNeighborEntriesWhat;

// Images binned into cells; positions and identities are stored in cell order
// so the search reads contiguous memory.
struct CellList {
    double lower[3] = {0, 0, 0};
    double upper[3] = {0, 0, 0};
    double edge[3] = {1, 1, 1};
    int32_t count[3] = {1, 1, 1};
    std::vector<int32_t> cell_start;  // cells + 1
    std::vector<int32_t> entries;     // image index, cell by cell
};

struct ImageList {
    EntryVector<int32_t> atom;     // batch atom index
    EntryVector<int32_t> shift;    // 3 per image
    EntryVector<double> position;  // 3 per image
    // Componentwise extremes over every image generated, stored or not: the
    // cell list is laid out over all of them.
    double lower[3] = {kInf, kInf, kInf};
    double upper[3] = {-kInf, -kInf, -kInf};
    int64_t size() const { return static_cast<int64_t>(atom.size()); }
    void clear() {
        atom.clear();
        shift.clear();
        position.clear();
        for (int k = 0; k < 3; ++k) {
            lower[k] = kInf;
            upper[k] = -kInf;
        }
    }
    void extend_corners(const double* p) {
        for (int k = 0; k < 3; ++k) {
            lower[k] = std::min(lower[k], p[k]);
            upper[k] = std::max(upper[k], p[k]);
        }
    }
    void append(int32_t a, int32_t na, int32_t nb, int32_t nc, double x, double y, double z) {
        atom.push_back(a);
        shift.insert(shift.end(), {na, nb, nc});
        position.insert(position.end(), {x, y, z});
    }
};

inline int32_t bin_of(double p, double lower, double edge, int32_t count) {
    const double t = std::trunc((p - lower) / edge);
    if (!(t > 0.0)) return 0;  // also NaN
    if (t >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<int32_t>(t);
}

// Below this many items a loop of the cell list stage is not worth a team.
constexpr int64_t kItemsPerThreadedLoop = 4096;
// Items of the passes over all images between two tests of the control: a
// tiny cell with a long cut-off has hundreds of millions of images.
constexpr int64_t kItemsPerListPoll = int64_t{1} << 13;

// Runs item(i) for i in [0, m) on the calling thread, in blocks of
// kItemsPerListPoll, each block testing the control first.
template <class Item>
void serial_list_pass(int64_t m, const ComputeControl* control, Item&& item) {
    for_polled_blocks(0, m, kItemsPerListPoll, control, item);
}

// Runs item(i) for i in [0, m) on the threads (on the calling thread below
// kItemsPerThreadedLoop items, without opening a region, whose runtime calls
// a small structure would pay twice per search), in blocks of
// kItemsPerListPoll, each block testing the control first.
template <class Item>
void threaded_list_pass(int64_t m, int threads, const ComputeControl* control, Item&& item) {
    const int team = m >= kItemsPerThreadedLoop ? team_with_room(threads) : 1;
    if (team == 1) {
        serial_list_pass(m, control, item);
        return;
    }
    const int64_t blocks = (m + kItemsPerListPoll - 1) / kItemsPerListPoll;
    std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(team)
    {
        note_region_team();
#pragma omp for schedule(static) nowait
        for (int64_t block = 0; block < blocks; ++block) {
            if (is_cancelled(control)) {
                stopped.store(true, std::memory_order_relaxed);
                continue;
            }
            const int64_t end = std::min(m, (block + 1) * kItemsPerListPoll);
            for (int64_t i = block * kItemsPerListPoll; i < end; ++i) item(i);
        }
    }
    if (stopped.load()) throw CancelledError();
}

void build_cell_list(const ImageList& images, double cutoff, int threads, const ComputeControl* control,
                     CellList& cl, std::vector<int32_t>& cell_of, std::vector<int32_t>& next) {
    cl = CellList{{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, std::move(cl.cell_start), std::move(cl.entries)};
    const int64_t m = images.size();
    if (m == 0) {
        cl.cell_start.assign(2, 0);
        cl.entries.clear();
        return;
    }
    for (int k = 0; k < 3; ++k) {
        cl.lower[k] = images.lower[k];
        cl.upper[k] = images.upper[k];
    }
    double counts[3];
    for (int k = 0; k < 3; ++k) {
        cl.lower[k] -= 1e-10;
        cl.upper[k] += 1e-10;
        const double extent = cl.upper[k] - cl.lower[k];
        const double t = std::trunc(extent / cutoff);
        counts[k] = (t >= 1.0 && is_finite(t)) ? t : 1.0;  // non-finite positions give one cell
    }
    // Positions spread very widely compared with the cut-off would need more
    // cells than images; cap the counts (cells stay at least a cut-off wide).
    const double limit = std::min(static_cast<double>(kMaxIndex - 1),
                                  std::max(4194304.0, 8.0 * static_cast<double>(m)));
    while (counts[0] * counts[1] * counts[2] > limit) {
        const int k = counts[0] >= counts[1] ? (counts[0] >= counts[2] ? 0 : 2)
                                             : (counts[1] >= counts[2] ? 1 : 2);
        counts[k] = std::max(1.0, std::floor(counts[k] / 2));
    }
    for (int k = 0; k < 3; ++k) {
        cl.count[k] = static_cast<int32_t>(counts[k]);
        const double extent = cl.upper[k] - cl.lower[k];
        cl.edge[k] = std::max(extent / counts[k], cutoff);
    }
    const int64_t cells = static_cast<int64_t>(cl.count[0]) * cl.count[1] * cl.count[2];
    cell_of.resize(m);
    cl.cell_start.assign(cells + 1, 0);
    threaded_list_pass(m, threads, control, [&](int64_t i) {
        const double* p = &images.position[3 * i];
        const int32_t bx = bin_of(p[0], cl.lower[0], cl.edge[0], cl.count[0]);
        const int32_t by = bin_of(p[1], cl.lower[1], cl.edge[1], cl.count[1]);
        const int32_t bz = bin_of(p[2], cl.lower[2], cl.edge[2], cl.count[2]);
        cell_of[i] = bx + cl.count[0] * (by + cl.count[1] * bz);
    });
    serial_list_pass(m, control, [&](int64_t i) { ++cl.cell_start[cell_of[i] + 1]; });
    serial_list_pass(cells, control, [&](int64_t c) { cl.cell_start[c + 1] += cl.cell_start[c]; });
    next.assign(cl.cell_start.begin(), cl.cell_start.end() - 1);
    cl.entries.resize(m);
    serial_list_pass(m, control, [&](int64_t i) { cl.entries[next[cell_of[i]]++] = static_cast<int32_t>(i); });
}

// Per-direction image range. The plain bound floor(cutoff*|b_k| + 1) covers
// fractional coordinates inside [0, 1); unwrapped positions widen it by their
// spread so no image within the cut-off is ever missed.
void image_ranges(const Cell& inv, const StructureBatch& b, int64_t first, int64_t last,
                  double cutoff, int64_t range[3]) {
    for (int k = 0; k < 3; ++k) {
        const double bk = std::sqrt(inv[k] * inv[k] + inv[3 + k] * inv[3 + k] + inv[6 + k] * inv[6 + k]);
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int64_t i = first; i < last; ++i) {
            const double* r = b.positions + 3 * i;
            const double f = r[0] * inv[k] + r[1] * inv[3 + k] + r[2] * inv[6 + k];
            if (!is_finite(f)) continue;
            lo = std::min(lo, f);
            hi = std::max(hi, f);
        }
        const double spread = hi > lo ? hi - lo : 0.0;
        const double widening = spread >= 1.0 ? spread + 1e-9 : 1.0;
        const double n = std::floor(cutoff * bk + widening);
        if (!(n < static_cast<double>(kMaxIndex) / 2)) {
            throw std::invalid_argument("neighbor search needs too many periodic images");
        }
        range[k] = static_cast<int64_t>(n);
    }
}

// Componentwise extremes of n atoms' positions; NaN coordinates are left out
// (std::min and std::max keep their first argument against NaN).
void atom_extremes(const double* positions, int64_t n, double lo[3], double hi[3]) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = kInf;
        hi[k] = -kInf;
    }
    for (int64_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const double x = positions[3 * i + k];
            lo[k] = std::min(lo[k], x);
            hi[k] = std::max(hi[k], x);
        }
}

// The cut-off widened far above the rounding of any coordinate of atoms
// within [lo, hi] and of points within a cut-off of them: no pair that a
// distance test computed from those coordinates could accept lies farther
// apart than this along any axis.
double search_margin(double cutoff, const double lo[3], const double hi[3]) {
    double scale = cutoff;
    for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(lo[k]), std::fabs(hi[k])});
    return cutoff + 1e-9 * scale;
}

// Stored per image by the stages of one search: the image list, its cell and
// place in the cell list, and the sorted copy.
constexpr double kBytesPerImage = 2 * (4 + 12 + 24) + 3 * 4;

// Images generated per unit of work: the images of a structure, shift block
// after shift block, are cut into runs of this many, so the work a thread
// takes does not depend on how the shifts and atoms divide.
constexpr int64_t kImagesPerUnit = 4096;

// The shift blocks of one structure: block k holds the images of all its
// atoms for the k-th shift of the loop na, nb, nc (innermost last).
struct ShiftBlocks {
    const double* cell;
    const double* positions;  // of the structure's first atom
    int64_t n;                // atoms per block
    int64_t range[3];
    double atom_lo[3], atom_hi[3];  // atoms' extremes, NaN coordinates left out
    double margin;                  // the box's widening beyond the atoms
    double box_lo[3], box_hi[3];    // images outside can never be accepted

    int64_t count() const { return (2 * range[0] + 1) * (2 * range[1] + 1) * (2 * range[2] + 1); }
    void shift_of(int64_t block, int64_t sh[3]) const {
        const int64_t wb = 2 * range[1] + 1, wc = 2 * range[2] + 1;
        sh[2] = block % wc - range[2];
        sh[1] = (block / wc) % wb - range[1];
        sh[0] = block / (wc * wb) - range[0];
    }
    // The image's offset, added to an atom's position exactly as the image
    // position has always been formed: ((a*na + b*nb) + c*nc) + r.
    void offset_of(const int64_t sh[3], double o[3]) const {
        const double fa = static_cast<double>(sh[0]), fb = static_cast<double>(sh[1]),
                     fc = static_cast<double>(sh[2]);
        for (int k = 0; k < 3; ++k) o[k] = (cell[k] * fa + cell[3 + k] * fb) + cell[6 + k] * fc;
    }
};

// The shift blocks of atoms [first, last) (at least one), with the box around
// them widened by the search margin.
ShiftBlocks shift_blocks(const StructureBatch& b, int64_t first, int64_t last, const Cell& cell, double cutoff,
                         const int64_t range[3]) {
    ShiftBlocks sb{};
    sb.cell = &cell[0];
    sb.positions = b.positions + 3 * first;
    sb.n = last - first;
    for (int k = 0; k < 3; ++k) sb.range[k] = range[k];
    atom_extremes(sb.positions, sb.n, sb.atom_lo, sb.atom_hi);
    sb.margin = search_margin(cutoff, sb.atom_lo, sb.atom_hi);
    for (int k = 0; k < 3; ++k) {
        sb.box_lo[k] = sb.atom_lo[k] - sb.margin;
        sb.box_hi[k] = sb.atom_hi[k] + sb.margin;
    }
    return sb;
}

// Visits the stored images of one unit in list order, calling
// accept(atom offset in the structure, shift, position), and widens
// [lo, hi] by every image of the unit, stored or not. For a finite offset o
// rounding is monotonic, so the extremes of o + r over a block are o plus
// the atoms' extremes, and a block whose range misses the box has no image
// to test.
template <class Accept>
void visit_unit_images(const ShiftBlocks& sb, int64_t unit, int64_t total, double lo[3], double hi[3],
                       Accept&& accept) {
    int64_t g = unit * kImagesPerUnit;
    const int64_t end = std::min(total, g + kImagesPerUnit);
    while (g < end) {
        const int64_t block = g / sb.n;
        const int64_t i0 = g % sb.n;
        const int64_t i1 = std::min(sb.n, i0 + (end - g));
        g += i1 - i0;
        int64_t sh[3];
        double o[3];
        sb.shift_of(block, sh);
        sb.offset_of(sh, o);
        const bool exact = is_finite(o[0]) && is_finite(o[1]) && is_finite(o[2]);
        if (exact) {
            bool misses = false;
            for (int k = 0; k < 3; ++k) {
                const double block_lo = o[k] + sb.atom_lo[k], block_hi = o[k] + sb.atom_hi[k];
                lo[k] = std::min(lo[k], block_lo);
                hi[k] = std::max(hi[k], block_hi);
                misses = misses || block_lo > sb.box_hi[k] || block_hi < sb.box_lo[k];
            }
            if (misses) continue;
        }
        for (int64_t i = i0; i < i1; ++i) {
            const double* r = sb.positions + 3 * i;
            const double p[3] = {o[0] + r[0], o[1] + r[1], o[2] + r[2]};
            if (!exact) {
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], p[k]);
                    hi[k] = std::max(hi[k], p[k]);
                }
            }
            if (p[0] < sb.box_lo[0] || p[0] > sb.box_hi[0] || p[1] < sb.box_lo[1] || p[1] > sb.box_hi[1] ||
                p[2] < sb.box_lo[2] || p[2] > sb.box_hi[2] || !is_finite(p[0] + p[1] + p[2])) {
                continue;
            }
            accept(i, sh, p);
        }
    }
}

// The images without pruning, in the loop order of the shifts and, for one
// shift, by atom; images farther than the cut-off from the box around the
// centres can never be accepted: they only widen the cell list and are not
// stored. A count pass and a fill pass over fixed units, so the list does not
// depend on the number of threads.
void make_unpruned_images(const StructureBatch& b, int64_t first, int64_t last, const Cell& cell, double cutoff,
                          const int64_t range[3], int threads, const ComputeControl* control, ImageList& list,
                          std::vector<int64_t>& unit_start) {
    if (last == first) return;
    const ShiftBlocks sb = shift_blocks(b, first, last, cell, cutoff, range);

    const int64_t total = sb.count() * sb.n;  // checked by the caller against the int32 range
    const int64_t units = (total + kImagesPerUnit - 1) / kImagesPerUnit;
    // A few units are not worth waking a team for: one pass appends them.
    const int team = units >= 16 ? team_with_room(threads) : 1;
    if (team == 1) {
        double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
        for (int64_t u = 0; u < units; ++u) {
            if (is_cancelled(control)) throw CancelledError();
            visit_unit_images(sb, u, total, lo, hi, [&](int64_t i, const int64_t* sh, const double* p) {
                list.append(static_cast<int32_t>(first + i), static_cast<int32_t>(sh[0]), static_cast<int32_t>(sh[1]),
                            static_cast<int32_t>(sh[2]), p[0], p[1], p[2]);
            });
        }
        for (int k = 0; k < 3; ++k) {
            list.lower[k] = lo[k];
            list.upper[k] = hi[k];
        }
        return;
    }
    unit_start.assign(static_cast<size_t>(units) + 1, 0);
    // Each thread's extremes, combined after the region: a lock shared by the
    // team would be one word for the whole process, and a fork while a worker
    // held it would leave it taken in the child.
    std::vector<std::array<double, 6>> corners(static_cast<size_t>(team), {kInf, kInf, kInf, -kInf, -kInf, -kInf});
    std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(team)
    {
        note_region_team();
        double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t u = 0; u < units; ++u) {
            if (is_cancelled(control)) {
                stopped.store(true, std::memory_order_relaxed);
                continue;
            }
            int64_t kept = 0;
            visit_unit_images(sb, u, total, lo, hi, [&](int64_t, const int64_t*, const double*) { ++kept; });
            unit_start[static_cast<size_t>(u) + 1] = kept;
        }
        std::array<double, 6>& mine = corners[static_cast<size_t>(omp_get_thread_num())];
        std::copy(lo, lo + 3, mine.begin());
        std::copy(hi, hi + 3, mine.begin() + 3);
    }
    if (stopped.load()) throw CancelledError();
    // Extremes do not depend on the order they are combined in; the entries of
    // threads the runtime did not start hold the starting infinities.
    for (const std::array<double, 6>& c : corners)
        for (int k = 0; k < 3; ++k) {
            list.lower[k] = std::min(list.lower[k], c[k]);
            list.upper[k] = std::max(list.upper[k], c[3 + k]);
        }
    for (int64_t u = 0; u < units; ++u) unit_start[static_cast<size_t>(u) + 1] += unit_start[static_cast<size_t>(u)];
    const int64_t stored = unit_start[static_cast<size_t>(units)];
    list.atom.resize(static_cast<size_t>(stored));
    list.shift.resize(3 * static_cast<size_t>(stored));
    list.position.resize(3 * static_cast<size_t>(stored));
#pragma omp parallel num_threads(team)
    {
        note_region_team();
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t u = 0; u < units; ++u) {
            double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
            int64_t at = unit_start[static_cast<size_t>(u)];
            visit_unit_images(sb, u, total, lo, hi, [&](int64_t i, const int64_t* sh, const double* p) {
                list.atom[static_cast<size_t>(at)] = static_cast<int32_t>(first + i);
                for (int k = 0; k < 3; ++k) {
                    list.shift[3 * static_cast<size_t>(at) + k] = static_cast<int32_t>(sh[k]);
                    list.position[3 * static_cast<size_t>(at) + k] = p[k];
                }
                ++at;
            });
        }
    }
}

// Images whose pruning test is worth a team.
constexpr int64_t kImagesPerThreadedPrune = 1024;
// Images of a pruning pass between two tests of the control; also the chunk of
// the threaded pass.
constexpr int64_t kImagesPerPoll = 256;

// The pruning stage's storage: the structure's atoms (its zero-shift images)
// binned, and one flag per shifted image of the threaded pass.
struct AtomBins {
    CellList cells;
    std::vector<int32_t> cell_of;
    std::vector<int32_t> next;
    std::vector<uint8_t> keep;
};

// The pruning test of image p against the atom at r: the root of
// ((dx*dx + dy*dy) + dz*dz) strictly below the cut-off.
inline bool within_cutoff(const double* p, const double* r, double cutoff) {
    const double dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) < cutoff;
}

// No atom can pass the test against p when p lies outside the atoms' box
// widened by the margin.
inline bool inside_search_box(const ShiftBlocks& sb, const double* p) {
    for (int k = 0; k < 3; ++k) {
        if (!(p[k] >= sb.box_lo[k] && p[k] <= sb.box_hi[k])) return false;  // also NaN
    }
    return true;
}

// Whether binning the atoms saves the pruning test more than the bins cost:
// for enough atoms spread over several bins, so that an image beyond a face
// of the cell finds only a part of them in its neighbouring bins. Measured
// against the plain scan, bins cost more below 32 atoms or 8 bins: bulk cells
// up to about 60 atoms at cut-off 5 and 250 at cut-off 10 are scanned.
constexpr int64_t kAtomsPerBinnedPrune = 32;
constexpr double kBinsPerBinnedPrune = 8.0;

bool worth_binning(const ShiftBlocks& sb) {
    if (sb.n < kAtomsPerBinnedPrune) return false;
    double bins = 1.0;
    for (int k = 0; k < 3; ++k) bins *= std::max(1.0, std::trunc((sb.atom_hi[k] - sb.atom_lo[k]) / sb.margin));
    return bins >= kBinsPerBinnedPrune;
}

// Whether some atom lies strictly within the cut-off of p, by the test made on
// every atom of the structure in turn.
bool near_some_atom_scanned(const ShiftBlocks& sb, double cutoff, const double* p) {
    if (!inside_search_box(sb, p)) return false;
    for (int64_t i = 0; i < sb.n; ++i) {
        if (within_cutoff(p, sb.positions + 3 * i, cutoff)) return true;
    }
    return false;
}

// The same answer, the test made only on the atoms that could pass it: a bin
// is monotonic in each coordinate, so the bins from p - margin to p + margin
// on every axis hold every atom within the margin of p.
bool near_some_atom_binned(const ImageList& atoms, const CellList& bins, const ShiftBlocks& sb, double cutoff,
                           const double* p) {
    if (!inside_search_box(sb, p)) return false;
    int32_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = bin_of(p[k] - sb.margin, bins.lower[k], bins.edge[k], bins.count[k]);
        hi[k] = bin_of(p[k] + sb.margin, bins.lower[k], bins.edge[k], bins.count[k]);
    }
    const int64_t nx = bins.count[0], ny = bins.count[1];
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y)
            for (int32_t x = lo[0]; x <= hi[0]; ++x) {
                const int64_t c = x + nx * (y + ny * z);
                for (int32_t e = bins.cell_start[c]; e < bins.cell_start[c + 1]; ++e) {
                    if (within_cutoff(p, &atoms.position[3 * static_cast<size_t>(bins.entries[e])], cutoff)) {
                        return true;
                    }
                }
            }
    return false;
}

// Shifted image g of the pruned stage: blocks of all atoms for the loop values
// (na, nb, nc) in loop order, the zero shift (the middle block) left out. Its
// position is made from fractional coordinates, f = r C^-1 - (na, nb, nc),
// p = f C, and it is recorded with the shift (-na, -nb, -nc).
void pruned_image(const ShiftBlocks& sb, const Cell& inv, int64_t g, int64_t sh[3], double p[3]) {
    int64_t block = g / sb.n;
    if (block >= sb.count() / 2) ++block;
    sb.shift_of(block, sh);
    const double* r = sb.positions + 3 * (g % sb.n);
    double f[3];
    for (int k = 0; k < 3; ++k) f[k] = r[0] * inv[k] + r[1] * inv[3 + k] + r[2] * inv[6 + k];
    f[0] -= static_cast<double>(sh[0]);
    f[1] -= static_cast<double>(sh[1]);
    f[2] -= static_cast<double>(sh[2]);
    for (int k = 0; k < 3; ++k) p[k] = f[0] * sb.cell[k] + f[1] * sb.cell[3 + k] + f[2] * sb.cell[6 + k];
}

// The images with pruning: every atom with the zero shift, then the shifted
// images that lie strictly within the cut-off of some atom, in the order of
// the pruned_image sequence. Where it is worth it each image is tested
// against the atoms of its neighbouring bins only, so the stage costs what the
// images near the cell cost, not images times atoms. On one thread
// each image is made, tested and appended in one pass; on the team, flags
// first, then the kept images appended in order. The passes test the control
// every kImagesPerPoll images: on a tiny cell with a long cut-off each runs
// over tens of millions.
void make_pruned_images(const StructureBatch& b, int64_t first, int64_t last, const Cell& cell, const Cell& inv,
                        double cutoff, const int64_t range[3], int threads, const ComputeControl* control,
                        ImageList& kept, AtomBins& bins) {
    if (last == first) return;
    const ShiftBlocks sb = shift_blocks(b, first, last, cell, cutoff, range);
    for (int64_t i = first; i < last; ++i) {
        const double* r = b.positions + 3 * i;
        kept.append(static_cast<int32_t>(i), 0, 0, 0, r[0], r[1], r[2]);
        kept.extend_corners(r);
    }
    const bool binned = worth_binning(sb);
    // Bins at least the margin wide, over the zero-shift images alone.
    if (binned) build_cell_list(kept, sb.margin, threads, control, bins.cells, bins.cell_of, bins.next);
    // Reads only the zero-shift images, which stay first in `kept` as it grows.
    const auto near = [&](const double* p) {
        return binned ? near_some_atom_binned(kept, bins.cells, sb, cutoff, p) : near_some_atom_scanned(sb, cutoff, p);
    };
    const auto append = [&](int64_t g, const int64_t sh[3], const double p[3]) {
        kept.append(static_cast<int32_t>(first + g % sb.n), static_cast<int32_t>(-sh[0]),
                    static_cast<int32_t>(-sh[1]), static_cast<int32_t>(-sh[2]), p[0], p[1], p[2]);
        kept.extend_corners(p);
    };

    const int64_t shifted = (sb.count() - 1) * sb.n;
    const int team = shifted >= kImagesPerThreadedPrune ? team_with_room(threads) : 1;
    if (team == 1) {
        for (int64_t g = 0; g < shifted; ++g) {
            if (g % kImagesPerPoll == 0 && is_cancelled(control)) throw CancelledError();
            int64_t sh[3];
            double p[3];
            pruned_image(sb, inv, g, sh, p);
            if (near(p)) append(g, sh, p);
        }
        return;
    }
    bins.keep.resize(static_cast<size_t>(shifted));
    std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(team)
    {
        note_region_team();
#pragma omp for schedule(dynamic, kImagesPerPoll) nowait
        for (int64_t g = 0; g < shifted; ++g) {
            if (g % kImagesPerPoll == 0 && is_cancelled(control)) stopped.store(true, std::memory_order_relaxed);
            if (stopped.load(std::memory_order_relaxed)) continue;
            int64_t sh[3];
            double p[3];
            pruned_image(sb, inv, g, sh, p);
            bins.keep[static_cast<size_t>(g)] = near(p);
        }
    }
    if (stopped.load()) throw CancelledError();
    for (int64_t g = 0; g < shifted; ++g) {
        if (g % kImagesPerPoll == 0 && is_cancelled(control)) throw CancelledError();
        if (!bins.keep[static_cast<size_t>(g)]) continue;
        int64_t sh[3];
        double p[3];
        pruned_image(sb, inv, g, sh, p);
        append(g, sh, p);
    }
}

// The image range of structure s, refused when its images could never be
// named or stored.
void checked_image_ranges(const StructureBatch& b, int64_t s, const Cell& inv, double cutoff, int64_t range[3]) {
    const int64_t first = b.offsets[s];
    const int64_t last = b.offsets[s + 1];
    image_ranges(inv, b, first, last, cutoff, range);
    const char* too_many = "neighbor search needs too many periodic images";
    int64_t images = last - first;
    for (int k = 0; k < 3; ++k) images = checked_mul(images, 2 * range[k] + 1, too_many);
    if (images > kMaxIndex) throw std::invalid_argument(too_many);
    require_memory(static_cast<double>(images) * kBytesPerImage, "the periodic images of the neighbor search");
}

// Returns `list`, or `kept` with pruning. Image generation can be long (huge
// cut-offs on small cells), so it tests the control once per unit of images
// or row of cells.
const ImageList& make_images(const StructureBatch& b, int64_t s, const Cell& cell, const Cell& inv,
                             double cutoff, bool prune, int threads, const ComputeControl* control,
                             ImageList& list, ImageList& kept, std::vector<int64_t>& units, AtomBins& bins) {
    const int64_t first = b.offsets[s];
    const int64_t last = b.offsets[s + 1];
    int64_t range[3];
    checked_image_ranges(b, s, inv, cutoff, range);

    list.clear();
    kept.clear();
    if (!prune) {
        make_unpruned_images(b, first, last, cell, cutoff, range, threads, control, list, units);
        return list;
    }
    make_pruned_images(b, first, last, cell, inv, cutoff, range, threads, control, kept, bins);
    return kept;
}

// The images in cell order, so the search streams through memory.
struct SortedImages {
    EntryVector<double> xyz;      // 3 per image
    EntryVector<int32_t> atom;
    EntryVector<int32_t> shift;   // 3 per image
};

void sort_images(const ImageList& images, const CellList& cl, int threads, const ComputeControl* control,
                 SortedImages& out) {
    const size_t m = cl.entries.size();
    out.xyz.resize(3 * m);
    out.atom.resize(m);
    out.shift.resize(3 * m);
    threaded_list_pass(static_cast<int64_t>(m), threads, control, [&](int64_t item) {
        const auto e = static_cast<size_t>(item);
        const int32_t i = cl.entries[e];
        for (int k = 0; k < 3; ++k) {
            out.xyz[3 * e + k] = images.position[3 * i + k];
            out.shift[3 * e + k] = images.shift[3 * i + k];
        }
        out.atom[e] = images.atom[i];
    });
}

}  // namespace

// The stages' vectors, kept per thread so repeated searches reuse their pages.
struct NeighborScratch {
    ImageList images;
    ImageList kept;
    CellList cells;
    std::vector<int32_t> cell_of;
    std::vector<int32_t> next;
    SortedImages sorted;
    std::vector<int64_t> image_units;
    AtomBins atom_bins;  // of the pruned stage

    size_t held_bytes() const {
        return heap_bytes(images.atom, images.shift, images.position, kept.atom, kept.shift, kept.position,
                          cells.cell_start, cells.entries, cell_of, next, sorted.xyz, sorted.atom, sorted.shift,
                          image_units, atom_bins.cells.cell_start, atom_bins.cells.entries, atom_bins.cell_of,
                          atom_bins.next, atom_bins.keep);
    }
    // One very large structure must not pin its memory for the rest of the
    // thread's call; what is kept past the call is bounded as every store is.
    void release_if_large() { release_beyond(*this, size_t{256} << 20); }
};

namespace {

// Not inlined: the address of a thread-local object in a shared library costs a
// runtime call, which must not be repeated inside the search loops.
[[gnu::noinline]] NeighborScratch& neighbor_scratch() {
    thread_local KeptScratch<NeighborScratch> scratch;
    return *scratch;
}

// Visits the accepted images of one centre in the fixed order: neighbouring
// cells z, then y, then x, each from low to high; images in list order.
// Returns false when a cancellation stopped it (tested once per cell: a
// centre may have millions of neighbours).
template <class OnAccept>
inline bool visit_neighbors(const CellList& cl, const SortedImages& img, const double* r,
                            double cutoff_sq, const ComputeControl* control, OnAccept&& on_accept) {
    const int32_t bx = bin_of(r[0], cl.lower[0], cl.edge[0], cl.count[0]);
    const int32_t by = bin_of(r[1], cl.lower[1], cl.edge[1], cl.count[1]);
    const int32_t bz = bin_of(r[2], cl.lower[2], cl.edge[2], cl.count[2]);
    const int32_t z0 = std::max(bz - 1, 0), z1 = std::min(bz + 1, cl.count[2] - 1);
    const int32_t y0 = std::max(by - 1, 0), y1 = std::min(by + 1, cl.count[1] - 1);
    const int32_t x0 = std::max(bx - 1, 0), x1 = std::min(bx + 1, cl.count[0] - 1);
    const double* xyz = img.xyz.data();
    const int32_t* cell_start = cl.cell_start.data();
    const int64_t nx = cl.count[0], ny = cl.count[1];
    for (int32_t z = z0; z <= z1; ++z)
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x) {
                if (is_cancelled(control)) return false;
                const int64_t c = x + nx * (y + ny * z);
                const int32_t end = cell_start[c + 1];
                for (int32_t e = cell_start[c]; e < end; ++e) {
                    const double dx = xyz[3 * e] - r[0];
                    const double dy = xyz[3 * e + 1] - r[1];
                    const double dz = xyz[3 * e + 2] - r[2];
                    const double d2 = (dx * dx + dy * dy) + dz * dz;
                    if (d2 <= cutoff_sq) on_accept(e, dx, dy, dz, d2);
                }
            }
    return true;
}

}  // namespace

[[gnu::noinline]] AtomNeighbors& thread_atom_neighbors() {
    thread_local KeptScratch<AtomNeighbors> neighbors;
    return *neighbors;
}

void check_neighbor_cutoff(double cutoff) {
    if (!is_finite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
}

namespace {

// Entries name atoms by int32 batch index.
void check_search_atom_count(const StructureBatch& b) {
    if (b.n_atoms > kMaxIndex) throw std::invalid_argument("too many atoms for the neighbor search");
}

}  // namespace

void check_neighbor_searches(const StructureBatch& b, const NeighborSearchSpec& spec) {
    check_neighbor_cutoff(spec.cutoff);
    check_search_atom_count(b);
    for (int64_t s = 0; s < b.n_structures; ++s) {
        int64_t range[3];
        checked_image_ranges(b, s, invert_cell(cell_at(b, s)), spec.cutoff, range);
    }
}

bool prunes_through_bins(const StructureBatch& b, int64_t s, double cutoff) {
    const int64_t no_images[3] = {0, 0, 0};
    return worth_binning(shift_blocks(b, b.offsets[s], b.offsets[s + 1], cell_at(b, s), cutoff, no_images));
}

StructureNeighborSearch::StructureNeighborSearch(const StructureBatch& b, int64_t s, const NeighborSearchSpec& spec,
                                                 const ComputeControl* control, int num_threads)
    : batch_(b), cutoff_sq_(spec.cutoff * spec.cutoff), keep_shifts_(spec.keep_shifts), scratch_(neighbor_scratch()) {
    check_neighbor_cutoff(spec.cutoff);
    check_search_atom_count(b);
    struct ReleaseOnFailure {
        NeighborScratch& scratch;
        bool armed = true;
        ~ReleaseOnFailure() {
            if (armed) scratch.release_if_large();
        }
    } release{scratch_};
    const Cell cell = cell_at(b, s);
    const Cell inv = invert_cell(cell);
    // Inside a caller's region a nested team would be one thread: take the one-pass stages.
    const int threads = num_threads == 1 || inside_parallel_region() ? 1 : resolve_thread_count(num_threads);
    const ImageList& images = make_images(b, s, cell, inv, spec.cutoff, spec.prune_images, threads, control,
                                          scratch_.images, scratch_.kept, scratch_.image_units, scratch_.atom_bins);
    build_cell_list(images, spec.cutoff, threads, control, scratch_.cells, scratch_.cell_of, scratch_.next);
    sort_images(images, scratch_.cells, threads, control, scratch_.sorted);
    release.armed = false;
}

StructureNeighborSearch::~StructureNeighborSearch() { scratch_.release_if_large(); }

bool StructureNeighborSearch::append(int64_t atom, const ComputeControl* control, EntryVector<int32_t>& neighbors,
                                     EntryVector<int32_t>* shifts, EntryVector<double>& vectors,
                                     EntryVector<double>& distances_sq) const {
    const SortedImages& img = scratch_.sorted;
    return visit_neighbors(scratch_.cells, img, batch_.positions + 3 * atom, cutoff_sq_, control,
                           [&](int32_t e, double dx, double dy, double dz, double d2) {
                               neighbors.push_back(img.atom[e]);
                               if (shifts != nullptr) {
                                   shifts->insert(shifts->end(),
                                                  {img.shift[3 * e], img.shift[3 * e + 1], img.shift[3 * e + 2]});
                               }
                               vectors.insert(vectors.end(), {dx, dy, dz});
                               distances_sq.push_back(d2);
                           });
}

bool StructureNeighborSearch::visit(int64_t atom, const ComputeControl* control, AtomNeighbors& out) const {
    out.neighbors.clear();
    out.shifts.clear();
    out.vectors.clear();
    out.distances_sq.clear();
    const bool done = append(atom, control, out.neighbors, keep_shifts_ ? &out.shifts : nullptr, out.vectors,
                             out.distances_sq);
    // One centre's entries are the most a thread holds; beyond half the
    // machine they could never be stored beside everything else.
    const double bytes = static_cast<double>(out.size()) * (keep_shifts_ ? 48.0 : 36.0);
    if (bytes > physical_memory_bytes() / 2) throw_not_enough_memory(kEntriesWhat, bytes);
    return done;
}

bool StructureNeighborSearch::write(int64_t atom, const ComputeControl* control, int64_t capacity, int32_t* neighbors,
                                    int32_t* shifts, double* vectors, double* distances_sq) const {
    const SortedImages& img = scratch_.sorted;
    int64_t k = 0;
    return visit_neighbors(scratch_.cells, img, batch_.positions + 3 * atom, cutoff_sq_, control,
                           [&](int32_t e, double dx, double dy, double dz, double d2) {
                               if (k >= capacity) return;
                               neighbors[k] = img.atom[e];
                               if (shifts != nullptr) {
                                   for (int c = 0; c < 3; ++c) shifts[3 * k + c] = img.shift[3 * e + c];
                               }
                               vectors[3 * k] = dx;
                               vectors[3 * k + 1] = dy;
                               vectors[3 * k + 2] = dz;
                               distances_sq[k] = d2;
                               ++k;
                           });
}

bool StructureNeighborSearch::count(int64_t atom, const ComputeControl* control, int64_t& entries) const {
    int64_t k = 0;
    const bool done = visit_neighbors(scratch_.cells, scratch_.sorted, batch_.positions + 3 * atom, cutoff_sq_, control,
                                      [&](int32_t, double, double, double, double) { ++k; });
    entries = k;
    return done;
}

namespace {

// Turns per-atom entry counts at offsets[a + 1] into row starts.
void entry_counts_to_starts(int64_t* offsets, int64_t n_atoms) {
    for (int64_t a = 0; a < n_atoms; ++a) offsets[a + 1] = checked_add(offsets[a + 1], offsets[a], kEntriesWhat);
}

// Sizes the entries of `list` to its last row start, refused first when the
// machine could never hold them. Left unset: the threads that write the
// entries fault in their pages.
void size_list_entries(NeighborList& list, bool keep_shifts) {
    const auto total = static_cast<size_t>(list.offsets.back());
    allocate_counted_storage(static_cast<double>(total) * (keep_shifts ? 48.0 : 36.0), kEntriesWhat, [&] {
        list.neighbors.resize(total);
        list.shifts.resize(keep_shifts ? 3 * total : 0);
        list.vectors.resize(3 * total);
        list.distances_sq.resize(total);
    });
}

}  // namespace

void count_neighbor_entries(const StructureBatch& b, const NeighborSearchSpec& spec, const ComputeControl* control,
                            int num_threads, int64_t* offsets) {
    check_neighbor_cutoff(spec.cutoff);
    std::fill(offsets, offsets + b.n_atoms + 1, 0);
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    loop.raise_cancelled = !inside_parallel_region();
    parallel_for_structure_searches(
        b, spec, const_cast<ComputeControl*>(control), loop,
        [&](const StructureNeighborSearch& search, int64_t atom, int) {
            if (!search.count(atom, control, offsets[atom + 1])) throw CancelledError();
        });
    entry_counts_to_starts(offsets, b.n_atoms);
}

void write_neighbor_entries(const StructureBatch& b, const NeighborSearchSpec& spec, const ComputeControl* control,
                            int num_threads, const int64_t* offsets, int32_t* neighbors, int32_t* shifts,
                            double* vectors, double* distances_sq) {
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    loop.raise_cancelled = !inside_parallel_region();
    NeighborSearchSpec written = spec;
    written.keep_shifts = shifts != nullptr;
    parallel_for_structure_searches(
        b, written, const_cast<ComputeControl*>(control), loop,
        [&](const StructureNeighborSearch& search, int64_t atom, int) {
            const int64_t at = offsets[atom];
            if (!search.write(atom, control, offsets[atom + 1] - at, neighbors + at,
                              shifts != nullptr ? shifts + 3 * at : nullptr, vectors + 3 * at, distances_sq + at)) {
                throw CancelledError();
            }
        });
}

namespace {

// Thrown inside the appending pass when its entries outgrow the machine.
struct AppendedEntriesDoNotFit {};

// The list on one thread: every atom's entries appended in one pass, without
// counting them first; rows of atoms outside every structure stay empty.
void append_neighbor_list(const StructureBatch& b, const NeighborSearchSpec& spec, const ComputeControl* control,
                          NeighborList& list) {
    check_neighbor_cutoff(spec.cutoff);
    std::fill(list.offsets.begin(), list.offsets.end(), 0);
    list.neighbors.clear();
    list.shifts.clear();
    list.vectors.clear();
    list.distances_sq.clear();
    const double entry_bytes = spec.keep_shifts ? 48.0 : 36.0;
    const auto entries = [&] { return static_cast<int64_t>(list.distances_sq.size()); };
    int64_t atom = 0;
    try {
        serial_for_items(b.n_structures, const_cast<ComputeControl*>(control), false, [&](int64_t s) {
            const StructureNeighborSearch search(b, s, spec, control, 1);
            for (; atom < b.offsets[s]; ++atom) list.offsets[atom + 1] = entries();
            for (; atom < b.offsets[s + 1]; ++atom) {
                bool done;
                try {
                    done = search.append(atom, control, list.neighbors, spec.keep_shifts ? &list.shifts : nullptr,
                                         list.vectors, list.distances_sq);
                } catch (const std::bad_alloc&) {
                    throw AppendedEntriesDoNotFit{};
                }
                if (!done) throw CancelledError();
                list.offsets[atom + 1] = entries();
                if (!(static_cast<double>(entries()) * entry_bytes <= physical_memory_bytes())) {
                    throw AppendedEntriesDoNotFit{};
                }
            }
        });
    } catch (const AppendedEntriesDoNotFit&) {
        // Told as the counted paths tell it, with the whole list's size: the
        // entries so far are given back and every row is counted.
        list.neighbors = {};
        list.shifts = {};
        list.vectors = {};
        list.distances_sq = {};
        count_neighbor_entries(b, spec, control, 1, list.offsets.data());
        throw_not_enough_memory(kEntriesWhat, static_cast<double>(list.offsets.back()) * entry_bytes);
    }
    for (; atom < b.n_atoms; ++atom) list.offsets[atom + 1] = entries();
    if (!inside_parallel_region() && is_cancelled(control)) throw CancelledError();
}

// The list of a batch of one structure on the team: its images binned once
// for both the count and the writing pass.
void one_structure_neighbor_list(const StructureBatch& b, const NeighborSearchSpec& spec,
                                 const ComputeControl* control, int num_threads, NeighborList& list) {
    auto* shared = const_cast<ComputeControl*>(control);
    std::fill(list.offsets.begin(), list.offsets.end(), 0);
    const int64_t first = b.offsets[0], end = b.offsets[1];
    ParallelLoopOptions atoms;
    atoms.num_threads = num_threads;
    atoms.count_completed = false;
    atoms.item_name = nullptr;  // named by the structure below
    serial_for_items(1, shared, false, [&](int64_t) {
        const StructureNeighborSearch search(b, 0, spec, control, num_threads);
        parallel_for_items(end - first, shared, atoms, [&](int64_t l, int) {
            if (!search.count(first + l, control, list.offsets[first + l + 1])) throw CancelledError();
        });
        entry_counts_to_starts(list.offsets.data(), b.n_atoms);
        size_list_entries(list, spec.keep_shifts);
        parallel_for_items(end - first, shared, atoms, [&](int64_t l, int) {
            const int64_t atom = first + l, at = list.offsets[atom];
            int32_t* shifts = spec.keep_shifts ? list.shifts.data() + 3 * at : nullptr;
            if (!search.write(atom, control, list.offsets[atom + 1] - at, list.neighbors.data() + at, shifts,
                              list.vectors.data() + 3 * at, list.distances_sq.data() + at)) {
                throw CancelledError();
            }
        });
    });
}

}  // namespace

void build_neighbor_list(const StructureBatch& b, double cutoff, const ComputeControl* control, int num_threads,
                         bool prune_images, bool keep_shifts, NeighborList& list) {
    const NeighborSearchSpec spec{cutoff, prune_images, keep_shifts};
    list.cutoff = cutoff;
    list.offsets.resize(static_cast<size_t>(b.n_atoms) + 1);
    if (inside_parallel_region() || resolve_thread_count(num_threads) == 1) {
        append_neighbor_list(b, spec, control, list);
        return;
    }
    if (b.n_structures == 1) {
        one_structure_neighbor_list(b, spec, control, num_threads, list);
        return;
    }
    count_neighbor_entries(b, spec, control, num_threads, list.offsets.data());
    size_list_entries(list, keep_shifts);
    write_neighbor_entries(b, spec, control, num_threads, list.offsets.data(), list.neighbors.data(),
                           keep_shifts ? list.shifts.data() : nullptr, list.vectors.data(), list.distances_sq.data());
}

NeighborList build_neighbor_list(const StructureBatch& b, double cutoff, const ComputeControl* control,
                                 int num_threads, bool prune_images, bool keep_shifts) {
    NeighborList list;
    build_neighbor_list(b, cutoff, control, num_threads, prune_images, keep_shifts, list);
    return list;
}

}  // namespace kelvane
