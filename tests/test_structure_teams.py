"""Large structures of a batch run with their atoms on the whole team, the small ones one per thread:
every family's rows are the bits of each structure computed alone, for any thread count, each
structure counts once in the progress, and a cancel while the large ones run still ends the call."""

import os

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
from mlip4_helpers import document, level_functions, write
from mtp_helpers import EXAMPLE, native_options, potential_calculator
from running_calls import cancel_growing
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

SPECIES = [14]
FEATOMIC = dict(species=SPECIES, cutoff=4.0, density_width=0.3, max_radial=3, max_angular=3)


def rattled(repeat, seed):
    rng = np.random.default_rng(seed)
    z, pos, cell = diamond_silicon(repeat)
    return rng.choice(np.array(SPECIES, np.int32), len(z)), pos + rng.normal(0.0, 0.05, pos.shape), cell


def small(seed):
    return random_structure(np.random.default_rng(seed), 4 + seed % 5, species=SPECIES, scale=5.0)


# Two 216-atom cells among small ones: each holds far more than a thread's share of the batch.
LARGE = [rattled((3, 3, 3), 1), rattled((3, 3, 3), 2)]
MIXED = [small(k) for k in range(5)] + [LARGE[0]] + [small(k) for k in range(5, 9)] + [LARGE[1], small(9)]


def calculator_entry(calc):
    return lambda batch, threads, control: calc(threads).compute(**batch, control=control)


def mlip4_path(tmp_path):
    return write(tmp_path, document(level_functions(4)))


# Each entry: (batch, num_threads, control) -> rows per atom; None threads: the default team.
ENTRIES = {
    "soap": lambda batch, threads, control: kc.SoapCalculator(
        soap_options(species=SPECIES, n_max=3, l_max=3, r_cut=3.5)).compute(
            **batch, control=control, num_threads=threads or 0, inner_average=False),
    "acsf": calculator_entry(lambda t: kc.AcsfCalculator(acsf_options(t))),
    "ead": lambda batch, threads, control: kc.compute_ead(
        **batch, max_degree=2, cutoff=4.0, eta=[0.3, 1.0], rs=[0.0, 2.0], control=control),
    "mtp native": calculator_entry(lambda t: kc.MtpCalculator(native_options(SPECIES, num_threads=t or 0))),
    "pyxtal": lambda batch, threads, control: kc.compute_pyxtal(**batch, cutoff=4.0, control=control),
    "featomic expansion": lambda batch, threads, control: kc.compute_featomic_spherical(
        **batch, **FEATOMIC, kind=0, num_threads=threads or 0, control=control),
    "featomic power spectrum": lambda batch, threads, control: kc.compute_featomic_spherical(
        **batch, **FEATOMIC, kind=3, num_threads=threads or 0, control=control),
    "featomic lode": lambda batch, threads, control: kc.compute_featomic_spherical(
        **batch, **FEATOMIC, kind=4, num_threads=threads or 0, control=control),
    "featomic sorted distances": lambda batch, threads, control: kc.compute_featomic_sorted_distances(
        **batch, species=SPECIES, cutoff=4.0, max_neighbors=12, num_threads=threads or 0, control=control),
    "quelm-mlff": calculator_entry(lambda t: kc.QUELMMlffCalculator(quelm_options(t))),
    "soap turbo": calculator_entry(lambda t: turbo_calculator(species=SPECIES, num_threads=t or 0)),
}
# Entries whose thread count is the process's: compared across structures, not across counts.
DEFAULT_TEAM_ONLY = {"ead", "pyxtal"}


def acsf_options(threads):
    o = kc.AcsfOptions()
    o.species, o.r_cut = SPECIES, 4.0
    o.g2_params, o.g4_params, o.n_g2, o.n_g4 = [0.3, 0.0, 1.0, 1.5], [0.05, 1.0, 1.0], 2, 1
    o.num_threads = threads or 0
    return o


