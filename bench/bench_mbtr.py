"""MBTR throughput: k2 (distances) and k3 (angles), global and local, grid_n 100, two species, on a
batch of 100 rattled 64-atom diamond cells, on one rattled 1,000-atom diamond cell (5x5x5) and on a
mixed batch of that cell and 20 of the 64-atom ones, and on a dense batch of 16 cells of 16 rattled
silicon atoms compressed to 60 % of their volume and slightly sheared, with r_cut 9; default
exponential weighting (neighbour radius 13.8 for k2, 6.9 for k3, 9 for k3 in the dense batch).
Small structures of a batch run in parallel; a large one shares its terms or centre atoms among the
threads. The team size is set for a child process through OMP_NUM_THREADS; each case runs in its own
child so its peak memory is its own.

Then the latency of a cancellation on one thread: 3 atoms in a 0.15 A cubic cell, k2, whose
neighbour search spends seconds on tens of millions of images; the control is cancelled at delays
spread over the image stages and the time from cancel() to the call's return is reported."""

import os
import resource
import subprocess
import sys
import threading
import time

CHILD = "KELVANE_BENCH_MBTR_CASE"
CASES = {
    "k2 global": dict(geometry=1, local=False, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k2 local": dict(geometry=1, local=True, grid_min=0.0, grid_max=6.0, grid_sigma=0.1),
    "k3 global": dict(geometry=3, local=False, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
    "k3 local": dict(geometry=3, local=True, grid_min=0.0, grid_max=180.0, grid_sigma=2.0),
}
WORKLOADS = ("batch", "cell", "mixed", "dense")
CANCEL_DELAYS = [0.2 * k for k in range(1, 26)]


def structures(workload):
    import numpy as np

    from batch_helpers import diamond_silicon, rattled_two_species_silicon

    if workload == "batch":
        return rattled_two_species_silicon(100, species=(6, 14))
    rng = np.random.default_rng(0)
    if workload == "dense":
        z, pos, cell = diamond_silicon((2, 1, 1))
        squeeze = 0.6 ** (1 / 3) * (np.eye(3) + rng.uniform(-0.05, 0.05, (3, 3)))
        return [(z, (pos + rng.normal(0.0, 0.1, pos.shape)) @ squeeze, cell @ squeeze) for _ in range(16)]
    z, pos, cell = diamond_silicon((5, 5, 5))
    z = rng.choice(np.array([6, 14], np.int32), len(z))
    large = [(z, pos + rng.normal(0.0, 0.1, pos.shape), cell)]
    if workload == "mixed":
        return large + rattled_two_species_silicon(20, species=(6, 14))
    return large


def child(workload, name):
    import _kelvane_core as kc
    from batch_helpers_path import make_batch

    batch = make_batch(structures(workload))
    options = dict(species=[6, 14], grid_n=100, **CASES[name])
    if workload == "dense":
        options["r_cut"] = 9.0
    kc.compute_mbtr(**batch, **options)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        out = kc.compute_mbtr(**batch, **options)
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"  {workload:5s} {name:10s} {len(batch['numbers']) / best:10.0f} atoms/s  {best * 1e3:8.1f} ms  "
          f"out {out.nbytes / 2**20:6.1f} MiB  peak RSS {peak:6.0f} MiB", flush=True)


def cancel_latency():
    import numpy as np

    import _kelvane_core as kc
    from batch_helpers_path import make_batch

    rng = np.random.default_rng(0)
    batch = make_batch([([14, 14, 14], rng.uniform(0.0, 0.15, (3, 3)), 0.15 * np.eye(3))])
    latencies = []
    for delay in CANCEL_DELAYS:
        control = kc.ComputeControl()
        cancelled_at = []
        timer = threading.Timer(delay, lambda: (cancelled_at.append(time.perf_counter()), control.cancel()))
        timer.start()
        try:
            kc.compute_mbtr(**batch, species=[14], geometry=1, r_cut=6.0, control=control)
        except kc.CancelledError:
            pass
        returned = time.perf_counter()
        timer.join()
        latencies.append(returned - cancelled_at[0])
    print(f"  cancel, 3 atoms in a 0.15 A cell, k2, {len(CANCEL_DELAYS)} delays {CANCEL_DELAYS[0]:.1f}-"
          f"{CANCEL_DELAYS[-1]:.1f} s: latency median {np.median(latencies) * 1e3:6.0f} ms  "
          f"max {max(latencies) * 1e3:6.0f} ms", flush=True)


def run_child(threads, case):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OMP_NUM_THREADS=threads, **{CHILD: case}, PYTHONPATH=os.pathsep.join([here, *sys.path]))
    subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True)


def main():
    if os.environ.get(CHILD):
        if os.environ[CHILD] == "cancel":
            cancel_latency()
        else:
            child(*os.environ[CHILD].split(":"))
        return
    for threads in ("1", str(os.process_cpu_count())):
        print(f"OMP_NUM_THREADS={threads}", flush=True)
        for workload in WORKLOADS:
            for name in CASES:
                run_child(threads, f"{workload}:{name}")
    print("OMP_NUM_THREADS=1", flush=True)
    run_child("1", "cancel")


if __name__ == "__main__":
    main()
