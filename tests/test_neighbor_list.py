import itertools
import os

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure, script_output


def brute_force(positions, cell, cutoff):
    """Every image (i, j, shift) with |r_j + shift.cell - r_i| <= cutoff, by direct search."""
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    spread = frac.max(axis=0) - frac.min(axis=0) if len(frac) else np.zeros(3)
    reach = np.ceil(cutoff * np.linalg.norm(inv, axis=0) + spread).astype(int) + 1
    found = {}
    for shift in itertools.product(*(range(-r, r + 1) for r in reach)):
        images = positions + np.asarray(shift) @ cell
        d = images[None, :, :] - positions[:, None, :]
        d2 = np.einsum("ijk,ijk->ij", d, d)
        for i, j in zip(*np.nonzero(d2 <= cutoff * cutoff)):
            found[(i, j, shift)] = d[i, j]
    return found


def as_dict(graph):
    offsets, neighbors, shifts, vectors, d2 = graph
    out = {}
    for i in range(len(offsets) - 1):
        for e in range(offsets[i], offsets[i + 1]):
            key = (i, int(neighbors[e]), tuple(int(s) for s in shifts[e]))
            assert key not in out, "duplicate entry"
            out[key] = vectors[e]
            assert d2[e] == pytest.approx(vectors[e] @ vectors[e], rel=1e-12, abs=1e-12)
    return out


def assert_same_neighbors(got, expected, tol=1e-9):
    # Images within rounding of the cut-off may fall either way.
    assert set(got) == set(expected)
    for key, v in expected.items():
        np.testing.assert_allclose(got[key], v, atol=tol)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("cutoff_scale", [0.4, 1.3, 2.2])
def test_random_triclinic_against_brute_force(seed, cutoff_scale):
    rng = np.random.default_rng(seed)
    numbers, positions, cell = random_structure(rng, int(rng.integers(1, 9)), scale=4.0, skew=0.45)
    cutoff = cutoff_scale * 4.0
    got = as_dict(kc.build_neighbor_graph(numbers, positions, cell, np.ones(3), cutoff))
    assert_same_neighbors(got, brute_force(positions, cell, cutoff))


@pytest.mark.parametrize("seed", range(4))
def test_unwrapped_positions_miss_no_neighbor(seed):
    rng = np.random.default_rng(100 + seed)
    numbers, positions, cell = random_structure(rng, 6, scale=5.0, skew=0.3)
    # Shift atoms by whole and fractional lattice vectors far outside the cell.
    positions = positions + rng.integers(-4, 5, (6, 3)) @ cell + rng.uniform(-0.5, 0.5, (6, 3))
    cutoff = 6.0
    got = as_dict(kc.build_neighbor_graph(numbers, positions, cell, np.ones(3), cutoff))
    assert_same_neighbors(got, brute_force(positions, cell, cutoff))


