"""Featomic pair list, sorted distances and atomic composition."""

import ctypes
import gc
import itertools
import os
import tracemalloc

import numpy as np
import pytest

import _kelvane_core as kc
from address_space import limit_address_space
from batch_helpers import diamond_silicon, make_batch, random_structure, rattled_two_species_silicon
from fork_helpers import run_in_child


def brute_force_pairs(numbers, positions, cell, cutoff):
    """All (i, j, shift) with |r_j + S.C - r_i| <= cutoff, by direct image loops."""
    inv = np.linalg.inv(cell)
    reach = [int(np.floor(cutoff * np.linalg.norm(inv[:, k]) + 1)) for k in range(3)]
    rows = []
    for i, j in itertools.product(range(len(numbers)), repeat=2):
        for shift in itertools.product(*[range(-n, n + 1) for n in reach]):
            d = positions[j] + np.asarray(shift) @ cell - positions[i]
            if d @ d <= cutoff * cutoff:
                rows.append([i, j, *shift, *d, np.sqrt(d @ d)])
    return np.array(rows).reshape(-1, 9)


def sort_rows(rows):
    return rows[np.lexsort(rows[:, :5].T[::-1])]


@pytest.fixture
def two_species_batch():
    rng = np.random.default_rng(7)
    return make_batch([random_structure(rng, n, species=(1, 8), scale=4.0) for n in (5, 0, 7, 3)])


def test_pair_list_one_atom_cases():
    b = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 2.0)])
    pairs, offsets = kc.compute_featomic_neighbor_list(**b, cutoff=2.5)
    assert pairs.shape == (6, 9) and offsets.tolist() == [0, 6]
    assert np.all(pairs[:, :2] == 0) and np.allclose(pairs[:, 8], 2.0)
    assert sorted(map(tuple, pairs[:, 2:5].astype(int))) == sorted(
        [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)])
    assert np.allclose(pairs[:, 5:8], 2.0 * pairs[:, 2:5])
    with_self, _ = kc.compute_featomic_neighbor_list(**b, cutoff=2.5, self_pairs=True)
    assert len(with_self) == 7
    self_rows = with_self[np.all(with_self[:, 2:5] == 0, axis=1)]
    assert self_rows.tolist() == [[0.0] * 9]
    half, half_offsets = kc.compute_featomic_neighbor_list(**b, cutoff=2.5, full_neighbor_list=False)
    assert np.array_equal(half, pairs) and half_offsets.tolist() == [0, 6]
    # A neighbour at exactly the cutoff is listed.
    exact, _ = kc.compute_featomic_neighbor_list(**b, cutoff=2.0)
    assert len(exact) == 6


def test_pair_list_matches_brute_force(two_species_batch):
    b = two_species_batch
    cutoff = 3.1
    pairs, offsets = kc.compute_featomic_neighbor_list(**b, cutoff=cutoff, self_pairs=True)
    assert offsets.dtype == np.int64 and offsets.shape == (5,)
    for s in range(4):
        lo, hi = b["offsets"][s], b["offsets"][s + 1]
        expected = brute_force_pairs(b["numbers"][lo:hi], b["positions"][lo:hi], b["cells"][s], cutoff)
        expected[:, :2] += lo
        got = pairs[offsets[s]:offsets[s + 1]]
        assert got.shape == expected.shape
        np.testing.assert_allclose(sort_rows(got), sort_rows(expected), rtol=0, atol=1e-12)
    # Rows come by centre atom in increasing index.
    assert np.all(np.diff(pairs[:, 0]) >= 0)
    assert offsets[1] == offsets[2]  # the empty structure


def test_full_list_symmetric_and_half_list_subset(two_species_batch):
    b = two_species_batch
    full, full_offsets = kc.compute_featomic_neighbor_list(**b, cutoff=3.5)
    mirrored = full.copy()
    mirrored[:, [0, 1]] = full[:, [1, 0]]
    mirrored[:, 2:8] *= -1
    np.testing.assert_allclose(sort_rows(mirrored), sort_rows(full), rtol=0, atol=1e-12)
    half, half_offsets = kc.compute_featomic_neighbor_list(**b, cutoff=3.5, full_neighbor_list=False)
    assert np.array_equal(half, full[full[:, 1] >= full[:, 0]])
    # Per structure the half list keeps the same structures' rows.
    for s in range(4):
        part = full[full_offsets[s]:full_offsets[s + 1]]
        assert half_offsets[s + 1] - half_offsets[s] == np.count_nonzero(part[:, 1] >= part[:, 0])


