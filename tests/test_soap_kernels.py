"""Vector kernels: the AVX2 + FMA set chosen at run time and the baseline set give the same rows."""

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import make_batch, random_structure
from soap_helpers import options


@pytest.mark.parametrize("baseline", [True, False])
def test_kernel_exp_matches_numpy(baseline):
    rng = np.random.default_rng(3)
    x = np.concatenate([-np.linspace(0.0, 708.3, 20001), rng.uniform(-40.0, 0.0, 5000), rng.uniform(0.0, 709.0, 500),
                        [-0.0, 1e-300, -1e-17, 0.34657359, -0.34657360]])
    got = kt.soap_kernel_exp(x, baseline)
    np.testing.assert_allclose(got, np.exp(x), rtol=5e-16, atol=0.0)


@pytest.mark.parametrize("baseline", [True, False])
def test_kernel_exp_limits(baseline):
    x = np.array([-708.5, -745.2, -1e4, -np.inf, 709.8, np.inf, np.nan])
    got = kt.soap_kernel_exp(x, baseline)
    np.testing.assert_array_equal(got[:4], 0.0)
    np.testing.assert_array_equal(got[4:6], np.inf)
    assert np.isnan(got[6])


def rows(calc, batch, inner, baseline):
    kt.soap_force_baseline_kernels(baseline)
    try:
        return calc.compute(**batch, num_threads=2, inner_average=inner)
    finally:
        kt.soap_force_baseline_kernels(False)


CASES = [dict(basis="gaussian", l_max=6), dict(basis="gaussian", l_max=4, inner=True),
         dict(basis="gaussian", l_max=3, compression=2), dict(basis="polynomial", l_max=6),
         dict(basis="polynomial", l_max=4, inner=True), dict(basis="polynomial", l_max=5, compression=3)]


@pytest.mark.parametrize("case", CASES)
def test_vector_and_baseline_rows_agree(case):
    case = dict(case)
    inner = case.pop("inner", False)
    rng = np.random.default_rng(5)
    # Close pairs reach every branch of the polynomial basis's Bessel values.
    structures = [random_structure(rng, n, species=(1, 8), scale=4.0, skew=0.2) for n in (13, 5, 21)]
    batch = make_batch(structures)
    calc = kc.SoapCalculator(options(species=(1, 8), n_max=5, r_cut=3.5, sigma=0.4, **case))
    vector = rows(calc, batch, inner, False)
    base = rows(calc, batch, inner, True)
    scale = np.abs(base).max()
    assert scale > 0
    assert np.abs(vector - base).max() <= 1e-13 * scale
    # Switching back recomputes the caches' values with the vector kernels.
    np.testing.assert_array_equal(rows(calc, batch, inner, False), vector)
