"""What this machine gives to perfectly parallel work: the same fixed one-thread job (NumPy
exponentials on an array that stays in cache) run alone and then as N processes at once. The
efficiency is the alone time over the mean time of the N; on a virtual machine whose cores share
their physical cores with other guests it is well below 1, and no parallel code can do better."""

import os
import subprocess
import sys
import time

JOB = r"""
import time
import numpy as np
x = np.linspace(0.0, 1.0, 4096)
np.exp(x)
start = time.perf_counter()
for _ in range(6000):
    np.exp(x)
print(time.perf_counter() - start)
"""


def job_seconds(n):
    procs = [subprocess.Popen([sys.executable, "-c", JOB], stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1")) for _ in range(n)]
    return [float(p.communicate()[0]) for p in procs]


def parallel_ceiling(n=None, rounds=3):
    """Best-of-rounds efficiency of n simultaneous one-thread jobs (alone time / mean time)."""
    n = n or os.process_cpu_count() or 1
    alone = min(min(job_seconds(1)) for _ in range(rounds))
    together = min(sum(t) / len(t) for t in (job_seconds(n) for _ in range(rounds)))
    return alone / together


if __name__ == "__main__":
    start = time.perf_counter()
    print(f"{os.process_cpu_count()} simultaneous one-thread jobs: efficiency {parallel_ceiling():.2f} "
          f"(load {os.getloadavg()[0]:.1f}, {time.perf_counter() - start:.1f} s)")
