"""Values and invariances of compute_pyxtal: the SO(3) power spectrum against a
direct NumPy evaluation, the bispectrum against closed forms, and the symmetries
every kind must respect."""

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure, rattled_two_species_silicon
from pyxtal_reference import so3_power_spectrum

BIG_CELL = np.eye(3) * 30.0


def pair_batch(numbers, separation):
    return make_batch([(numbers, [[0.0, 0.0, 0.0], list(separation)], BIG_CELL)])


@pytest.mark.parametrize("n_max, l_max, cutoff, alpha, weight_on", [
    (3, 3, 3.5, 2.0, False), (4, 5, 3.0, 1.1, True), (1, 0, 3.8, 0.7, False), (2, 8, 4.0, 3.0, True),
])
def test_so3_matches_direct_evaluation(n_max, l_max, cutoff, alpha, weight_on):
    numbers, positions, cell = random_structure(np.random.default_rng(n_max + l_max), 4, species=(1, 8))
    got = kc.compute_pyxtal(**make_batch([(numbers, positions, cell)]), n_max=n_max, l_max=l_max, cutoff=cutoff,
                            alpha=alpha, weight_on=weight_on)
    want = so3_power_spectrum(numbers, positions, cell, n_max, l_max, cutoff, alpha, weight_on)
    assert np.abs(want).max() > 1e-3
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-11 * np.abs(want).max())


def test_so3_large_alpha_cutoff_product_stays_finite():
    # exp(-alpha r^2) underflows and i_l(2 alpha r r_q) overflows separately here.
    numbers, positions, cell = random_structure(np.random.default_rng(3), 3, species=(1, 8), scale=12.0)
    got = kc.compute_pyxtal(**make_batch([(numbers, positions, cell)]), cutoff=9.0, alpha=30.0, l_max=10)
    assert np.all(np.isfinite(got)) and np.abs(got).max() > 0


def test_so3_isolated_atom_and_neighbour_on_the_cutoff_give_zeros():
    got = kc.compute_pyxtal(**pair_batch([1, 1], [3.5, 0.0, 0.0]), cutoff=3.5)
    assert got.shape == (2, 24) and np.all(got == 0.0)


def test_so3_weight_on_flips_only_signs_of_other_elements():
    b = make_batch([random_structure(np.random.default_rng(5), 6, species=(14,))])
    np.testing.assert_array_equal(kc.compute_pyxtal(**b, weight_on=True), kc.compute_pyxtal(**b))
    # A centre whose neighbours are all of the other element: every coefficient changes sign.
    one = pair_batch([1, 8], [1.2, 0.4, -0.3])
    np.testing.assert_array_equal(kc.compute_pyxtal(**one, weight_on=True), kc.compute_pyxtal(**one))


def self_term_row(triples, weight):
    """An isolated atom: U_j = weight I for every j."""
    return [weight ** 3 * (j + 1) if j2 == 0 else None for j1, j2, j in triples]


@pytest.mark.parametrize("kind, number, weight", [(1, 8, 8.0), (2, 8, 1.0), (3, 8, 1.0), (5, 8, 1.0)])
@pytest.mark.parametrize("normalize_u", [False, True])
def test_isolated_atom_holds_only_its_self_term(kind, number, weight, normalize_u):
    b = make_batch([([number], [[1.0, 2.0, 3.0]], BIG_CELL)])
    row = kc.compute_pyxtal(**b, kind=kind, normalize_u=normalize_u, weight_scale=7.0)[0]
    twojmax = 3 if kind == 3 else 6
    triples = kt.bispectrum_index_list(twojmax, 3, kind == 3)
    scale = (4 * np.pi) ** 3 if normalize_u else 1.0
    assert row[0] == pytest.approx(scale * weight ** 3, rel=1e-14)  # B(0,0,0)
    for value, (j1, j2, j) in zip(row, triples):
        if j2 == 0:  # B(j,0,j) = w (j+1) w^2, each block scaled by 4 pi / sqrt(j+1)
            assert value == pytest.approx(weight ** 3 * (j + 1) * (scale / (j + 1) if normalize_u else 1.0), rel=1e-13)


def one_neighbour_components(j, weight, switching, theta0, self_weight=1.0):
    """B(j,0,j) of a centre with one neighbour: U_0 (a scalar) times |self I + c U_j|_F^2,
    where tr U_j = sin((j+1) theta0) / sin(theta0) for the SU(2) element of angle 2 theta0."""
    c = weight * switching
    trace = np.sin((j + 1) * theta0) / np.sin(theta0)
    return (self_weight + c) * ((j + 1) * (self_weight ** 2 + c * c) + 2 * self_weight * c * trace)


