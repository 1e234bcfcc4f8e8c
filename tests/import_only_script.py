"""A main script that imports the module at its top, as scripts do, run in a fresh interpreter
by test_fork.py: `python import_only_script.py START FIRST`. Before the worker starts, the
parent does nothing (FIRST "nothing"), computes on one thread ("one_thread"), or has another
thread inside a call on one thread ("busy_on_one_thread"). The worker, started by START
("fork" or "forkserver"), computes, tries the busy calculator if there is one, and forks a
child that computes too; last the parent computes on all threads. Prints a JSON report: of
each computation, the rows' digest and the threads it started."""

import hashlib
import json
import multiprocessing
import sys

import _kelvane_core  # noqa: F401  (what the module's import leaves is the point)
from batch_helpers import make_batch, rattled_two_species_silicon
from fork_helpers import keep_busy, run_in_child, threads_started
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


if __name__ == "__main__":
    start, first = sys.argv[1:]
    report = {"parent on one thread": compute(1)} if first == "one_thread" else {}
    if first == "busy_on_one_thread":
        busy = calculator(1)
        thread, errors, control = keep_busy(busy, make_batch(rattled_two_species_silicon(1000, species=(14,))))
    if start == "fork":
        report.update(json.loads(run_in_child(lambda: json.dumps(worker()), seconds=60)))
    else:
        with multiprocessing.get_context(start).Pool(1) as pool:
            report.update(pool.apply_async(worker).get(timeout=60))
    if busy is not None:
        control.cancel()
        thread.join()
        report["busy call cancelled after the fork"] = len(errors) == 1
    report["parent"] = compute()
    print(json.dumps(report))
