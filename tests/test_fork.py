"""Computations in worker processes, started before or after the parent has run threaded regions."""

import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, rattled_two_species_silicon
from fork_helpers import IN_USE_AT_FORK, run_in_child, threads_started, while_busy
from mtp_helpers import native_options
from nep_helpers import write_model
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

# Forking a process that has run threads is what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

# The CPUs this process may use: a computation on all threads runs a team of as many.
CPUS = os.process_cpu_count() or 1
needs_two_cpus = pytest.mark.skipif(CPUS < 2, reason="needs at least 2 CPUs the process may use")

# Where another thread allocates at the fork.
inherits_allocator_lock = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator is not fork-safe: the child waits for its lock")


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


def test_child_of_a_parent_that_computed_keeps_its_threads(parent_rows):
    """The forking thread gives back its idle workers before the fork: the child starts new
    ones, and so does the child's own child."""
    def computed():
        rows, threads = threads_started(descriptors)
        same = all(np.array_equal(a, b) for a, b in zip(rows, parent_rows))
        return f"same rows: {same}, threads started: {threads > 0}"

    outcome = run_in_child(lambda: computed() + "; " + run_in_child(computed))
    assert outcome == "same rows: True, threads started: True; same rows: True, threads started: True"


@inherits_allocator_lock
def test_fork_while_another_thread_computes_keeps_threads(parent_rows):
    """The workers of another thread's running team are not the forking thread's."""
    calc = turbo_calculator(species=(6, 14), alpha_max=[2, 2], l_max=2, rcut_hard=9.0, rcut_soft=9.0)
    structures = rattled_two_species_silicon(1, seed=4) * 1000

    def computed():
        rows, threads = threads_started(descriptors)
        return f"same rows: {all(np.array_equal(a, b) for a, b in zip(rows, parent_rows))}, threads: {threads > 0}"

    outcome, busy = while_busy(calc, lambda scale: make_batch(structures * scale), lambda: run_in_child(computed))
    assert busy.cancelled, busy
    assert outcome == "same rows: True, threads: True"


def rattled_diamond_2744():
    z, pos, cell = diamond_silicon((7, 7, 7))
    return z, pos + np.random.default_rng(1).normal(0.0, 0.05, pos.shape), cell


def digest(arrays):
    return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()


def graph_of_large_cell():
    z, pos, cell = rattled_diamond_2744()
    pbc = np.ones(3, np.int32)
    return lambda: kc.build_neighbor_graph(z, pos, cell, pbc, 2.6)


def soap_of_large_cell():
    options, batch = soap_options(species=(14,), n_max=2, l_max=2, r_cut=2.6), make_batch([rattled_diamond_2744()])
    # A calculator of its own for each call: a child refuses one another thread held at the fork.
    return lambda: (kc.SoapCalculator(options).compute(**batch),)


