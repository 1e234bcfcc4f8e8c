"""Builds a small periodic structure and prints what the module computes for it."""

import numpy as np

import _kelvane_core as kc


def silicon_cell():
    a = 5.431
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                     [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    cell = np.eye(3) * a
    return np.full(8, 14, np.int32), frac @ cell, cell


def gaussian_type_basis(n_max, l_max, r_cut):
    """Exponents spread over the cut-off and the S^(-1/2) orthonormalisation of r^l exp(-a r^2),
    flattened as SoapOptions.alphas ((l_max+1)·n_max) and betas ((l_max+1)·n_max·n_max)."""
    from math import gamma
    widths = r_cut * np.arange(1, n_max + 1) / n_max
    a = 1.0 / (2.0 * widths**2)
    alphas, betas = [], []
    for l in range(l_max + 1):
        overlap = gamma(l + 1.5) / (2.0 * (a[:, None] + a[None, :]) ** (l + 1.5))
        vals, vecs = np.linalg.eigh(overlap)
        alphas.extend(a)
        betas.extend((vecs @ np.diag(vals**-0.5) @ vecs.T).ravel())
    return alphas, betas


def batch_of(numbers, positions, cell):
    return dict(numbers=numbers, positions=positions, cells=cell[None], pbc=np.ones((1, 3), np.int32),
                offsets=np.array([0, len(numbers)], np.int64))


def show(name, array):
    flat = np.asarray(array).reshape(len(array), -1)
    print(f"{name}: shape {array.shape}, first row starts {np.array2string(flat[0, :4], precision=5)}")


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

    batch = batch_of(numbers, positions, cell)
    control = kc.ComputeControl()

    soap = kc.SoapOptions()
    soap.species, soap.r_cut, soap.sigma, soap.n_max, soap.l_max = [14], 5.0, 0.5, 6, 4
    soap.alphas, soap.betas = gaussian_type_basis(soap.n_max, soap.l_max, soap.r_cut)
    soap.inner_average = False
    show("SOAP power spectrum per atom", kc.SoapCalculator(soap).compute(**batch, control=control, inner_average=False))
    print(f"  progress after the call: {control.completed()} of {control.total()} structures")

    acsf = kc.AcsfOptions()
    acsf.species, acsf.r_cut = [14], 5.0
    acsf.n_g2, acsf.g2_params = 2, [0.5, 0.0, 1.0, 2.35]
    acsf.n_g4, acsf.g4_params = 1, [0.05, 1.0, -1.0]
    show("ACSF G1, G2, G4 per atom", kc.AcsfCalculator(acsf).compute(**batch))

    mtp = kc.MtpOptions()
    mtp.species, mtp.max_rank = [14], 4
    show("native moment tensors per atom", kc.MtpCalculator(mtp).compute(**batch))

    for kind, name in [(2, "Coulomb"), (0, "sine"), (1, "Ewald-sum")]:
        show(f"{name} matrix eigenspectrum", kc.compute_matrix(**batch, n_atoms_max=8, permutation="eigenspectrum", kind=kind))

    show("Featomic power spectrum per atom", kc.compute_featomic_spherical(**batch, species=[14], cutoff=5.0, kind=3))
    show("LODE expansion per atom (exponent 1)", kc.compute_featomic_spherical(**batch, species=[14], cutoff=5.0, kind=4))


if __name__ == "__main__":
    main()