def reference_order(positions, cell, cutoff):
    """The builder's entry order written out directly: images by shift loop and atom,
    binned into cells at least one cut-off wide, centres visiting the neighbouring
    cells z, then y, then x, each from low to high."""
    inv = np.array(kt.invert_cell(cell.reshape(-1).tolist())).reshape(3, 3)
    ranges = [int(np.floor(cutoff * np.sqrt(inv[0, k] ** 2 + inv[1, k] ** 2 + inv[2, k] ** 2) + 1)) for k in range(3)]
    images = []
    for na in range(-ranges[0], ranges[0] + 1):
        for nb in range(-ranges[1], ranges[1] + 1):
            for nc in range(-ranges[2], ranges[2] + 1):
                for j, r in enumerate(positions):
                    p = [((cell[0, k] * na + cell[1, k] * nb) + cell[2, k] * nc) + r[k] for k in range(3)]
                    images.append((j, (na, nb, nc), p))
    pts = np.array([p for _, _, p in images])
    lower, upper = pts.min(axis=0) - 1e-10, pts.max(axis=0) + 1e-10
    count = [max(1, int(np.trunc((upper[k] - lower[k]) / cutoff))) for k in range(3)]
    edge = [max((upper[k] - lower[k]) / count[k], cutoff) for k in range(3)]

    def bins(p):
        return [min(max(int(np.trunc((p[k] - lower[k]) / edge[k])), 0), count[k] - 1) for k in range(3)]

    cells = {}
    for idx, (_, _, p) in enumerate(images):
        cells.setdefault(tuple(bins(p)), []).append(idx)
    rows = []
    for r in positions:
        bx, by, bz = bins(r)
        row = []
        for z in range(max(bz - 1, 0), min(bz + 1, count[2] - 1) + 1):
            for y in range(max(by - 1, 0), min(by + 1, count[1] - 1) + 1):
                for x in range(max(bx - 1, 0), min(bx + 1, count[0] - 1) + 1):
                    for idx in cells.get((x, y, z), []):
                        j, shift, p = images[idx]
                        d = [p[k] - r[k] for k in range(3)]
                        if (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= cutoff * cutoff:
                            row.append((j, shift))
        rows.append(row)
    return rows


@pytest.mark.parametrize("case", ["cube10-cut3", "cube10-cut10", "cube4-cut4", "random"])
def test_exact_entry_order(case):
    if case == "random":
        numbers, positions, cell = random_structure(np.random.default_rng(42), 5, scale=4.0, skew=0.4)
        cutoff = 4.7
    else:
        edge, cutoff = {"cube10-cut3": (10.0, 3.0), "cube10-cut10": (10.0, 10.0), "cube4-cut4": (4.0, 4.0)}[case]
        numbers, positions, cell = np.array([1]), np.zeros((1, 3)), np.eye(3) * edge
    offsets, neighbors, shifts, _, _ = kc.build_neighbor_graph(numbers, positions, cell, np.ones(3), cutoff)
    got = [[(int(neighbors[e]), tuple(shifts[e].tolist())) for e in range(offsets[i], offsets[i + 1])]
           for i in range(len(positions))]
    assert got == reference_order(positions, cell, cutoff)


def test_exact_entry_order_across_runs_of_images():
    # 61 atoms and five image shifts per axis: the images are generated in
    # runs that end inside a shift's block of atoms.
    numbers, positions, cell = random_structure(np.random.default_rng(5), 61, scale=3.0, skew=0.2)
    cutoff = 3.2
    offsets, neighbors, shifts, _, _ = kc.build_neighbor_graph(numbers, positions, cell, np.ones(3), cutoff)
    got = [[(int(neighbors[e]), tuple(shifts[e].tolist())) for e in range(offsets[i], offsets[i + 1])]
           for i in range(len(positions))]
    assert got == reference_order(positions, cell, cutoff)


@pytest.mark.parametrize("distortion", ["rattled", "unwrapped", "non-finite"])
def test_threaded_stages_of_a_large_structure_match_the_serial_list(distortion):
    # Enough images and centres for every stage of the search to run on a team.
    numbers, positions, cell = diamond_silicon((8, 8, 8))
    rng = np.random.default_rng(11)
    positions = positions + rng.normal(0.0, 0.05, positions.shape)
    cell = cell + rng.uniform(-0.3, 0.3, (3, 3))
    if distortion == "unwrapped":
        positions[::97] += rng.integers(-2, 3, (len(positions[::97]), 3)) @ cell
    elif distortion == "non-finite":
        positions[[5, 700]] = [[np.nan, 1.0, 2.0], [1.0, np.inf, 0.0]]
    batch = make_batch([(numbers, positions, cell)])
    lists = [kt.neighbor_list(**batch, cutoff=4.0, num_threads=t) for t in (1, 3, 0)]
    for other in lists[1:]:
        for a, b in zip(lists[0], other):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cutoff", [1.0, np.sqrt(2.0), np.sqrt(3.0), 2.0])
def test_lattice_shells_exactly_at_the_cutoff(cutoff):
    # Integer positions: every distance is exact, the shells lie on the cut-off
    # and the atoms on the boundaries of the search cells.
    positions = np.array(list(itertools.product(range(4), repeat=3)), dtype=float)
    cell = 4.0 * np.eye(3)
    got = as_dict(kc.build_neighbor_graph(np.ones(64, np.int32), positions, cell, np.ones(3), cutoff))
    assert_same_neighbors(got, brute_force(positions, cell, cutoff), tol=0.0)


def test_one_atom_in_cube_of_edge_four():
    offsets, neighbors, shifts, vectors, d2 = kc.build_neighbor_graph(
        np.array([1]), np.zeros((1, 3)), np.eye(3) * 4, np.ones(3), 4.0)
    assert offsets.tolist() == [0, 7]
    assert sorted(d2.tolist()) == [0.0] + [16.0] * 6
    assert sorted(map(tuple, shifts.tolist())) == sorted(
        [(0, 0, 0)] + [tuple(s * e) for s in (1, -1) for e in np.eye(3, dtype=int)])


def test_boundary_crossing_pair():
    cell = np.eye(3) * 10.0
    positions = np.array([[0.5, 0, 0], [9.5, 0, 0]])
    offsets, neighbors, shifts, vectors, d2 = kc.build_neighbor_graph(np.array([1, 1]), positions, cell, np.ones(3), 2.0)
    assert offsets.tolist() == [0, 2, 4]
    rows = [sorted(zip(neighbors[offsets[i]:offsets[i + 1]].tolist(), map(tuple, shifts[offsets[i]:offsets[i + 1]].tolist())))
            for i in range(2)]
    assert rows == [[(0, (0, 0, 0)), (1, (-1, 0, 0))], [(0, (1, 0, 0)), (1, (0, 0, 0))]]
    np.testing.assert_allclose(d2[d2 > 0], [1.0, 1.0])


def batch_of(rng, sizes):
    return make_batch([random_structure(rng, n, scale=4.5, skew=0.3) for n in sizes])


@pytest.mark.parametrize("prune", [False, True])
def test_thread_counts_give_identical_lists(prune):
    rng = np.random.default_rng(7)
    batch = batch_of(rng, [5, 0, 9, 1, 7])
    lists = [kt.neighbor_list(**batch, cutoff=5.0, num_threads=t, prune_images=prune) for t in (1, 0, 4)]
    for other in lists[1:]:
        for a, b in zip(lists[0], other):
            np.testing.assert_array_equal(a, b)
    single = [kt.neighbor_list(**make_batch([s]), cutoff=5.0, num_threads=t, prune_images=prune)
              for s in [random_structure(np.random.default_rng(3), 12, scale=4.0)] for t in (1, 0, 3)]
    for other in single[1:]:
        for a, b in zip(single[0], other):
            np.testing.assert_array_equal(a, b)


def rattled_diamond(repeat, seed):
    z, positions, cell = diamond_silicon(repeat)
    return z, positions + np.random.default_rng(seed).normal(0.0, 0.05, positions.shape), cell


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("sizes", ["small", "large"])
def test_batch_rows_use_batch_indices_and_match_each_structure(sizes, threads):
    """Large structures, searched on the team, hold more entries than one block of the copy."""
    rng = np.random.default_rng(11)
    if sizes == "small":
        structures = [random_structure(rng, n, scale=4.0) for n in (3, 0, 4)]
    else:
        structures = [rattled_diamond((5, 5, 5), 1), rattled_diamond((1, 1, 1), 2), rattled_diamond((5, 5, 6), 3)]
    offsets, neighbors, shifts, vectors, d2 = kt.neighbor_list(**make_batch(structures), cutoff=4.5,
                                                               num_threads=threads)
    start = 0
    for z, pos, cell in structures:
        alone = kc.build_neighbor_graph(z, pos, cell, np.ones(3), 4.5)
        rows = slice(offsets[start], offsets[start + len(z)])
        np.testing.assert_array_equal(offsets[start:start + len(z) + 1] - offsets[start], alone[0])
        np.testing.assert_array_equal(neighbors[rows] - start, alone[1])
        np.testing.assert_array_equal(shifts[rows], alone[2])
        np.testing.assert_array_equal(vectors[rows], alone[3])
        start += len(z)


def test_pruning_keeps_the_same_neighbors_zero_shift_first():
    rng = np.random.default_rng(5)
    batch = batch_of(rng, [6])
    plain = kt.neighbor_list(**batch, cutoff=5.0)
    pruned = kt.neighbor_list(**batch, cutoff=5.0, prune_images=True)
    np.testing.assert_array_equal(plain[0], pruned[0])
    assert set(as_dict(plain)) == set(as_dict(pruned))


def pruned_entries(positions, cell, cutoff):
    """The pruned list by its definition, from every image of a generous range: an image with a
    shift is kept when some atom lies strictly within the cut-off of it, its position made as
    (r C^-1 - n) C, one product and sum at a time as the builder forms it."""
    inv = np.array(kt.invert_cell(cell.ravel())).reshape(3, 3)
    frac = positions[:, 0, None] * inv[0] + positions[:, 1, None] * inv[1] + positions[:, 2, None] * inv[2]
    reach = np.ceil(cutoff * np.linalg.norm(inv, axis=0) + np.ptp(frac, axis=0)).astype(int) + 1
    found = {}
    for n in itertools.product(*(range(-r, r + 1) for r in reach)):
        if n == (0, 0, 0):
            images = positions
        else:
            f = frac - np.asarray(n, dtype=float)
            images = f[:, 0, None] * cell[0] + f[:, 1, None] * cell[1] + f[:, 2, None] * cell[2]
            d = images[:, None, :] - positions[None, :, :]
            near = (np.sqrt(d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2]) < cutoff).any(1)
            images = np.where(near[:, None], images, np.nan)
        d = images[None, :, :] - positions[:, None, :]
        d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
        for i, j in zip(*np.nonzero(d2 <= cutoff * cutoff)):
            found[(i, j, tuple(-k for k in n))] = (d[i, j], d2[i, j])
    return found


