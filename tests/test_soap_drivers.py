"""Drivers: thread counts, single structure versus batch, caches, empty structures, cancellation."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure, memory_refusal, storage_failure
from running_calls import cancel_growing
from soap_helpers import options

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(11)
    return [random_structure(rng, n, species=(1, 8), scale=5.0, skew=0.2) for n in (9, 4, 12, 7)]


CASES = [dict(basis="gaussian", compression=0), dict(basis="gaussian", compression=2),
         dict(basis="polynomial", compression=0), dict(basis="polynomial", compression=3)]


@pytest.mark.parametrize("case", CASES)
def test_per_atom_rows_bitwise_for_threads_and_batching(structures, case):
    o = options(species=(1, 8), n_max=4, l_max=4, r_cut=3.5, sigma=0.5, **case)
    calc = kc.SoapCalculator(o)
    batch = make_batch(structures)
    ref = calc.compute(**batch, num_threads=1, inner_average=False)
    np.testing.assert_array_equal(calc.compute(**batch, num_threads=4, inner_average=False), ref)
    first = 0
    for s in structures:
        n = len(s[0])
        for threads in (1, 3, 8):
            alone = calc.compute(**make_batch([s]), num_threads=threads, inner_average=False)
            np.testing.assert_array_equal(alone, ref[first:first + n])
        first += n


@pytest.mark.parametrize("flags", [dict(inner_average=True), dict(inner_average=False, outer_average=True)])
@pytest.mark.parametrize("basis", ["gaussian", "polynomial"])
def test_averaged_rows_alone_and_in_batch(structures, flags, basis):
    calc = kc.SoapCalculator(options(species=(1, 8), n_max=4, l_max=4, r_cut=3.5, sigma=0.5, basis=basis))
    in_batch = calc.compute(**make_batch(structures), **flags)
    for k, s in enumerate(structures):
        np.testing.assert_array_equal(calc.compute(**make_batch([s]), num_threads=1, **flags), in_batch[k:k + 1])
        # several threads add their partial sums in thread order: equal up to rounding
        np.testing.assert_allclose(calc.compute(**make_batch([s]), num_threads=5, **flags), in_batch[k:k + 1],
                                   rtol=1e-12)


FRESH = textwrap.dedent("""
    import sys, numpy as np
    sys.path.insert(0, {here!r})
    import _kelvane_core as kc
    from batch_helpers import make_batch, random_structure
    from soap_helpers import options
    rng = np.random.default_rng(11)
    s = random_structure(rng, 9, species=(1, 8), scale=5.0, skew=0.2)
    o = options(species=(1, 8), n_max=6, l_max=6, r_cut=3.5, sigma=0.5, basis={basis!r})
    calc = kc.SoapCalculator(o)
    np.save({out!r}, np.concatenate([calc.compute(**make_batch([s]), num_threads=1, inner_average=flag)
                                     for flag in (True, False)]))
