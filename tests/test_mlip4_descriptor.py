"""The MLIP-4 descriptor of MtpCalculator: every column against a NumPy einsum
over full moment tensors, invariances, thread and batch independence, messages
in their order, progress and cancellation."""

import json

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure
from mlip4_helpers import contract, document, factor_count, free_rank, function, geometric_tensor, write
from mtp_helpers import periodic_neighbors, potential_calculator, random_rotation
from running_calls import cancel_growing

SPECIES = (6, 14)
FUNCTIONS = [
    [0, 0], [1, 0], [0, 1], [1, 2], [0, 2], [0, 3], [1, 1],
    function([0, 0], [[1, 1], [1, 1]]),
    function([0, 1], [[2, 2], [2, 2]]),
    function([1, 0], [[2, 2], [2, 2]]),
    function([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]]),
    function([1, 0, 0], [[1, 1, 0], [1, 2, 1], [0, 1, 1]]),
    function([0, 0, 0, 1], [[1, 1, 0, 0], [1, 2, 1, 0], [0, 1, 3, 2], [0, 0, 2, 2]]),
    function([0, 1], [[2, 1], [1, 1]]),  # free rank 1: no column
]
RADIAL = ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 0.8, "maxdist": 3.2}]


@pytest.fixture(scope="module")
def potential(tmp_path_factory):
    doc = document(FUNCTIONS, species=(0, 1), radial=RADIAL)
    doc["PairDescriptorPot"]["hypers"] = [1.5]
    return write(tmp_path_factory.mktemp("mlip4"), doc), doc


def oracle(doc, numbers, positions, cell, species):
    """Rows by direct evaluation: radial bases, radial functions, full tensors, einsum."""
    block = doc["PairDescriptorPot"]
    cls, params = block["radial_basis"]
    s_count = len(block["species_order"])
    functions = sorted({tuple(f) for f in doc["mtp_basis"]["basis_functions"]}, key=lambda f: (factor_count(f), f))
    scalars = [list(f) for f in functions if free_rank(list(f)) == 0]
    r_count = 1 + max(f[i] for f in functions for i in range(factor_count(list(f))))
    b = params["basis_size"]
    coeffs = np.array(block["params"][: s_count * s_count * r_count * b]).reshape(s_count, s_count, r_count, b)
    scale = block.get("hypers", [1.0])[0]
    index = {z: k for k, z in enumerate(species)}
    rows = []
    for i in range(len(numbers)):
        d, r, atoms = periodic_neighbors(positions, cell, i, params.get("maxdist", params.get("cutoff")))
        si = index[numbers[i]]
        sj = np.array([index[numbers[j]] for j in atoms], int)
        radial = np.zeros((len(r), r_count))
        for k in range(len(r)):
            t = kt.mlip4_radial_values(cls, json.dumps(params), [r[k] ** 2], si, int(sj[k]))[0]
            radial[k] = (coeffs[si, sj[k]] @ t) * scale
        units = d / r[:, None] if len(r) else np.zeros((0, 3))
        rows.append([float(contract(f, lambda mu, rank: geometric_tensor(radial[:, mu], units, rank)))
                     for f in scalars])
    return np.array(rows).reshape(len(numbers), len(scalars))


def structures(seed=2, count=3):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, int(rng.integers(2, 7)), species=SPECIES, scale=4.0) for _ in range(count)]


def test_every_column_equals_the_full_tensor_contraction(potential):
    path, doc = potential
    calc = potential_calculator(path, SPECIES)
    assert calc.official_format == "MLIP-4" and calc.official_radial_funcs_count == 2
    assert calc.feature_count == 8  # the scalar functions
    for numbers, positions, cell in structures():
        rows = calc.compute(**make_batch([(numbers, positions, cell)]))
        expected = oracle(doc, numbers, positions, cell, SPECIES)
        assert np.abs(expected).max() > 1e-3
        np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-12)


def test_swapped_species_take_the_other_coefficient_blocks(potential):
    path, doc = potential
    numbers, positions, cell = structures(seed=4, count=1)[0]
    rows = potential_calculator(path, SPECIES[::-1]).compute(**make_batch([(numbers, positions, cell)]))
    np.testing.assert_allclose(rows, oracle(doc, numbers, positions, cell, SPECIES[::-1]), rtol=1e-10, atol=1e-12)


def test_invariances(potential):
    path, _ = potential
    calc = potential_calculator(path, SPECIES)
    rng = np.random.default_rng(9)
    numbers, positions, cell = structures(seed=5, count=1)[0]
    ref = calc.compute(**make_batch([(numbers, positions, cell)]))
    q = random_rotation(rng)
    moved = positions @ q.T + rng.normal(size=3)
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers, moved, cell @ q.T)])), ref, rtol=1e-9, atol=1e-9)
    perm = rng.permutation(len(numbers))
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers[perm], positions[perm], cell)])), ref[perm],
                               rtol=1e-12, atol=1e-12)
    big = np.array([(p + np.array([i, j, k]) @ cell) for i in range(2) for j in range(2) for k in range(1)
                    for p in positions])
    z = np.tile(numbers, 4)
    rows = calc.compute(**make_batch([(z, big, cell * np.array([[2], [2], [1]]))]))
    np.testing.assert_allclose(rows, np.tile(ref, (4, 1)), rtol=1e-9, atol=1e-9)


def test_threads_and_batches_give_identical_rows(potential):
    path, _ = potential
    parts = structures(seed=6, count=5)
    batch = make_batch(parts)
    one = potential_calculator(path, SPECIES, num_threads=1).compute(**batch)
    many = potential_calculator(path, SPECIES, num_threads=4).compute(**batch)
    np.testing.assert_array_equal(one, many)
    start = 0
    for part in parts:
        alone = potential_calculator(path, SPECIES, num_threads=3).compute(**make_batch([part]))
        np.testing.assert_array_equal(alone, one[start:start + len(part[0])])
        start += len(part[0])


