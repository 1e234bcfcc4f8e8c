#include "core/neighbor_list.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/cell.hpp"
#include "core/memory_limits.hpp"
#include "core/numerics.hpp"
#include "core/parallel_loop.hpp"
#include "core/structure_teams.hpp"

namespace kelvane {

namespace {

constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kEntriesWhat = "the entries of the neighbor list";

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
    ShiftBlocks sb{};
    sb.cell = &cell[0];
    sb.positions = b.positions + 3 * first;
    sb.n = last - first;
    for (int k = 0; k < 3; ++k) {
        sb.range[k] = range[k];
        sb.atom_lo[k] = kInf;
        sb.atom_hi[k] = -kInf;
    }
    if (sb.n == 0) return;
    for (int64_t i = 0; i < sb.n; ++i)
        for (int k = 0; k < 3; ++k) {
            const double x = sb.positions[3 * i + k];
            sb.atom_lo[k] = std::min(sb.atom_lo[k], x);
            sb.atom_hi[k] = std::max(sb.atom_hi[k], x);
        }
    double scale = cutoff;
    for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(sb.atom_lo[k]), std::fabs(sb.atom_hi[k])});
    const double margin = cutoff + 1e-9 * scale;  // far above the rounding of any coordinate
    for (int k = 0; k < 3; ++k) {
        sb.box_lo[k] = sb.atom_lo[k] - margin;
        sb.box_hi[k] = sb.atom_hi[k] + margin;
    }

    const int64_t total = sb.count() * sb.n;  // checked by the caller against the int32 range
    const int64_t units = (total + kImagesPerUnit - 1) / kImagesPerUnit;
    // A few units are not worth waking a team for: one pass appends them.
    const int team = units >= 16 ? threads : 1;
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

// Images whose pruning test is worth a team: each scans the atoms.
constexpr int64_t kImagesPerThreadedPrune = 1024;
// Images of a pruning pass between two tests of the control; also the chunk of
// the threaded pass.
constexpr int64_t kImagesPerPoll = 256;

// Returns `list`, or `kept` with pruning. Image generation can be long (huge
// cut-offs on small cells), so it tests the control once per unit of images
// or row of cells.
const ImageList& make_images(const StructureBatch& b, int64_t s, const Cell& cell, const Cell& inv,
                             double cutoff, bool prune, int threads, const ComputeControl* control,
                             ImageList& list, ImageList& kept, std::vector<int64_t>& units,
                             std::vector<uint8_t>& keep) {
    const int64_t first = b.offsets[s];
    const int64_t last = b.offsets[s + 1];
    const int64_t n = last - first;
    int64_t range[3];
    image_ranges(inv, b, first, last, cutoff, range);
    const char* too_many = "neighbor search needs too many periodic images";
    int64_t images = n;
    for (int k = 0; k < 3; ++k) images = checked_mul(images, 2 * range[k] + 1, too_many);
    if (images > kMaxIndex) throw std::invalid_argument(too_many);
    require_memory(static_cast<double>(images) * kBytesPerImage, "the periodic images of the neighbor search");

    list.clear();
    kept.clear();
    if (!prune) {
        make_unpruned_images(b, first, last, cell, cutoff, range, threads, control, list, units);
        return list;
    }
    const double* a = &cell[0];
    const double* bb = &cell[3];
    const double* c = &cell[6];
    for (int64_t i = first; i < last; ++i) {
        const double* r = b.positions + 3 * i;
        list.append(static_cast<int32_t>(i), 0, 0, 0, r[0], r[1], r[2]);
    }
    for (int64_t na = -range[0]; na <= range[0]; ++na)
        for (int64_t nb = -range[1]; nb <= range[1]; ++nb) {
            if (is_cancelled(control)) throw CancelledError();
            for (int64_t nc = -range[2]; nc <= range[2]; ++nc) {
                if (na == 0 && nb == 0 && nc == 0) continue;
                for (int64_t i = first; i < last; ++i) {
                    const double* r = b.positions + 3 * i;
                    double f[3];
                    for (int k = 0; k < 3; ++k) f[k] = r[0] * inv[k] + r[1] * inv[3 + k] + r[2] * inv[6 + k];
                    f[0] -= static_cast<double>(na);
                    f[1] -= static_cast<double>(nb);
                    f[2] -= static_cast<double>(nc);
                    double p[3];
                    for (int k = 0; k < 3; ++k) p[k] = f[0] * a[k] + f[1] * bb[k] + f[2] * c[k];
                    list.append(static_cast<int32_t>(i), static_cast<int32_t>(-na),
                                static_cast<int32_t>(-nb), static_cast<int32_t>(-nc), p[0], p[1], p[2]);
                }
            }
        }
    // Keep a shifted image only when some atom of the structure lies strictly
    // within the cut-off. The test scans the atoms, so it is the costly part:
    // flags on the team, then the kept images appended in list order. Both
    // passes test the control every kImagesPerPoll images: on a tiny cell with
    // a long cut-off each runs over tens of millions.
    const int64_t m_count = list.size();
    keep.resize(static_cast<size_t>(m_count));
    std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(threads) if (threads > 1 && m_count >= kImagesPerThreadedPrune)
    {
        note_region_team();
#pragma omp for schedule(dynamic, kImagesPerPoll) nowait
        for (int64_t m = 0; m < m_count; ++m) {
            if (m % kImagesPerPoll == 0 && is_cancelled(control)) stopped.store(true, std::memory_order_relaxed);
            if (stopped.load(std::memory_order_relaxed)) continue;
            const int32_t* sh = &list.shift[3 * m];
            const double* p = &list.position[3 * m];
            bool k = sh[0] == 0 && sh[1] == 0 && sh[2] == 0;
            for (int64_t i = first; i < last && !k; ++i) {
                const double* r = b.positions + 3 * i;
                const double dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
                k = std::sqrt(dx * dx + dy * dy + dz * dz) < cutoff;
            }
            keep[static_cast<size_t>(m)] = k;
        }
    }
    if (stopped.load()) throw CancelledError();
    for (int64_t m = 0; m < m_count; ++m) {
        if (m % kImagesPerPoll == 0 && is_cancelled(control)) throw CancelledError();
        if (!keep[static_cast<size_t>(m)]) continue;
        const int32_t* sh = &list.shift[3 * m];
        const double* p = &list.position[3 * m];
        kept.append(list.atom[m], sh[0], sh[1], sh[2], p[0], p[1], p[2]);
        kept.extend_corners(p);
    }
    return kept;
}

