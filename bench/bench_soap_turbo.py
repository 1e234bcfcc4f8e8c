"""SOAPTurbo throughput: Poly3, alpha_max 8 per species, l_max 8, rcut_hard 5 (rcut_soft 4.5).

Cases: a 1,000-atom silicon supercell (one species), a batch of 100 rattled structures of 64 atoms of
two species and two rattled 1,000-atom cells; no compression and "trivial"; one thread and all threads. Reports atoms per second,
microseconds per atom, parallel efficiency and the process's peak resident memory.
"""

import os
import resource
import sys

# Idle BLAS threads of NumPy spin and steal cores from the OpenMP team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _kelvane_core as kc  # noqa: E402
from batch_helpers import few_large_silicon, make_batch, rattled_two_species_silicon  # noqa: E402
from bench_acsf import rattled_silicon  # noqa: E402
from bench_mtp import atoms_per_second  # noqa: E402
from soap_turbo_helpers import turbo_options  # noqa: E402


def calculator(species, compression, threads):
    return kc.SoapTurboCalculator(turbo_options(
        species=species, alpha_max=[8] * len(species), l_max=8, rcut_hard=5.0, rcut_soft=4.5,
        compression=compression, num_threads=threads))


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    rng = np.random.default_rng(0)
    cases = [("Si 1000 atoms, 1 species", make_batch([rattled_silicon(rng, (5, 5, 5))]), [14]),
             ("100 x 64 atoms, 2 species", make_batch(rattled_two_species_silicon(sigma=0.05)), [6, 14]),
             ("2 x 1000 atoms, 1 species", make_batch(few_large_silicon()), [14])]
    n_all = os.process_cpu_count() or 1
    print(f"Poly3, alpha_max 8, l_max 8, rcut_hard 5.0, rcut_soft 4.5; RSS before {peak_mib():.0f} MiB; "
          f"load average {os.getloadavg()[0]:.1f} on {n_all} CPUs (shared machine)")
    for name, batch, species in cases:
        atoms = len(batch["numbers"])
        for compression in ("", "trivial"):
            t1 = atoms / atoms_per_second(calculator(species, compression, 1), batch)
            tn = atoms / atoms_per_second(calculator(species, compression, 0), batch)
            F = calculator(species, compression, 1).feature_count
            print(f"{name:26s} {compression or 'none':8s} F {F:5d}: 1 thread {atoms / t1:9.0f} atoms/s "
                  f"({1e6 * t1 / atoms:7.1f} us/atom); {n_all} threads {atoms / tn:9.0f} atoms/s "
                  f"({1e6 * tn / atoms:6.1f} us/atom); efficiency {t1 / tn / n_all:6.1%}; "
                  f"peak RSS {peak_mib():.0f} MiB", flush=True)


if __name__ == "__main__":
    main()