@pytest.mark.parametrize("rfac0, rmin0, weight_scale", [(1.0, 0.0, 1.0), (0.8, 0.5, 2.5), (0.99363, 1.9, 0.3)])
def test_one_neighbour_against_its_closed_form(rfac0, rmin0, weight_scale):
    cutoff, d = 3.5, np.array([1.1, -0.9, 1.3])
    r = np.linalg.norm(d)
    b = pair_batch([14, 14], d)
    row = kc.compute_pyxtal(**b, kind=3, twojmax=3, diagonal=3, rfac0=rfac0, rmin0=rmin0,
                            weight_scale=weight_scale, cutoff=cutoff)[0]
    theta0 = (r - rmin0) * rfac0 * np.pi / (cutoff - rmin0)
    s = 1.0 if r <= rmin0 else 0.5 * (np.cos(np.pi * (r - rmin0) / (cutoff - rmin0)) + 1)
    triples = [tuple(t) for t in kt.bispectrum_index_list(3, 3, True)]
    for j in range(4):
        want = one_neighbour_components(j, weight_scale, s, theta0)
        assert row[triples.index((j, 0, j))] == pytest.approx(want, rel=1e-13)


def test_kind1_weights_by_atomic_numbers_and_neighbor_weights_by_atom():
    d = np.array([0.4, 1.2, -0.8])
    r, cutoff = np.linalg.norm(d), 3.5
    theta0 = r * np.pi / cutoff
    s = 0.5 * (np.cos(np.pi * r / cutoff) + 1)
    b = pair_batch([6, 8], d)
    triples = [tuple(t) for t in kt.bispectrum_index_list(6, 3, False)]
    kind1 = kc.compute_pyxtal(**b, kind=1)
    kind2 = kc.compute_pyxtal(**b, kind=2, neighbor_weights=[0.5, 3.0])
    for j in range(7):
        col = triples.index((j, 0, j))
        assert kind1[0, col] == pytest.approx(one_neighbour_components(j, 8.0, s, theta0, 6.0), rel=1e-13)
        assert kind2[0, col] == pytest.approx(one_neighbour_components(j, 3.0, s, theta0), rel=1e-13)
        assert kind2[1, col] == pytest.approx(one_neighbour_components(j, 0.5, s, theta0), rel=1e-13)


def test_pair_cutoffs_from_radii():
    d = [2.0, 0.0, 0.0]
    alone = kc.compute_pyxtal(**make_batch([([14], [[0.0, 0.0, 0.0]], BIG_CELL)]), kind=3)[0]
    # Pair cut-off (0.9 + 1.2) 1.0 = 2.1 > 2: the neighbour counts.
    seen = kc.compute_pyxtal(**pair_batch([14, 14], d), kind=3, neighbor_radii=[0.9, 1.2])
    # (0.9 + 1.0) = 1.9 < 2: it does not, although the list radius 2 max(R) = 2.0 reaches it.
    unseen = kc.compute_pyxtal(**pair_batch([14, 14], d), kind=3, neighbor_radii=[0.9, 1.0])
    assert not np.allclose(seen[0], alone)
    np.testing.assert_array_equal(unseen, [alone, alone])
    # Kinds other than 3 search within `cutoff` only, whatever the pair cut-off.
    far = kc.compute_pyxtal(**pair_batch([14, 14], d), kind=2, cutoff=1.5, neighbor_radii=[2.0, 2.0])
    np.testing.assert_array_equal(far[0], kc.compute_pyxtal(**make_batch([([14], [[0.0] * 3], BIG_CELL)]),
                                                            kind=2)[0])


def test_neighbour_at_its_pair_cutoff_adds_nothing():
    alone = kc.compute_pyxtal(**make_batch([([14], [[0.0, 0.0, 0.0]], BIG_CELL)]), kind=3, cutoff=2.0)
    edge = kc.compute_pyxtal(**pair_batch([14, 14], [2.0, 0.0, 0.0]), kind=3, cutoff=2.0)
    np.testing.assert_allclose(edge, np.vstack([alone, alone]), rtol=1e-15, atol=1e-15)


def test_diagonal_2_odd_columns_are_zero():
    b = make_batch([random_structure(np.random.default_rng(2), 5, species=(1, 8))])
    got = kc.compute_pyxtal(**b, kind=3, twojmax=3, diagonal=2)
    assert got.shape == (5, 4)
    assert np.all(got[:, [1, 3]] == 0.0) and np.all(got[:, [0, 2]] != 0.0)


def test_kind_flag_selects_only_kind_3_lists():
    b = make_batch([random_structure(np.random.default_rng(4), 4, species=(1, 8))])
    for kind in (1, 4):
        np.testing.assert_array_equal(kc.compute_pyxtal(**b, kind=kind, diagonal=2),
                                      kc.compute_pyxtal(**b, kind=kind, diagonal=3))
    for kind in (-3, 1000):
        np.testing.assert_array_equal(kc.compute_pyxtal(**b, kind=kind), kc.compute_pyxtal(**b, kind=2))


def rotation(rng, proper=True):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.linalg.det(q))
    return q if proper else -q