inline int32_t bin_of(double p, double lower, double edge, int32_t count) {
    const double t = std::trunc((p - lower) / edge);
    if (!(t > 0.0)) return 0;  // also NaN
    if (t >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<int32_t>(t);
}

// Below this many items a loop of the cell list stage is not worth a team.
constexpr int64_t kItemsPerThreadedLoop = 4096;

void build_cell_list(const ImageList& images, double cutoff, int threads, CellList& cl,
                     std::vector<int32_t>& cell_of, std::vector<int32_t>& next) {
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
#pragma omp parallel num_threads(threads) if (threads > 1 && m >= kItemsPerThreadedLoop)
    {
        note_region_team();
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < m; ++i) {
            const double* p = &images.position[3 * i];
            const int32_t bx = bin_of(p[0], cl.lower[0], cl.edge[0], cl.count[0]);
            const int32_t by = bin_of(p[1], cl.lower[1], cl.edge[1], cl.count[1]);
            const int32_t bz = bin_of(p[2], cl.lower[2], cl.edge[2], cl.count[2]);
            cell_of[i] = bx + cl.count[0] * (by + cl.count[1] * bz);
        }
    }
    for (int64_t i = 0; i < m; ++i) ++cl.cell_start[cell_of[i] + 1];
    for (int64_t c = 0; c < cells; ++c) cl.cell_start[c + 1] += cl.cell_start[c];
    next.assign(cl.cell_start.begin(), cl.cell_start.end() - 1);
    cl.entries.resize(m);
    for (int64_t i = 0; i < m; ++i) cl.entries[next[cell_of[i]]++] = static_cast<int32_t>(i);
}

// The images in cell order, so the search streams through memory.
struct SortedImages {
    EntryVector<double> xyz;      // 3 per image
    EntryVector<int32_t> atom;
    EntryVector<int32_t> shift;   // 3 per image
};

void sort_images(const ImageList& images, const CellList& cl, int threads, SortedImages& out) {
    const size_t m = cl.entries.size();
    out.xyz.resize(3 * m);
    out.atom.resize(m);
    out.shift.resize(3 * m);
#pragma omp parallel num_threads(threads) if (threads > 1 && m >= static_cast<size_t>(kItemsPerThreadedLoop))
    {
        note_region_team();
#pragma omp for schedule(static) nowait
        for (size_t e = 0; e < m; ++e) {
            const int32_t i = cl.entries[e];
            for (int k = 0; k < 3; ++k) {
                out.xyz[3 * e + k] = images.position[3 * i + k];
                out.shift[3 * e + k] = images.shift[3 * i + k];
            }
            out.atom[e] = images.atom[i];
        }
    }
}

