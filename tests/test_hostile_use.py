"""What a careless or hostile caller can do around a computation: cancel and reset a
shared control, write to the inputs from another thread, ask for absurd sizes, cancel
heavy calls, fork, pickle the module's objects or use them before their __init__. Every
call ends in a correct result or a clear error."""

import copy
import functools
import os
import pickle
import threading
import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, rattled_two_species_silicon, script_output
from class_helpers import one_of_each, registered_classes
from fork_helpers import run_in_child
from running_calls import cancel_growing, start_running
from soap_helpers import options as soap_options


def acsf_calculator(r_cut=5.0, n_g4=1, num_threads=0):
    o = kc.AcsfOptions()
    o.species = [6, 14]
    o.r_cut = r_cut
    o.n_g2, o.g2_params = 1, [1.0, 0.0]
    o.n_g4, o.g4_params = n_g4, [0.01, 1.0, 1.0] * n_g4
    o.num_threads = num_threads
    return kc.AcsfCalculator(o)


def soap_calculator(**fields):
    return kc.SoapCalculator(soap_options(species=(6, 14), n_max=4, l_max=4, r_cut=5.0, **fields))


def batch_of(n_structures, seed=0):
    return make_batch(rattled_two_species_silicon(n_structures, seed=seed))


def big_structure():
    numbers, positions, cell = diamond_silicon((4, 4, 4))
    numbers = numbers.copy()
    numbers[::2] = 6
    return make_batch([(numbers, positions, cell)])


# Entries that reset the control at their start, with inputs long enough to be
# cancelled while they run.
RESETTING_ENTRIES = {
    "soap_batch": lambda c: soap_calculator().compute(**batch_of(60), control=c),
    "soap_one_structure_average": lambda c: soap_calculator().compute(**big_structure(), control=c,
                                                                      inner_average=True),
    "soap_one_structure": lambda c: soap_calculator().compute(**big_structure(), control=c),
    "acsf_batch": lambda c: acsf_calculator().compute(**batch_of(60), control=c),
    "acsf_one_structure": lambda c: acsf_calculator(n_g4=4).compute(**big_structure(), control=c),
    "featomic_expansion": lambda c: kc.compute_featomic_spherical(**batch_of(40), species=[6, 14], cutoff=5.0,
                                                                  control=c),
    "featomic_lode": lambda c: kc.compute_featomic_spherical(**batch_of(40), species=[6, 14], cutoff=5.0, kind=4,
                                                             k_cutoff=6.0, control=c),
    "sorted_distances": lambda c: kc.compute_featomic_sorted_distances(**batch_of(200), species=[6, 14],
                                                                       cutoff=9.0, max_neighbors=200, control=c),
    "ewald_matrix": lambda c: kc.compute_matrix(**batch_of(60), n_atoms_max=64, permutation="eigenspectrum",
                                                kind=1, accuracy=1e-9, control=c),
}


@pytest.mark.parametrize("entry", sorted(RESETTING_ENTRIES))
def test_cancel_then_reset_by_another_call_still_raises(entry):
    # Thread B cancels the shared control while A runs (A has reset it, and finished a structure where it has
    # several) and then starts its own call, whose reset clears the flag. Whatever A skipped meanwhile, A either
    # raises CancelledError or returns the complete rows.
    call = RESETTING_ENTRIES[entry]
    reference = call(None)
    started = "reset" if "one_structure" in entry else (lambda control: control.completed() > 0)
    for gap in (0.0, 0.001, 0.003, 0.01, 0.03) * 2:
        a = start_running(call, started=started)
        a.control.cancel()
        time.sleep(gap)
        a.control.reset(1)  # what B's call does first
        outcome = a.join()
        if outcome.error is None:
            np.testing.assert_array_equal(outcome.result, reference, err_msg=f"{entry}, gap {gap}")
        else:
            assert type(outcome.error) is kc.CancelledError, outcome


