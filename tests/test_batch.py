import numpy as np
import pytest

import _kelvane_testing as kt
from batch_helpers import make_batch

VALIDATORS = ["structure", "periodic", "offsets"]


def two_atom_batch(**changes):
    batch = make_batch([([1, 1], [[0, 0, 0], [1, 1, 1]], np.eye(3) * 3)])
    batch.update({k: np.asarray(v) for k, v in changes.items()})
    return batch


@pytest.mark.parametrize("which", VALIDATORS)
def test_valid_batch_passes(which):
    kt.validate(**two_atom_batch(), which=which)


@pytest.mark.parametrize("which", VALIDATORS)
def test_no_structures_is_accepted_whatever_else(which):
    batch = make_batch([])
    batch["numbers"] = np.array([0, -5], np.int32)
    batch["positions"] = np.full((2, 3), np.nan)
    batch["offsets"] = np.array([7], np.int64)
    kt.validate(**batch, which=which)


@pytest.mark.parametrize("changes, message", [
    (dict(offsets=np.zeros(0, np.int64), cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3))), "invalid StructureBatch array shapes"),
    (dict(positions=np.zeros((2, 2))), "invalid StructureBatch array shapes"),
    (dict(numbers=np.ones((2, 1))), "invalid StructureBatch array shapes"),
    (dict(cells=np.zeros((1, 9))), "invalid StructureBatch array shapes"),
    (dict(cells=np.zeros((2, 3, 3)), offsets=np.array([0, 1, 2, 2])), "StructureBatch arrays have inconsistent lengths"),
    (dict(numbers=np.ones(3)), "StructureBatch arrays have inconsistent lengths"),
    (dict(pbc=np.ones((2, 3))), "StructureBatch arrays have inconsistent lengths"),
])
def test_shape_and_length_errors(changes, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kt.validate(**two_atom_batch(**changes), which="structure")


def batch_with(offsets, cells=None, pbc=None, numbers=None, positions=None):
    n_atoms = len(numbers) if numbers is not None else 3
    n_structures = len(offsets) - 1
    return dict(
        numbers=np.asarray(numbers if numbers is not None else [1] * n_atoms, np.int32),
        positions=np.asarray(positions if positions is not None else np.zeros((n_atoms, 3)), float),
        cells=np.asarray(cells if cells is not None else [np.eye(3)] * n_structures, float),
        pbc=np.asarray(pbc if pbc is not None else np.ones((n_structures, 3)), np.int32),
        offsets=np.asarray(offsets, np.int64))


SINGULAR = np.diag([1.0, 1.0, 1e-15])


@pytest.mark.parametrize("batch, expected", [
    (batch_with([0, 3, 2], numbers=[1, 1]), ["offsets must be monotonic"] * 3),
    (batch_with([1, 3], cells=[SINGULAR]),
     ["cell matrix is singular", "offsets do not describe the flattened arrays", "offsets do not describe the flattened arrays"]),
    (batch_with([0, 2], numbers=[0, 1], positions=[[0, 0, 0], [np.inf, 0, 0]]),
     ["positions must be finite", "atomic numbers must be positive", None]),
    (batch_with([0, 3], pbc=[[1, 1, 0]]), ["only fully periodic structures are supported"] * 2 + [None]),
    (batch_with([0, 3], cells=[SINGULAR]), ["cell matrix is singular"] * 2 + [None]),
    (batch_with([0, 3], cells=[np.diag([1.0, np.nan, 1.0])]), ["cell matrix is singular"] * 2 + [None]),
    (batch_with([0, 3], positions=[[0, 0, 0], [0, np.nan, 0], [0, 0, 0]]), ["positions must be finite"] * 2 + [None]),
    (batch_with([0, 3], numbers=[1, 0, 1]), [None, "atomic numbers must be positive", None]),
    (batch_with([0, 2]), ["offsets do not describe the flattened arrays"] * 3),
])
def test_validator_messages_in_order(batch, expected):
    for which, message in zip(VALIDATORS, expected):
        if message is None:
            kt.validate(**batch, which=which)
        else:
            with pytest.raises(ValueError, match=f"^{message}$"):
                kt.validate(**batch, which=which)


def test_cell_inverse_and_determinant():
    rng = np.random.default_rng(0)
    cell = rng.normal(size=(3, 3))
    np.testing.assert_allclose(np.array(kt.invert_cell(cell.ravel().tolist())).reshape(3, 3), np.linalg.inv(cell), rtol=1e-12, atol=1e-12)
    assert kt.cell_determinant(cell.ravel().tolist()) == pytest.approx(np.linalg.det(cell), rel=1e-12)


@pytest.mark.parametrize("species, first", [([8, 1, 8], {8: 0, 1: 1}), ([0, 1], {0: 0, 1: 1})])
def test_species_maps(species, first):
    assert kt.build_first_species_index(species) == first
    if len(set(species)) < len(species):
        with pytest.raises(ValueError, match="^species must not contain duplicates$"):
            kt.build_species_index(species)
    else:
        assert kt.build_species_index(species) == {z: i for i, z in enumerate(species)}


@pytest.mark.parametrize("numbers, species, message", [
    ([], [], None),
    ([1], [], "batch contains an atomic number outside calculator species"),
    ([0], [], "atomic numbers must be positive"),
    ([0], [0, 1], "atomic numbers must be positive"),
    ([99, -1], [1], "batch contains an atomic number outside calculator species"),
    ([1, 8], [8, 1, 8], "species must not contain duplicates"),
    ([1, 8], [8, 1], None),
])
def test_check_batch_species(numbers, species, message):
    batch = batch_with([0, len(numbers)], numbers=numbers, positions=np.zeros((len(numbers), 3)))
    if message is None:
        kt.check_batch_species(**batch, species=species)
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            kt.check_batch_species(**batch, species=species)