def test_isolated_atoms_and_the_cutoff(tmp_path):
    doc = document([[0, 0], function([0, 0], [[1, 1], [1, 1]])], species=(0,), radial=RADIAL)
    calc = potential_calculator(write(tmp_path, doc), [14])
    cell = np.eye(3) * 20.0
    far = calc.compute(**make_batch([([14, 14], [[0, 0, 0], [5, 0, 0]], cell)]))
    np.testing.assert_array_equal(far, np.zeros((2, 2)))
    edge = calc.compute(**make_batch([([14, 14], [[0, 0, 0], [3.2, 0, 0]], cell)]))
    np.testing.assert_array_equal(edge, np.zeros((2, 2)))  # evaluated, but the basis vanishes at maxdist
    near = calc.compute(**make_batch([([14, 14], [[0, 0, 0], [3.0, 0, 0]], cell)]))
    assert np.all(near != 0)
    # A lone atom sees its own images in a small cell.
    lone = calc.compute(**make_batch([([14], [[0, 0, 0]], np.eye(3) * 3.0)]))
    assert lone[0, 0] > 0 and lone[0, 1] == 0.0  # the six images' vectors cancel


def test_empty_batches(potential):
    path, _ = potential
    calc = potential_calculator(path, SPECIES)
    empty = make_batch([])
    assert calc.compute(**empty).shape == (0, 8)
    control = kc.ComputeControl()
    rows = calc.compute(**make_batch([([], np.zeros((0, 3)), np.eye(3) * 4)] * 2), control=control)
    assert rows.shape == (0, 8) and control.completed() == 2
    loose = dict(numbers=np.array([14, 6, 9], np.int32), positions=np.zeros((3, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    np.testing.assert_array_equal(calc.compute(**loose), np.zeros((3, 8)))  # atoms outside every structure


def test_messages_in_their_order(tmp_path, potential):
    path, _ = potential
    numbers, positions, cell = diamond_silicon()
    bad = make_batch([(numbers, positions, cell)])
    bad["offsets"] = np.array([0, 4], np.int64)
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        potential_calculator(path, [14]).compute(**bad)
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match calculator species$"):
        potential_calculator(path, [14]).compute(**make_batch([(numbers, positions, cell)]))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        potential_calculator(path, [14, 14]).compute(**make_batch([(numbers, positions, cell)]))
    mixed = make_batch([(numbers, positions, cell), (np.full(8, 8), positions, cell)])
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        potential_calculator(path, SPECIES).compute(**mixed)


def test_damped_dispersion_coverage(tmp_path):
    # Three parameters cover species index 0 only.
    radial = ["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0, "params": [-0.3, 2.8, 1.0]}]
    doc = document([[0, 0]], species=(0, 1), radial=radial)
    calc = potential_calculator(write(tmp_path, doc), [14, 6])
    cell = np.eye(3) * 20.0
    assert calc.compute(**make_batch([([14, 14], [[0, 0, 0], [2.5, 0, 0]], cell)])).shape == (2, 1)
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        calc.compute(**make_batch([([14, 6], [[0, 0, 0], [2.5, 0, 0]], cell)]))
    # Atoms are checked in order, each atom's species before its pairs.
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        calc.compute(**make_batch([([14, 6, 8], [[0, 0, 0], [2.5, 0, 0], [9, 9, 9]], cell)]))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        calc.compute(**make_batch([([8, 14, 6], [[9, 9, 9], [0, 0, 0], [2.5, 0, 0]], cell)]))
    # Pairs beyond the cut-off are never evaluated, so they need no coverage.
    assert calc.compute(**make_batch([([14, 6], [[0, 0, 0], [6.0, 0, 0]], cell)])).shape == (2, 1)


def test_progress_and_cancellation(potential):
    path, _ = potential
    calc = potential_calculator(path, SPECIES, num_threads=2)
    batch = make_batch(structures(seed=8, count=4))
    control = kc.ComputeControl()
    calc.compute(**batch, control=control)
    calc.compute(**batch, control=control)
    assert (control.completed(), control.total()) == (8, 0)
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(**batch, control=control)
    assert control.completed() == 8


def test_cancel_from_another_thread(tmp_path):
    functions = [[0, 0], [0, 2], [0, 4], function([0, 0], [[2, 2], [2, 2]]), function([0, 0], [[4, 4], [4, 4]]),
                 function([0, 0, 0], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])]
    radial = ["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1.0, "maxdist": 5.0}]
    calc = potential_calculator(write(tmp_path, document(functions, radial=radial)), [14], num_threads=2)

    # Cancelled once a structure has started (the calculator counts each one it starts, without a reset); a
    # batch that ended first is tried larger.
    def call_on(scale):
        batch = make_batch([diamond_silicon((3, 3, 3))] * 200 * scale)
        return lambda control: calc.compute(**batch, control=control)

    outcome, scale = cancel_growing(call_on, started="completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert 0 < outcome.control.completed() < 200 * scale and outcome.control.total() == -1


def test_overflowing_rows_are_refused(tmp_path):
    functions = [[0, 0], function([0, 0], [[0, 0], [0, 0]])]
    doc = document(functions, radial=RADIAL, params=[1e200] * 3 + [0.0] * 3)
    calc = potential_calculator(write(tmp_path, doc), [14])
    with pytest.raises(ValueError, match="^MLIP-4 MTP features are not finite$"):
        calc.compute(**make_batch([([14, 14], [[0, 0, 0], [1.5, 0, 0]], np.eye(3) * 20.0)]))
