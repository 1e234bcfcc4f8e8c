"""MBTR throughput: k2 (distances) and k3 (angles), global and local, grid_n 100, two species, on a
batch of 100 rattled 64-atom diamond cells and on one rattled 1,000-atom diamond cell (5x5x5);
default exponential weighting (neighbour radius 13.8 for k2, 6.9 for k3). Structures of a batch run
in parallel; a single structure shares its terms or centre atoms among the threads. The team size
is set for a child process through OMP_NUM_THREADS; each case runs in its own child so its peak
memory is its own."""

import os
import resource
import subprocess
import sys
import time

CHILD = "KELVANE_BENCH_MBTR_CASE"
CASES = {
    "k2 global": dict(geometry=1, local=False, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k2 local": dict(geometry=1, local=True, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k3 global": dict(geometry=3, local=False, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
    "k3 local": dict(geometry=3, local=True, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
}
WORKLOADS = ("batch", "cell")


def structures(workload):
    import numpy as np

    from batch_helpers import diamond_silicon, rattled_two_species_silicon

    if workload == "batch":
        return rattled_two_species_silicon(100, species=(6, 14))
    rng = np.random.default_rng(0)
    z, pos, cell = diamond_silicon((5, 5, 5))
    z = rng.choice(np.array([6, 14], np.int32), len(z))
    return [(z, pos + rng.normal(0.0, 0.1, pos.shape), cell)]


def child(workload, name):
    import _kelvane_core as kc
    from batch_helpers_path import make_batch

    batch = make_batch(structures(workload))
    options = dict(species=[6, 14], grid_n=100, **CASES[name])
    kc.compute_mbtr(**batch, **options)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        out = kc.compute_mbtr(**batch, **options)
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"  {workload:5s} {name:10s} {len(batch['numbers']) / best:10.0f} atoms/s  {best * 1e3:8.1f} ms  "
          f"out {out.nbytes / 2**20:6.1f} MiB  peak RSS {peak:6.0f} MiB", flush=True)


def main():
    if os.environ.get(CHILD):
        child(*os.environ[CHILD].split(":"))
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for threads in ("1", str(os.cpu_count())):
        print(f"OMP_NUM_THREADS={threads}", flush=True)
        for workload in WORKLOADS:
            for name in CASES:
                env = dict(os.environ, OMP_NUM_THREADS=threads, **{CHILD: f"{workload}:{name}"},
                           PYTHONPATH=os.pathsep.join([here, *sys.path]))
                subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True)


if __name__ == "__main__":
    main()
