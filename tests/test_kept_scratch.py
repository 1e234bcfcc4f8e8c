"""What a thread keeps from one call to the next: its working storage up to a bound, the rest given back."""

import os

import numpy as np
import pytest

import _kelvane_testing as kt
from batch_helpers import script_output, make_batch, random_structure

BOUND = kt.kept_scratch_bound()


def test_small_storage_is_kept_for_the_next_call_and_large_storage_is_given_back():
    """A second small call finds the storage of the first (nothing grows, nothing is released); a matrix
    twice the bound is released when its call returns, and the thread keeps no more than the bound."""
    rng = np.random.default_rng(0)
    small = make_batch([random_structure(rng, 16)])
    kt.coulomb_matrices_in_frame(**small, n_atoms_max=16)
    held, releases = kt.kept_scratch()
    assert 16 * 16 * 8 <= held <= BOUND
    kt.coulomb_matrices_in_frame(**small, n_atoms_max=16)
    assert kt.kept_scratch() == (held, releases)
    n = int((2 * BOUND / 8) ** 0.5) + 1
    kt.coulomb_matrices_in_frame(**make_batch([random_structure(rng, n, scale=n ** (1 / 3))]), n_atoms_max=n)
    after, later_releases = kt.kept_scratch()
    assert after <= BOUND and later_releases > releases


# In a fresh process: the resident size after a small call, then after a call whose threads each needed 8x
# the kept bound ("soap": a polynomial grid density on each of two threads, one one-atom cell each;
# "coulomb": one n x n matrix on the calling thread), its rows dropped and freed memory handed back to the
# system. Prints the growth in bytes.
RESIDENT_AFTER_A_CALL = """
import ctypes, gc, sys
import numpy as np
import _kelvane_core as kc
from batch_helpers import make_batch
from soap_helpers import options
bound, case = int(sys.argv[1]), sys.argv[2]
per_thread = 8 * bound
if case == "soap":
    grid = per_thread // (8 * 81)  # one species, (l_max + 1)^2 = 81 values per grid point
    o = options(species=(1,), n_max=1, l_max=8, r_cut=3.0, basis="polynomial")
    o.radial_grid, o.radial_weights = np.linspace(0.0, 3.0, grid).tolist(), [3.0 / grid] * grid
    o.radial_values = [1.0] * grid
    calculator = kc.SoapCalculator(o)
    call = lambda b: calculator.compute(**b, num_threads=2, inner_average=False)
    cell = ([1], [[0.0] * 3], 10 * np.eye(3))
    small, large = make_batch([cell]), make_batch([cell] * 2)
    small_call = lambda: kc.SoapCalculator(options(species=(1,), basis="polynomial")).compute(
        **small, inner_average=False)
else:
    n = int((per_thread / 8) ** 0.5)
    rng = np.random.default_rng(0)
    structure = lambda k: (np.ones(k, np.int32), rng.random((k, 3)) * k ** (1 / 3), k ** (1 / 3) * np.eye(3))
    small_call = lambda: kc.compute_coulomb_matrix(**make_batch([structure(8)]), n_atoms_max=8, permutation="none")
    call = lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=n, permutation="none")
    large = make_batch([structure(n)])
libc = ctypes.CDLL(None)

def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmRSS")).split()[1]) * 1024

small_call()
before = resident()
rows = call(large)
del rows
print(resident() - before)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory")
@pytest.mark.parametrize("case, threads", [("soap", 2), ("coulomb", 1)])
def test_resident_memory_falls_back_after_a_call_that_needed_large_storage(case, threads):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical < 8 * threads * 8 * BOUND:
        pytest.skip("the machine is too small for storage this far beyond the bound")
    grown = int(script_output(RESIDENT_AFTER_A_CALL, str(BOUND), case))
    assert grown < threads * BOUND