def pruning_case(case, rng):
    """Positions and cell of a pruning case; those ending in "binned" have enough atoms over enough bins of
    the cut-off for their images to be tested against the atoms of nearby bins, the others are scanned."""
    if case == "random":
        _, positions, cell = random_structure(rng, 9, scale=4.5, skew=0.3)
    elif case == "random, binned":
        _, positions, cell = random_structure(rng, 100, scale=15.0, skew=0.1)
    elif case == "dense":
        _, positions, cell = random_structure(rng, 5, scale=1.6, skew=0.4)
    elif case == "wide, binned":
        _, positions, cell = random_structure(rng, 80, scale=12.0, skew=0.2)
    elif case == "outside the cell":
        cell = np.array([[3.1, 0.2, 0.0], [0.4, 2.9, 0.1], [0.0, 0.3, 3.3]])
        positions = np.array([[-4.0, 0.3, 7.9], [9.5, -3.2, 0.1], [0.2, 0.2, 0.2]])
    elif case == "outside the cell, binned":
        cell = np.array([[3.1, 0.2, 0.0], [0.4, 2.9, 0.1], [0.0, 0.3, 3.3]])
        positions = rng.uniform(-1.5, 2.5, (40, 3)) @ cell
    elif case == "at the cut-off":  # images at exactly the cut-off from every atom are dropped
        cell, positions = 3.0 * np.eye(3), np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]])
    else:  # a lattice of spacing 1.5 whose images lie exactly 1.5 from the nearest atom
        cell = np.diag([7.5, 7.5, 3.0])
        positions = 1.5 * np.array(list(itertools.product(range(5), range(5), range(2))), dtype=float)
    return positions, cell


