"""Computations in worker processes, after the parent has run threaded regions."""

import concurrent.futures
import multiprocessing
import os
import select
import signal
import threading
import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon, start_compute_in_thread
from mtp_helpers import native_options
from nep_helpers import write_model
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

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


# Calculators of every class over C/Si, each with the number of 64-atom structures
# that keeps one call busy for seconds on two threads.
def acsf_calculator(_):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.num_threads = [6, 14], 9.0, 2
    o.n_g2, o.g2_params, o.n_g4, o.g4_params = 1, [1.0, 0.0], 1, [0.01, 1.0, 1.0]
    return kc.AcsfCalculator(o)


def quelm_mlff_calculator(_):
    o = kc.QUELMMlffOptions()
    o.species, o.r_cut, o.n_radial, o.l_max, o.num_threads = [6, 14], 9.0, 2, 2, 2
    return kc.QUELMMlffCalculator(o)


def nep_calculator(directory):
    path = directory / "nep.txt"
    if not path.exists():
        write_model(path, elements=("C", "Si"), cutoffs=(9.0, 9.0))
    o = kc.NepOptions()
    o.model_path, o.num_threads = str(path), 2
    return kc.NepCalculator(o)


CALCULATORS = {
    "SoapCalculator": (lambda _: kc.SoapCalculator(soap_options(species=(6, 14), n_max=2, l_max=2, r_cut=9.0)),
                       dict(num_threads=2), 2000),
    "SoapTurboCalculator": (lambda _: turbo_calculator(species=(6, 14), alpha_max=[2, 2], l_max=2, rcut_hard=9.0,
                                                       rcut_soft=9.0, num_threads=2), {}, 1000),
    "AcsfCalculator": (acsf_calculator, {}, 300),
    "QUELMMlffCalculator": (quelm_mlff_calculator, {}, 400),
    "MtpCalculator": (lambda _: kc.MtpCalculator(native_options(species=(6, 14), max_dist=9.0, radial_basis_size=2,
                                                                num_threads=2)), {}, 1000),
    "NepCalculator": (nep_calculator, {}, 1000),
}

IN_USE_AT_FORK = "calculator was in use by another thread when the process forked; build a new calculator in the child"


class ConversionSignal:
    """An array whose conversion sets `event`: given as `offsets`, the last batch array
    converted, it tells that the call is about to release the interpreter lock and lock
    the calculator."""

    def __init__(self, values, event):
        self.values, self.event = values, event

    def __array__(self, dtype=None, copy=None):
        self.event.set()
        return self.values


def run_in_child(work, seconds=30):
    """Forks; the child runs work() and sends back its text. Kills a child that hangs."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = work()
        except BaseException as e:  # anything unexpected is reported, not raised in the child
            text = f"child failed: {type(e).__name__}: {e}"
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], seconds)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            pytest.fail("the forked child hung")
        chunks = []
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe: the child waits for its lock")
@pytest.mark.parametrize("name", CALCULATORS)
def test_calculator_busy_in_another_thread_at_fork(name, tmp_path):
    """The child inherits a calculator whose mutex a thread that does not exist there
    held: compute refuses it rather than waiting for ever. A calculator idle at the
    fork computes in the child as in the parent."""
    make, arguments, n_structures = CALCULATORS[name]
    one = make_batch(rattled_two_species_silicon(1, seed=3))
    idle = make(tmp_path)
    expected = idle.compute(**one, **arguments)
    busy = make(tmp_path)
    heavy = make_batch(rattled_two_species_silicon(1, seed=4) * n_structures)
    entered, control = threading.Event(), kc.ComputeControl()
    heavy["offsets"] = ConversionSignal(heavy["offsets"], entered)
    worker, errors = start_compute_in_thread(busy, heavy, control, **arguments)
    entered.wait()
    time.sleep(0.1)

    def child():
        try:
            rows = busy.compute(**one, **arguments)
            outcome = "same rows" if np.array_equal(rows, expected) else "different rows"
        except RuntimeError as e:
            outcome = str(e)
        return outcome + "|" + str(np.array_equal(idle.compute(**one, **arguments), expected))

    try:
        outcome = run_in_child(child)
    finally:
        control.cancel()
        worker.join()
    assert len(errors) == 1  # the call was still running after the fork
    busy_outcome, idle_same = outcome.split("|")
    assert busy_outcome in (IN_USE_AT_FORK, "same rows")
    assert idle_same == "True"