def mutations(batch):
    """Writes that make the batch invalid, one array at a time."""
    n_structures = len(batch["offsets"]) - 1
    return {
        "offsets": ("offsets", n_structures // 2, 2**40),
        "numbers": ("numbers", 3, -5),
        "cells": ("cells", (1, 0, 0), np.nan),
        "pbc": ("pbc", (1, 2), 0),
        "positions": ("positions", (2, 1), np.inf),
    }


MUTATED_ENTRIES = {
    "featomic_expansion": lambda b: kc.compute_featomic_spherical(**b, species=[6, 14], cutoff=4.0, max_radial=3,
                                                                  max_angular=2),
    "soap": lambda b: soap_calculator().compute(**b),
    "acsf": lambda b: acsf_calculator().compute(**b),
    "ewald_matrix": lambda b: kc.compute_matrix(**b, n_atoms_max=64, permutation="none", kind=1),
    "pair_list": lambda b: kc.compute_featomic_neighbor_list(**b, cutoff=4.0)[0],
}


@pytest.mark.parametrize("array", ["offsets", "numbers", "cells", "pbc", "positions"])
@pytest.mark.parametrize("entry", sorted(MUTATED_ENTRIES))
def test_inputs_written_during_a_call(entry, array):
    # Another thread flips one entry between its value and an invalid one; every
    # call either gives the rows of the original input or refuses the batch.
    b = batch_of(12)
    call = MUTATED_ENTRIES[entry]
    reference = call(b)
    name, index, bad = mutations(b)[array]
    target = b[name]
    good = target[index].copy()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            target[index] = bad
            target[index] = good

    writer = threading.Thread(target=flip)
    writer.start()
    try:
        for _ in range(6):
            try:
                rows = call(b)
            except ValueError:
                continue
            np.testing.assert_array_equal(rows, reference)
    finally:
        stop.set()
        writer.join()


HEAVY_ENTRIES = {
    # About 270 thousand neighbours per atom: hours of angular terms.
    "acsf_dense_cell": lambda scale: lambda c: acsf_calculator(r_cut=6.0, num_threads=1).compute(
        **make_batch([([14] * 8, np.random.default_rng(1).uniform(0, 0.3, (8, 3)), np.eye(3) * 0.3)]), control=c),
    # A derived real-space cut-off of about 1,100 A: a minute.
    "ewald_tiny_splitting": lambda scale: lambda c: kc.compute_matrix(
        **make_batch([([1] * 32, np.random.default_rng(2).uniform(0, 20, (32, 3)), np.eye(3) * 20)]),
        n_atoms_max=32, permutation="none", kind=1, a=0.003, control=c),
    # Eight million periodic images of one atom (times the scale), which the search keeps.
    "neighbor_search_huge_cutoff": lambda scale: lambda c: kc.compute_featomic_neighbor_list(
        **make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3))]), cutoff=100.0 * scale ** (1 / 3), control=c),
}


@pytest.mark.parametrize("entry", sorted(HEAVY_ENTRIES))
def test_cancel_stops_heavy_work(entry):
    # Cancelled once the call has reset the control; the work would take minutes to hours (a search that ended
    # first is tried larger).
    outcome, _ = cancel_growing(HEAVY_ENTRIES[entry], scales=(1, 2, 4))
    assert outcome.cancelled, outcome
    # Generous, in CPU time, which load does not stretch: 20 s of every CPU.
    assert outcome.cpu_after_cancel < 20.0 * (os.process_cpu_count() or 1), outcome


@pytest.mark.parametrize("kind", [0, 2])
def test_oversized_structure_refused_before_its_matrix_is_built(kind):
    import resource
    rng = np.random.default_rng(3)
    n = 20000  # an n x n matrix would take 3.2 GB
    b = make_batch([(np.ones(n, np.int32), rng.uniform(0, 100, (n, 3)), np.eye(3) * 100)])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        kc.compute_matrix(**b, n_atoms_max=10, permutation="none", kind=kind)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 500_000  # KiB


PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
IMAGES_REFUSED = "not enough memory for the periodic images of the neighbor search"
MOST_IMAGES = 2**31 - 1  # that a search may name; more is "neighbor search needs too many periodic images"


def images_cutoff(share):
    """The cut-off at which one atom in a 1 A cell has periodic images (92 bytes each as the search counts
    them) for about `share` of the machine, and their number: n images each way, 2n + 1 along an axis."""
    n = int(((share * PHYSICAL / 92) ** (1 / 3) - 1) / 2)
    return n - 0.5, (2 * n + 1) ** 3


def test_neighbor_search_beyond_the_machine_is_a_memory_error():
    # Four times the machine, or as many images as a search may name if that is less (and still more than the
    # machine: on one with more memory no single structure's images can exceed it).
    share = min(4.0, 0.99 * MOST_IMAGES * 92 / PHYSICAL)
    if share < 1.05:
        pytest.skip("no neighbor search may name images beyond this machine's memory")
    cutoff, images = images_cutoff(share)
    assert images * 92 > PHYSICAL
    b = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3))])
    with pytest.raises(MemoryError, match=f"^{IMAGES_REFUSED} "):
        kc.compute_featomic_neighbor_list(**b, cutoff=cutoff)


