"""PyXtal rows come from each atom's neighbours as they are visited: a 600-atom cell among 8-atom
ones (the cell on the whole team, the others a structure per thread) gives every structure the
rows of that structure computed alone on one thread, on one thread and on eight. Kind 3 searches
each structure within its own radii, here larger in a small cell than in the large one."""

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch


def rattled(repeat, seed):
    rng = np.random.default_rng(seed)
    z, pos, cell = diamond_silicon(repeat)
    return rng.choice(np.array([6, 14], np.int32), len(z)), pos + rng.normal(0.0, 0.1, pos.shape), cell


STRUCTURES = [rattled((1, 1, 1), 1), rattled((1, 1, 1), 2), rattled((5, 5, 3), 3), rattled((1, 1, 1), 4)]
# Per-atom lists of kind 3, structure by structure.
RADII = [np.full(8, 1.2), np.full(8, 2.1), np.where(STRUCTURES[2][0] == 6, 0.8, 1.15), np.full(8, 1.0)]
WEIGHTS = [np.random.default_rng(10 + k).uniform(0.5, 2.0, len(s[0])) for k, s in enumerate(STRUCTURES)]

KINDS = {
    "so3": dict(kind=0, cutoff=3.5),
    "kind 1": dict(kind=1, cutoff=4.0),
    "kind 2": dict(kind=2, cutoff=4.0, weight_scale=0.7, rmin0=0.3),
    "kind 3": dict(kind=3, twojmax=4, rmin0=0.2, rcutfac=1.1),
}


def pyxtal(name, ks, control=None):
    params = dict(KINDS[name])
    if name == "kind 3":
        params.update(neighbor_radii=np.concatenate([RADII[k] for k in ks]).tolist(),
                      neighbor_weights=np.concatenate([WEIGHTS[k] for k in ks]).tolist())
    return kc.compute_pyxtal(**make_batch([STRUCTURES[k] for k in ks]), **params, control=control)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name", KINDS)
def test_large_cell_among_small_ones_gives_each_structure_alone(name, threads):
    everything = range(len(STRUCTURES))
    previous = kt.set_omp_max_threads(1)
    try:
        alone = [pyxtal(name, [k]) for k in everything]
        kt.set_omp_max_threads(threads)
        control = kc.ComputeControl()
        rows = pyxtal(name, everything, control)
    finally:
        kt.set_omp_max_threads(previous)
    assert (control.completed(), control.total()) == (len(STRUCTURES), len(STRUCTURES))
    np.testing.assert_array_equal(rows, np.vstack(alone))
