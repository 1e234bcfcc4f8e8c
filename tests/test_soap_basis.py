"""Basis tables of one computation and the basis hash that tags the radial caches."""

import math

import numpy as np
import pytest

import _kelvane_testing as kt

BASE = dict(species=[14], n_max=1, l_max=0, sigma=1.0, alphas=[1.0], betas=[1.0])


def tables(**fields):
    return kt.soap_basis_tables({**BASE, **fields})


def test_single_function_tables():
    t = tables()
    assert t["gaussian_factors_a"] == [0.5443310539518174]
    assert t["gaussian_factors_b"] == [0.3333333333333333]
    assert t["prefactors"] == [8.885765876316732]
    assert t["harmonic_norms"] == [0.28209479177387814]
    assert t["gaussian_hash"] == 0xECB9B65475867CD9
    assert t["polynomial_hash"] == 0 and t["polynomial_projection"] == []
    assert t["pi_1_5"] == 5.568327996831707


def test_value_hash():
    assert kt.soap_value_hash(1.0) == 0xAAB1693229BA1DB8
    assert kt.soap_value_hash(-0.0) == kt.soap_value_hash(0.0)


def test_gaussian_factors_and_norms_against_closed_forms():
    rng = np.random.default_rng(1)
    n, l_max, sigma = 3, 4, 0.7
    alphas = rng.uniform(0.2, 3.0, (l_max + 1) * n)
    t = tables(n_max=n, l_max=l_max, sigma=sigma, alphas=alphas.tolist(), betas=[0.0] * (l_max + 1) * n * n)
    c = 1 / (2 * sigma**2)
    a = alphas.reshape(l_max + 1, n)
    l = np.arange(l_max + 1)[:, None]
    np.testing.assert_allclose(np.reshape(t["gaussian_factors_a"], a.shape), c**l * (a + c) ** (-l - 1.5), rtol=1e-14)
    np.testing.assert_allclose(np.reshape(t["gaussian_factors_b"], a.shape), a * c / (a + c), rtol=1e-14)
    norms = np.reshape(t["harmonic_norms"], (l_max + 1, l_max + 1))
    for ll in range(l_max + 1):
        for m in range(l_max + 1):
            expected = (math.sqrt((2 * ll + 1) / (4 * math.pi) * math.factorial(ll - m) / math.factorial(ll + m))
                        if m <= ll else 0.0)
            assert norms[ll, m] == pytest.approx(expected, rel=1e-14, abs=0)


def test_polynomial_tables():
    t = kt.soap_basis_tables(dict(species=[14], n_max=1, l_max=0, radial_basis=1, radial_grid=[1.0, 2.0],
                                  radial_weights=[0.5, 0.5], radial_values=[1.0, 1.0]))
    assert t["polynomial_grid_weights"] == [0.5, 2.0]
    assert t["polynomial_projection"] == [0.5, 2.0]
    assert t["gaussian_hash"] == 0 and t["gaussian_factors_a"] == []


POLY = dict(species=[14], n_max=2, l_max=1, radial_basis=1, radial_grid=[0.5, 1.0, 2.0],
            radial_weights=[0.2, 0.3, 0.4], radial_values=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
GAUSS = dict(species=[14], n_max=2, l_max=1, alphas=[1.0, 2.0, 3.0, 4.0], betas=[0.5] * 8)


@pytest.mark.parametrize("base, key, change, same", [
    (GAUSS, "gaussian_hash", dict(betas=[0.25] * 8), True),
    (GAUSS, "gaussian_hash", dict(species=[14, 6]), True),
    (GAUSS, "gaussian_hash", dict(alphas=[1.0, 2.0, 3.0, 4.5]), False),
    (GAUSS, "gaussian_hash", dict(sigma=0.9), False),
    (GAUSS, "gaussian_hash", dict(l_max=0, alphas=[1.0, 2.0], betas=[0.5] * 4), False),
    (GAUSS, "gaussian_hash", dict(n_max=1, alphas=[1.0, 2.0], betas=[0.5] * 2), False),
    (POLY, "polynomial_hash", dict(radial_weights=[0.1, 0.1, 0.1]), True),
    (POLY, "polynomial_hash", dict(radial_grid=[0.5, 1.0, 2.5]), False),
    (POLY, "polynomial_hash", dict(radial_values=[1.0, 2.0, 3.0, 4.0, 5.0, 6.5]), False),
    (POLY, "polynomial_hash", dict(sigma=2.0), False),
])
def test_hash_covers_exactly_the_cached_inputs(base, key, change, same):
    before = kt.soap_basis_tables(base)[key]
    after = kt.soap_basis_tables({**base, **change})[key]
    assert before != 0 and (before == after) == same
