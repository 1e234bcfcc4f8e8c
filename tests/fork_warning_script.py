"""Counts CPython's warnings at forks of a process that has computed on all threads, run in a fresh
interpreter by test_fork.py: first with no other thread alive, then beside a Python thread. Prints
a JSON report."""

import json
import os
import threading
import warnings

import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon

BATCH = make_batch(rattled_two_species_silicon(8, seed=1))


def warnings_at_forks(calc, forks):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(forks):
            calc.compute(**BATCH)
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
    return len(caught)


if __name__ == "__main__":
    options = kc.AcsfOptions()
    options.species, options.r_cut, options.n_g2, options.g2_params = [6, 14], 4.0, 1, [0.5, 0.0]
    calc = kc.AcsfCalculator(options)
    report = {"alone": warnings_at_forks(calc, 20)}
    release = threading.Event()
    other = threading.Thread(target=release.wait)
    other.start()
    report["beside a Python thread"] = warnings_at_forks(calc, 3)
    release.set()
    other.join()
    print(json.dumps(report))
