"""A main script that imports the module at its top, as scripts do, run in a fresh interpreter
by test_fork.py: `python import_only_script.py START FIRST`. Before the worker starts, the
parent does nothing (FIRST "nothing"), computes on one thread ("one_thread") or on all
("all_threads"), has another thread inside a call on one thread ("busy_on_one_thread"), has run
a region of another library on this thread ("foreign_team"), or has another thread inside such a
region ("foreign_team_running"). The worker, started by START ("fork", "forkserver", or
"fork_inside_region": a fork from inside a foreign region of two threads), computes, tries the
busy calculator if there is one, and forks a child that computes too; last the parent computes
on all threads. A third argument "runtime_first" loads the OpenMP runtime before the module, as
another library compiled with -fopenmp and imported first does. Prints a JSON report: of each
computation, the rows' digest and the threads it started."""

import ctypes
import hashlib
import json
import multiprocessing
import sys
import threading
import time

if sys.argv[3:] == ["runtime_first"]:
    ctypes.CDLL("libgomp.so.1")
import _kelvane_core  # noqa: F401  (what the module's import leaves is the point)
from batch_helpers import make_batch, rattled_two_species_silicon
from fork_helpers import ForeignRegionInThread, foreign_region, run_in_child, threads_started, while_busy
from running_calls import waits_for_a_lock
from soap_turbo_helpers import turbo_calculator

BATCH = make_batch(rattled_two_species_silicon(64, species=(14,), seed=5))
busy = None


def calculator(num_threads):
    return turbo_calculator(species=(14,), alpha_max=[2], l_max=2, rcut_hard=5.0, rcut_soft=5.0,
                            num_threads=num_threads)


def compute(num_threads=0):
    rows, threads = threads_started(lambda: calculator(num_threads).compute(**BATCH))
    return {"rows": hashlib.sha256(rows.tobytes()).hexdigest(), "threads": threads}


def worker():
    report = {"worker": compute()}
    if busy is not None:
        try:
            busy.compute(**BATCH)
            report["busy calculator"] = "computed"
        except RuntimeError as e:
            report["busy calculator"] = str(e)
    report["worker's child"] = json.loads(run_in_child(lambda: json.dumps(compute())))
    return report


def fork_on_thread_zero(report):
    other = {}
    other_done = threading.Event()

    def body(thread):
        if thread != 0:
            other["id"] = threading.get_native_id()
            other_done.set()
            return
        # Once the other thread is through with the interpreter and waits at the region's end, so that no
        # allocation of its own is under way at the fork.
        other_done.wait()
        while not waits_for_a_lock(other["id"]):
            time.sleep(0.0002)
        report.update(json.loads(run_in_child(lambda: json.dumps(worker()), seconds=60)))
    foreign_region(2, body=body)


def start_worker(start, report):
    if start == "fork":
        report.update(json.loads(run_in_child(lambda: json.dumps(worker()), seconds=60)))
    elif start == "fork_inside_region":
        fork_on_thread_zero(report)
    else:
        with multiprocessing.get_context(start).Pool(1) as pool:
            report.update(pool.apply_async(worker).get(timeout=60))


if __name__ == "__main__":
    start, first = sys.argv[1:3]
    report = {}
    if first in ("one_thread", "all_threads"):
        report["parent before the fork"] = compute(1 if first == "one_thread" else 0)
    if first == "foreign_team":
        foreign_region(4)
    if first == "foreign_team_running":
        foreign = ForeignRegionInThread(4)
    if first == "busy_on_one_thread":
        busy = calculator(1)
        structures = rattled_two_species_silicon(1000, species=(14,))
        _, outcome = while_busy(busy, lambda scale: make_batch(structures * scale),
                                lambda: start_worker(start, report))
        report["busy call cancelled after the fork"] = outcome.cancelled
    else:
        start_worker(start, report)
    if first == "foreign_team_running":
        foreign.join()
    report["parent"] = compute()
    print(json.dumps(report))
