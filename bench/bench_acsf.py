"""ACSF throughput: a 1,000-atom silicon supercell (atoms in parallel), a
batch of 100 structures of 64 atoms (one structure per thread) and two rattled
1,000-atom cells (each with its atoms in parallel), r_cut 6 with
8 G2, 4 G4 and 4 G5 functions, on one thread and on all threads."""

import os
import pathlib
import sys
import time

import numpy as np

import _kelvane_core as kc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from batch_helpers import diamond_silicon, few_large_silicon, make_batch


def options(num_threads):
    o = kc.AcsfOptions()
    o.species = [14]
    o.r_cut = 6.0
    o.g2_params = [x for eta in (0.003, 0.01, 0.03, 0.07, 0.15, 0.3, 0.6, 1.2) for x in (eta, 0.0)]
    o.g4_params = [0.005, 1.0, 1.0, 0.005, 1.0, -1.0, 0.005, 2.0, 1.0, 0.02, 4.0, 1.0]
    o.g5_params = [0.005, 1.0, 1.0, 0.005, 1.0, -1.0, 0.02, 2.0, 1.0, 0.02, 4.0, -1.0]
    o.n_g2, o.n_g4, o.n_g5 = 8, 4, 4
    o.num_threads = num_threads
    return o


def rattled_silicon(rng, repeat, sigma=0.05):
    z, p, c = diamond_silicon(repeat)
    return z, p + rng.normal(0.0, sigma, p.shape), c


def atoms_per_second(calc, batch, repeats=5):
    calc.compute(**batch)  # warm-up: per-thread scratch reaches its size
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        calc.compute(**batch)
        best = min(best, time.perf_counter() - t)
    return len(batch["numbers"]) / best


def main():
    rng = np.random.default_rng(0)
    cases = {
        "supercell 1000 atoms": make_batch([diamond_silicon((5, 5, 5))]),
        "batch 100 x 64 atoms": make_batch([rattled_silicon(rng, (2, 2, 2)) for _ in range(100)]),
        "2 x 1000 atoms": make_batch(few_large_silicon()),
    }
    threads = kc.AcsfCalculator(options(0))  # num_threads 0: the OpenMP maximum
    n_all = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    print(f"features per atom: {threads.feature_count}; all threads = {n_all}")
    for name, batch in cases.items():
        one = atoms_per_second(kc.AcsfCalculator(options(1)), batch)
        many = atoms_per_second(threads, batch)
        print(f"{name:22s} 1 thread {one:10.0f} atoms/s   {n_all} threads {many:10.0f} atoms/s   "
              f"speed-up {many / one:5.2f}   efficiency {many / one / n_all:6.1%}", flush=True)


if __name__ == "__main__":
    main()
