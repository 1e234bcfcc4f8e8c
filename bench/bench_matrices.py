"""Coulomb, sine and Ewald-sum matrices ("eigenspectrum" and "sorted_l2"): 1,000 structures
of 32 atoms and one structure of 256 atoms, on one OpenMP thread and on all of them.

The structures run on the default OpenMP team (the Coulomb and sine matrices only in batches
large enough to gain); the thread count is set for a child process through OMP_NUM_THREADS,
which the OpenMP runtime reads."""

import os
import subprocess
import sys
import time

import numpy as np

CHILD = "KELVANE_BENCH_MATRICES_CHILD"
KINDS = [("coulomb", 2), ("sine", 0), ("ewald", 1)]


def structure(rng, n_atoms, density=0.08):
    edge = (n_atoms / density) ** (1.0 / 3.0)
    cell = np.eye(3) * edge + rng.uniform(-0.1, 0.1, (3, 3)) * edge
    return rng.choice([1, 6, 8, 14], n_atoms).astype(np.int32), rng.uniform(0, 1, (n_atoms, 3)) @ cell, cell


def batch_of(structures):
    numbers = np.concatenate([s[0] for s in structures])
    return dict(numbers=numbers, positions=np.concatenate([s[1] for s in structures]),
                cells=np.array([s[2] for s in structures]), pbc=np.ones((len(structures), 3), np.int32),
                offsets=np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64))


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def child():
    import _kelvane_core as kc

    rng = np.random.default_rng(0)
    cases = [("1000 x 32", batch_of([structure(rng, 32) for _ in range(1000)]), 32),
             ("1 x 256", batch_of([structure(rng, 256)]), 256)]
    for label, batch, n_max in cases:
        for name, kind in KINDS:
            for permutation in ("eigenspectrum", "sorted_l2"):
                seconds = best_of(lambda: kc.compute_matrix(**batch, n_atoms_max=n_max, permutation=permutation,
                                                            kind=kind), 3)
                print(f"  {label:10s} {name:8s} {permutation:14s} {seconds * 1e3:9.2f} ms", flush=True)


def main():
    if os.environ.get(CHILD):
        child()
        return
    for threads in ("1", str(os.process_cpu_count())):
        env = dict(os.environ, OMP_NUM_THREADS=threads, **{CHILD: "1"})
        print(f"OMP_NUM_THREADS={threads}", flush=True)
        subprocess.run([sys.executable, __file__], env=env, check=True)


if __name__ == "__main__":
    main()
