"""Atoms that belong to no structure (offsets [0] over a non-empty atom list)
pass the batch checks, and no driver visits their rows. Every per-atom entry
must still return zeros there, never stale memory, and must not crash.

Each entry runs in a child process whose allocator fills fresh memory with a
non-zero byte (MALLOC_PERTURB_), so an unwritten row cannot come out zero by
luck. The child is this file run as a script: `python <file> <entry> <dir>`."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kelvane_core as kc
from mlip4_helpers import document, function, write
from mtp_helpers import EXAMPLE, native_options, potential_calculator
from nep_helpers import calculator as nep_calculator
from nep_helpers import write_model
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

N_ATOMS = 64  # outputs between 1 KiB and 128 KiB: heap blocks the allocator perturbs


def loose_atoms():
    rng = np.random.default_rng(3)
    return dict(numbers=np.full(N_ATOMS, 14, np.int32), positions=rng.uniform(0.0, 4.0, (N_ATOMS, 3)),
                cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))


def soap(b, tmp):
    return kc.SoapCalculator(soap_options()).compute(**b, inner_average=False)


def soap_turbo(b, tmp):
    return turbo_calculator().compute(**b)


def acsf(b, tmp):
    o = kc.AcsfOptions()
    o.species, o.n_g2, o.g2_params = [14], 2, [1.0, 0.0, 0.5, 1.0]
    return kc.AcsfCalculator(o).compute(**b)


def quelm_mlff(b, tmp):
    o = kc.QUELMMlffOptions()
    o.species = [14]
    return kc.QUELMMlffCalculator(o).compute(**b)


def mtp_native(b, tmp):
    return kc.MtpCalculator(native_options()).compute(**b)


def mtp_mlip2(b, tmp):
    path = tmp / "example.mtp"
    path.write_text(EXAMPLE)
    return potential_calculator(path, [14]).compute(**b)


def mtp_mlip4(b, tmp):
    functions = [[0, 0], [1, 0], [0, 1], [1, 2], function([0, 0], [[1, 1], [1, 1]])]
    return potential_calculator(write(tmp, document(functions)), [14]).compute(**b)


def nep(threads):
    def run(b, tmp):
        write_model(tmp / "nep.txt")
        return nep_calculator(tmp / "nep.txt", threads).compute(**b)
    return run


def ead(b, tmp):
    return kc.compute_ead(**b, max_degree=2, cutoff=3.0, eta=[0.5, 1.0], rs=[0.0, 1.0])


def pyxtal(kind):
    def run(b, tmp):
        return kc.compute_pyxtal(**b, kind=kind, twojmax=4)
    return run


def mbtr_local(b, tmp):
    return kc.compute_mbtr(**b, species=[14], geometry=1, grid_n=20, local=True)


def featomic_spherical(kind):
    def run(b, tmp):
        return kc.compute_featomic_spherical(**b, species=[14], max_radial=3, max_angular=2, kind=kind)
    return run


def featomic_by_pair(b, tmp):
    return kc.compute_featomic_spherical_by_pair(**b, species=[14], max_radial=3, max_angular=2)


def featomic_sorted_distances(b, tmp):
    return kc.compute_featomic_sorted_distances(**b, species=[14], cutoff=3.0, max_neighbors=8)


def featomic_composition(b, tmp):
    return kc.compute_featomic_atomic_composition(**b, species=[14, 6, 8, 1], per_system=False)


# entry -> (run, shapes of the result arrays); every value must be zero.
ENTRIES = {
    "soap": (soap, [(N_ATOMS, 24)]),
    "soap_turbo": (soap_turbo, [(N_ATOMS, 50)]),
    "acsf": (acsf, [(N_ATOMS, 3)]),
    "quelm_mlff": (quelm_mlff, [(N_ATOMS, 142)]),
    "mtp_native": (mtp_native, [(N_ATOMS, 38)]),
    "mtp_mlip2": (mtp_mlip2, [(N_ATOMS, 3)]),
    "mtp_mlip4": (mtp_mlip4, [(N_ATOMS, 3)]),
    "nep_serial": (nep(1), [(N_ATOMS, 35)]),
    "nep_parallel": (nep(0), [(N_ATOMS, 35)]),
    "ead": (ead, [(N_ATOMS, 12)]),
    **{f"pyxtal_kind{k}": (pyxtal(k), [(N_ATOMS, w)]) for k, w in enumerate((24, 30, 30, 14))},
    "mbtr_local": (mbtr_local, [(N_ATOMS, 40)]),
    **{f"featomic_spherical_kind{k}": (featomic_spherical(k), [(N_ATOMS, w)])
       for k, w in ((0, 36), (2, 4), (3, 48), (4, 36))},
    "featomic_by_pair": (featomic_by_pair, [(0, 36), (1,), (0, 9)]),
    "featomic_sorted_distances": (featomic_sorted_distances, [(N_ATOMS, 8)]),
    "featomic_composition": (featomic_composition, [(N_ATOMS, 4)]),
}


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_rows_outside_every_structure_are_zero(tmp_path, entry):
    env = dict(os.environ, MALLOC_PERTURB_="165")  # the build stays on PYTHONPATH
    child = subprocess.run([sys.executable, __file__, entry, str(tmp_path)], env=env, capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, f"{entry}: exit {child.returncode}\n{child.stderr}"
    with np.load(tmp_path / "out.npz") as saved:
        arrays = [saved[f"arr_{k}"] for k in range(len(saved.files))]
    assert [a.shape for a in arrays] == ENTRIES[entry][1]
    for a in arrays:
        assert not a.any(), f"{entry}: non-zero values in rows no structure owns"


def test_soap_turbo_resets_the_control_for_atoms_without_structures():
    """Atoms but no structure: the call resets (total 0) and runs an empty loop,
    so a cancel from before the call is forgotten."""
    control = kc.ComputeControl()
    control.reset(7)
    control.cancel()
    out = turbo_calculator().compute(**loose_atoms(), control=control)
    assert out.shape == (N_ATOMS, 50) and not out.any()
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 0)


if __name__ == "__main__":
    name, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    result = ENTRIES[name][0](loose_atoms(), folder)
    np.savez(folder / "out.npz", *(result if isinstance(result, tuple) else (result,)))