# A search whose images take 0.9 of the machine (or as many as a search may name, if less), in a fresh process
# under an address-space limit a little above what it holds: let through, it fails at its first large
# allocation instead of filling the memory.
IMAGES_THAT_FIT = """
import sys
import numpy as np
import _kelvane_core as kc
from address_space import limit_address_space
from batch_helpers import make_batch
limit_address_space(2**28)
try:
    kc.compute_featomic_neighbor_list(**make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3))]), cutoff=float(sys.argv[1]))
    print("listed")
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_neighbor_search_that_fits_the_machine_is_not_refused():
    cutoff, images = images_cutoff(min(0.9, 0.99 * MOST_IMAGES * 92 / PHYSICAL))
    assert images * 92 < PHYSICAL
    outcome = script_output(IMAGES_THAT_FIT, repr(cutoff), timeout=600)
    assert outcome and not outcome.startswith(IMAGES_REFUSED), outcome


def small_batch():
    return make_batch([([14, 14], [[0, 0, 0], [1.3, 1.3, 1.3]], np.eye(3) * 5.4)])


def huge_soap(b):
    o = soap_options(species=(14,), n_max=2, l_max=2)
    o.n_max = 2**31 - 1
    return kc.SoapCalculator(o).compute(**b)


def huge_acsf(b):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.n_g3, o.g3_params = [14], 5.0, 2**62, [1.0]
    return kc.AcsfCalculator(o).compute(**b)


@pytest.mark.parametrize("call", [
    huge_soap,
    huge_acsf,
    lambda b: kc.compute_matrix(**b, n_atoms_max=3_000_000_000, permutation="none"),
    lambda b: kc.compute_featomic_spherical(**b, species=[14], max_angular=2**31 - 1),
], ids=["soap_n_max", "acsf_n_g3", "matrix_n_atoms_max", "featomic_max_angular"])
def test_outputs_whose_bytes_overflow_are_refused(call):
    with pytest.raises((MemoryError, ValueError)) as error:
        call(small_batch())
    assert "std::bad_alloc" not in str(error.value)


def test_huge_cell_is_refused_not_truncated():
    # Scaled by 1e100, the reciprocal vectors' products underflowed and the
    # sum silently kept 13 vectors.
    numbers, positions, cell = diamond_silicon()
    b = make_batch([(numbers, positions * 1e100, cell * 1e100)])
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        kc.compute_featomic_spherical(**b, species=[14], kind=4, cutoff=4.0, max_radial=2, max_angular=2)


@pytest.mark.parametrize("average", ["inner_average", "outer_average"])
def test_averages_do_not_depend_on_the_thread_count(average):
    numbers, positions, cell = diamond_silicon((3, 3, 3))
    positions = positions + np.random.default_rng(4).normal(0, 0.1, positions.shape)
    b = make_batch([(numbers, positions, cell)])
    calc = kc.SoapCalculator(soap_options(species=(14,), n_max=4, l_max=4, r_cut=4.0))
    rows = [calc.compute(**b, num_threads=t, **{average: True}) for t in (1, 2, 3, 7, 8)]
    for other in rows[1:]:
        np.testing.assert_array_equal(other, rows[0])
    # Alone and inside a batch: the same chunks of atoms, so the same bits.
    batch = make_batch([diamond_silicon(), (numbers, positions, cell)])
    np.testing.assert_array_equal(calc.compute(**batch, **{average: True})[1], rows[0][0])


ALLOCATION_PROBE = """
import sys
import numpy as np
import _kelvane_core as kc
sys.path.insert(0, {tests!r})
from address_space import limit_address_space
from batch_helpers import make_batch
# Above the address space the process holds now (its peak resident size can be its parent's, kept
# across exec, and its threads' stacks and buffers grow with the CPUs).
limit_address_space(1 << 28)
o = kc.AcsfOptions()
o.species, o.r_cut, o.n_g2, o.g2_params, o.num_threads = [14], 6.0, 1, [1.0, 0.0], 1
dense = ([14] * 8, np.random.default_rng(1).uniform(0, 0.15, (8, 3)), np.eye(3) * 0.15)
sparse = ([14], [[0.0, 0.0, 0.0]], np.eye(3) * 5.0)
try:
    kc.AcsfCalculator(o).compute(**make_batch([sparse, dense, dense]))
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_allocation_failure_names_the_structure():
    import pathlib
    import subprocess
    import sys
    probe = ALLOCATION_PROBE.format(tests=str(pathlib.Path(__file__).parent))
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=300)
    assert result.stdout.strip() == "could not allocate the working storage of structure 1", result.stderr


# Each class's pickling and its instances made without __init__ are tried in a forked child, so that a
# crash fails the test instead of ending pytest: a child that dies sends back nothing.
UNINITIALISED = "TypeError: _kelvane_core.{} object is uninitialised: its __init__() has not completed"
SKIPPED_INIT = "TypeError: _kelvane_core.{}.__init__() must be called when overriding __init__"


def outcomes(uses):
    """One line per (label, call): the label and the error the call raised."""
    lines = []
    for label, call in uses:
        try:
            call()
            lines.append(f"{label}: no error")
        except Exception as e:
            lines.append(f"{label}: {type(e).__name__}: {e}")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def instances(tmp_path_factory):
    return one_of_each(tmp_path_factory.mktemp("instances"))


