"""Featomic spherical expansion and power spectrum: atoms per second and peak memory.

cutoff 5, density_width 0.3; the expansion and the power spectrum at
max_radial 6, max_angular 4 and the power spectrum at max_radial 8,
max_angular 6, on a 1,000-atom bulk silicon supercell, on a batch of 100
structures of 64 atoms of two species and on two rattled 1,000-atom cells, with
one thread and with all threads.
Each case runs in a fresh process so its peak resident memory is its own; the
basis and radial tables are warmed by a first call, whose time is shown apart.
The first line gives the machine's own ceiling for the efficiency column (see
machine_ceiling.py); GMAdd/s counts the multiply-adds of the harmonics, the
tabulated radial values (degree-9 polynomials), the accumulation and the
power-spectrum contraction.
"""

import json
import os
import subprocess
import sys

from machine_ceiling import parallel_ceiling

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from batch_helpers import diamond_silicon, few_large_silicon, rattled_two_species_silicon  # noqa: E402
from bench_soap import mean_neighbours  # noqa: E402

TABLE_DEGREE = 9

CASE = r"""
import json, resource, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon

def silicon():
    return make_batch([diamond_silicon((5, 5, 5))]), [14]

def two_species():
    return make_batch(rattled_two_species_silicon()), [6, 14]

def few_large():
    return make_batch(few_large_silicon()), [14]

batch, species = {{"silicon": silicon, "batch": two_species, "few_large": few_large}}[{system!r}]()
args = dict(species=species, cutoff=5.0, density_width=0.3, max_radial={max_radial},
            max_angular={max_angular}, kind={kind}, num_threads={threads})
start = time.perf_counter()
kc.compute_featomic_spherical(**batch, **args)  # warm the caches and the thread pool
first = time.perf_counter() - start
times = []
out = None
for _ in range(3):
    out = None  # one output alive at a time, so the peak is one call's
    start = time.perf_counter()
    out = kc.compute_featomic_spherical(**batch, **args)
    times.append(time.perf_counter() - start)
print(json.dumps(dict(atoms=len(batch["numbers"]), seconds=min(times), first=first, width=out.shape[1],
                      peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(system, kind, max_radial, max_angular, threads):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), system=system, kind=kind, threads=threads,
                       max_radial=max_radial, max_angular=max_angular)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def madds_per_atom(kind, max_radial, max_angular, K, S):
    """Per atom: K neighbours' harmonics, radial values and accumulation, then the spectrum."""
    n, nlm = max_radial + 1, (max_angular + 1) ** 2
    expansion = K * (nlm + (max_angular + 1) * n * (TABLE_DEGREE + 1) + n * nlm)
    spectrum = S * (S + 1) // 2 * n * n * nlm if kind == 3 else 0
    return expansion + spectrum


def main():
    all_threads = os.process_cpu_count()
    print(f"machine ceiling: {all_threads} simultaneous one-thread jobs run at efficiency "
          f"{parallel_ceiling(all_threads):.2f} (load {os.getloadavg()[0]:.1f})")
    print(f"{'system':<28}{'descriptor':<16}{'n/l':>5}{'threads':>8}{'atoms/s':>10}{'us/atom':>9}"
          f"{'GMAdd/s':>8}{'efficiency':>11}{'seconds':>9}{'first s':>9}{'peak MiB':>9}")
    cases = ((0, "expansion", 6, 4), (3, "power spectrum", 6, 4), (3, "power spectrum", 8, 6))
    systems = {"silicon": ("Si 1000 atoms", [diamond_silicon((5, 5, 5))], 1),
               "batch": ("100 x 64 atoms, 2 species", rattled_two_species_silicon(), 2),
               "few_large": ("2 x 1000 atoms", few_large_silicon(), 1)}
    for system, (label, structures, n_species) in systems.items():
        K = mean_neighbours(structures, 5.0)
        for kind, name, max_radial, max_angular in cases:
            serial = None
            for threads in (1, 0):
                r = run(system, kind, max_radial, max_angular, threads)
                shown = 1 if threads == 1 else all_threads
                serial = r["seconds"] if threads == 1 else serial
                efficiency = serial / (r["seconds"] * shown)
                gmadds = madds_per_atom(kind, max_radial, max_angular, K, n_species) * r["atoms"] / r["seconds"] / 1e9
                print(f"{label:<28}{name:<16}{f'{max_radial}/{max_angular}':>5}{shown:>8}"
                      f"{r['atoms'] / r['seconds']:>10.0f}{1e6 * r['seconds'] * shown / r['atoms']:>9.1f}"
                      f"{gmadds:>8.2f}"
                      f"{efficiency:>11.2f}{r['seconds']:>9.3f}{r['first']:>9.3f}{r['peak_mib']:>9.0f}", flush=True)


if __name__ == "__main__":
    main()