@pytest.mark.parametrize("case, cutoff", [
    ("random", 5.0), ("random, binned", 5.0), ("dense", 6.0), ("wide, binned", 1.7), ("outside the cell", 3.0),
    ("outside the cell, binned", 3.0), ("at the cut-off", 3.0), ("at the cut-off, binned", 1.5)])
def test_pruned_images_are_exactly_those_near_some_atom(case, cutoff):
    """Wide cells bin their atoms into many bins: an image near a bin's face finds its atoms beyond it. Small
    structures test each image against every atom instead; the images must be the same."""
    positions, cell = pruning_case(case, np.random.default_rng(17))
    batch = make_batch([(np.ones(len(positions), np.int32), positions, cell)])
    assert kt.prunes_through_bins(**batch, cutoff=cutoff) == case.endswith("binned")
    expected = pruned_entries(positions, cell, cutoff)
    for threads in (1, 0):
        offsets, neighbors, shifts, vectors, d2 = kt.neighbor_list(**batch, cutoff=cutoff, num_threads=threads,
                                                                   prune_images=True)
        got = {}
        for i in range(len(positions)):
            for e in range(offsets[i], offsets[i + 1]):
                got[(i, int(neighbors[e]), tuple(int(k) for k in shifts[e]))] = (vectors[e], d2[e])
        assert got.keys() == expected.keys()
        for key, (v, r2) in expected.items():
            assert got[key][0].tobytes() == v.tobytes() and got[key][1] == r2


def test_keep_shifts_false_leaves_shifts_empty():
    batch = batch_of(np.random.default_rng(2), [4, 3])
    with_shifts = kt.neighbor_list(**batch, cutoff=4.0)
    without = kt.neighbor_list(**batch, cutoff=4.0, keep_shifts=False)
    assert without[2].shape == (0, 3)
    for k in (0, 1, 3, 4):
        np.testing.assert_array_equal(with_shifts[k], without[k])


def test_empty_batch_and_empty_structure():
    empty = make_batch([])
    empty["numbers"] = np.array([1, 1], np.int32)
    empty["positions"] = np.zeros((2, 3))
    offsets, neighbors, *_ = kt.neighbor_list(**empty, cutoff=3.0)
    assert offsets.tolist() == [0, 0, 0] and len(neighbors) == 0
    graph = kc.build_neighbor_graph(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3), np.ones(3), 2.0)
    assert graph[0].tolist() == [0]
    assert [a.shape for a in graph[1:]] == [(0,), (0, 3), (0, 3), (0,)]


