"""MBTR and EAD rows are bitwise the same for any OpenMP thread count (set per child process)."""

import os
import pathlib
import subprocess
import sys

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


def digest(threads):
    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    return subprocess.run([sys.executable, "-c", CHILD], env=env, check=True, capture_output=True,
                          text=True).stdout


def test_rows_do_not_depend_on_the_thread_count():
    one = digest(1)
    assert len(one.strip()) == 64
    assert digest(3) == one and digest(8) == one
