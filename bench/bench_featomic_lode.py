"""LODE (compute_featomic_spherical, kind 4) with exponent 1: atoms per second and peak memory.

A batch of 100 structures of 64 atoms of two species (perturbed 2x2x2 diamond
cells) for the default k_cutoff 2.5 and a fine one (12.6), and two rattled
1,000-atom silicon cells for the default one; max_radial 6, max_angular 4,
cutoff 5 (the radial radius), density_width 0.3, with one thread and with all
threads. The first call fills the per-thread radial caches; the figures
are the best of three later calls. Each case runs in a fresh process.
"""

import json
import os
import subprocess
import sys

CASE = r"""
import json, resource, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import few_large_silicon, make_batch, rattled_two_species_silicon

batch = make_batch(few_large_silicon() if {few_large!r} else rattled_two_species_silicon())
args = dict(species=[6, 14], cutoff=5.0, density_width=0.3, max_radial=6, max_angular=4, kind=4,
            k_cutoff={k_cutoff}, exponent=1, num_threads={threads})
start = time.perf_counter()
kc.compute_featomic_spherical(**batch, **args)
cold = time.perf_counter() - start
times = []
for _ in range(3):
    start = time.perf_counter()
    out = kc.compute_featomic_spherical(**batch, **args)
    times.append(time.perf_counter() - start)
print(json.dumps(dict(atoms=len(batch["numbers"]), seconds=min(times), cold=cold, width=out.shape[1],
                      peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(k_cutoff, threads, few_large=False):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), k_cutoff=k_cutoff, threads=threads,
                       few_large=few_large)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    all_threads = os.process_cpu_count()
    print(f"{'system':<28}{'k_cutoff':>9}{'threads':>8}{'atoms/s':>12}{'seconds':>10}{'first s':>10}{'peak MiB':>10}")
    for label, k_cutoff, few_large in (("100 x 64 atoms, 2 species", 2.5, False),
                                       ("100 x 64 atoms, 2 species", 12.6, False), ("2 x 1000 atoms", 2.5, True)):
        for threads in (1, 0):
            r = run(k_cutoff, threads, few_large)
            shown = threads if threads > 0 else all_threads
            print(f"{label:<28}{k_cutoff:>9}{shown:>8}{r['atoms'] / r['seconds']:>12.0f}"
                  f"{r['seconds']:>10.3f}{r['cold']:>10.3f}{r['peak_mib']:>10.1f}", flush=True)


if __name__ == "__main__":
    main()
