"""Featomic pair-list entries on a large batch: wall time, peak memory and the interpreter lock.

1,500 rattled 64-atom silicon cells, cutoff 4; compute_featomic_neighbor_list and
compute_featomic_spherical_by_pair (max_radial 3, max_angular 3), all threads. Each entry runs
in a fresh process, so its peak resident memory is its own; the radial tables are warmed by a
call on one cell first. While each call runs another Python thread ticks every half
millisecond: "lock free" is the part of the call spent in gaps between its ticks shorter than
5 ms, and "after done" the time from the first tick that sees completed() reach total() to
the call's return (how long a cancel or any other Python thread may have to wait at the end).
"call MiB" is the peak resident memory less the resident memory before the first large call,
beside the size of the arrays returned.
"""

import json
import os
import subprocess
import sys

CASE = r"""
import json, resource, sys, threading, time
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon

def cells(n):
    return make_batch(rattled_two_species_silicon(n, species=(14,)))

entry = {entry!r}
args = dict(cutoff=4.0) if entry == "neighbor_list" else dict(species=[14], cutoff=4.0, max_radial=3, max_angular=3)
call = getattr(kc, "compute_featomic_" + entry)
call(**cells(1), **args)
batch = cells(1500)
page_kib = resource.getpagesize() / 1024
with open("/proc/self/statm") as f:
    before_kib = int(f.read().split()[1]) * page_kib

def ticked_call():
    control, stamps, done, stop = kc.ComputeControl(), [], [], threading.Event()
    def tick():
        while not stop.is_set():
            now = time.perf_counter()
            stamps.append(now)
            if not done and control.total() > 0 and control.completed() == control.total():
                done.append(now)
            time.sleep(0.0005)
    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    start = time.perf_counter()
    out = call(**batch, **args, control=control)
    end = time.perf_counter()
    stop.set()
    ticker.join()
    inside = [t for t in stamps if start <= t <= end]
    free = sum(b - a for a, b in zip(inside, inside[1:]) if b - a < 0.005)
    return out, end - start, free / (end - start), end - done[0] if done else 0.0

best = None
out = None
for _ in range(3):
    out = None  # one result alive at a time, so the peak is one call's
    out, seconds, free, tail = ticked_call()
    if best is None or seconds < best[0]:
        best = (seconds, free, tail)
peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(dict(seconds=best[0], free=best[1], tail=best[2], rows=len(out[0]),
                      result_mib=sum(a.nbytes for a in out) / 2**20, peak_mib=peak_kib / 1024,
                      call_mib=(peak_kib - before_kib) / 1024)))
"""


def run(entry):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), entry=entry)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    print(f"1500 x Si 64 atoms, cutoff 4 (load {os.getloadavg()[0]:.1f})")
    print(f"{'entry':<22}{'rows':>10}{'seconds':>9}{'lock free':>10}{'after done s':>13}{'result MiB':>11}"
          f"{'call MiB':>9}{'peak MiB':>9}")
    for entry in ("neighbor_list", "spherical_by_pair"):
        r = run(entry)
        print(f"{entry:<22}{r['rows']:>10}{r['seconds']:>9.3f}{r['free']:>10.0%}{r['tail']:>13.3f}"
              f"{r['result_mib']:>11.0f}{r['call_mib']:>9.0f}{r['peak_mib']:>9.0f}", flush=True)


if __name__ == "__main__":
    main()
