"""Every entry ends on a cancel made while it runs on one long structure: CancelledError, no rows. Stages that
once ran to their end before the control was looked at (the clearing of a large output, an MBTR k1 sum, a
matrix row's padding) stop within a small part of the work they would do."""

import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from mlip4_helpers import document, level_functions, write
from mtp_helpers import EXAMPLE, native_options, potential_calculator
from nep_helpers import write_model
from running_calls import cancel_growing
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

SPECIES = [14]


def crystal(repeat, scale):
    """One rattled silicon supercell, `scale` times as long along z."""
    rng = np.random.default_rng(scale)
    z, pos, cell = diamond_silicon((repeat, repeat, repeat * scale))
    return make_batch([(z, pos + rng.normal(0.0, 0.05, pos.shape), cell)])


def on_crystal(repeat, compute):
    """make_call(scale) of compute(batch, control) on a crystal that grows with scale."""
    def make_call(scale):
        batch = crystal(repeat, scale)
        return lambda control: compute(batch, control)
    return make_call


def acsf():
    o = kc.AcsfOptions()
    o.species, o.r_cut = SPECIES, 5.0
    o.g2_params, o.n_g2, o.g4_params, o.n_g4 = [0.3, 0.0, 1.0, 1.5], 2, [0.05, 1.0, 1.0], 1
    return kc.AcsfCalculator(o)


def quelm(r_cut=5.0, **fields):
    o = kc.QUELMMlffOptions()
    o.species, o.r_cut = SPECIES, r_cut
    for name, value in fields.items():
        setattr(o, name, value)
    return kc.QUELMMlffCalculator(o)


def soap(**fields):
    return kc.SoapCalculator(soap_options(species=SPECIES, n_max=6, l_max=6, r_cut=5.0, **fields))


FEATOMIC = dict(species=SPECIES, cutoff=5.0, density_width=0.3, max_radial=6, max_angular=6)


def matrix_of(n_atoms_max, **arguments):
    # n_atoms_max below 1 stands for the structure's own atom count
    def compute(batch, control):
        n = n_atoms_max if n_atoms_max > 0 else len(batch["numbers"])
        fn = kc.compute_matrix if "kind" in arguments else kc.compute_coulomb_matrix
        return fn(**batch, n_atoms_max=n, control=control, **arguments)
    return compute


def potential_entries(tmp_path):
    (tmp_path / "example.mtp").write_text(EXAMPLE)
    mlip4 = write(tmp_path, document(level_functions(4)))
    write_model(tmp_path / "nep.txt", elements=("Si",), n_max=(8, 8), basis=(8, 8), l_max=(4, 2, 1))
    nep = kc.NepOptions()
    nep.model_path = str(tmp_path / "nep.txt")
    return {
        "mtp native": (kc.MtpCalculator(native_options(SPECIES, max_rank=4, radial_basis_size=6)), "cpu"),
        "mtp mlip-2": (potential_calculator(tmp_path / "example.mtp", SPECIES), "cpu"),
        "mtp mlip-4": (potential_calculator(mlip4, SPECIES), "cpu"),
        "nep": (kc.NepCalculator(nep), "cpu"),
    }