@inherits_allocator_lock
@pytest.mark.parametrize("make_compute", [graph_of_large_cell, soap_of_large_cell], ids=["graph", "soap"])
def test_children_forked_while_other_threads_compute_never_hang(make_compute):
    """Three threads search one large cell's neighbours on their teams while four others
    fork: whatever a worker held at the fork, each child computes the same rows and ends. The
    forks go on for 1,500 children, or 30 s once there have been 100."""
    compute = make_compute()
    expected = digest(compute())
    stop, lock = threading.Event(), threading.Lock()
    outcomes = []
    deadline = time.monotonic() + 30

    def computing():
        while not stop.is_set():
            compute()

    def forking():
        while not stop.is_set():
            try:
                outcome = run_in_child(lambda: digest(compute()), seconds=120)  # a hang, not a slow child
            except AssertionError as e:
                outcome = str(e)
            with lock:
                outcomes.append(outcome)
                if len(outcomes) >= 1500 or (len(outcomes) >= 100 and time.monotonic() > deadline):
                    stop.set()

    threads = [threading.Thread(target=computing) for _ in range(3)] + [threading.Thread(target=forking)
                                                                         for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(outcomes) >= 100
    assert [o for o in outcomes if o != expected] == []


# Runtime entries that take one lock for the whole process: a fork while a worker holds
# it would leave it taken in the child.
PROCESS_WIDE_LOCKS = ("GOMP_critical_start", "GOMP_critical_name_start", "GOMP_atomic_start", "omp_set_lock",
                      "omp_set_nest_lock", "__atomic_")


def undefined_symbols(*arguments):
    return subprocess.run(["nm", "--undefined-only", *arguments], capture_output=True, text=True,
                          check=True).stdout.split()


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_module_takes_no_process_wide_runtime_lock():
    symbols = undefined_symbols("-D", kc.__file__)
    assert "GOMP_parallel@GOMP_4.0" in symbols
    assert [s for s in symbols if s.startswith(PROCESS_WIDE_LOCKS)] == []


ALGORITHMS = pathlib.Path(kc.__file__).with_name("libkelvane_algorithms.a")


@pytest.mark.skipif(shutil.which("nm") is None or not ALGORITHMS.exists(), reason="needs nm and the build tree")
def test_algorithms_build_no_function_local_static_under_a_guard():
    """Such a static is built by the first thread to reach it, under a guard that a fork at that moment
    would leave taken; the bindings' own run under the interpreter lock, which no fork interrupts."""
    symbols = undefined_symbols(str(ALGORITHMS))
    assert "GOMP_parallel" in symbols
    assert "__cxa_guard_acquire" not in symbols


# A fresh interpreter runs tests/import_only_script.py: this process has computed already.
BUSY_ON_ONE_THREAD = pytest.param(("fork", "busy_on_one_thread"), marks=inherits_allocator_lock,
                                  id="fork-busy_on_one_thread")
KEEPS_THREADS = [("fork", "nothing"), ("forkserver", "nothing"), ("fork", "one_thread"), ("fork", "all_threads"),
                 ("fork", "foreign_team"), ("fork", "foreign_team_running"), BUSY_ON_ONE_THREAD,
                 ("fork", "all_threads", "runtime_first"), ("fork", "foreign_team", "runtime_first"),
                 ("fork", "foreign_team_running", "runtime_first")]
INSIDE_A_REGION = ("fork_inside_region", "nothing")


def run_script(name, *arguments, environment=()):
    """Runs tests/<name> in a fresh interpreter, with `environment` added to this one's less its
    OpenMP settings (the teams counted are the runtime's defaults), and returns the JSON report
    it prints."""
    here = pathlib.Path(__file__).resolve().parent
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    env.update(environment)
    # OpenBLAS stops its own threads at every fork: they would leave while the parent counts.
    env["OPENBLAS_NUM_THREADS"] = "1"
    env["PYTHONPATH"] = os.pathsep.join([str(here), *sys.path])
    try:
        run = subprocess.run([sys.executable, str(here / name), *arguments], env=env, capture_output=True,
                             text=True, timeout=180)
    except subprocess.TimeoutExpired:
        pytest.fail("the script hung")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module", params=[*KEEPS_THREADS, INSIDE_A_REGION], ids="-".join)
def import_only(request):
    return run_script("import_only_script.py", *request.param)


@needs_two_cpus
@pytest.mark.parametrize("import_only", KEEPS_THREADS, indirect=True, ids="-".join)
def test_worker_and_its_child_use_all_threads(import_only):
    """Whatever ran regions before the fork, this module or another library, on the forking
    thread or on another: the worker and the worker's own child start as many threads as
    the parent does, a team on every CPU, and give the same rows."""
    parent = import_only["parent"]
    assert parent["threads"] == CPUS - 1
    assert import_only["worker"] == parent
    assert import_only["worker's child"] == parent
    if "parent before the fork" in import_only:
        assert import_only["parent before the fork"]["rows"] == parent["rows"]


@pytest.mark.parametrize("import_only", [INSIDE_A_REGION], indirect=True, ids=["fork_inside_region"])
def test_child_forked_inside_a_region_computes_on_its_thread(import_only):
    """Its forking thread could not give back a team still at work: the child and its own
    child run every region on their calling thread."""
    one_thread = {"rows": import_only["parent"]["rows"], "threads": 0}
    assert import_only["worker"] == one_thread
    assert import_only["worker's child"] == one_thread


@pytest.mark.parametrize("import_only", [BUSY_ON_ONE_THREAD], indirect=True)
def test_calculator_busy_at_the_fork(import_only):
    """Children keep their threads but not the holders of the parent's calculators."""
    assert import_only["busy call cancelled after the fork"]
    assert import_only["busy calculator"] in (IN_USE_AT_FORK, "computed")


def test_fork_in_a_child_forked_before_the_import_returns():
    """The child's thread holds the runtime's record of workers that its parent's fork left
    behind, so it gives none back: its own fork returns, a fork pool maps, and the
    grandchild computes the parent's rows on its calling thread."""
    report = run_script("foreign_runtime_first_script.py", "forked_before_import")
    assert report["child"] == {"grandchild": {"rows": report["parent"]["rows"], "threads": 0},
                               "pool": [3, 2, 1, 0, 1, 2]}


@needs_two_cpus
@pytest.mark.parametrize("mode", ["imported_after_region", "imported_after_region_forks_first"])
def test_process_started_by_exec_that_ran_the_runtime_before_the_import_forks_children_with_threads(mode):
    """A process started by exec holds no record of workers lost in a fork, whichever library
    loaded the runtime and whatever ran before the fork: its idle workers are given back and
    the child starts its own, a team on every CPU."""
    report = run_script("foreign_runtime_first_script.py", mode)
    # A call before the fork finds the idle workers of the script's region of 4 threads and
    # starts only the rest of its team; one after the fork starts all of them.
    parent = max(CPUS - 4, 0) if mode == "imported_after_region" else CPUS - 1
    assert report["parent"]["threads"] == parent
    assert report["child"] == {"rows": report["parent"]["rows"], "threads": CPUS - 1}


@pytest.mark.parametrize("environment", [{}, {"OMP_THREAD_LIMIT": "8"}, {"OMP_DYNAMIC": "true"}],
                         ids=["default", "thread_limit", "dynamic"])
@pytest.mark.parametrize("mode", ["foreign_region_then_fork", "neighbor_graph_then_fork",
                                  "forked_before_import_neighbor_graph_then_fork"])
def test_child_of_a_process_that_loaded_the_runtime_first_runs_foreign_regions(mode, environment):
    """Another library loaded the runtime before the import; the main thread ran its region
    or a neighbour search of this module's: the child's region of that library returns, with
    its threads, and the module's rows are the parent's. In a process forked before the
    import, the neighbour search's team shows that the initial thread's workers exist."""
    report = run_script("foreign_runtime_first_script.py", mode, environment=environment)
    assert report["child"]["rows"] == report["parent"]["rows"]
    if "OMP_DYNAMIC" not in environment:  # the runtime may then give fewer threads
        assert report["child"]["foreign region threads"] == 7


def test_a_fork_after_computing_on_all_threads_gives_no_warning_of_threads():
    """The forking thread's idle workers are gone before CPython counts the threads; the
    warning still comes while another thread is alive."""
    assert run_script("fork_warning_script.py") == {"alone": 0, "beside a Python thread": 3}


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
# How a call shows that it runs, where it is not by resetting the control.
SIGNS = {"MtpCalculator": "completed", "NepCalculator": "cpu"}

@inherits_allocator_lock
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
    heavy = rattled_two_species_silicon(1, seed=4) * n_structures

    def child():
        try:
            rows = busy.compute(**one, **arguments)
            outcome = "same rows" if np.array_equal(rows, expected) else "different rows"
        except RuntimeError as e:
            outcome = str(e)
        return outcome + "|" + str(np.array_equal(idle.compute(**one, **arguments), expected))

    outcome, call = while_busy(busy, lambda scale: make_batch(heavy * scale), lambda: run_in_child(child),
                               started=SIGNS.get(name, "reset"), **arguments)
    assert call.cancelled, call  # the call was still running after the fork
    busy_outcome, idle_same = outcome.split("|")
    assert busy_outcome in (IN_USE_AT_FORK, "same rows")
    assert idle_same == "True"
