"""Builds a small periodic structure and prints what the module computes for it: every descriptor
family, then progress and cancellation on a larger batch."""

import pathlib
import tempfile
import threading
import time

import numpy as np

import _kelvane_core as kc
from potential_files import write_mlip2, write_mlip4, write_nep


def silicon_cell(repeat=1):
    a = 5.431
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                     [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    shifts = np.array([[i, j, k] for i in range(repeat) for j in range(repeat) for k in range(repeat)])
    frac = (frac[None, :, :] + shifts[:, None, :]).reshape(-1, 3) / repeat
    cell = np.eye(3) * a * repeat
    return np.full(len(frac), 14, np.int32), frac @ cell, cell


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


def batch_of(structures):
    """The five batch arrays of a list of (numbers, positions, cell)."""
    numbers = [z for z, _, _ in structures]
    return dict(numbers=np.concatenate(numbers), positions=np.concatenate([p for _, p, _ in structures]),
                cells=np.array([c for _, _, c in structures]), pbc=np.ones((len(structures), 3), np.int32),
                offsets=np.cumsum([0] + [len(z) for z in numbers]).astype(np.int64))


def options(cls, **fields):
    o = cls()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def show(name, array, skip_zeros=False):
    """Shape and the start of the first row (from its first non-zero column when asked). Values that
    the symmetry of the crystal makes zero are printed as 0: their rounding residue would differ
    between machines."""
    row = np.asarray(array).reshape(len(array), -1)[0]
    row = np.where(np.abs(row) > 1e-10 * np.abs(row).max(initial=0.0), row, 0.0)
    start = int(np.flatnonzero(row)[0]) if skip_zeros and row.any() else 0
    where = f"from column {start} " if start else ""
    values = np.array2string(row[start:start + 4], precision=5)
    print(f"{name}: shape {array.shape}, first row {where}starts {values}")


def neighbour_graph(numbers, positions, cell):
    offsets, neighbors, shifts, vectors, distances_sq = kc.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, np.int32), 2.5)
    print(f"neighbour graph (cut-off 2.5 Å): {len(neighbors)} entries including self entries")
    for i in range(2):
        rows = range(offsets[i], offsets[i + 1])
        print(f"  atom {i}: " + ", ".join(
            f"{neighbors[e]}{tuple(shifts[e].tolist())} at {np.sqrt(distances_sq[e]):.4f} Å"
            for e in rows if distances_sq[e] > 0))


def soap_family(batch):
    soap = options(kc.SoapOptions, species=[14], r_cut=5.0, sigma=0.5, n_max=6, l_max=4)
    soap.alphas, soap.betas = gaussian_type_basis(soap.n_max, soap.l_max, soap.r_cut)
    control = kc.ComputeControl()
    show("SOAP power spectrum per atom",
         kc.SoapCalculator(soap).compute(**batch, control=control, inner_average=False))
    print(f"  progress after the call: {control.completed()} of {control.total()} structures")

    per_species = dict(atom_sigma_r=[0.5], atom_sigma_r_scaling=[0.0], atom_sigma_t=[0.5],
                       atom_sigma_t_scaling=[0.0], amplitude_scaling=[1.0], central_weight=[1.0])
    turbo = options(kc.SoapTurboOptions, species=[14], alpha_max=[4], l_max=4, rcut_hard=4.5, rcut_soft=4.0,
                    **per_species)
    show("SOAPTurbo per atom (unit rows)", kc.SoapTurboCalculator(turbo).compute(**batch))


def symmetry_and_global(batch):
    acsf = options(kc.AcsfOptions, species=[14], r_cut=5.0, n_g2=2, g2_params=[0.5, 0.0, 1.0, 2.35],
                   n_g4=1, g4_params=[0.05, 1.0, -1.0])
    show("ACSF G1, G2, G4 per atom", kc.AcsfCalculator(acsf).compute(**batch))
    quelm = options(kc.QUELMMlffOptions, species=[14], r_cut=5.0, n_radial=4, l_max=3)
    calc = kc.QUELMMlffCalculator(quelm)
    show(f"QUELM-MLFF radial and angular blocks (radial_counts {calc.radial_counts})", calc.compute(**batch))
    show("EAD per atom", kc.compute_ead(**batch, max_degree=2, cutoff=5.0, eta=[0.5, 1.0], rs=[0.0, 2.35]))

    for kind, name in [(2, "Coulomb"), (0, "sine"), (1, "Ewald-sum")]:
        show(f"{name} matrix eigenspectrum",
             kc.compute_matrix(**batch, n_atoms_max=8, permutation="eigenspectrum", kind=kind))
    show("MBTR k2 distances per structure",
         kc.compute_mbtr(**batch, species=[14], geometry=1, grid_min=2.0, grid_max=6.0, grid_n=41, r_cut=5.0,
                         normalization=1), skip_zeros=True)
    show("MBTR k3 angles per atom (local)",
         kc.compute_mbtr(**batch, species=[14], geometry=3, grid_min=0.0, grid_max=180.0, grid_n=37,
                         grid_sigma=5.0, r_cut=2.5, local=True), skip_zeros=True)


