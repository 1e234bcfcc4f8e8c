"""Rotation, translation, permutation and supercell invariance of SOAP rows."""

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _kelvane_core as kc
from batch_helpers import make_batch, random_structure
from soap_helpers import options


@pytest.fixture(scope="module")
def structure():
    rng = np.random.default_rng(42)
    return random_structure(rng, 6, species=(1, 8), scale=4.5, skew=0.2)


def rows(o, structures, **call):
    return kc.SoapCalculator(o).compute(**make_batch(structures), inner_average=False, **call)


def close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-11 * np.abs(b).max())


@pytest.mark.parametrize("basis", ["gaussian", "polynomial"])
@pytest.mark.parametrize("l_max", [3, 4, 5, 6, 7, 8])
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_invariances(structure, basis, l_max, compression):
    numbers, positions, cell = structure
    o = options(species=(1, 8), n_max=3, l_max=l_max, r_cut=3.0, sigma=0.5, basis=basis, compression=compression)
    base = rows(o, [structure])
    assert np.abs(base).max() > 0

    q = Rotation.from_rotvec([0.3, -1.1, 0.7]).as_matrix()
    close(rows(o, [(numbers, positions @ q.T, cell @ q.T)]), base)

    close(rows(o, [(numbers, positions + np.array([0.37, -1.9, 2.6]), cell)]), base)

    perm = np.random.default_rng(l_max).permutation(len(numbers))
    close(rows(o, [(numbers[perm], positions[perm], cell)]), base[perm])

    shift = cell[0]
    super_cell = np.array([2 * cell[0], cell[1], cell[2]])
    super_numbers = np.concatenate([numbers, numbers])
    super_positions = np.concatenate([positions, positions + shift])
    close(rows(o, [(super_numbers, super_positions, super_cell)]), np.concatenate([base, base]))

    for flags in (dict(inner_average=True), dict(outer_average=True)):
        one = kc.SoapCalculator(o).compute(**make_batch([structure]), **flags)
        two = kc.SoapCalculator(o).compute(**make_batch([(super_numbers, super_positions, super_cell)]), **flags)
        close(two, one)