def test_pair_list_ignores_pbc_flags(two_species_batch):
    b = dict(two_species_batch)
    expected = kc.compute_featomic_neighbor_list(**b, cutoff=3.0)
    b["pbc"] = np.zeros_like(b["pbc"])
    got = kc.compute_featomic_neighbor_list(**b, cutoff=3.0)
    assert all(np.array_equal(x, y) for x, y in zip(expected, got))


@pytest.mark.parametrize("cutoff", [0.0, -1.0, np.nan, np.inf])
def test_pair_list_rejects_cutoff(cutoff):
    b = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 2.0)])
    control = kc.ComputeControl()
    control.reset(9)
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        kc.compute_featomic_neighbor_list(**b, cutoff=cutoff, control=control)
    assert control.total() == 9  # raised before the reset


def test_composition_rows():
    b = make_batch([([8, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.eye(3) * 5.0)])
    assert kc.compute_featomic_atomic_composition(**b, species=[1, 8]).tolist() == [[2.0, 1.0]]
    per_atom = kc.compute_featomic_atomic_composition(**b, species=[1, 8], per_system=False)
    assert per_atom.tolist() == [[0.0, 1.0], [1.0, 0.0], [1.0, 0.0]]


def test_composition_per_atom_rows_sum_to_per_system(two_species_batch):
    b = two_species_batch
    per_system = kc.compute_featomic_atomic_composition(**b, species=[8, 1])
    per_atom = kc.compute_featomic_atomic_composition(**b, species=[8, 1], per_system=False)
    sums = np.add.reduceat(per_atom, b["offsets"][:-1], axis=0) if len(per_atom) else per_atom
    sums[np.diff(b["offsets"]) == 0] = 0.0  # reduceat repeats a row for empty segments
    np.testing.assert_array_equal(per_system, sums)
    assert per_system.sum() == len(b["numbers"])


def test_composition_of_an_empty_structure():
    b = make_batch([([], np.zeros((0, 3)), np.eye(3))])
    assert kc.compute_featomic_atomic_composition(**b, species=[1, 6]).tolist() == [[0.0, 0.0]]
    assert kc.compute_featomic_sorted_distances(**b, species=[1, 6], cutoff=2.0, max_neighbors=3).shape == (0, 6)


def test_sorted_distances_slots():
    # Atoms on a line: atom 0 sees neighbours at 1.0 and 2.0 within 2.5.
    b = make_batch([([1, 1, 1], [[0, 0, 0], [1, 0, 0], [2, 0, 0]], np.eye(3) * 20.0)])
    rows = kc.compute_featomic_sorted_distances(**b, species=[1], cutoff=2.5, max_neighbors=4)
    np.testing.assert_allclose(rows[0], [1.0, 2.0, 2.5, 2.5])
    # Per neighbour type: an absent species keeps 0.0, the other is padded with the cutoff.
    b = make_batch([([1, 8], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 20.0)])
    rows = kc.compute_featomic_sorted_distances(**b, species=[1, 8], cutoff=2.5, max_neighbors=2)
    np.testing.assert_allclose(rows, [[0.0, 0.0, 1.0, 2.5], [1.0, 2.5, 0.0, 0.0]])
    mixed = kc.compute_featomic_sorted_distances(**b, species=[1, 8], cutoff=2.5, max_neighbors=2,
                                                 separate_neighbor_types=False)
    np.testing.assert_allclose(mixed, [[1.0, 2.5], [1.0, 2.5]])


def test_sorted_distances_see_own_images():
    b = make_batch([([1], [[0.1, 0.2, 0.3]], np.eye(3) * 2.0)])
    rows = kc.compute_featomic_sorted_distances(**b, species=[1], cutoff=3.0, max_neighbors=20)
    np.testing.assert_allclose(rows[0, :6], 2.0)
    np.testing.assert_allclose(rows[0, 6:18], 2.0 * np.sqrt(2.0))
    np.testing.assert_allclose(rows[0, 18:], 3.0)


@pytest.mark.parametrize("separate", [True, False])
def test_sorted_distances_equal_sorted_pair_distances(two_species_batch, separate):
    b = two_species_batch
    species, cutoff, k = [1, 8], 3.3, 12
    rows = kc.compute_featomic_sorted_distances(**b, species=species, cutoff=cutoff, max_neighbors=k,
                                                separate_neighbor_types=separate)
    pairs, _ = kc.compute_featomic_neighbor_list(**b, cutoff=cutoff)
    for i in range(len(b["numbers"])):
        mine = pairs[pairs[:, 0] == i]
        groups = [mine[b["numbers"][mine[:, 1].astype(int)] == z, 8] for z in species] if separate else [mine[:, 8]]
        expected = []
        for d in groups:
            d = np.sort(d)[:k]
            expected.append(np.concatenate([d, np.full(k - len(d), cutoff if len(d) else 0.0)]))
        np.testing.assert_allclose(rows[i], np.concatenate(expected), rtol=0, atol=1e-13)


def test_one_and_many_threads_identical():
    rng = np.random.default_rng(3)
    b = make_batch([random_structure(rng, 12, species=(14, 6), scale=5.0) for _ in range(9)])
    one = kc.compute_featomic_sorted_distances(**b, species=[6, 14], cutoff=4.0, max_neighbors=30, num_threads=1)
    many = kc.compute_featomic_sorted_distances(**b, species=[6, 14], cutoff=4.0, max_neighbors=30, num_threads=4)
    assert np.array_equal(one, many)
    si = make_batch([diamond_silicon((2, 2, 2))])
    assert np.array_equal(
        kc.compute_featomic_sorted_distances(**si, species=[14], cutoff=4.0, max_neighbors=16, num_threads=1),
        kc.compute_featomic_sorted_distances(**si, species=[14], cutoff=4.0, max_neighbors=16, num_threads=0))


def test_control_is_reset_and_counts(two_species_batch):
    control = kc.ComputeControl()
    control.cancel()
    kc.compute_featomic_atomic_composition(**two_species_batch, species=[1, 8], control=control)
    assert not control.cancelled() and control.completed() == 4 and control.total() == 4
    control.cancel()
    kc.compute_featomic_neighbor_list(**two_species_batch, cutoff=2.0, control=control)
    assert control.completed() == 4
    control.cancel()
    kc.compute_featomic_sorted_distances(**two_species_batch, species=[1, 8], cutoff=2.0, max_neighbors=2,
                                         control=control)
    assert control.completed() == 4 and control.total() == 4


def test_large_batch_tables_equal_each_structure_alone():
    # Enough entries for the structures to be written in parallel; each
    # structure alone is written on the calling thread.
    rng = np.random.default_rng(8)
    structures = [random_structure(rng, n, species=(14, 6), scale=6.0) for n in [20, 0, 35, 1, 28] * 12]
    b = make_batch(structures)
    starts = np.cumsum([0] + [len(s[0]) for s in structures])
    for half in (False, True):
        pairs, offsets = kc.compute_featomic_neighbor_list(**b, cutoff=4.5, full_neighbor_list=not half)
        assert half or offsets[-1] > 32768
        for s in (0, 1, 2, 3, 57):
            alone, _ = kc.compute_featomic_neighbor_list(**make_batch([structures[s]]), cutoff=4.5,
                                                         full_neighbor_list=not half)
            alone[:, :2] += starts[s]
            assert np.array_equal(pairs[offsets[s]:offsets[s + 1]], alone)
    values, pair_offsets, rows = kc.compute_featomic_spherical_by_pair(**b, species=[6, 14], cutoff=3.0,
                                                                        max_radial=3, max_angular=2)
    for s in (0, 2, 4, 57):
        v, o, p = kc.compute_featomic_spherical_by_pair(**make_batch([structures[s]]), species=[6, 14], cutoff=3.0,
                                                        max_radial=3, max_angular=2)
        assert np.array_equal(values[pair_offsets[s]:pair_offsets[s + 1]], v)
        assert o[-1] == pair_offsets[s + 1] - pair_offsets[s]
        p[:, :2] += starts[s]
        assert np.array_equal(rows[pair_offsets[s]:pair_offsets[s + 1]], p)


def silicon_cells(n):
    return make_batch(rattled_two_species_silicon(n, species=(14,)))


def silicon_supercell(n):
    """One rattled silicon cell of n x 64 atoms, as the arguments of build_neighbor_graph."""
    z, positions, cell = diamond_silicon((2, 2, 2 * n))
    positions = positions + np.random.default_rng(0).normal(0.0, 0.1, positions.shape)
    return dict(numbers=z, positions=positions, cell=cell, pbc=np.ones(3, np.int32))


# Entries whose results are built in C++ vectors and handed over as they are: the
# arguments for n 64-atom silicon cells, and the call.
HANDED_OVER = {
    "neighbor_list": (silicon_cells, lambda b: kc.compute_featomic_neighbor_list(**b, cutoff=4.0, self_pairs=True)),
    "by_pair": (silicon_cells, lambda b: kc.compute_featomic_spherical_by_pair(**b, species=[14], cutoff=4.0,
                                                                               max_radial=3, max_angular=3)),
    "neighbor_graph": (silicon_supercell, lambda b: kc.build_neighbor_graph(**b, cutoff=4.0)),
}
handed_over = pytest.mark.parametrize("arguments, entry", HANDED_OVER.values(), ids=HANDED_OVER.keys())


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def malloc_bytes_in_use():
    """Bytes malloc has handed out and not got back (mapped chunks included), whatever it keeps resident."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@handed_over
def test_handed_over_arrays_outlive_every_other_reference(arguments, entry):
    b = arguments(3)
    expected = [a.copy() for a in entry(b)]
    for k, want in enumerate(expected):
        kept = entry(b)[k]  # the tuple and its other arrays are gone
        gc.collect()
        entry(b)  # storage freed by now would be reused here
        assert kept.dtype == want.dtype and kept.shape == want.shape and np.array_equal(kept, want)
        assert kept.flags.writeable and kept.flags.c_contiguous and kept.flags.aligned
        kept[...] = 7
        assert np.all(kept == 7)


@handed_over
def test_results_are_not_copied_into_numpy_allocations(arguments, entry):
    # NumPy reports its own data allocations to tracemalloc; a handed-over buffer is none of them.
    b = arguments(12)
    entry(b)
    tracemalloc.start()
    try:
        out = entry(b)
        traced_peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    result_bytes = sum(a.nbytes for a in out)
    assert result_bytes > 500_000 and traced_peak < result_bytes / 20


@handed_over
def test_dropped_results_free_their_buffers(arguments, entry):
    b = arguments(6)
    result_bytes = sum(a.nbytes for a in entry(b))
    gc.collect()
    before = malloc_bytes_in_use()
    for _ in range(30):
        entry(b)
    gc.collect()
    assert malloc_bytes_in_use() - before < 2 * result_bytes


def simple_cubic(n):
    """n^3 atoms one apart in a cubic cell of edge n: every atom has the same neighbours."""
    positions = np.array(list(itertools.product(range(n), repeat=3)), float)
    return [14] * len(positions), positions, np.eye(3) * n


LATTICE_CUTOFF = 6.5  # no lattice distance falls on it


def lattice_neighbors():
    """Entries of each atom of a simple cubic lattice, itself at no shift excluded, by counting points."""
    axis = np.arange(-7, 8)
    points = np.array(list(itertools.product(axis, axis, axis)))
    return int(np.count_nonzero((points * points).sum(axis=1) <= LATTICE_CUTOFF**2)) - 1


# Entry -> (call with the cut-off, rows per atom, bytes per row given the value width).
PAIR_RESULTS = {
    "neighbor_list": (lambda b, threads: kc.compute_featomic_neighbor_list(**b, cutoff=LATTICE_CUTOFF),  # all threads
                      lattice_neighbors(), lambda width: 9 * 8),
    "by_pair": (lambda b, threads: kc.compute_featomic_spherical_by_pair(
        **b, species=[14], cutoff=LATTICE_CUTOFF, max_radial=1, max_angular=1, num_threads=threads),
        lattice_neighbors() + 1, lambda width: (width + 9) * 8),  # its rows keep the centre itself
}
WHAT_IS_STORED = {"neighbor_list": "the entries of the neighbor list", "by_pair": "the per-pair expansion"}


def outcome_under_memory_limit(entry, threads, large, margin_mib):
    """In a forked child: the entry on small cells, then, with the address space limited to margin_mib
    beyond what the child has mapped, on the same cells and `large`; its MemoryError or its row count."""
    call = PAIR_RESULTS[entry][0]
    small = [diamond_silicon() for _ in range(3)]

    def work():
        call(make_batch(small), threads)  # the team and its threads' storage exist before the limit
        limit_address_space(margin_mib * 2**20)
        try:
            return f"rows: {call(make_batch(small + [large]), threads)[1][-1]}"
        except MemoryError as e:
            return str(e)

    return run_in_child(work, seconds=120)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("entry, threads", [("neighbor_list", 0), ("by_pair", 1), ("by_pair", os.process_cpu_count())])
def test_pair_results_that_cannot_be_stored_are_named_with_their_size(entry, threads):
    call, per_atom, row_bytes = PAIR_RESULTS[entry]
    small = call(make_batch([simple_cubic(4)]), threads)
    assert small[1][-1] == 4**3 * per_atom  # the count the size below is made of
    # 2,744 atoms whose rows (0.2 to 0.5 GB) are counted, then refused as they are allocated.
    size = 14**3 * per_atom * row_bytes(small[0].shape[1]) / 1e9
    assert outcome_under_memory_limit(entry, threads, simple_cubic(14), 100) == \
        f"not enough memory for {WHAT_IS_STORED[entry]} ({size:.3g} GB)"
    # While the rows are counted, a structure whose images cannot be stored is named.
    dense = ([14] * 128, np.random.default_rng(5).uniform(0, 0.3, (128, 3)), np.eye(3) * 0.3)
    assert outcome_under_memory_limit(entry, threads, dense, 100) == \
        "could not allocate the working storage of structure 3"
