"""Native moment-tensor descriptor: an einsum oracle, its column layout,
invariances, window edges, and bitwise identity across threads and batching."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
from mtp_helpers import native_count, native_options, native_oracle, random_rotation


@pytest.fixture(scope="module")
def two_species():
    rng = np.random.default_rng(5)
    return [random_structure(rng, n, species=(1, 8), scale=4.5, skew=0.2) for n in (7, 5, 9)]


@pytest.mark.parametrize("B,R,G", [(3, 3, 4), (2, 1, 5), (4, 2, 0), (1, 2, 1)])
def test_rows_match_einsum_tensors(two_species, B, R, G):
    numbers, positions, cell = two_species[0]
    o = native_options(species=(1, 8), min_dist=0.4, max_dist=3.6, radial_basis_size=B, radial_funcs_count=R,
                       max_rank=G)
    rows = kc.MtpCalculator(o).compute(**make_batch([two_species[0]]))
    assert rows.shape == (len(numbers), native_count(2, B, R, G))
    expected = native_oracle(numbers, positions, cell, (1, 8), 0.4, 3.6, B, R, G, atoms=[0, 3, 6])
    np.testing.assert_allclose(rows[[0, 3, 6]], expected, rtol=1e-11, atol=1e-12)


def test_even_rank_traces_are_kept_and_equal_the_rank_zero_column(two_species):
    # Full traces of u⊗u and u⊗u⊗u⊗u of unit vectors are 1: the columns repeat rank 0.
    o = native_options(species=(1, 8), max_dist=3.6, radial_basis_size=2, max_rank=5)
    rows = kc.MtpCalculator(o).compute(**make_batch(two_species))
    traces = rows[:, :4 * 3].reshape(len(rows), 4, 3)
    np.testing.assert_allclose(traces[:, :, 1], traces[:, :, 0], rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(traces[:, :, 2], traces[:, :, 0], rtol=1e-13, atol=1e-14)


def test_invariant_under_rotation_translation_permutation_and_supercell(two_species):
    rng = np.random.default_rng(2)
    o = native_options(species=(1, 8), min_dist=0.3, max_dist=3.4, radial_basis_size=3, radial_funcs_count=2,
                       max_rank=4)
    calc = kc.MtpCalculator(o)
    numbers, positions, cell = two_species[2]
    ref = calc.compute(**make_batch([two_species[2]]))
    q = random_rotation(rng)
    moved = positions @ q.T + rng.normal(size=3)
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers, moved, cell @ q.T)])), ref, rtol=1e-9, atol=1e-10)
    perm = rng.permutation(len(numbers))
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers[perm], positions[perm], cell)])), ref[perm],
                               rtol=1e-12, atol=1e-12)
    doubled = np.concatenate([positions, positions + cell[1]])
    big = calc.compute(**make_batch([(np.tile(numbers, 2), doubled, cell * [[1], [2], [1]])]))
    np.testing.assert_allclose(big, np.tile(ref, (2, 1)), rtol=1e-10, atol=1e-10)


def test_rows_bitwise_identical_for_threads_and_batching(two_species):
    base = dict(species=(1, 8), min_dist=0.2, max_dist=3.5, radial_basis_size=3, radial_funcs_count=2, max_rank=3)
    batch = make_batch(two_species)
    one = kc.MtpCalculator(native_options(**base, num_threads=1)).compute(**batch)
    many = kc.MtpCalculator(native_options(**base, num_threads=4))
    np.testing.assert_array_equal(many.compute(**batch), one)
    first = 0
    for s in two_species:
        alone = many.compute(**make_batch([s]))  # a single structure runs its atoms in parallel
        np.testing.assert_array_equal(alone, one[first:first + len(s[0])])
        first += len(s[0])


def test_window_edges_and_self_images():
    # Two atoms 2 apart in a cubic cell of 8: for atom 0 the partner sits exactly at
    # min_dist and its image on the other side exactly at max_dist.
    batch = make_batch([([1, 1], [[0, 0, 0], [2, 0, 0]], np.eye(3) * 8.0)])
    calc = kc.MtpCalculator(native_options(species=(1,), min_dist=2.0, max_dist=6.0, radial_basis_size=2,
                                           max_rank=1))
    # x = 0 at min_dist: f_c = 1, T_0 = 1, T_1 = -1; at max_dist f_c = 0.
    np.testing.assert_array_equal(calc.compute(**batch)[:, :2], [[1.0, -1.0], [1.0, -1.0]])
    far = kc.MtpCalculator(native_options(species=(1,), min_dist=0.0, max_dist=1.9, radial_basis_size=2))
    np.testing.assert_array_equal(far.compute(**batch), 0.0)
    # In a small cell the atom's own periodic images are ordinary neighbours.
    alone = make_batch([([1], [[0, 0, 0]], np.eye(3) * 2.5)])
    row = kc.MtpCalculator(native_options(species=(1,), max_dist=3.0, radial_basis_size=1, max_rank=0)).compute(**alone)
    fc = 0.5 * (np.cos(np.pi * 2.5 / 3.0) + 1.0)
    np.testing.assert_allclose(row, [[6 * fc * fc, 36 * fc ** 4]], rtol=1e-14)


def test_centre_species_does_not_enter_its_row():
    # No image of an atom lies within 3 of itself in diamond silicon, so changing
    # atom 0's own species leaves every neighbour of atom 0 as it was.
    z, pos, cell = diamond_silicon()
    calc = kc.MtpCalculator(native_options(species=(6, 14), max_dist=3.0))
    rows = calc.compute(**make_batch([(z, pos, cell)]))
    changed = calc.compute(**make_batch([(np.where(np.arange(8) == 0, 6, z), pos, cell)]))
    np.testing.assert_array_equal(changed[0], rows[0])
    assert not np.array_equal(changed[4], rows[4])  # atom 4 neighbours atom 0
