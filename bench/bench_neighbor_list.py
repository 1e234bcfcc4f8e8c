"""Neighbour-list throughput: atoms per second for bulk silicon supercells (the builder alone)."""

import os

import numpy as np

import _kelvane_testing as kt
from batch_helpers_path import diamond_silicon, make_batch


def main():
    threads = os.process_cpu_count()
    print(f"{'structure':<28}{'cutoff':>7}{'threads':>8}{'atoms/s':>14}{'entries/atom':>14}")
    cases = [("Si 64 atoms", (2, 2, 2), 1), ("Si 1000 atoms", (5, 5, 5), 1), ("Si 8000 atoms", (10, 10, 10), 1),
             ("100 x Si 64 atoms", (2, 2, 2), 100)]
    for name, repeat, copies in cases:
        batch = make_batch([diamond_silicon(repeat)] * copies)
        n_atoms = len(batch["numbers"])
        for cutoff in (3.0, 5.0, 6.0):
            for t in (1, threads):
                seconds, entries = kt.time_neighbor_list(**batch, cutoff=cutoff, num_threads=t, repeats=7)
                print(f"{name:<28}{cutoff:>7.1f}{t:>8}{n_atoms / seconds:>14.3e}{entries / n_atoms:>14.1f}")


if __name__ == "__main__":
    main()
