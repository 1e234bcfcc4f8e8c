"""Featomic spherical expansion and power spectrum: atoms per second and peak memory.

max_radial 6, max_angular 4, cutoff 5, density_width 0.3 on a 1,000-atom bulk
silicon supercell and on a batch of 100 structures of 64 atoms of two species,
with one thread and with all threads. Each case runs in a fresh process so its
peak resident memory is its own.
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
from batch_helpers import diamond_silicon, make_batch, rattled_two_species_silicon

def silicon():
    return make_batch([diamond_silicon((5, 5, 5))]), [14]

def two_species():
    return make_batch(rattled_two_species_silicon()), [6, 14]

batch, species = {{"silicon": silicon, "batch": two_species}}[{system!r}]()
args = dict(species=species, cutoff=5.0, density_width=0.3, max_radial=6, max_angular=4,
            kind={kind}, num_threads={threads})
kc.compute_featomic_spherical(**batch, **args)  # warm the basis cache and the thread pool
times = []
out = None
for _ in range(3):
    out = None  # one output alive at a time, so the peak is one call's
    start = time.perf_counter()
    out = kc.compute_featomic_spherical(**batch, **args)
    times.append(time.perf_counter() - start)
print(json.dumps(dict(atoms=len(batch["numbers"]), seconds=min(times), width=out.shape[1],
                      peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(system, kind, threads):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), system=system, kind=kind, threads=threads)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    all_threads = os.cpu_count()
    print(f"{'system':<28}{'descriptor':<20}{'threads':>8}{'atoms/s':>12}{'seconds':>10}{'peak MiB':>10}")
    for system, label in (("silicon", "Si 1000 atoms"), ("batch", "100 x 64 atoms, 2 species")):
        for kind, name in ((0, "expansion"), (3, "power spectrum")):
            for threads in (1, 0):
                r = run(system, kind, threads)
                shown = 1 if threads == 1 else all_threads
                print(f"{label:<28}{name:<20}{shown:>8}{r['atoms'] / r['seconds']:>12.0f}"
                      f"{r['seconds']:>10.3f}{r['peak_mib']:>10.0f}", flush=True)


if __name__ == "__main__":
    main()
