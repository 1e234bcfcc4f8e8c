"""Real solid harmonics per neighbour vector: nanoseconds per evaluation on each path."""

import time

import numpy as np

import _kelvane_testing as kt

rng = np.random.default_rng(0)
points = rng.uniform(-5.0, 5.0, size=(4096, 3))
for l_max in (2, 3, 4, 5, 6, 7, 8, 12, 20):
    repeats = max(1, 4000 // (l_max + 1) ** 2)
    kt.soap_solid_harmonics_repeat(points, l_max, 1)
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        kt.soap_solid_harmonics_repeat(points, l_max, repeats)
        best = min(best, time.perf_counter() - start)
    ns = best / (repeats * len(points)) * 1e9
    print(f"l_max {l_max:2d}: {ns:7.1f} ns per vector, {ns / (l_max + 1) ** 2:5.2f} ns per value")