CASES = [
    dict(kind=0), dict(kind=0, n_max=5, l_max=6, weight_on=True), dict(kind=1), dict(kind=2, normalize_u=True),
    dict(kind=3, twojmax=5, diagonal=0, rmin0=0.8, rfac0=0.9), dict(kind=3, twojmax=4, diagonal=1),
]


def invariant_close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(a).max())


@pytest.mark.parametrize("params", CASES)
def test_rotation_translation_and_permutation_invariance(params):
    rng = np.random.default_rng(11)
    numbers, positions, cell = random_structure(rng, 7, species=(1, 8, 14), scale=5.0)
    base = kc.compute_pyxtal(**make_batch([(numbers, positions, cell)]), **params)
    assert np.abs(base).max() > 0
    for proper in (True, False):
        r = rotation(rng, proper)
        invariant_close(kc.compute_pyxtal(**make_batch([(numbers, positions @ r.T, cell @ r.T)]), **params), base)
    moved = positions + np.array([0.37, -1.4, 2.2])
    frac = (moved @ np.linalg.inv(cell)) % 1.0
    invariant_close(kc.compute_pyxtal(**make_batch([(numbers, frac @ cell, cell)]), **params), base)
    order = rng.permutation(len(numbers))
    permuted = kc.compute_pyxtal(**make_batch([(numbers[order], positions[order], cell)]), **params)
    invariant_close(permuted, base[order])


@pytest.mark.parametrize("params", [CASES[1], CASES[3]])
def test_supercell_rows_repeat_the_cell(params):
    numbers, positions, cell = random_structure(np.random.default_rng(8), 5, species=(6, 14), scale=5.5)
    base = kc.compute_pyxtal(**make_batch([(numbers, positions, cell)]), **params)
    shifts = [np.array([i, j, 0]) @ cell for i in range(2) for j in range(3)]
    big = kc.compute_pyxtal(**make_batch([(np.tile(numbers, 6), np.vstack([positions + s for s in shifts]),
                                           cell * np.array([2, 3, 1])[:, None])]), **params)
    invariant_close(big, np.tile(base, (6, 1)))


@pytest.mark.parametrize("params", [CASES[1], CASES[2]])
def test_rows_do_not_depend_on_thread_count_or_batch_neighbours(params):
    structures = [diamond_silicon((2, 1, 1))] + [random_structure(np.random.default_rng(s), 6, species=(1, 8))
                                                 for s in range(3)]
    b = make_batch(structures)
    previous = kt.set_omp_max_threads(1)
    try:
        serial = kc.compute_pyxtal(**b, **params)
        # Two threads split the structures, five the atoms of each structure.
        for threads in (2, 5):
            kt.set_omp_max_threads(threads)
            threaded = kc.compute_pyxtal(**b, **params)
            np.testing.assert_array_equal(serial, threaded)
    finally:
        kt.set_omp_max_threads(previous)
    alone = kc.compute_pyxtal(**make_batch(structures[2:3]), **params)
    first = len(structures[0][0]) + len(structures[1][0])
    np.testing.assert_array_equal(threaded[first:first + 6], alone)


@pytest.mark.parametrize("threads", [1, 4])
def test_kind_3_rows_do_not_depend_on_a_larger_radius_elsewhere_in_the_batch(threads):
    """Kind 3 searches to twice the largest radius: of the structure's own atoms, never of the
    batch's, whose larger search would visit the same neighbours in another order."""
    silicon = rattled_two_species_silicon(1, seed=4)[0]  # on 4 threads, it runs on the whole team
    small = random_structure(np.random.default_rng(6), 3, species=(1, 8), scale=5.0)
    rng = np.random.default_rng(7)
    radii = [np.where(silicon[0] == 6, 0.8, 1.15), np.full(3, 1.9)]
    weights = [rng.uniform(0.5, 2.0, 64), rng.uniform(0.5, 2.0, 3)]
    params = dict(kind=3, twojmax=4, rmin0=0.2, rcutfac=1.1)
    previous = kt.set_omp_max_threads(threads)
    try:
        alone = [kc.compute_pyxtal(**make_batch([st]), **params, neighbor_radii=r.tolist(), neighbor_weights=w.tolist())
                 for st, r, w in zip([silicon, small], radii, weights)]
        beside = kc.compute_pyxtal(**make_batch([small, silicon]), **params,
                                   neighbor_radii=np.r_[radii[1], radii[0]].tolist(),
                                   neighbor_weights=np.r_[weights[1], weights[0]].tolist())
    finally:
        kt.set_omp_max_threads(previous)
    assert np.array_equal(beside[3:], alone[0]) and np.array_equal(beside[:3], alone[1])


def test_empty_batch_and_empty_structure():
    b = make_batch([([], np.zeros((0, 3)), BIG_CELL), ([14], [[0.0, 0.0, 0.0]], BIG_CELL)])
    assert kc.compute_pyxtal(**b).shape == (1, 24)
    assert kc.compute_pyxtal(**make_batch([]), kind=1).shape == (0, 30)
