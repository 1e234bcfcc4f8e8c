"""Computations in worker processes, after the parent has run threaded regions."""

import concurrent.futures
import multiprocessing
import os
import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon

# Forking a process that has run threads is what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def batch():
    return make_batch(rattled_two_species_silicon(6, seed=7))


def descriptors(_=None):
    b = batch()
    acsf = kc.AcsfOptions()
    acsf.species, acsf.r_cut, acsf.n_g2, acsf.g2_params = [6, 14], 4.0, 1, [0.5, 0.0]
    acsf.num_threads = 8
    one = make_batch(rattled_two_species_silicon(1, seed=8))
    return [
        kc.AcsfCalculator(acsf).compute(**b),
        kc.AcsfCalculator(acsf).compute(**one),
        kc.compute_featomic_spherical(**one, species=[6, 14], cutoff=4.0, max_radial=3, max_angular=2,
                                      num_threads=8),
        kc.compute_matrix(**b, n_atoms_max=64, permutation="eigenspectrum", kind=1),
    ]


@pytest.fixture(scope="module")
def parent_rows():
    return descriptors()  # runs threaded regions in this process first


def assert_same(rows, reference):
    assert len(rows) == len(reference)
    for got, want in zip(rows, reference):
        np.testing.assert_array_equal(got, want)


def test_plain_fork(parent_rows):
    pid = os.fork()
    if pid == 0:  # the child: compute, compare, report through the exit status
        try:
            same = all(np.array_equal(a, b) for a, b in zip(descriptors(), parent_rows))
            os._exit(0 if same else 3)
        except BaseException:
            os._exit(4)
    for _ in range(1200):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_multiprocessing_pool(parent_rows, method):
    context = multiprocessing.get_context(method)
    pool = context.Pool(2)
    try:
        for rows in pool.map_async(descriptors, range(2)).get(timeout=120):
            assert_same(rows, parent_rows)
    finally:
        pool.terminate()
        pool.join()


def test_process_pool_executor_with_fork(parent_rows):
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        futures = [executor.submit(descriptors) for _ in range(2)]
        for future in futures:
            assert_same(future.result(timeout=120), parent_rows)