""")


@pytest.mark.parametrize("basis", ["gaussian", "polynomial"])
def test_caches_give_the_rows_of_a_fresh_process(tmp_path, structures, basis):
    out = tmp_path / "fresh.npy"
    script = FRESH.format(here=str(HERE), basis=basis, out=str(out))
    subprocess.run([sys.executable, "-c", script], check=True, env=dict(os.environ))
    fresh = np.load(out)

    s = structures[0]
    a = kc.SoapCalculator(options(species=(1, 8), n_max=6, l_max=6, r_cut=3.5, sigma=0.5, basis=basis))
    b = kc.SoapCalculator(options(species=(1, 8), n_max=6, l_max=6, r_cut=3.5, sigma=0.6, basis=basis))
    rng = np.random.default_rng(0)
    # options A, then B over many distinct distances (enough to pass the cache bound), then A again
    for calc in (a, b, a):
        for flag in (True, False):
            calc.compute(**make_batch([s]), num_threads=1, inner_average=flag)
        if calc is b:
            many = [random_structure(rng, 40, species=(1, 8), scale=7.0) for _ in range(12)]
            b.compute(**make_batch(many), num_threads=1, inner_average=True)
            a.compute(**make_batch(many), num_threads=1, inner_average=True)
    again = np.concatenate([a.compute(**make_batch([s]), num_threads=1, inner_average=flag) for flag in (True, False)])
    np.testing.assert_array_equal(again, fresh)


def test_radial_cache_stays_within_its_bound():
    import _kelvane_testing as kt

    probe = kt.soap_radial_cache_probe(56, 60000)
    assert probe["wrong"] == 0
    assert probe["peak_values"] <= probe["bound"]


@pytest.mark.parametrize("flags, zero_row", [(dict(inner_average=True), 1),
                                             (dict(inner_average=False, outer_average=True), 1),
                                             (dict(inner_average=False), None)])
def test_empty_structure_in_batch(flags, zero_row):
    rng = np.random.default_rng(4)
    s = random_structure(rng, 3, species=(14,), scale=4.0)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    calc = kc.SoapCalculator(options())
    out = calc.compute(**make_batch([s, empty]), **flags)
    if zero_row is None:
        assert out.shape[0] == 3
        np.testing.assert_array_equal(out, calc.compute(**make_batch([s]), **flags))
    else:
        assert out.shape[0] == 2 and not out[zero_row].any() and out[0].any()


def test_atoms_without_structures_get_zero_rows():
    b = dict(numbers=np.full(3, 14, np.int32), positions=np.ones((3, 3)), cells=np.zeros((0, 3, 3)),
             pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    calc = kc.SoapCalculator(options())
    for _ in range(3):  # fresh allocations would expose whatever memory they got
        out = calc.compute(**b, inner_average=False)
        assert out.shape == (3, calc.feature_count) and not out.any()
    assert calc.compute(**b).shape == (0, calc.feature_count)


@pytest.mark.parametrize("single", [True, False])
def test_cancellation_from_another_thread(single):
    # Cancelled once the call has reset the control; a call that ended first is tried larger.
    calc = kc.SoapCalculator(options(n_max=6, l_max=6, r_cut=4.0))

    def call_on(scale):
        batch = make_batch([diamond_silicon((10, 10, 10 * scale))] if single else
                           [diamond_silicon((2, 2, 2))] * 300 * scale)
        return lambda control: calc.compute(**batch, control=control, num_threads=2, inner_average=False)

    outcome, _ = cancel_growing(call_on, scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert outcome.control.completed() < outcome.control.total()


def test_concurrent_calls_from_python_threads(structures):
    """Calls on one calculator wait for each other; different calculators run side by side."""
    batch = make_batch(structures)
    calcs = [kc.SoapCalculator(options(species=(1, 8), n_max=4, l_max=l_max, r_cut=3.5, sigma=0.5, basis=basis))
             for l_max, basis in ((4, "gaussian"), (6, "polynomial"))]
    expected = [c.compute(**batch, inner_average=False) for c in calcs]
    results = {}

    def run(key, calc):
        results[key] = [calc.compute(**batch, inner_average=False, num_threads=2) for _ in range(5)]

    threads = [threading.Thread(target=run, args=((k, j), c)) for k, c in enumerate(calcs) for j in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (k, _), rows in results.items():
        for r in rows:
            np.testing.assert_array_equal(r, expected[k])


# A fresh process under an address-space limit a little above what it holds with the rows, one structure:
# "outer": an outer average keeps a spectrum, a total and a partial sum as wide as its row on the one thread
# that runs a 2-atom structure; "polynomial": a fine grid gives a density of species x (l_max + 1)^2 x grid
# points on each of the two threads that share a 32-atom structure; "alone": that density for about a third
# of the machine, on the one thread that runs an 8-atom structure however many are asked for; "cache": one
# species, l_max 4 and 64 threads on a 64-atom structure, where each thread's radial cache (the grid values
# of l_max + 1 degrees at one distance) and exponentials add 7/25 to its density.
WIDE_WORKSPACES = """
import os, sys
import numpy as np
import _kelvane_core as kc
from address_space import limit_address_space
from batch_helpers import diamond_silicon, make_batch
physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
case = sys.argv[1]
o = kc.SoapOptions()
o.species, o.r_cut, o.sigma = list(range(1, 101)), 3.0, 0.5
repeat, threads = {"outer": (1, 1, 1), "polynomial": (2, 2, 1), "alone": (1, 1, 1), "cache": (2, 2, 2)}[case], 2
if case == "outer":
    o.l_max, o.n_max, o.radial_basis = 0, int((0.52 * physical / 8) ** 0.5 / 100), 0
    o.alphas, o.betas = [1.0] * o.n_max, np.eye(o.n_max).ravel().tolist()
    flags, held = dict(inner_average=False, outer_average=True), 4
else:
    if case == "cache":
        o.species, o.l_max, threads = [14], 4, 64
        grid = int(0.85 * physical / 8 / (threads * 25))
    else:
        o.l_max, threads = 20, 8 if case == "alone" else 2
        grid = int((0.3 if case == "alone" else 0.51) * physical / 8 / (100 * 441))
    o.n_max, o.radial_basis = 1, 1
    o.radial_grid, o.radial_weights = np.linspace(0.0, 3.0, grid).tolist(), [3.0 / grid] * grid
    o.radial_values = [1.0] * grid
    flags = dict(inner_average=False)
    # per thread the density (and, with one species, the cache and exponentials); the call's copies of the
    # grid, weights and values and the basis's projection and weights
    held = threads * (25 + 5 + 2) * grid + 5 * grid if case == "cache" else 2 * 100 * 441 * grid
z, positions, cell = diamond_silicon(repeat)
calculator = kc.SoapCalculator(o)
features = calculator.feature_count
held = held * features if case == "outer" else held + len(z) * features
limit_address_space(8 * len(z) * features + 2**28)
try:
    calculator.compute(**make_batch([(z, positions, cell)]), num_threads=threads, **flags)
    print("computed", held)
except MemoryError as e:
    print(e, held)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("case", ["outer", "polynomial", "cache"])
def test_workspaces_that_cannot_be_stored_beside_the_rows_are_refused_before_a_row_is_written(case):
    """Each allocation fits alone; together they exceed the machine, so the call is refused with their size
    instead of being killed filling them."""
    size, held = memory_refusal(WIDE_WORKSPACES, "the SOAP rows and the threads' workspaces", case)
    assert size == pytest.approx(8 * held / 1e9, rel=2e-3)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_workspace_of_the_one_thread_a_small_structure_runs_on_is_not_refused():
    """Eight atoms run on one thread whatever num_threads says: the call passes the check with one workspace
    of a third of the machine and then fails to allocate it under the limit, rather than being refused for
    eight of them."""
    assert storage_failure(WIDE_WORKSPACES, "alone") == "could not allocate the working storage of structure 0"
