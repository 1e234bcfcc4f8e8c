"""Thread scaling on an idle and on a busy machine: SOAP, ACSF and the neighbour search on one
1,000-atom silicon supercell and on 100 structures of 64 atoms (plus one 8,000-atom search), and
the Coulomb and sine matrices and the Featomic pair list on a batch; one thread, all threads, and
all threads while two other processes keep two cores busy. The efficiency column is the speed-up
over one thread divided by six (the goal with two of eight cores taken); the load average is given
with every line, since the machine may be shared. The GNU OpenMP runtime lets idle threads spin
by default, which on a crowded node takes the cores from the threads that work: run it once more
with OMP_WAIT_POLICY=passive to compare."""

import math
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _kelvane_core as kc  # noqa: E402
import _kelvane_testing as kt  # noqa: E402
from batch_helpers import diamond_silicon, make_batch, random_structure  # noqa: E402
from bench_acsf import options as acsf_options, rattled_silicon as rattled  # noqa: E402
from busy_cores import busy_cores  # noqa: E402
from soap_helpers import options as soap_options  # noqa: E402

BUSY = 2
REPEATS = int(os.environ.get("KELVANE_BENCH_REPEATS", "7"))


def cases():
    rng = np.random.default_rng(0)
    single = make_batch([diamond_silicon((5, 5, 5))])
    batch = make_batch([rattled(rng, (2, 2, 2)) for _ in range(100)])
    big = make_batch([diamond_silicon((10, 10, 10))])
    matrices = make_batch([random_structure(rng, 40, species=(1, 6, 8), scale=8.0) for _ in range(400)])
    soap = kc.SoapCalculator(soap_options(species=(14,), n_max=8, l_max=6, r_cut=5.0, sigma=0.5))
    acsf = {t: kc.AcsfCalculator(acsf_options(t)) for t in (1, 0)}

    def soap_run(b):
        return lambda t: soap.compute(**b, num_threads=t)

    def acsf_run(b):
        return lambda t: acsf[1 if t == 1 else 0].compute(**b)

    def search(b):
        return lambda t: kt.time_neighbor_list(**b, cutoff=5.0, num_threads=t, repeats=1)[0]

    yield "SOAP, 1000 atoms", 1000, soap_run(single), False
    yield "SOAP, 100 x 64 atoms", 6400, soap_run(batch), False
    yield "ACSF, 1000 atoms", 1000, acsf_run(single), False
    yield "ACSF, 100 x 64 atoms", 6400, acsf_run(batch), False
    yield "neighbours 5 A, 1000 atoms", 1000, search(single), True
    yield "neighbours 5 A, 100 x 64 atoms", 6400, search(batch), True
    yield "neighbours 5 A, 8000 atoms", 8000, search(big), True
    # The entries without a thread count run on the OpenMP maximum; one thread through OMP_NUM_THREADS is
    # not available in-process, so they are timed at "all threads" only.
    yield "Coulomb matrix, 400 x 40", 16000, (
        lambda t: kc.compute_coulomb_matrix(**matrices, n_atoms_max=40, permutation="sorted_l2")), False
    yield "sine matrix, 400 x 40", 16000, (
        lambda t: kc.compute_matrix(**matrices, n_atoms_max=40, permutation="eigenspectrum", kind=0)), False
    yield "Featomic pair list, 100 x 64", 6400, (
        lambda t: kc.compute_featomic_neighbor_list(**batch, cutoff=5.0)), False


def best_and_median(run, threads, self_timed):
    run(threads)  # warm the per-thread caches
    times = []
    for _ in range(REPEATS):
        if self_timed:
            times.append(run(threads))
        else:
            t0 = time.perf_counter()
            run(threads)
            times.append(time.perf_counter() - t0)
    return min(times), float(np.median(times))


def main():
    n_all = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    print(f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')}; all threads = {n_all}; "
          f"{BUSY} busy processes in the last columns; best of {REPEATS} (median in brackets)")
    print(f"{'case':<32}{'1 thread':>20}{'all, idle':>20}{'eff':>6}{'all, busy':>20}{'eff':>6}{'load':>6}")
    for name, atoms, run, self_timed in cases():
        single_thread_only = name.startswith(("Coulomb", "sine", "Featomic"))
        one = (math.nan, math.nan) if single_thread_only else best_and_median(run, 1, self_timed)
        idle = best_and_median(run, 0, self_timed)
        with busy_cores(BUSY):
            time.sleep(0.2)
            busy = best_and_median(run, 0, self_timed)
        load = os.getloadavg()[0]

        def cell(t):
            return f"{atoms / t[0]:9.3g} ({atoms / t[1]:7.3g})"

        print(f"{name:<32}{cell(one):>20}{cell(idle):>20}{one[0] / idle[0] / 6:6.2f}{cell(busy):>20}"
              f"{one[0] / busy[0] / 6:6.2f}{load:6.1f}", flush=True)
    print("columns: atoms per second")


if __name__ == "__main__":
    main()
