"""Calls in a process under an address-space limit (RLIMIT_AS) a little above what it maps, as job
schedulers set it: each runs in a fresh interpreter, which the limit must not bring down."""

import hashlib
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import few_large_silicon, make_batch, memory_refusal, rattled_two_species_silicon
from mtp_helpers import native_options

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer reserves the address space")

TESTS = pathlib.Path(__file__).resolve().parent

LIMIT = "from address_space import limit_address_space\n"


def run_script(script, *arguments):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), *sys.path]))
    run = subprocess.run([sys.executable, "-c", LIMIT + script, *map(str, arguments)], env=env,
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    return run.stdout


# The workers of a region that never allocated (here another library's, as a region of free(NULL))
# leave through pthread_exit when their thread ends; the C library's first pthread_exit loads its
# unwinder, which the module's import has already done. Below what the process maps, nothing more
# can be mapped, so a load left until then would abort the process.
THREAD_ENDS = """
import sys, threading
import _kelvane_core
from fork_helpers import foreign_region
ran, end = threading.Event(), threading.Event()
def work():
    foreign_region(4)
    ran.set()
    end.wait()
thread = threading.Thread(target=work)
thread.start()
ran.wait()
limit_address_space(-64 * 2**20)
end.set()
thread.join()
print("the thread ended")
"""


def test_a_thread_ending_with_the_address_space_taken_leaves_the_process_running():
    assert run_script(THREAD_ENDS) == "the thread ended\n"


def spherical(batch, threads):
    return kc.compute_featomic_spherical(**batch, species=[6, 14], max_radial=3, max_angular=3,
                                         num_threads=threads)


def mtp(batch, threads):
    return kc.MtpCalculator(native_options(species=(6, 14), num_threads=threads)).compute(**batch)


def acsf(batch, threads):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.n_g2, o.g2_params, o.num_threads = [6, 14], 4.0, 1, [0.5, 0.0], threads
    return kc.AcsfCalculator(o).compute(**batch)


# The first team of a process under the limit: 16 cells of 64 atoms, one per thread, or one
# 1,000-atom cell on the whole team, its neighbour search on the team as well.
ENTRIES = {"featomic expansion": spherical, "mtp": mtp, "acsf": acsf}
BATCHES = {"cells": lambda: rattled_two_species_silicon(16, seed=3),
           "large cell": lambda: few_large_silicon(1)}
TEAM = 8

FIRST_TEAM = """
import hashlib, sys
import test_address_space_limit as here
from batch_helpers import make_batch
from fork_helpers import threads_started
entry, batch, margin = sys.argv[1], make_batch(here.BATCHES[sys.argv[2]]()), sys.argv[3]
if margin != "none":
    limit_address_space(int(margin) * 2**20)
try:
    rows, started = threads_started(lambda: here.ENTRIES[entry](batch, here.TEAM))
    print(hashlib.sha256(rows.tobytes()).hexdigest(), started)
except MemoryError as e:
    print(e)
"""

# Room for the workers' stacks but not their heaps; for a few workers; for many times the team's
# stacks and heaps; no limit.
MARGINS_MIB = {"stacks": 60, "a few workers": 300, "plenty": TEAM * 256 + 512, "no limit": "none"}


@pytest.mark.parametrize("margin", MARGINS_MIB)
@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_the_first_team_under_an_address_space_limit_runs_on_the_workers_that_fit(entry, batch, margin):
    """Workers whose stacks cannot be mapped end the process in the OpenMP runtime, and those
    whose thread-local storage cannot be allocated abort it; the team is cut to the workers that
    fit, with the rows of any thread count. With room for them, or no limit, it is whole."""
    expected = hashlib.sha256(ENTRIES[entry](make_batch(BATCHES[batch]()), 1).tobytes()).hexdigest()
    rows, started = run_script(FIRST_TEAM, entry, batch, MARGINS_MIB[margin]).split()
    assert rows == expected
    threads = int(started) + 1
    assert threads == TEAM if margin in ("plenty", "no limit") else 1 <= threads < TEAM


COPY_OF_THE_BATCH = """
import sys
import numpy as np
import _kelvane_core as kc
import test_address_space_limit as here
n = 4_000_000
batch = dict(numbers=np.full(n, 14, np.int32), positions=np.zeros((n, 3)), cells=np.eye(3)[None] * 5.0,
             pbc=np.ones((1, 3), np.int32), offsets=np.array([0, n]))
limit_address_space(16 * 2**20)
try:
    here.COPIED[sys.argv[1]](batch)
    print("computed")
except MemoryError as e:
    print(e, (28 * n + 92 + 8) / 1e9)
"""

COPIED = {
    "compute_ead": lambda b: kc.compute_ead(**b, eta=[1.0], rs=[0.0]),
    "compute_coulomb_matrix": lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=1, permutation="none"),
    "compute_featomic_neighbor_list": lambda b: kc.compute_featomic_neighbor_list(**b, cutoff=3.0),
    "MtpCalculator": lambda b: kc.MtpCalculator(native_options()).compute(**b),
}


@pytest.mark.parametrize("entry", COPIED)
def test_a_copy_of_the_batch_that_does_not_fit_is_named_with_its_size(entry):
    size, bytes_in_gb = memory_refusal(LIMIT + COPY_OF_THE_BATCH, "the copy of the batch arrays", entry)
    assert size == pytest.approx(bytes_in_gb, rel=1e-3)
