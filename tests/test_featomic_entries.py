"""Entries of the Featomic-defined descriptors: signatures, widths and the order of their checks."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch

GOOD_CELL = np.eye(3) * 6.0
SINGULAR_CELL = np.diag([6.0, 6.0, 0.0])


def batch(numbers=(1, 1), cell=GOOD_CELL, offsets=None):
    b = make_batch([(list(numbers), [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]][: len(numbers)], cell)])
    if offsets is not None:
        b["offsets"] = np.asarray(offsets, dtype=np.int64)
        b["cells"] = np.repeat(b["cells"], len(offsets) - 1, axis=0)
        b["pbc"] = np.ones((len(offsets) - 1, 3), np.int32)
    return b


OFFSETS_NOT_COVERING = "offsets do not describe the flattened arrays"
PARAMS = "invalid Featomic descriptor parameters"

SORTED_DISTANCES_CASES = [
    # (batch, species, cutoff, max_neighbors, message): each case also fails every later check
    (batch(offsets=[0, 2, 1]), [1, 1], np.nan, 0, "offsets must be monotonic"),
    (batch(offsets=[1, 2]), [1, 1], np.nan, 0, OFFSETS_NOT_COVERING),
    (batch(cell=SINGULAR_CELL), [1, 1], np.nan, 0, PARAMS),
    (batch(numbers=(0, 1), cell=SINGULAR_CELL), [1, 1], 2.0, 0, "species must not contain duplicates"),
    (batch(numbers=(0, 2), cell=SINGULAR_CELL), [1], 2.0, 0, "atomic numbers must be positive"),
    (batch(numbers=(2, 1), cell=SINGULAR_CELL), [1], 2.0, 0,
     "batch contains an atomic number outside calculator species"),
    (batch(cell=SINGULAR_CELL), [1], 2.0, 0, "max_neighbors must be positive"),
    (batch(cell=SINGULAR_CELL), [1], 2.0, 3, "cell matrix is singular"),
]


@pytest.mark.parametrize("b, species, cutoff, max_neighbors, message", SORTED_DISTANCES_CASES)
def test_sorted_distances_messages_in_order(b, species, cutoff, max_neighbors, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_featomic_sorted_distances(**b, species=species, cutoff=cutoff, max_neighbors=max_neighbors)


def test_sorted_distances_negative_width_fails_at_allocation():
    with pytest.raises(ValueError, match="negative dimensions"):
        kc.compute_featomic_sorted_distances(**batch(offsets=[1, 2]), species=[1], cutoff=np.nan, max_neighbors=-1)


@pytest.mark.parametrize("b, species, message", [
    (batch(numbers=(0, 1), offsets=[0, 3]), [1, 1], OFFSETS_NOT_COVERING),
    (batch(numbers=(0, 1)), [1, 1], "species must not contain duplicates"),
    (batch(numbers=(0, 1)), [1], "atomic numbers must be positive"),
    (batch(numbers=(1, 3)), [1], "batch contains an atomic number outside calculator species"),
])
def test_composition_messages_in_order(b, species, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_featomic_atomic_composition(**b, species=species)


@pytest.mark.parametrize("b, cutoff, message", [
    (batch(cell=SINGULAR_CELL, offsets=[0, 1]), -1.0, OFFSETS_NOT_COVERING),
    (batch(cell=SINGULAR_CELL), -1.0, "neighbor cutoff must be finite and positive"),
    (batch(cell=SINGULAR_CELL), 1.0, "cell matrix is singular"),
])
def test_neighbor_list_messages_in_order(b, cutoff, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_featomic_neighbor_list(**b, cutoff=cutoff)


def test_shape_errors_come_first():
    b = batch()
    b["positions"] = b["positions"][:, :2]
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        kc.compute_featomic_neighbor_list(**b, cutoff=-1.0)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        kc.compute_featomic_atomic_composition(**b, species=[1, 1])


def test_composition_and_pairs_accept_empty_batches():
    b = make_batch([])
    assert kc.compute_featomic_atomic_composition(**b, species=[1]).shape == (0, 1)
    pairs, offsets = kc.compute_featomic_neighbor_list(**b, cutoff=1.0)
    assert pairs.shape == (0, 9) and offsets.tolist() == [0]


FEATOMIC_NAMES = ["compute_featomic_atomic_composition", "compute_featomic_sorted_distances",
                  "compute_featomic_neighbor_list", "compute_featomic_spherical", "compute_featomic_spherical_by_pair"]


def test_registered_in_order():
    names = list(vars(kc))
    positions = [names.index(name) for name in FEATOMIC_NAMES]
    assert positions == sorted(positions) and names.index("build_neighbor_graph") < positions[0]


def test_positional_arguments_and_defaults():
    b = make_batch([([1, 8], [[0.0, 0.0, 0.0], [1.0, 0.5, 0.0]], np.eye(3) * 4.0)])
    arrays = [b[k] for k in ("numbers", "positions", "cells", "pbc", "offsets")]
    control = kc.ComputeControl()
    assert np.array_equal(kc.compute_featomic_atomic_composition(*arrays, [1, 8], False, control),
                          kc.compute_featomic_atomic_composition(**b, species=[1, 8], per_system=False))
    assert np.array_equal(kc.compute_featomic_sorted_distances(*arrays, [1, 8], 3.0, 2, True, 0, None),
                          kc.compute_featomic_sorted_distances(**b, species=[1, 8], cutoff=3.0, max_neighbors=2))
    listed = kc.compute_featomic_neighbor_list(*arrays, 3.0, True, False, control)
    assert all(np.array_equal(x, y) for x, y in zip(listed, kc.compute_featomic_neighbor_list(**b, cutoff=3.0)))
    defaults = kc.compute_featomic_spherical(**b, species=[1, 8])
    explicit = kc.compute_featomic_spherical(*arrays, [1, 8], 6.0, 0.3, 6, 4, 0, 2.5, 1, 0.0, 0, control)
    assert defaults.shape == (2, 700) and np.array_equal(defaults, explicit)
    by_pair = kc.compute_featomic_spherical_by_pair(*arrays, [1, 8], 6.0, 0.3, 6, 4, 0, control)
    values, pair_offsets, pairs = kc.compute_featomic_spherical_by_pair(**b, species=[1, 8])
    assert values.shape == (len(pairs), 175) and pairs.shape[1] == 9 and pair_offsets.dtype == np.int64
    assert all(np.array_equal(x, y) for x, y in zip(by_pair, (values, pair_offsets, pairs)))


@pytest.mark.parametrize("call", [
    lambda b: kc.compute_featomic_sorted_distances(**b, species=[1], cutoff=2.0, max_neighbors=2),
    lambda b: kc.compute_featomic_neighbor_list(**b, cutoff=2.0),
    lambda b: kc.compute_featomic_spherical(**b, species=[1], cutoff=2.0),
    lambda b: kc.compute_featomic_spherical(**b, species=[1], kind=4),
    lambda b: kc.compute_featomic_spherical_by_pair(**b, species=[1], cutoff=2.0),
])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_positions_are_refused_where_positions_are_read(call, bad):
    # A non-finite atom would otherwise drop out of every neighbour row unnoticed.
    b = batch()
    b["positions"][1, 2] = bad
    with pytest.raises(ValueError, match="^positions must be finite$"):
        call(b)
    kc.compute_featomic_atomic_composition(**b, species=[1])  # positions are not read there
