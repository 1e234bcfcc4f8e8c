"""NEP descriptor values: closed forms, a NumPy oracle, invariances, supercells, serial and parallel
paths, batch checks and cancellation."""

import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
from nep_helpers import calculator, chebyshev_basis, nep_oracle, write_model
from running_calls import cancel_growing

BOX = np.eye(3) * 20.0
ALL_FLAGS = (4, 1, 1, 1, 1, 1, 1)


def model_and_calc(tmp_path, num_threads=0, name="nep.txt", **kwargs):
    model = write_model(tmp_path / name, **kwargs)
    return model, calculator(tmp_path / name, num_threads)


def test_single_neighbour_closed_forms(tmp_path):
    """With one neighbour every order-l sum gives (2l + 1)/(4π)·a², and each flag term a multiple of
    a power of a, whatever the direction."""
    model, calc = model_and_calc(tmp_path, n_max=(2, 1), basis=(5, 3), l_max=(8, 1, 1, 1, 1, 1, 1),
                                 cutoffs=(5.0, 4.0), scales=np.ones(3 + 2 * 14))
    d = 2.7
    rng = np.random.default_rng(5)
    for direction in [np.array([0.0, 0.0, 1.0]), rng.normal(size=3), rng.normal(size=3)]:
        u = direction / np.linalg.norm(direction)
        row = calc.compute(**make_batch([([14, 14], [[3.0, 4.0, 5.0], [3.0, 4.0, 5.0] + d * u], BOX)]))[0]
        radial = model["radial"].reshape(3, 6) @ chebyshev_basis(5, 5.0, d)
        a = model["angular"].reshape(2, 4) @ chebyshev_basis(3, 4.0, d)
        np.testing.assert_allclose(row[:3], radial, rtol=1e-13)
        terms = row[3:].reshape(14, 2)
        for l in range(1, 9):
            # the weights are tabulated to 11 to 16 digits
            np.testing.assert_allclose(terms[l - 1], (2 * l + 1) / (4 * math.pi) * a * a, rtol=1e-10)
        # only the m = 0 sums survive along z: s0 = a, s3 = 2a, s8 = 2a, s15 = 8a
        flags = [-0.007499480826664 * 8, 0.026596810706114, 0.027493550848847 * 2,
                 -0.016836292699234 * 4, 0.008572620635186 * 8, 0.004860219061029 * 16]
        powers = [3, 4, 3, 3, 3, 3]
        for f in range(6):
            np.testing.assert_allclose(terms[8 + f], flags[f] * a ** powers[f], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("kwargs", [
    dict(elements=("Si",), l_max=(4, 2, 1)),
    dict(elements=("Si", "C"), cutoffs=[(5.0, 4.0), (4.0, 3.0)], l_max=(4, 2, 1), version=3),
    dict(elements=("Si", "C"), cutoffs=[(4.5, 4.0), (3.5, 3.6)], l_max=(3, 0, 1), version=5, ann=(2, 0)),
    dict(elements=("C", "Si", "C"), l_max=(2, 1, 0), basis=(0, 0), n_max=(3, 2), ann=(2, 3)),
    dict(elements=("Si", "C"), l_max=(0, 1, 1), basis=(8, 2)),
])
def test_against_numpy_oracle(tmp_path, kwargs):
    model, calc = model_and_calc(tmp_path, **kwargs)
    rng = np.random.default_rng(7)
    species = sorted(set(model["numbers"]))
    structures = [random_structure(rng, n, species=species, scale=scale) for n, scale in ((6, 4.5), (3, 3.0))]
    out = calc.compute(**make_batch(structures))
    ref = np.vstack([nep_oracle(model, *s) for s in structures])
    np.testing.assert_allclose(out, ref, rtol=1e-10, atol=1e-12)
    if model["L"] == 0:
        assert not out[:, model["n_r"]:].any()  # flag terms read sums that stay zero


@pytest.mark.parametrize("l_max", [ALL_FLAGS, (8, 0, 0)])
def test_invariances(tmp_path, l_max):
    _, calc = model_and_calc(tmp_path, elements=("Si", "C"), cutoffs=[(5.0, 4.0), (4.0, 3.5)], l_max=l_max,
                             n_max=(3, 3), basis=(6, 6))
    rng = np.random.default_rng(2)
    z, pos, cell = random_structure(rng, 7, species=(6, 14), scale=4.0)
    base = calc.compute(**make_batch([(z, pos, cell)]))
    assert np.abs(base).max() > 1e-3

    rot = Rotation.random(random_state=3).as_matrix()
    rotated = calc.compute(**make_batch([(z, pos @ rot.T, cell @ rot.T)]))
    np.testing.assert_allclose(rotated, base, rtol=1e-9, atol=1e-11)

    shifted = calc.compute(**make_batch([(z, pos + np.array([0.3, -7.1, 2.2]), cell)]))
    np.testing.assert_allclose(shifted, base, rtol=1e-9, atol=1e-11)

    perm = rng.permutation(len(z))
    permuted = calc.compute(**make_batch([(z[perm], pos[perm], cell)]))
    np.testing.assert_allclose(permuted, base[perm], rtol=1e-10, atol=1e-12)

    super_pos = np.vstack([pos, pos + cell[0]])
    super_cell = cell.copy()
    super_cell[0] *= 2
    supercell = calc.compute(**make_batch([(np.tile(z, 2), super_pos, super_cell)]))
    np.testing.assert_allclose(supercell, np.vstack([base, base]), rtol=1e-9, atol=1e-11)


def test_serial_and_parallel_paths_are_bitwise_equal(tmp_path):
    rng = np.random.default_rng(4)
    structures = [random_structure(rng, n, species=(6, 14), scale=4.0) for n in (5, 9, 1)]
    structures.insert(1, (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0))
    structures.append(diamond_silicon((2, 2, 2)))
    batch = make_batch(structures)
    results = []
    for threads in (1, 0, 2, 5):
        _, calc = model_and_calc(tmp_path, threads, elements=("Si", "C"), l_max=ALL_FLAGS, basis=(8, 5))
        results.append(calc.compute(**batch))
        results.append(calc.compute(**make_batch(structures[-1:])))
    for r in results[2::2]:
        assert np.array_equal(r, results[0])
    for r in results[3::2]:
        assert np.array_equal(r, results[1])
    assert np.array_equal(results[1], results[0][-64:])


@pytest.mark.parametrize("threads", [1, 0])
def test_atoms_outside_every_structure_get_zero_rows(tmp_path, threads):
    _, calc = model_and_calc(tmp_path, threads)
    batch = dict(numbers=np.full(3, 14, np.int32), positions=np.zeros((3, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    out = calc.compute(**batch)
    assert out.shape == (3, calc.feature_count) and not out.any()


def test_image_of_the_centre_is_an_ordinary_neighbour(tmp_path):
    model, calc = model_and_calc(tmp_path, cutoffs=(5.0, 4.0), l_max=(4, 2, 1))
    cell = np.diag([3.1, 9.0, 9.0])
    out = calc.compute(**make_batch([([14], [[0.5, 0.5, 0.5]], cell)]))
    np.testing.assert_allclose(out, nep_oracle(model, [14], [[0.5, 0.5, 0.5]], cell), rtol=1e-10, atol=1e-12)
    assert out[0, 0] != 0.0


def test_duplicate_element_uses_its_first_type(tmp_path):
    model, calc = model_and_calc(tmp_path, elements=("Si", "C", "Si"), cutoffs=[(5.0, 4.0), (4.0, 3.0), (3.0, 2.0)])
    rng = np.random.default_rng(9)
    z, pos, cell = random_structure(rng, 6, species=(6, 14), scale=4.0)
    np.testing.assert_allclose(calc.compute(**make_batch([(z, pos, cell)])), nep_oracle(model, z, pos, cell),
                               rtol=1e-10, atol=1e-12)


def test_batch_checks(tmp_path):
    _, calc = model_and_calc(tmp_path, elements=("Si",))
    good = make_batch([diamond_silicon()] * 2)
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 6$"):
        # the type check runs before any neighbour search, so the singular first cell is not reached
        calc.compute(**make_batch([([14], [[0, 0, 0]], np.zeros((3, 3))), ([14, 6], [[0, 0, 0], [1, 1, 1]], BOX)]))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        calc.compute(**make_batch([([14], [[0, 0, 0]], np.zeros((3, 3)))]))
    bad = dict(good, offsets=np.array([0, 9, 16], np.int64)[[0, 2, 1]])
    with pytest.raises(ValueError, match="^offsets must be monotonic$"):
        calc.compute(**bad)
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(**dict(good, offsets=np.array([0, 7, 15], np.int64)))
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        calc.compute(**dict(good, positions=good["positions"][:3]))
    for bad_value in (np.nan, np.inf):
        positions = good["positions"].copy()
        positions[3, 1] = bad_value
        with pytest.raises(ValueError, match="^positions must be finite$"):
            calc.compute(**dict(good, positions=positions))
    # pbc flags are not read; an empty batch is not checked at all
    assert np.array_equal(calc.compute(**dict(good, pbc=np.zeros((2, 3), np.int32))), calc.compute(**good))
    empty = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((1, 3, 3)),
                 pbc=np.zeros((1, 3), np.int32), offsets=np.array([0, 5], np.int64))
    assert calc.compute(**empty).shape == (0, calc.feature_count)


def test_overflowing_values_are_refused(tmp_path):
    _, calc = model_and_calc(tmp_path, scales=np.full(35, 1e308), n_max=(4, 4), basis=(8, 8), l_max=(4, 2, 1))
    with pytest.raises(ValueError, match="^NEP features are not finite$"):
        calc.compute(**make_batch([diamond_silicon()]))


@pytest.mark.parametrize("threads", [1, 0])
def test_control_is_neither_reset_nor_counted(tmp_path, threads):
    _, calc = model_and_calc(tmp_path, threads)
    batch = make_batch([diamond_silicon()] * 3)
    control = kc.ComputeControl()
    calc.compute(**batch, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 0)
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(**batch, control=control)
    assert control.cancelled()


@pytest.mark.parametrize("threads", [1, 2])
def test_cancellation_from_another_thread(tmp_path, threads):
    # A heavy basis, cancelled once the calling thread has computed a while (the calculator neither resets
    # nor counts); a batch that ended first is tried larger.
    _, calc = model_and_calc(tmp_path, threads, n_max=(100, 20), basis=(200, 200), l_max=(4, 2, 1), ann=(1, 0))

    def call_on(scale):
        batch = make_batch([diamond_silicon((4, 4, 4))] * 20 * scale)
        return lambda control: calc.compute(**batch, control=control)

    outcome, _ = cancel_growing(call_on, started="cpu", scales=(1, 4, 16))
    assert outcome.cancelled, outcome


def test_cancellation_inside_one_heavy_atom(tmp_path):
    """One atom with thousands of neighbours and a large basis: the cancel lands inside it."""
    _, calc = model_and_calc(tmp_path, 1, n_max=(100, 0), basis=(2000, 0), l_max=(0, 0, 0), cutoffs=(40.0, 1.0),
                             ann=(1, 0))

    def call_on(scale):  # scale times the neighbours
        batch = make_batch([([14], [[0.1, 0.2, 0.3]], np.eye(3) * 3.0 / scale ** (1 / 3))])
        return lambda control: calc.compute(**batch, control=control)

    outcome, _ = cancel_growing(call_on, started="cpu")
    assert outcome.cancelled, outcome
