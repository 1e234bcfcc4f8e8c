"""Vector kernels: the AVX2 + FMA set chosen at run time and the baseline set give the same coefficients."""

import numpy as np
import pytest

import _kelvane_testing as kt
from batch_helpers import random_structure
from soap_helpers import as_dict, options, polynomial_basis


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


def coefficients(o, structure, baseline):
    numbers, positions, cell = structure
    kt.soap_force_baseline_kernels(baseline)
    try:
        return np.array([kt.soap_centre_coefficients(as_dict(o), numbers.astype(np.int32), positions, cell.ravel(), i)
                         for i in range(len(numbers))])
    finally:
        kt.soap_force_baseline_kernels(False)


# inner_average with exponents that differ between degrees takes the Gaussian-type
# cache; compression 1 merges the channels.
CASES = [dict(basis="gaussian", l_max=6, inner_average=False), dict(basis="gaussian", l_max=4, n_max=4),
         dict(basis="gaussian", l_max=5, n_max=4, varied=True),
         dict(basis="gaussian", l_max=3, compression=1, inner_average=False), dict(basis="polynomial", l_max=6),
         dict(basis="polynomial", l_max=4, grid=43), dict(basis="polynomial", l_max=5, compression=1)]


@pytest.mark.parametrize("case", CASES)
def test_vector_and_baseline_coefficients_agree(case):
    case = dict(case)
    grid = case.pop("grid", None)
    n_max = case.pop("n_max", 5)
    varied = case.pop("varied", False)
    rng = np.random.default_rng(5)
    # Close pairs reach every branch of the polynomial basis's Bessel values.
    structure = random_structure(rng, 17, species=(1, 8), scale=4.0, skew=0.2)
    o = options(species=(1, 8), n_max=n_max, r_cut=3.5, sigma=0.4, **case)
    if varied:
        o = degree_dependent_exponents(o, n_max, case["l_max"])
    if grid is not None:  # a grid that is not a whole number of vectors
        r, w, g = polynomial_basis(n_max, 3.5, grid)
        o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), g.ravel().tolist()
    vector = coefficients(o, structure, False)
    base = coefficients(o, structure, True)
    scale = np.abs(base).max()
    assert scale > 0
    assert np.abs(vector - base).max() <= 1e-13 * scale
    if kt.soap_avx2_kernels_available():  # fused multiply-adds round differently: both paths ran
        assert not np.array_equal(vector, base)


def degree_dependent_exponents(o, n_max, l_max):
    """Exponents that differ between degrees, so the averaged rows take the Gaussian-type cache."""
    alphas = np.array(o.alphas).reshape(l_max + 1, n_max)
    o.alphas = (alphas * (1.0 + 0.05 * np.arange(l_max + 1))[:, None]).ravel().tolist()
    return o


@pytest.mark.parametrize("baseline", [True, False])
def test_cached_and_direct_gaussian_values_give_the_same_bits(baseline):
    structure = random_structure(np.random.default_rng(8), 15, species=(1, 8), scale=4.0, skew=0.2)
    o = degree_dependent_exponents(options(species=(1, 8), n_max=5, l_max=6, r_cut=3.5, sigma=0.4), 5, 6)
    cached = coefficients(o, structure, baseline)
    o.inner_average = False
    np.testing.assert_array_equal(coefficients(o, structure, baseline), cached)
