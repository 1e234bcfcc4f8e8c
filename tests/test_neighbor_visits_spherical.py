"""The featomic families computed from each atom's neighbours as they are visited: a batch of one
large cell (whose atoms run on the whole team) among small ones gives every structure the rows
of that structure computed alone on one thread."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch

SPECIES = [6, 14]
EXPANSION = dict(species=SPECIES, cutoff=4.0, density_width=0.3, max_radial=3, max_angular=3)


def rattled(repeat, seed):
    rng = np.random.default_rng(seed)
    z, pos, cell = diamond_silicon(repeat)
    return rng.choice(np.array(SPECIES, np.int32), len(z)), pos + rng.normal(0.0, 0.1, pos.shape), cell


# A 600-atom cell between 8-atom ones, each small cell seen through many images.
STRUCTURES = [rattled((1, 1, 1), 1), rattled((1, 1, 1), 2), rattled((5, 5, 3), 3), rattled((1, 1, 1), 4)]


# Each entry: (batch, num_threads) -> (rows, row offsets of the structures).
def spherical(kind):
    def rows(batch, threads):
        return (kc.compute_featomic_spherical(**batch, **EXPANSION, kind=kind, num_threads=threads),
                batch["offsets"])
    return rows


def by_pair(batch, threads):
    values, offsets, pairs = kc.compute_featomic_spherical_by_pair(**batch, **EXPANSION, num_threads=threads)
    return np.hstack([pairs, values]), offsets


def neighbor_list(full, self_pairs):
    def rows(batch, threads):  # runs on the process's team: no num_threads
        return kc.compute_featomic_neighbor_list(**batch, cutoff=4.0, full_neighbor_list=full,
                                                 self_pairs=self_pairs)
    return rows


# name: (entry, whether its rows start with the centre's and the neighbour's batch indices)
ENTRIES = {
    "expansion": (spherical(0), False),
    "radial spectrum": (spherical(2), False),
    "power spectrum": (spherical(3), False),
    "by pair": (by_pair, True),
    "full list": (neighbor_list(True, False), True),
    "half list": (neighbor_list(False, False), True),
    "list with self pairs": (neighbor_list(True, True), True),
}


@pytest.mark.parametrize("name, threads", [(name, threads) for name in ENTRIES
                                            for threads in ((0,) if "list" in name else (1, 8))])
def test_large_cell_among_small_ones_gives_each_structure_alone(name, threads):
    compute, indexed = ENTRIES[name]
    batch = make_batch(STRUCTURES)
    control = kc.ComputeControl()
    rows, offsets = compute(dict(batch, control=control), threads)
    assert (control.completed(), control.total()) == (len(STRUCTURES), len(STRUCTURES))
    assert offsets[-1] == len(rows)
    for k, structure in enumerate(STRUCTURES):
        alone, _ = compute(make_batch([structure]), 1)
        if indexed:
            alone[:, :2] += batch["offsets"][k]
        np.testing.assert_array_equal(rows[offsets[k]:offsets[k + 1]], alone, err_msg=f"structure {k}")
