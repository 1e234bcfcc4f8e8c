"""ACSF, QUELM-MLFF, EAD and MBTR rows come from each atom's neighbours as they are visited: a
600-atom cell beside 8-atom ones (the cell on the whole team, the others a structure per thread)
must give every structure's rows as computed alone, on one thread and on eight. EAD and MBTR take
the process's thread count, so every case runs in a child with OMP_NUM_THREADS set."""

import os
import pathlib
import subprocess
import sys

import pytest

CHILD = r"""
import sys
import numpy as np
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch

family, threads = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(7)

def rattled(repeat):
    z, pos, cell = diamond_silicon(repeat)
    return rng.choice(np.array([6, 14], np.int32), len(z)), pos + rng.normal(0.0, 0.08, pos.shape), cell

structures = [rattled((1, 1, 1)), rattled((1, 1, 1)), rattled((5, 5, 3)), rattled((1, 1, 1)), rattled((1, 1, 1))]

def acsf(batch, control):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = [6, 14], 4.5, threads
    o.n_g2, o.g2_params, o.n_g3, o.g3_params = 2, [0.3, 0.0, 1.0, 1.5], 1, [1.2]
    o.n_g4, o.g4_params, o.n_g5, o.g5_params = 2, [0.05, 1.0, 1.0, 0.05, 2.0, -1.0], 1, [0.05, 1.0, 1.0]
    return kc.AcsfCalculator(o).compute(**batch, control=control)

def quelm(batch, control):
    o = kc.QUELMMlffOptions()
    o.species, o.r_cut, o.num_threads = [6, 14], 4.5, threads
    return kc.QUELMMlffCalculator(o).compute(**batch, control=control)

def mbtr(geometry, local):
    return lambda batch, control: kc.compute_mbtr(**batch, species=[6, 14], geometry=geometry, local=local,
                                                  r_cut=4.0, grid_min=-1.0, grid_max=6.0, normalization=3,
                                                  control=control)

entries = {
    "acsf": acsf,
    "quelm-mlff": quelm,
    "ead": lambda batch, control: kc.compute_ead(**batch, max_degree=2, cutoff=4.5, eta=[0.3, 1.0], rs=[0.0, 2.0],
                                                 control=control),
    "mbtr global k2": mbtr(1, False),
    "mbtr local k3": mbtr(4, True),
}
compute = entries[family]
control = kc.ComputeControl()
batch = make_batch(structures)
rows = compute(batch, control)
if control.completed() != len(structures):
    raise SystemExit(f"progress {control.completed()} of {len(structures)}")
per_structure = family == "mbtr global k2"
for k, structure in enumerate(structures):
    alone = compute(make_batch([structure]), kc.ComputeControl())
    at = k if per_structure else batch["offsets"][k]
    if not np.array_equal(rows[at:at + len(alone)], alone):
        raise SystemExit(f"rows of structure {k} differ from the structure alone")
print("same rows")
"""


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("family", ["acsf", "quelm-mlff", "ead", "mbtr global k2", "mbtr local k3"])
def test_large_and_small_structures_have_the_rows_of_each_alone(family, threads):
    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    run = subprocess.run([sys.executable, "-c", CHILD, family, str(threads)], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.stdout.strip() == "same rows", run.stderr or run.stdout
