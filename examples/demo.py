"""Builds a small periodic structure and prints what the module computes for it."""

import numpy as np

import _kelvane_core as kc


def silicon_cell():
    a = 5.431
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                     [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    cell = np.eye(3) * a
    return np.full(8, 14, np.int32), frac @ cell, cell


def main():
    numbers, positions, cell = silicon_cell()
    print(kc.__doc__)
    print(f"structure: diamond silicon, {len(numbers)} atoms, cubic cell of edge {cell[0, 0]} Å")

    offsets, neighbors, shifts, vectors, distances_sq = kc.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, np.int32), 2.5)
    print(f"neighbour graph (cut-off 2.5 Å): {len(neighbors)} entries including self entries")
    for i in range(2):
        rows = range(offsets[i], offsets[i + 1])
        print(f"  atom {i}: " + ", ".join(
            f"{neighbors[e]}{tuple(shifts[e].tolist())} at {np.sqrt(distances_sq[e]):.4f} Å" for e in rows if distances_sq[e] > 0))


if __name__ == "__main__":
    main()