def spherical(batch):
    show("Featomic composition per structure", kc.compute_featomic_atomic_composition(**batch, species=[14]))
    show("Featomic sorted distances per atom",
         kc.compute_featomic_sorted_distances(**batch, species=[14], cutoff=4.0, max_neighbors=6))
    pairs, _ = kc.compute_featomic_neighbor_list(**batch, cutoff=2.5, full_neighbor_list=False)
    print(f"Featomic half pair list (cut-off 2.5 Å): {len(pairs)} pairs, first (i, j, shift, vector, r) "
          f"{np.array2string(pairs[0], precision=4)}")
    values, _, by_pair = kc.compute_featomic_spherical_by_pair(**batch, species=[14], cutoff=4.0, max_radial=3,
                                                              max_angular=2)
    print(f"Featomic expansion by pair: values {values.shape} beside pairs {by_pair.shape}")
    show("Featomic power spectrum per atom",
         kc.compute_featomic_spherical(**batch, species=[14], cutoff=5.0, kind=3))
    show("LODE expansion per atom (exponent 1)",
         kc.compute_featomic_spherical(**batch, species=[14], cutoff=5.0, kind=4))
    show("PyXtal SO(3) power spectrum per atom", kc.compute_pyxtal(**batch, kind=0, n_max=3, l_max=3, cutoff=4.0))
    show("PyXtal SO(4) bispectrum per atom", kc.compute_pyxtal(**batch, kind=1, l_max=2, cutoff=4.0))


def potential_models(batch, folder):
    show("native moment tensors per atom", kc.MtpCalculator(options(kc.MtpOptions, species=[14], max_rank=4))
         .compute(**batch))
    for name, path in [("MLIP-2", write_mlip2(folder / "demo.mtp")),
                       ("MLIP-4", write_mlip4(folder / "demo.json"))]:
        calc = kc.MtpCalculator(options(kc.MtpOptions, species=[14], potential_path=str(path)))
        show(f"{name} potential ({path.name}, {calc.official_radial_basis_type}) moments per atom",
             calc.compute(**batch))
    nep = kc.NepCalculator(options(kc.NepOptions, model_path=str(write_nep(folder / "nep.txt"))))
    show(f"NEP descriptor (nep.txt, cut-offs {nep.radial_cutoff} and {nep.angular_cutoff} Å)",
         nep.compute(**batch))


def progress_and_cancellation():
    rng = np.random.default_rng(0)
    numbers, positions, cell = silicon_cell(repeat=2)
    batch = batch_of([(numbers, positions + rng.normal(0.0, 0.05, positions.shape), cell) for _ in range(4000)])
    soap = options(kc.SoapOptions, species=[14], r_cut=5.0, sigma=0.5, n_max=8, l_max=6)
    soap.alphas, soap.betas = gaussian_type_basis(soap.n_max, soap.l_max, soap.r_cut)
    calc = kc.SoapCalculator(soap)
    print("progress: SOAP averaged per structure for 4000 rattled 64-atom cells, computed on a second thread")

    def run(control, outcome):
        try:
            outcome.append(calc.compute(**batch, control=control).shape)
        except kc.CancelledError as error:
            outcome.append(error)

    control, outcome = kc.ComputeControl(), []
    worker = threading.Thread(target=run, args=(control, outcome))
    worker.start()
    while worker.is_alive():
        if control.total():  # set once the call has checked its arguments
            print(f"  {control.completed()}/{control.total()} structures")
        worker.join(0.1)
    print(f"  done: shape {outcome[0]}, {control.completed()}/{control.total()} structures")

    control, outcome = kc.ComputeControl(), []
    worker = threading.Thread(target=run, args=(control, outcome))
    worker.start()
    while control.completed() == 0 and worker.is_alive():
        time.sleep(0.001)
    control.cancel()
    print(f"  cancel() after {control.completed()}/{control.total()} structures")
    worker.join()
    print(f"  the call raised {type(outcome[0]).__name__}: {outcome[0]}")


def main():
    numbers, positions, cell = silicon_cell()
    print("Kelvane core: what every descriptor family computes for one periodic structure, then progress and "
          "cancellation on a larger batch")
    print(f"structure: diamond silicon, {len(numbers)} atoms, cubic cell of edge {cell[0, 0]} Å")
    neighbour_graph(numbers, positions, cell)
    batch = batch_of([(numbers, positions, cell)])
    soap_family(batch)
    symmetry_and_global(batch)
    spherical(batch)
    with tempfile.TemporaryDirectory(prefix="kelvane-demo-") as folder:
        potential_models(batch, pathlib.Path(folder))
    progress_and_cancellation()


if __name__ == "__main__":
    main()
