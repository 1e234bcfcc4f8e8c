"""QUELM-MLFF throughput with the default basis (n_radial 8, l_max 4, r_cut 6): a 1,000-atom
silicon supercell (its atoms share the team), a batch of 100 structures of 64 atoms of two
species (one structure per thread) and two rattled 1,000-atom cells, on one thread and on all threads. Reports atoms per second,
parallel efficiency and the process's peak resident memory."""

import math
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _kelvane_core as kc  # noqa: E402
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon  # noqa: E402


def calculator(species, num_threads):
    o = kc.QUELMMlffOptions()
    o.species = list(species)
    o.num_threads = num_threads
    return kc.QUELMMlffCalculator(o)


def seconds(calc, batch, repeats):
    calc.compute(**batch)
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        calc.compute(**batch)
        best = min(best, time.perf_counter() - t0)
    return best


def mean_neighbours(structures, cutoff):
    counts = [np.diff(kc.build_neighbor_graph(z, p, c, np.ones(3, np.int32), cutoff)[0]) - 1
              for z, p, c in structures]
    return float(np.concatenate(counts).mean())


def main():
    cases = [("Si supercell 1000 atoms", [diamond_silicon((5, 5, 5))], (14,)),
             ("100 x 64 atoms, 2 species", rattled_two_species_silicon(sigma=0.05), (6, 14)),
             ("2 x 1000 atoms", few_large_silicon(), (14,))]
    n_all = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    print(f"n_radial 8, l_max 4, r_cut 6; load average {os.getloadavg()[0]:.1f} on {os.process_cpu_count()} CPUs")
    print(f"{'case':28s} {'features':>8s} {'nbrs':>6s} {'1 thread':>12s} {f'{n_all} threads':>12s} "
          f"{'speed-up':>8s} {'eff':>6s} {'peak MiB':>9s}")
    for name, structures, species in cases:
        batch = make_batch(structures)
        atoms = len(batch["numbers"])
        one = atoms / seconds(calculator(species, 1), batch, 2)
        calc = calculator(species, 0)
        many = atoms / seconds(calc, batch, 4)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"{name:28s} {calc.feature_count:8d} {mean_neighbours(structures, 6.0):6.1f} "
              f"{one:9.0f} a/s {many:9.0f} a/s {many / one:8.2f} {many / one / n_all:6.1%} {peak:9.0f}",
              flush=True)


if __name__ == "__main__":
    main()