# name: (supercell repeat at scale 1, compute(batch, control))
ENTRIES = {
    "soap": (8, lambda b, c: soap().compute(**b, control=c, inner_average=False)),
    "soap inner average": (8, lambda b, c: soap().compute(**b, control=c)),
    "soap outer average": (8, lambda b, c: soap().compute(**b, control=c, inner_average=False, outer_average=True)),
    "soap polynomial": (6, lambda b, c: soap(basis="polynomial").compute(**b, control=c, inner_average=False)),
    "soap turbo": (6, lambda b, c: turbo_calculator(species=SPECIES, alpha_max=[8], l_max=8, rcut_hard=5.0,
                                                    rcut_soft=5.0, num_threads=0).compute(**b, control=c)),
    "acsf": (8, lambda b, c: acsf().compute(**b, control=c)),
    "quelm-mlff": (6, lambda b, c: quelm().compute(**b, control=c)),
    "coulomb none": (5, matrix_of(0, permutation="none")),
    "coulomb sorted_l2": (5, matrix_of(0, permutation="sorted_l2")),
    "coulomb eigenspectrum": (3, matrix_of(0, permutation="eigenspectrum")),
    "sine sorted_l2": (5, matrix_of(0, permutation="sorted_l2", kind=0)),
    "sine eigenspectrum": (3, matrix_of(0, permutation="eigenspectrum", kind=0)),
    "ewald sorted_l2": (2, matrix_of(0, permutation="sorted_l2", kind=1)),
    "matrix coulomb none": (5, matrix_of(0, permutation="none", kind=2)),
    "mbtr k1": (20, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=0, grid_min=0.0, grid_max=20.0,
                                                 grid_n=2000, control=c)),
    "mbtr k1 local": (8, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=0, grid_n=2000, local=True,
                                                      control=c)),
    "mbtr k2": (10, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=1, grid_n=2000, control=c)),
    "mbtr k3": (4, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=2, grid_n=200, r_cut=5.0,
                                                control=c)),
    "mbtr k2 local": (6, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=1, grid_n=200, local=True,
                                                      control=c)),
    "mbtr k3 local": (4, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=2, grid_n=100, r_cut=5.0,
                                                      local=True, control=c)),
    "ead": (8, lambda b, c: kc.compute_ead(**b, max_degree=3, cutoff=6.0, eta=[0.3, 1.0], rs=[0.0, 2.0],
                                           control=c)),
    "pyxtal so3": (4, lambda b, c: kc.compute_pyxtal(**b, kind=0, cutoff=5.0, n_max=6, l_max=6, control=c)),
    "pyxtal bispectrum": (4, lambda b, c: kc.compute_pyxtal(**b, kind=3, cutoff=5.0, twojmax=8, control=c)),
    "featomic composition": (40, lambda b, c: kc.compute_featomic_atomic_composition(**b, species=SPECIES,
                                                                                     per_system=False, control=c)),
    "featomic sorted distances": (10, lambda b, c: kc.compute_featomic_sorted_distances(
        **b, species=SPECIES, cutoff=5.0, max_neighbors=200, control=c)),
    "featomic neighbor list": (10, lambda b, c: kc.compute_featomic_neighbor_list(**b, cutoff=6.0, control=c)),
    "featomic radial spectrum": (6, lambda b, c: kc.compute_featomic_spherical(**b, **FEATOMIC, kind=1,
                                                                               control=c)),
    "featomic power spectrum": (6, lambda b, c: kc.compute_featomic_spherical(**b, **FEATOMIC, kind=3,
                                                                              control=c)),
    "featomic lode": (4, lambda b, c: kc.compute_featomic_spherical(**b, **FEATOMIC, kind=4, control=c)),
    "featomic by pair": (6, lambda b, c: kc.compute_featomic_spherical_by_pair(**b, **FEATOMIC, control=c)),
}


def assert_cancelled_without_rows(outcome):
    assert outcome.cancelled, outcome
    assert outcome.result is None


@pytest.mark.parametrize("name", ENTRIES)
def test_a_cancel_while_the_entry_runs_ends_it(name):
    repeat, compute = ENTRIES[name]
    outcome, _ = cancel_growing(on_crystal(repeat, compute))
    assert_cancelled_without_rows(outcome)


@pytest.mark.parametrize("name", ["mtp native", "mtp mlip-2", "mtp mlip-4", "nep"])
def test_a_cancel_while_a_potential_runs_ends_it(name, tmp_path):
    calc, started = potential_entries(tmp_path)[name]
    outcome, _ = cancel_growing(on_crystal(8, lambda b, c: calc.compute(**b, control=c)), started=started)
    assert_cancelled_without_rows(outcome)


# Calls whose work after the reset is one stage the control was not tested in: a large output cleared (no
# neighbour within the cut-off, so nothing else to do), a k1 sum on one thread, a matrix row padded far beyond
# its 64 atoms, and that row's finite test, sort and copy.
STAGES = {
    "quelm-mlff clearing": (16, lambda b, c: quelm(r_cut=1.0, n_radial=16, l_max=12).compute(**b, control=c)),
    "sorted distances clearing": (16, lambda b, c: kc.compute_featomic_sorted_distances(
        **b, species=SPECIES, cutoff=1.0, max_neighbors=2000, control=c)),
    "mbtr k1 sum": (10, lambda b, c: kc.compute_mbtr(**b, species=SPECIES, geometry=0, grid_min=0.0,
                                                     grid_max=20.0, grid_sigma=4.0, grid_n=4000, control=c)),
}


def padded_matrix(scale):
    # 64 atoms in a row of (2000 sqrt(scale))^2 values: the padding is the work, done on the calling thread, so
    # its CPU clock tells when the matrix is built and the padding has begun.
    batch = crystal(2, 1)
    n_atoms_max = int(2000 * scale**0.5)
    return lambda control: kc.compute_coulomb_matrix(**batch, n_atoms_max=n_atoms_max, permutation="sorted_l2",
                                                     control=control)


@pytest.mark.parametrize("name", list(STAGES) + ["matrix padding"])
def test_a_cancel_stops_a_long_stage_part_way(name):
    if name == "matrix padding":
        make_call, sign = padded_matrix, dict(started="cpu", cpu_seconds=0.02)
    else:
        make_call, sign = on_crystal(*STAGES[name]), {}
    outcome, scale = cancel_growing(make_call, scales=(1, 4, 16, 64), **sign)
    assert_cancelled_without_rows(outcome)
    # In CPU time, which load does not stretch: what the whole call costs, against what ran after the cancel.
    call = make_call(scale)
    start = time.process_time()
    call(kc.ComputeControl())
    whole = time.process_time() - start
    assert outcome.cpu_after_cancel < 0.5 * whole, (outcome, whole)
