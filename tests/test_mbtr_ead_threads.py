"""MBTR and EAD rows are bitwise the same for any OpenMP thread count (set per child process)."""

import os
import pathlib
import subprocess
import sys

import pytest

CHILD = r"""
import hashlib, sys
import numpy as np
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
rng = np.random.default_rng(0)
batch = make_batch([random_structure(rng, n, species=(1, 8), scale=4.0) for n in (5, 0, 7, 3, 6, 4)])
z, pos, cell = diamond_silicon((2, 2, 2))
single = make_batch([(z, pos + rng.normal(0, 0.05, pos.shape), cell)])
outs = [kc.compute_mbtr(**batch, species=[1, 8], geometry=g, local=loc, r_cut=3.0, grid_min=-1.0, grid_max=6.0,
                        normalization=3) for g in (1, 4) for loc in (False, True)]
outs += [kc.compute_ead(**b, max_degree=3, cutoff=4.0, eta=[0.3, 1.0], rs=[0.0, 2.0]) for b in (batch, single)]
print(hashlib.sha256(b"".join(o.tobytes() for o in outs)).hexdigest())
"""

# Imports and a grid per geometry for the children below.
GEOMETRIES_PRELUDE = r"""
import hashlib
import numpy as np
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
grids = {0: dict(grid_max=10.0, grid_sigma=0.2), 1: dict(grid_max=6.0), 2: dict(grid_max=1.5, grid_sigma=0.05),
         3: dict(grid_max=180.0, grid_sigma=3.0), 4: dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05)}
rows = []
"""

# A 64-atom cell (four chunks of 16 centres) alone, beside two small structures (fewer structures than
# threads: the cell's centres share the threads) and among eleven (a structure per thread): its rows must
# be the same bits in all three, for every geometry, global and local.
SPLIT_CHILD = GEOMETRIES_PRELUDE + r"""
rng = np.random.default_rng(1)
z, pos, cell = diamond_silicon((2, 2, 2))
cell64 = (rng.choice(np.array([1, 8], np.int32), len(z)), pos + rng.normal(0, 0.1, pos.shape), cell)
small = [random_structure(rng, n, species=(1, 8), scale=4.0) for n in (3, 0, 5, 2, 4, 6, 1, 3, 2, 5)]
for geometry in range(5):
    for local in (False, True):
        kw = dict(species=[1, 8], geometry=geometry, local=local, r_cut=3.0, threshold=0.05, normalization=1,
                  grid_n=60, **grids[geometry])
        alone = kc.compute_mbtr(**make_batch([cell64]), **kw)
        for before, after in ((small[:1], small[1:2]), (small[:4], small[4:])):
            structures = before + [cell64] + after
            first = sum(len(s[0]) for s in before) if local else len(before)
            out = kc.compute_mbtr(**make_batch(structures), **kw)
            if not np.array_equal(out[first:first + len(alone)], alone):
                raise SystemExit(f"geometry {geometry} local {local}: rows differ in a batch of {len(structures)}")
        rows.append(alone)
print(hashlib.sha256(b"".join(r.tobytes() for r in rows)).hexdigest())
"""


# Small structures run a structure per thread, then the large ones share the threads: a 512-atom cell
# (large by its atoms) and two atoms in a cell of 1 A edge (large for angles by its density) among
# twelve small ones. Every structure's rows must be the same bits as alone, for every geometry, global
# and local, and every structure counts once in the progress.
MIXED_CHILD = GEOMETRIES_PRELUDE + r"""
rng = np.random.default_rng(2)
z, pos, cell = diamond_silicon((4, 4, 4))
large = (rng.choice(np.array([1, 8], np.int32), len(z)), pos + rng.normal(0, 0.1, pos.shape), cell)
dense = ([1, 8], [[0.1, 0.2, 0.3], [0.6, 0.7, 0.5]], np.eye(3))
small = [random_structure(rng, n, species=(1, 8), scale=4.0) for n in (3, 0, 5, 2, 4, 6, 1, 3, 2, 5, 4, 3)]
structures = small[:5] + [large] + small[5:9] + [dense] + small[9:]
for geometry in range(5):
    for local in (False, True):
        kw = dict(species=[1, 8], geometry=geometry, local=local, r_cut=4.0, scale=1.0, threshold=0.02,
                  normalization=3, grid_n=40, **grids[geometry])
        control = kc.ComputeControl()
        out = kc.compute_mbtr(**make_batch(structures), **kw, control=control)
        if control.completed() != len(structures) or control.total() != len(structures):
            raise SystemExit(f"geometry {geometry} local {local}: progress {control.completed()}/{control.total()}")
        first = 0
        for k, structure in enumerate(structures):
            alone = kc.compute_mbtr(**make_batch([structure]), **kw)
            at = first if local else k
            if not np.array_equal(out[at:at + len(alone)], alone):
                raise SystemExit(f"geometry {geometry} local {local}: rows of structure {k} differ in the batch")
            first += len(structure[0])
        rows.append(out)
print(hashlib.sha256(b"".join(r.tobytes() for r in rows)).hexdigest())
"""


# Two failing structures, one large (512 atoms, whose far neighbours overflow a growing weight) and one
# small (a cell too thin for the neighbour search), in both orders: the lower one's error is raised,
# whichever of them runs on its own thread and whichever shares the threads.
FAILING_CHILD = r"""
import numpy as np
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
z, pos, cell = diamond_silicon((4, 4, 4))
large = (np.ones(len(z), np.int32), pos, cell)
thin = ([1], [[0.0, 0.0, 0.0]], np.diag([1e200, 1e200, 1e-200]))
pair = ([1, 1], [[5.0, 5.0, 5.0], [6.5, 5.0, 5.0]], 20 * np.eye(3))
for first, second in ((large, thin), (thin, large)):
    for local in (False, True):
        try:
            kc.compute_mbtr(**make_batch([pair, first, pair, pair, second] + [pair] * 5), species=[1], scale=-150.0,
                            local=local)
            print("no error")
        except ValueError as error:
            print(error)
"""


def digest(threads, script=CHILD):
    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        pytest.fail(f"{threads} threads: {run.stderr.strip().splitlines()[-1]}")
    return run.stdout


def test_rows_do_not_depend_on_the_thread_count():
    one = digest(1)
    assert len(one.strip()) == 64
    assert digest(3) == one and digest(8) == one


def test_a_split_structure_has_the_same_rows_for_any_thread_count_alone_or_in_a_batch():
    one = digest(1, SPLIT_CHILD)
    assert len(one.strip()) == 64
    assert all(digest(threads, SPLIT_CHILD) == one for threads in (2, 3, 8))


def test_a_mixed_batch_has_every_structure_s_rows_alone_for_any_thread_count():
    one = digest(1, MIXED_CHILD)
    assert len(one.strip()) == 64
    assert all(digest(threads, MIXED_CHILD) == one for threads in (2, 3, 8))


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_the_lowest_failing_structure_s_error_is_raised_whichever_way_it_ran(threads):
    overflow = "MBTR values are not finite: the weighting or the grid overflows"
    images = "neighbor search needs too many periodic images"
    assert digest(threads, FAILING_CHILD).splitlines() == [overflow, overflow, images, images]
