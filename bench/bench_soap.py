"""SOAP throughput: Gaussian-type and polynomial bases, n_max 8, l_max 6, r_cut 5, sigma 0.5, compression 0.

Cases: a 1,000-atom silicon supercell (per-atom rows and inner average), a batch of 100
structures of 64 atoms of two species and two rattled 1,000-atom cells (per-atom rows); one thread and all threads. Reports atoms per second,
microseconds per atom, the process's peak resident memory and the achieved multiply-adds per
second of the expansion and the power spectrum.
"""

import math
import os
import resource
import sys
import time

# Idle BLAS threads of NumPy/SciPy spin and steal cores from the OpenMP team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _kelvane_core as kc  # noqa: E402
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon  # noqa: E402
from soap_helpers import options  # noqa: E402

N_MAX, L_MAX, R_CUT, SIGMA, GRID = 8, 6, 5.0, 0.5, 50


def make_options(species, basis):
    o = options(species=species, n_max=N_MAX, l_max=L_MAX, r_cut=R_CUT, sigma=SIGMA, basis=basis)
    if basis == "polynomial":
        from soap_helpers import polynomial_basis

        r, w, g = polynomial_basis(N_MAX, R_CUT, GRID)
        o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), g.ravel().tolist()
    return o


def mean_neighbours(structures, cutoff):
    counts = []
    for z, pos, cell in structures:
        offsets = kc.build_neighbor_graph(z, pos, cell, np.ones(3, np.int32), cutoff)[0]
        counts.append(np.diff(offsets))
    return float(np.concatenate(counts).mean())


def madds_per_atom(basis, K, S, averaged):
    """Multiply-adds of one atom: weight folding, radial contraction, basis transform, spectrum."""
    nlm = (L_MAX + 1) ** 2
    n = N_MAX
    if basis == "gaussian":
        expansion = K * nlm + K * nlm * n + S * n * n * nlm
    else:
        expansion = K * nlm + K * nlm * GRID + S * nlm * n * GRID
    pairs = (n * S) * (n * S + 1) // 2
    spectrum = pairs * nlm
    return expansion + (0 if averaged else spectrum)


def timed(calc, batch, threads, inner, repeats):
    calc.compute(**batch, num_threads=threads, inner_average=inner)  # warm the per-thread caches
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        calc.compute(**batch, num_threads=threads, inner_average=inner)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    si = diamond_silicon((5, 5, 5))
    structures_two = rattled_two_species_silicon(sigma=0.05)
    cases = [("Si 1000 atoms, per-atom rows", [si], (14,), False),
             ("Si 1000 atoms, inner average", [si], (14,), True),
             ("100 x 64 atoms, 2 species, per-atom rows", structures_two, (6, 14), False),
             ("2 x 1000 atoms, per-atom rows", few_large_silicon(), (14,), False)]
    cutoff = R_CUT + SIGMA * math.sqrt(-2 * math.log(0.001))
    all_threads = os.process_cpu_count()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"n_max {N_MAX}, l_max {L_MAX}, r_cut {R_CUT}, sigma {SIGMA}, compression 0, polynomial grid {GRID}; "
          f"RSS before computing {base:.0f} MiB; load average {os.getloadavg()[0]:.1f} on {all_threads} CPUs")
    print(f"{'basis':10s} {'case':42s} {'threads':>7s} {'atoms/s':>10s} {'us/atom':>9s} {'GMAdd/s':>8s} {'eff':>5s}")
    for basis in ("gaussian", "polynomial"):
        for name, structures, species, inner in cases:
            batch = make_batch(structures)
            atoms = len(batch["numbers"])
            K = mean_neighbours(structures, cutoff)
            madds = madds_per_atom(basis, K, len(species), inner)
            calc = kc.SoapCalculator(make_options(species, basis))
            t1 = None
            for threads in sorted({1, max(1, all_threads // 2), all_threads}):
                t = timed(calc, batch, threads, inner, 5)
                t1 = t if threads == 1 else t1
                eff = "" if threads == 1 else f"{t1 / (threads * t):5.2f}"
                print(f"{basis:10s} {name:42s} {threads:7d} {atoms / t:10.0f} {1e6 * t / atoms:9.1f} "
                      f"{madds * atoms / t / 1e9:8.2f} {eff:>5s}", flush=True)
            exps = K * (L_MAX + 1) * N_MAX if basis == "gaussian" else 2 * K * GRID
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(f"{'':10s} neighbours/atom {K:.1f}, multiply-adds/atom {madds:.3g}, exponentials/atom "
                  f"{exps:.3g} without cache hits, peak RSS so far {peak:.0f} MiB")


if __name__ == "__main__":
    main()