def quelm_options(threads):
    o = kc.QUELMMlffOptions()
    o.species, o.num_threads = SPECIES, threads or 0
    return o


def potential_entries(tmp_path):
    (tmp_path / "example.mtp").write_text(EXAMPLE)
    paths = {"mlip-2": tmp_path / "example.mtp", "mlip-4": mlip4_path(tmp_path)}
    return {name: calculator_entry(lambda t, p=path: potential_calculator(p, SPECIES, num_threads=t or 0))
            for name, path in paths.items()}


def by_pair_entry(batch, threads, control):
    values, offsets, _ = kc.compute_featomic_spherical_by_pair(**batch, **FEATOMIC, num_threads=threads or 0,
                                                               control=control)
    return values, offsets


def structure_rows(rows, batch, k):
    offsets = batch["offsets"]
    return rows[offsets[k]:offsets[k + 1]]


@pytest.fixture(params=sorted(ENTRIES) + ["mlip-2", "mlip-4"])
def entry(request, tmp_path):
    name = request.param
    return name, ENTRIES[name] if name in ENTRIES else potential_entries(tmp_path)[name]


def test_mixed_batch_rows_are_each_structure_alone(entry):
    name, compute = entry
    batch = make_batch(MIXED)
    control = kc.ComputeControl()
    rows = compute(batch, None, control)
    assert control.completed() == len(MIXED)  # the MTP calculator counts without setting a total
    for k, structure in enumerate(MIXED):
        alone = compute(make_batch([structure]), None, kc.ComputeControl())
        np.testing.assert_array_equal(structure_rows(rows, batch, k), alone, err_msg=f"structure {k}")
    if name not in DEFAULT_TEAM_ONLY:
        for threads in (1, 3):
            np.testing.assert_array_equal(compute(batch, threads, kc.ComputeControl()), rows,
                                          err_msg=f"{threads} threads")


def test_by_pair_mixed_batch_rows_are_each_structure_alone():
    batch = make_batch(MIXED)
    control = kc.ComputeControl()
    values, offsets = by_pair_entry(batch, None, control)
    assert control.completed() == len(MIXED)
    for k, structure in enumerate(MIXED):
        alone, _ = by_pair_entry(make_batch([structure]), None, kc.ComputeControl())
        np.testing.assert_array_equal(values[offsets[k]:offsets[k + 1]], alone, err_msg=f"structure {k}")
    for threads in (1, 3):
        np.testing.assert_array_equal(by_pair_entry(batch, threads, kc.ComputeControl())[0], values)


def compressed(structure, factor=0.6):
    z, pos, cell = structure
    return z, pos * factor, cell * factor


# A team on which each of three 1,000-atom cells holds more than a thread's share of the batch, also
# where the process may use fewer CPUs (EAD's team is the process's threads). On fewer threads they
# would run side by side and all be started at the cancel, and the MTP calculator counts a structure
# it starts.
CANCEL_TEAM = max(4, os.process_cpu_count() or 1)


@pytest.mark.parametrize("name", ["soap", "acsf", "ead", "mtp native", "featomic expansion", "featomic lode",
                                  "quelm-mlff"])
def test_cancel_while_large_structures_run(name):
    # The small structures run first, one per thread; a cancel once they and a large one are done
    # finds the call in its other large structures (dense, so that each takes a while), each on the
    # whole team. A call that ended first is tried with more of them.
    def call_on(scale):
        structures = [small(k) for k in range(8)] + [compressed(rattled((5, 5, 5), 10 + k))
                                                     for k in range(1 + 2 * scale)]
        return lambda control: ENTRIES[name](make_batch(structures), CANCEL_TEAM, control)

    outcome, scale = cancel_growing(call_on, started=lambda control: control.completed() >= 9,
                                    scales=(1, 4, 16, 64))
    assert outcome.cancelled, outcome
    assert outcome.control.completed() < 8 + 1 + 2 * scale