@pytest.mark.parametrize("name", registered_classes())
def test_pickling_and_copying_raise_at_every_protocol(instances, name):
    protocols = range(pickle.HIGHEST_PROTOCOL + 1)
    attempts = {f"protocol {p}": functools.partial(pickle.dumps, protocol=p) for p in protocols}
    attempts |= {"copy": copy.copy, "deepcopy": copy.deepcopy}
    uses = [(label, functools.partial(attempt, instances[name])) for label, attempt in attempts.items()]
    expected = [f"{label}: TypeError: cannot pickle '_kelvane_core.{name}' object" for label in attempts]
    # object.__reduce__ skips the class's own and asks copyreg for a base to build the state from.
    uses.append(("object.__reduce__", functools.partial(object.__reduce__, instances[name])))
    expected.append(f"object.__reduce__: TypeError: cannot pickle {name!r} object")
    assert run_in_child(lambda: outcomes(uses)).splitlines() == expected


def uses_before_init(name, instances, batch):
    """(label, call) for each use of an instance whose __init__ has not run, made by cls.__new__ and by a
    subclass whose __init__ skips the class's: every public property read (and written back with a default
    value where it can be), every public method called as on a built instance, and the instance passed
    where its type is an argument."""
    cls = getattr(kc, name)
    skipping = type("Skipping", (cls,), {"__init__": lambda self: None})
    calls = {"compute": lambda method: method(**batch), "reset": lambda method: method(0)}
    uses = []
    for made_by, obj in (("new", cls.__new__(cls)), ("subclass", skipping.__new__(skipping))):
        for attribute, member in vars(cls).items():
            if attribute.startswith("_"):
                continue
            if isinstance(member, property):
                uses.append((f"{made_by} get {attribute}", functools.partial(getattr, obj, attribute)))
                if member.fset is not None:
                    uses.append((f"{made_by} set {attribute}",
                                 functools.partial(setattr, obj, attribute, getattr(cls(), attribute))))
            else:
                call = calls.get(attribute, lambda method: method())
                uses.append((f"{made_by} {attribute}()", functools.partial(call, getattr(obj, attribute))))
        if name.endswith("Options"):
            calculator = getattr(kc, name.replace("Options", "Calculator"))
            uses.append((f"{made_by} as options", functools.partial(calculator, obj)))
        if name == "ComputeControl":
            compute = instances["AcsfCalculator"].compute
            uses.append((f"{made_by} as control", functools.partial(compute, **batch, control=obj)))
    return uses, skipping


@pytest.mark.parametrize("name", registered_classes())
def test_instance_without_init_is_refused_by_every_use(instances, name):
    uses, skipping = uses_before_init(name, instances, make_batch([diamond_silicon()]))
    expected = [f"{label}: {UNINITIALISED.format(name)}" for label, _ in uses]
    uses.append(("subclass()", skipping))
    expected.append(f"subclass(): {SKIPPED_INIT.format(name)}")
    assert run_in_child(lambda: outcomes(uses)).splitlines() == expected


DENSE_CELL_PROBE = """
import hashlib, sys
import numpy as np
import _kelvane_core as kc
sys.path.insert(0, {tests!r})
from address_space import limit_address_space
from batch_helpers import diamond_silicon, make_batch
o = kc.AcsfOptions()
o.species, o.r_cut, o.n_g2, o.g2_params, o.num_threads = [14], 3.5, 1, [0.5, 0.0], {threads}
calc = kc.AcsfCalculator(o)
normal = [diamond_silicon((2, 2, 2)) for _ in range(3)]
dense = ([14] * 128, np.random.default_rng(5).uniform(0, 0.3, (128, 3)), np.eye(3) * 0.3)
calc.compute(**make_batch(normal))  # the team and its threads' storage exist before the limit
if {margin_mib}:
    limit_address_space({margin_mib} * 2**20)
try:
    print(hashlib.sha256(calc.compute(**make_batch(normal + [dense])).tobytes()).hexdigest())
except MemoryError as e:
    print(e)
"""


def dense_cell_outcome(threads, margin_mib):
    import pathlib
    import subprocess
    import sys
    probe = DENSE_CELL_PROBE.format(tests=str(pathlib.Path(__file__).parent), threads=threads, margin_mib=margin_mib)
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


# The dense cell's entries (5 GB) are never stored at once: each thread holds
# one atom's; without room for its images the structure is named alike on
# one thread and on the team.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("threads", [1, 8])
def test_a_dense_cell_needs_one_atom_of_entries_per_thread(threads):
    assert dense_cell_outcome(threads, 1024) == dense_cell_outcome(1, 0)
    assert dense_cell_outcome(threads, 100) == "could not allocate the working storage of structure 3"
