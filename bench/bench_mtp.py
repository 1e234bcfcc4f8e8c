"""MTP throughput: the native descriptor (defaults, and max_rank 4) and a
level-16 MLIP-2 potential written here, on a 1,000-atom silicon supercell
(atoms in parallel), on 100 structures of 64 atoms of two species (one
structure per thread) and on two rattled 1,000-atom cells (each with its atoms
in parallel), on one thread and on all threads."""

import math
import os
import pathlib
import resource
import sys
import tempfile
import time

import _kelvane_core as kc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon  # noqa: E402
from mtp_helpers import Mlip2Potential  # noqa: E402


def level_potential(level, species_count):
    """Rotation-invariant scalars of MTP level at most `level`, where the basic moment of
    radial function mu and rank nu has level 2 + 4 mu + nu: rank-0 moments, contractions
    of two equal-rank tensors, and products of two scalars."""
    pot = Mlip2Potential(species_count=species_count, radial_funcs_count=4, radial_basis_size=8, ranks=(0,),
                         min_dist=1.5, max_dist=5.0, seed=1)
    basic, index = [], {}
    lev = lambda mu, nu: 2 + 4 * mu + nu
    for mu in range(4):
        for nu in range(level):
            if (nu == 0 and lev(mu, 0) <= level) or 2 * lev(mu, nu) <= level:
                for a in range(nu, -1, -1):
                    for b in range(nu - a, -1, -1):
                        index[(mu, a, b, nu - a - b)] = len(basic)
                        basic.append((mu, a, b, nu - a - b))
    M, times, scalars = len(basic), [], []
    for mu in range(4):
        if (mu, 0, 0, 0) in index:
            scalars.append((index[(mu, 0, 0, 0)], lev(mu, 0)))
    for nu in range(1, level):
        for mu1 in range(4):
            for mu2 in range(mu1, 4):
                if lev(mu1, nu) + lev(mu2, nu) > level or (mu1, nu, 0, 0) not in index or (mu2, nu, 0, 0) not in index:
                    continue
                for (mu, a, b, c), j in index.items():
                    if mu == mu1 and a + b + c == nu:
                        mult = math.factorial(nu) // (math.factorial(a) * math.factorial(b) * math.factorial(c))
                        times.append((j, index[(mu2, a, b, c)], mult, M))
                scalars.append((M, lev(mu1, nu) + lev(mu2, nu)))
                M += 1
    for p in range(len(scalars)):
        for q in range(p, len(scalars)):
            if scalars[p][1] + scalars[q][1] <= level:
                times.append((scalars[p][0], scalars[q][0], 1, M))
                scalars.append((M, scalars[p][1] + scalars[q][1]))
                M += 1
    pot.basic, pot.times, pot.mapping, pot.M = basic, times, [k for k, _ in scalars], M
    return pot


def native(species, max_rank, num_threads):
    o = kc.MtpOptions()
    o.species = list(species)
    o.max_rank = max_rank
    o.num_threads = num_threads
    return kc.MtpCalculator(o)


def mlip2(path, species, num_threads):
    o = kc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    o.num_threads = num_threads
    return kc.MtpCalculator(o)


def atoms_per_second(calc, batch, repeats=3):
    calc.compute(**batch)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        calc.compute(**batch)
        best = min(best, time.perf_counter() - t)
    return len(batch["numbers"]) / best


def main():
    n_all = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    cases = {
        "supercell 1000 Si": ((14,), make_batch([diamond_silicon((5, 5, 5))])),
        "batch 100 x 64 C/Si": ((6, 14), make_batch(rattled_two_species_silicon(100))),
        "2 x 1000 Si": ((14,), make_batch(few_large_silicon())),
    }
    tmp = tempfile.TemporaryDirectory()
    print(f"all threads = {n_all}; load average {os.getloadavg()[0]:.1f}")
    for name, (species, batch) in cases.items():
        pot = level_potential(16, len(species))
        path = pot.write(pathlib.Path(tmp.name) / f"level16_{len(species)}.mtp")
        makers = {
            "native defaults": lambda t: native(species, 2, t),
            "native max_rank 4": lambda t: native(species, 4, t),
            "MLIP-2 level 16": lambda t: mlip2(path, species, t),
        }
        for label, make in makers.items():
            one = atoms_per_second(make(1), batch)
            many_calc = make(0)
            many = atoms_per_second(many_calc, batch)
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(f"{name:20s} {label:18s} ({many_calc.feature_count:4d} features) 1 thread {one:9.0f} atoms/s  "
                  f"{n_all} threads {many:9.0f} atoms/s  efficiency {many / one / n_all:6.1%}  "
                  f"peak RSS {peak:.0f} MiB", flush=True)
    tmp.cleanup()


if __name__ == "__main__":
    main()
