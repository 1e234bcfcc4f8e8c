"""compute_pyxtal throughput: atoms per second and peak memory.

SO(3) power spectrum (kind 0) with n_max 3 and 6 and l_max 3 and 6, and the
bispectrum of kind 1 with l_max 3 (twojmax 6), on a 1,000-atom bulk silicon
supercell, on a batch of 100 structures of 64 atoms of two species and on two
rattled 1,000-atom cells, with
cut-offs 3.5 and 5, on one thread and on all threads (OMP_NUM_THREADS; the
entry has no thread argument). Each case runs in a fresh process so its peak
resident memory is its own.
"""

import json
import os
import subprocess
import sys

CASE = r"""
import json, resource, sys, time
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon

batch = {{"silicon": lambda: make_batch([diamond_silicon((5, 5, 5))]),
          "batch": lambda: make_batch(rattled_two_species_silicon()),
          "few_large": lambda: make_batch(few_large_silicon())}}[{system!r}]()
args = {args!r}
kc.compute_pyxtal(**batch, **args)  # warm the thread pool
times = []
out = None
for _ in range({repeats}):
    out = None  # one output alive at a time, so the peak is one call's
    start = time.perf_counter()
    out = kc.compute_pyxtal(**batch, **args)
    times.append(time.perf_counter() - start)
print(json.dumps(dict(atoms=len(batch["numbers"]), seconds=min(times), width=out.shape[1],
                      peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""

DESCRIPTORS = [
    ("SO(3) n3 l3", dict(kind=0, n_max=3, l_max=3)),
    ("SO(3) n3 l6", dict(kind=0, n_max=3, l_max=6)),
    ("SO(3) n6 l3", dict(kind=0, n_max=6, l_max=3)),
    ("SO(3) n6 l6", dict(kind=0, n_max=6, l_max=6)),
    ("bispectrum 2j=6", dict(kind=1, l_max=3)),
]


def run(system, args, threads, repeats=3):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), system=system, args=args, repeats=repeats)
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    all_threads = os.process_cpu_count()
    print(f"{'system':<16}{'descriptor':<18}{'cutoff':>7}{'width':>6}{'threads':>8}{'atoms/s':>11}"
          f"{'seconds':>9}{'speed-up':>9}{'peak MiB':>9}")
    for system, label in (("silicon", "Si 1000 atoms"), ("batch", "100 x 64, 2 sp."), ("few_large", "2 x 1000 atoms")):
        for name, descriptor in DESCRIPTORS:
            for cutoff in (3.5, 5.0):
                args = dict(descriptor, cutoff=cutoff)
                one = None
                for threads in (1, all_threads):
                    r = run(system, args, threads)
                    one = one or r["seconds"]
                    print(f"{label:<16}{name:<18}{cutoff:>7}{r['width']:>6}{threads:>8}"
                          f"{r['atoms'] / r['seconds']:>11.0f}{r['seconds']:>9.3f}{one / r['seconds']:>9.2f}"
                          f"{r['peak_mib']:>9.0f}", flush=True)


if __name__ == "__main__":
    main()
