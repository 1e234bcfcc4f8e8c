"""MLIP-4 throughput and load time: a potential of about 100 scalar basis
functions written here (Chebyshev basis of size 8, two species, independence
test on), on a 1,000-atom silicon supercell (atoms in parallel), on 100
structures of 64 atoms of two species (one structure per thread) and on two
rattled 1,000-atom cells (each with its atoms in parallel), on one
thread and on all threads."""

import os
import pathlib
import resource
import sys
import tempfile
import time

import _kelvane_core as kc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from batch_helpers import diamond_silicon, few_large_silicon, make_batch, rattled_two_species_silicon  # noqa: E402
from mlip4_helpers import document, level_functions, write  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_mtp import atoms_per_second, mlip2 as calculator  # noqa: E402


def main():
    n_all = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    level = int(os.environ.get("MLIP4_BENCH_LEVEL", "16"))
    tmp = tempfile.TemporaryDirectory()
    functions = level_functions(level)
    radial = ["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1.5, "maxdist": 5.0}]
    path = write(pathlib.Path(tmp.name), document(functions, species=(0, 1), radial=radial, is_orth=True, seed=3),
                 "level.json")
    t = time.perf_counter()
    calc = calculator(path, (6, 14), 0)
    load = time.perf_counter() - t
    print(f"all threads = {n_all}; load average {os.getloadavg()[0]:.1f}")
    print(f"MLIP-4 level {level}: {len(functions)} basis functions, {calc.feature_count} columns, "
          f"load {load:.3f} s, peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB",
          flush=True)
    cases = {
        "supercell 1000 Si": ((14, 6), make_batch([diamond_silicon((5, 5, 5))])),
        "batch 100 x 64 C/Si": ((6, 14), make_batch(rattled_two_species_silicon(100))),
        "2 x 1000 Si": ((14, 6), make_batch(few_large_silicon())),
    }
    for name, (species, batch) in cases.items():
        one = atoms_per_second(calculator(path, species, 1), batch)
        many = atoms_per_second(calculator(path, species, 0), batch)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"{name:20s} MLIP-4 level {level} 1 thread {one:9.0f} atoms/s  {n_all} threads {many:9.0f} atoms/s  "
              f"efficiency {many / one / n_all:6.1%}  peak RSS {peak:.0f} MiB", flush=True)
    tmp.cleanup()


if __name__ == "__main__":
    main()