def test_graph_accepts_pbc_zero_and_2d_numbers():
    pos = np.array([[0.1, 0.2, 0.3], [1.0, 1.1, 1.2]])
    a = kc.build_neighbor_graph(np.array([1, 2]), pos, np.eye(3) * 3, np.ones(3), 3.0)
    b = kc.build_neighbor_graph(np.array([[1], [2]]), pos, np.eye(3) * 3, np.zeros(3), 3.0)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_nan_atom_gets_empty_row():
    pos = np.array([[0.1, 0.2, 0.3], [np.nan, 1.0, 1.0], [1.0, 1.1, 1.2]])
    offsets, neighbors, *_ = kc.build_neighbor_graph(np.ones(3), pos, np.eye(3) * 3, np.ones(3), 2.5)
    assert offsets[2] - offsets[1] == 0
    assert 1 not in neighbors.tolist()


@pytest.mark.parametrize("cutoff", [0.0, -1.0, np.nan, np.inf])
def test_bad_cutoff(cutoff):
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        kc.build_neighbor_graph(np.ones(1), np.zeros((1, 3)), np.eye(3), np.ones(3), cutoff)


@pytest.mark.parametrize("kwargs, message", [
    (dict(cell=np.eye(2)), "invalid single-structure neighbor graph shapes"),
    (dict(pbc=np.ones(2)), "invalid single-structure neighbor graph shapes"),
    (dict(positions=np.zeros((2, 2))), "invalid single-structure neighbor positions"),
    (dict(numbers=np.ones(3)), "invalid single-structure neighbor positions"),
    (dict(cell=np.diag([1.0, 1.0, 1e-15])), "cell matrix is singular"),
    (dict(cell=np.diag([1.0, np.nan, 1.0]), numbers=np.ones(0), positions=np.zeros((0, 3))), "cell matrix is singular"),
])
def test_graph_errors(kwargs, message):
    args = dict(numbers=np.ones(2), positions=np.zeros((2, 3)), cell=np.eye(3), pbc=np.ones(3), cutoff=1.0)
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.build_neighbor_graph(**args)


def test_zero_dimensional_numbers_fails_in_shape_accessor():
    with pytest.raises(IndexError, match="invalid axis"):
        kc.build_neighbor_graph(np.int32(1), np.zeros((1, 3)), np.eye(3), np.ones(3), 1.0)


def test_absurd_image_count_is_refused():
    with pytest.raises(ValueError, match="too many periodic images"):
        kc.build_neighbor_graph(np.ones(2), np.array([[0, 0, 0], [1e12, 0, 0]]), np.eye(3), np.ones(3), 1.0)


def test_cancelled_control_skips_every_structure():
    control = kc.ComputeControl()
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        kt.neighbor_list(**batch_of(np.random.default_rng(1), [3, 4]), cutoff=3.0, control=control)


@pytest.mark.parametrize("threads", [1, 4])
def test_singular_cell_in_a_batch_is_carried_out_of_the_loop(threads):
    rng = np.random.default_rng(9)
    structures = [random_structure(rng, 3, scale=4.0) for _ in range(5)]
    structures[3] = (structures[3][0], structures[3][1], np.diag([1.0, 1.0, 0.0]))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        kt.neighbor_list(**make_batch(structures), cutoff=3.0, num_threads=threads)


GRAPH_UNDER_A_LIMIT = """
import itertools, sys
import numpy as np
import _kelvane_core as kc
from address_space import limit_address_space
grid = np.array(list(itertools.product(range(14), repeat=3)), float)
kc.build_neighbor_graph(np.full(8, 14), grid[:8], np.eye(3) * 14, np.ones(3), 6.5)
limit_address_space(100 * 2**20)
try:
    print(kc.build_neighbor_graph(np.full(len(grid), 14), grid, np.eye(3) * 14, np.ones(3), 6.5)[0][-1])
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_graph_whose_entries_cannot_be_stored_is_refused_with_their_size():
    """A simple cubic lattice of 2,744 atoms one apart: every row holds the lattice points within 6.5. In a fresh
    interpreter, whose heap holds no free memory that a forked test process would lend the entries."""
    axis = np.arange(-7, 8)
    per_atom = int(np.count_nonzero((np.array(list(itertools.product(axis, axis, axis))) ** 2).sum(1) <= 6.5**2))
    size = 14**3 * per_atom * 48 / 1e9  # index, shift, vector and squared distance of each entry
    assert script_output(GRAPH_UNDER_A_LIMIT) == f"not enough memory for the entries of the neighbor list ({size:.3g} GB)\n"