// The stages' vectors, kept per thread so repeated searches reuse their pages.
struct NeighborScratch {
    ImageList images;
    ImageList kept;
    CellList cells;
    std::vector<int32_t> cell_of;
    std::vector<int32_t> next;
    SortedImages sorted;
    std::vector<int64_t> counts;
    std::vector<int64_t> image_units;
    std::vector<uint8_t> keep;  // per image of the pruned stage

    // One very large structure must not pin its memory for the thread's life.
    void release_if_large() {
        const size_t bytes = images.position.capacity() * 8 + kept.position.capacity() * 8 +
                             sorted.xyz.capacity() * 8 + cells.cell_start.capacity() * 4 +
                             cell_of.capacity() * 4 + counts.capacity() * 8 + keep.capacity();
        if (bytes > (size_t{256} << 20)) *this = NeighborScratch();
    }
};

// Not inlined: the address of a thread-local object in a shared library costs a
// runtime call, which must not be repeated inside the search loops.
[[gnu::noinline]] NeighborScratch& neighbor_scratch() {
    thread_local NeighborScratch scratch;
    return scratch;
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

void check_neighbor_cutoff(double cutoff) {
    if (!is_finite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
}

namespace {

// Fills `out` in place. Its vectors keep their capacity; the threaded passes
// resize without clearing first, so a list of the same length as last time is
// neither reallocated nor zero-filled (a serial pass that would also touch
// fresh pages).
void fill_structure_neighbor_list(StructureNeighborList& out, const StructureBatch& b, int64_t s, double cutoff,
                                  const ComputeControl* control, int num_threads, bool prune_images,
                                  bool keep_shifts) {
    const Cell cell = cell_at(b, s);
    const Cell inv = invert_cell(cell);
    const int64_t first = b.offsets[s];
    const int64_t n = b.offsets[s + 1] - first;
    NeighborScratch& scratch = neighbor_scratch();
    struct ReleaseOnExit {
        NeighborScratch& scratch;
        ~ReleaseOnExit() { scratch.release_if_large(); }
    } release{scratch};
    // Inside a caller's region a nested team would be one thread: take the one-pass stages.
    const int threads = num_threads == 1 || inside_parallel_region() ? 1 : resolve_thread_count(num_threads);
    const ImageList& images = make_images(b, s, cell, inv, cutoff, prune_images, threads, control, scratch.images,
                                          scratch.kept, scratch.image_units, scratch.keep);
    build_cell_list(images, cutoff, threads, scratch.cells, scratch.cell_of, scratch.next);
    sort_images(images, scratch.cells, threads, scratch.sorted);
    const CellList& cl = scratch.cells;
    const SortedImages& img = scratch.sorted;
    const double cutoff_sq = cutoff * cutoff;
    // A list that skipped centres is never returned: inside a caller's loop the
    // raise is captured by the loop helper and rethrown after its join, so a
    // concurrent reset of a shared control cannot turn it into a result.
    const bool outside_region = !inside_parallel_region();
    std::atomic<bool> skipped{false};
    auto finish_pass = [&] {
        if (skipped.load() || (outside_region && is_cancelled(control))) throw CancelledError();
    };

    const double bytes_per_entry = keep_shifts ? 48.0 : 36.0;
    const double memory_limit = physical_memory_bytes() / 2;
    out.offsets.assign(n + 1, 0);
    if (!keep_shifts) out.shifts.clear();
    auto append = [&](int32_t e, double dx, double dy, double dz, double d2) {
        out.neighbors.push_back(img.atom[e]);
        if (keep_shifts) out.shifts.insert(out.shifts.end(), {img.shift[3 * e], img.shift[3 * e + 1], img.shift[3 * e + 2]});
        out.vectors.insert(out.vectors.end(), {dx, dy, dz});
        out.distances_sq.push_back(d2);
    };

    if (num_threads == 1) {
        out.neighbors.clear();
        out.shifts.clear();
        out.vectors.clear();
        out.distances_sq.clear();
        for (int64_t l = 0; l < n; ++l) {
            if (!visit_neighbors(cl, img, b.positions + 3 * (first + l), cutoff_sq, control, append)) {
                skipped.store(true, std::memory_order_relaxed);
                break;
            }
            out.offsets[l + 1] = static_cast<int64_t>(out.neighbors.size());
            // Growth is checked as it goes: the count is not known in advance.
            const double bytes = static_cast<double>(out.neighbors.size()) * bytes_per_entry;
            if (bytes > memory_limit) {
                throw_not_enough_memory(kEntriesWhat, bytes * static_cast<double>(n) / static_cast<double>(l + 1));
            }
        }
        finish_pass();
        return;
    }

    // Centres are handed out in small fixed chunks as threads come free, so a
    // thread slowed by another process on its core does not hold up the rest.
    constexpr int64_t kCentresPerChunk = 16;
    std::vector<int64_t>& counts = scratch.counts;
    counts.assign(n, 0);
#pragma omp parallel num_threads(threads)
    {
        note_region_team();
#pragma omp for schedule(dynamic, kCentresPerChunk) nowait
        for (int64_t l = 0; l < n; ++l) {
            int64_t k = 0;
            if (!visit_neighbors(cl, img, b.positions + 3 * (first + l), cutoff_sq, control,
                                 [&](int32_t, double, double, double, double) { ++k; })) {
                skipped.store(true, std::memory_order_relaxed);
            }
            counts[l] = k;
        }
    }
    finish_pass();
    for (int64_t l = 0; l < n; ++l) out.offsets[l + 1] = out.offsets[l] + counts[l];
    const int64_t total = out.offsets[n];
    require_memory(static_cast<double>(total) * bytes_per_entry, kEntriesWhat);
    out.neighbors.resize(total);
    if (keep_shifts) out.shifts.resize(3 * total);
    out.vectors.resize(3 * total);
    out.distances_sq.resize(total);
#pragma omp parallel num_threads(threads)
    {
        note_region_team();
#pragma omp for schedule(dynamic, kCentresPerChunk) nowait
        for (int64_t l = 0; l < n; ++l) {
            int64_t at = out.offsets[l];
            const int64_t end = out.offsets[l + 1];
            const bool done = visit_neighbors(cl, img, b.positions + 3 * (first + l), cutoff_sq, control,
                            [&](int32_t e, double dx, double dy, double dz, double d2) {
                                if (at >= end) return;  // guards a count the fill pass cannot exceed
                                out.neighbors[at] = img.atom[e];
                                if (keep_shifts) {
                                    for (int k = 0; k < 3; ++k) out.shifts[3 * at + k] = img.shift[3 * e + k];
                                }
                                out.vectors[3 * at] = dx;
                                out.vectors[3 * at + 1] = dy;
                                out.vectors[3 * at + 2] = dz;
                                out.distances_sq[at] = d2;
                                ++at;
                            });
            if (!done) skipped.store(true, std::memory_order_relaxed);
        }
    }
    finish_pass();
}

}  // namespace

StructureNeighborList build_structure_neighbor_list(const StructureBatch& b, int64_t s, double cutoff,
                                                    const ComputeControl* control, int num_threads,
                                                    bool prune_images, bool keep_shifts) {
    StructureNeighborList out;
    fill_structure_neighbor_list(out, b, s, cutoff, control, num_threads, prune_images, keep_shifts);
    return out;
}

void build_neighbor_list(const StructureBatch& b, double cutoff, const ComputeControl* control, int num_threads,
                         bool prune_images, bool keep_shifts, NeighborList& list) {
    check_neighbor_cutoff(cutoff);
    // Entries name atoms by int32 batch index.
    if (b.n_atoms > kMaxIndex) throw std::invalid_argument("too many atoms for the neighbor search");
    list.cutoff = cutoff;
    if (b.n_structures == 1) {
        StructureNeighborList one{std::move(list.offsets), std::move(list.neighbors), std::move(list.shifts),
                                  std::move(list.vectors), std::move(list.distances_sq)};
        fill_structure_neighbor_list(one, b, 0, cutoff, control, num_threads, prune_images, keep_shifts);
        list.offsets = std::move(one.offsets);
        list.neighbors = std::move(one.neighbors);
        list.shifts = std::move(one.shifts);
        list.vectors = std::move(one.vectors);
        list.distances_sq = std::move(one.distances_sq);
        return;
    }
    list.offsets.assign(b.n_atoms + 1, 0);
    list.neighbors.clear();
    list.shifts.clear();
    list.vectors.clear();
    list.distances_sq.clear();
    if (b.n_structures == 0) return;

    std::vector<StructureNeighborList> parts(b.n_structures);
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    loop.raise_cancelled = !inside_parallel_region();
    // A skipped structure raises CancelledError: a partial list is never
    // concatenated. Structures large enough for the team are searched on it,
    // one after another, the others one per thread.
    const int team = inside_parallel_region() ? 1 : resolve_thread_count(num_threads);
    const auto search = [&](int64_t s) {
        parts[s] = build_structure_neighbor_list(b, s, cutoff, control, num_threads, prune_images, keep_shifts);
    };
    parallel_for_items_with_teams(
        b.n_structures, const_cast<ComputeControl*>(control), loop,
        [&](int64_t s) { return structure_atoms_take_team(b, s, team); }, search, [&](int64_t s, int) { search(s); });

    std::vector<int64_t> entry_start(static_cast<size_t>(b.n_structures) + 1, 0);
    for (int64_t s = 0; s < b.n_structures; ++s) {
        const int64_t first = b.offsets[s];
        const int64_t n = b.offsets[s + 1] - first;
        for (int64_t l = 0; l < n; ++l) {
            list.offsets[first + l + 1] = list.offsets[first + l] + (parts[s].offsets[l + 1] - parts[s].offsets[l]);
        }
        entry_start[s + 1] = entry_start[s] + static_cast<int64_t>(parts[s].neighbors.size());
    }
    const int64_t total = entry_start[b.n_structures];
    require_memory(static_cast<double>(total) * (keep_shifts ? 48.0 : 36.0), kEntriesWhat);
    list.neighbors.resize(total);
    if (keep_shifts) list.shifts.resize(3 * total);
    list.vectors.resize(3 * total);
    list.distances_sq.resize(total);
    // The entries are copied to their place in blocks handed to whichever
    // thread comes free, touching the fresh pages in parallel, so that a few
    // large structures share the copy as many small ones do. A structure's
    // part is freed by the thread that copies its last block.
    constexpr int64_t kEntriesPerCopy = 16384;
    std::vector<int64_t> block_start(static_cast<size_t>(b.n_structures) + 1, 0);
    for (int64_t s = 0; s < b.n_structures; ++s) {
        const int64_t entries = entry_start[s + 1] - entry_start[s];
        block_start[s + 1] = block_start[s] + std::max<int64_t>(1, (entries + kEntriesPerCopy - 1) / kEntriesPerCopy);
    }
    std::vector<std::atomic<int64_t>> blocks_left(static_cast<size_t>(b.n_structures));
    for (int64_t s = 0; s < b.n_structures; ++s) blocks_left[s].store(block_start[s + 1] - block_start[s]);
    const int64_t blocks = block_start[b.n_structures];
    const int threads = inside_parallel_region() ? 1 : resolve_thread_count(num_threads);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        note_region_team();
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t s = std::upper_bound(block_start.begin(), block_start.end(), k) - block_start.begin() - 1;
            StructureNeighborList& p = parts[s];
            const int64_t count = static_cast<int64_t>(p.neighbors.size());
            const int64_t from = std::min(count, (k - block_start[s]) * kEntriesPerCopy);
            const int64_t to = std::min(count, from + kEntriesPerCopy);
            const int64_t at = entry_start[s] + from;
            std::copy(p.neighbors.begin() + from, p.neighbors.begin() + to, list.neighbors.begin() + at);
            if (keep_shifts) {
                std::copy(p.shifts.begin() + 3 * from, p.shifts.begin() + 3 * to, list.shifts.begin() + 3 * at);
            }
            std::copy(p.vectors.begin() + 3 * from, p.vectors.begin() + 3 * to, list.vectors.begin() + 3 * at);
            std::copy(p.distances_sq.begin() + from, p.distances_sq.begin() + to, list.distances_sq.begin() + at);
            if (blocks_left[s].fetch_sub(1) == 1) p = StructureNeighborList();
        }
    }
}

NeighborList build_neighbor_list(const StructureBatch& b, double cutoff, const ComputeControl* control,
                                 int num_threads, bool prune_images, bool keep_shifts) {
    NeighborList list;
    build_neighbor_list(b, cutoff, control, num_threads, prune_images, keep_shifts, list);
    return list;
}

}  // namespace kelvane
