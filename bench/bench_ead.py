"""EAD throughput: a 1,000-atom diamond silicon supercell and two rattled ones in a batch, max_degree 3,
4 eta x 4 rs, cutoff 6. Each structure runs its atoms in parallel on the default OpenMP team, whose size is
set for a child process through OMP_NUM_THREADS."""

import os
import resource
import subprocess
import sys
import time

CHILD = "KELVANE_BENCH_EAD_CHILD"


def child():
    import _kelvane_core as kc
    from batch_helpers_path import diamond_silicon, few_large_silicon, make_batch

    options = dict(max_degree=3, cutoff=6.0, eta=[0.05, 0.2, 0.8, 3.2], rs=[0.0, 1.5, 3.0, 4.5])
    for name, structures in (("supercell 1000 atoms", [diamond_silicon((5, 5, 5))]),
                             ("2 x 1000 atoms", few_large_silicon())):
        batch = make_batch(structures)
        kc.compute_ead(**batch, **options)
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            out = kc.compute_ead(**batch, **options)
            best = min(best, time.perf_counter() - start)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"  {name:20s} {len(batch['numbers']) / best:10.0f} atoms/s  {best * 1e3:8.1f} ms  "
              f"{out.shape[1]} features  peak RSS {peak:6.0f} MiB", flush=True)


def main():
    if os.environ.get(CHILD):
        child()
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for threads in ("1", str(os.process_cpu_count())):
        print(f"OMP_NUM_THREADS={threads}", flush=True)
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join([here, *sys.path]),
                   **{CHILD: "1"})
        subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True)


if __name__ == "__main__":
    main()
