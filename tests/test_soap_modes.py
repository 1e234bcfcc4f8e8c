"""Column layouts of the four compression modes and the relations between them."""

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import make_batch, random_structure
from soap_helpers import as_dict, options, spectrum_pairs

N, L_MAX = 3, 4


@pytest.fixture(scope="module")
def two_species():
    return random_structure(np.random.default_rng(5), 7, species=(1, 8), scale=4.5, skew=0.2)


def per_atom(structure, **fields):
    o = options(species=fields.pop("species", (1, 8)), n_max=N, l_max=L_MAX, r_cut=3.0, sigma=0.5, **fields)
    return kc.SoapCalculator(o).compute(**make_batch([structure]), inner_average=False), o


def centre_coefficients(o, structure):
    numbers, positions, cell = structure
    return np.array([kt.soap_centre_coefficients(as_dict(o), np.asarray(numbers, np.int32), positions,
                                                 np.asarray(cell).ravel(), i) for i in range(len(numbers))])


def pair_block(mode0, s, t, S):
    """p(c[s][v], c[t][w], l) as an (L, n, n) array, read from the mode-0 columns."""
    if s > t:
        return pair_block(mode0, t, s, S).transpose(0, 2, 1)
    tri = N * (N + 1) // 2
    L = L_MAX + 1
    start = 0
    for a in range(S):
        for b in range(a, S):
            size = L * (tri if a == b else N * N)
            if (a, b) == (s, t):
                block = mode0[start:start + size]
                if a != b:
                    return block.reshape(L, N, N)
                full = np.zeros((L, N, N))
                iu = np.triu_indices(N)
                for l in range(L):
                    full[l][iu] = block[l * tri:(l + 1) * tri]
                    full[l] = full[l] + np.triu(full[l], 1).T
                return full
            start += size
    raise AssertionError


@pytest.mark.parametrize("basis", ["gaussian", "polynomial"])
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_layout_matches_independent_spectrum(two_species, basis, compression):
    got, o = per_atom(two_species, compression=compression, basis=basis)
    c = centre_coefficients(o, two_species)
    want = np.array([spectrum_pairs(ci, compression, L_MAX) for ci in c])
    assert got.shape == want.shape == (7, kc.SoapCalculator(o).feature_count)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


def test_inner_average_is_spectrum_of_mean_coefficients(two_species):
    _, o = per_atom(two_species)
    mean = centre_coefficients(o, two_species).mean(axis=0)
    got = kc.SoapCalculator(o).compute(**make_batch([two_species]))
    np.testing.assert_allclose(got[0], spectrum_pairs(mean, 0, L_MAX), rtol=1e-12)


def test_one_species_modes_agree():
    structure = random_structure(np.random.default_rng(8), 5, species=(14,), scale=4.5)
    rows = [per_atom(structure, species=(14,), compression=m)[0] for m in range(4)]
    np.testing.assert_array_equal(rows[1], rows[0])
    np.testing.assert_array_equal(rows[3], rows[0])
    mode2 = rows[2].reshape(len(rows[2]), L_MAX + 1, N, N)
    np.testing.assert_allclose(mode2, mode2.transpose(0, 1, 3, 2), rtol=1e-13)


def test_mode3_is_the_same_species_blocks_of_mode0(two_species):
    mode0, _ = per_atom(two_species, compression=0)
    mode3, _ = per_atom(two_species, compression=3)
    tri = (L_MAX + 1) * N * (N + 1) // 2
    cross = (L_MAX + 1) * N * N
    np.testing.assert_array_equal(mode3[:, :tri], mode0[:, :tri])
    np.testing.assert_array_equal(mode3[:, tri:], mode0[:, tri + cross:])


def test_mode2_rebuilt_from_mode0(two_species):
    mode0, _ = per_atom(two_species, compression=0)
    mode2, _ = per_atom(two_species, compression=2)
    for atom in range(len(mode0)):
        rebuilt = np.concatenate([sum(pair_block(mode0[atom], s, t, 2) for t in range(2)).ravel() for s in range(2)])
        np.testing.assert_allclose(mode2[atom], rebuilt, rtol=1e-11, atol=1e-13 * np.abs(rebuilt).max())


def test_species_weights_scale_blocks(two_species):
    plain, _ = per_atom(two_species)
    weighted, _ = per_atom(two_species, species_weights=[0.5, -3.0])
    blocks = [(0, 0, 0.25), (0, 1, -1.5), (1, 1, 9.0)]
    start = 0
    for s, t, factor in blocks:
        size = (L_MAX + 1) * (N * (N + 1) // 2 if s == t else N * N)
        np.testing.assert_allclose(weighted[:, start:start + size], factor * plain[:, start:start + size], rtol=1e-12)
        start += size


def test_absent_species_leaves_its_blocks_zero():
    structure = random_structure(np.random.default_rng(2), 4, species=(8,), scale=4.0)
    rows, _ = per_atom(structure, species=(1, 8))
    tri = (L_MAX + 1) * N * (N + 1) // 2
    cross = (L_MAX + 1) * N * N
    assert not rows[:, :tri + cross].any()
    assert rows[:, tri + cross:].any()
