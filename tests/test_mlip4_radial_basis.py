"""The MLIP-4 radial bases against their defining formulas and orthonormality."""

import json
import math

import numpy as np
import pytest
from numpy.polynomial import chebyshev
from scipy.special import roots_legendre

import _kelvane_testing as kt


def values(cls, squared, si=0, sj=0, **params):
    return kt.mlip4_radial_values(cls, json.dumps(params), list(squared), si, sj)


def record(cls, **params):
    return kt.mlip4_radial_basis(cls, json.dumps(params))


def gauss(a, b, n=1500):
    x, w = roots_legendre(n)
    return (b - a) / 2 * x + (a + b) / 2, (b - a) / 2 * w


def test_table_leading_elements():
    table = kt.mlip4_radial_table()
    assert len(table) == 1730
    assert table[0:3] == [6.598475130317484, -4.486925113119175, 0.7496714847137209]
    assert table[26:29] == [8.901856398574838, -2.0776316424217116, -0.03334656804407085]
    assert table[1664:1670] == [0.0, 0.0, 0.0, 8.872487187883284, -0.5422673965908963, 0.0]
    assert table[1727:1730] == [4.370827791102051, -0.46986241150681984, -0.2280305538444488]


@pytest.mark.parametrize(
    "mindist, norm0, steps",
    [
        (0.0, 11.926876195261517, {0: (10.950336319863242, -0.07649692005549383, 0.0),
                                   1: (7.3739651783239495, -0.23792104503861336, -0.09132139605484638),
                                   2: (6.374329450080611, -0.2955966039052519, -0.13561224874502228),
                                   20: (4.5528112050732865, -0.4383800216415404, -0.21871754096325324)}),
        (0.5, 6.854997920306045, {0: (9.383118901927805, -0.09155879572610044, 0.0)}),
        (0.8, 2.78323516474694, {0: (6.785027846967381, -0.13512407797754422, 0.0),
                                 1: (5.525490413873886, -0.3368081053259102, -0.14738333026104786)}),
    ],
)
def test_cinf_check_values(mindist, norm0, steps):
    rb = record("RadialBasisCinf", basis_size=21, mindist=mindist, maxdist=1.0)
    assert rb["norm0"] == pytest.approx(norm0, rel=1e-15)
    assert rb["exponent"] == (1 - mindist * mindist) * -2.0
    for n, step in steps.items():
        assert rb["recurrence"][n] == pytest.approx(step, rel=1e-14, abs=1e-16)


@pytest.mark.parametrize("f", [0.0, 0.17, 0.5, 0.71, 0.8])
def test_cinf_basis_is_orthonormal(f):
    maxdist = 2.5
    rho, w = gauss(0.0, 1.0)
    t = values("RadialBasisCinf", (rho * maxdist) ** 2, basis_size=21, mindist=f * maxdist, maxdist=maxdist)
    gram = t.T @ (w[:, None] * t)
    assert np.abs(gram - np.eye(21)).max() < 1e-11


def test_cinf_single_function_closed_form():
    r = np.linspace(0.05, 2.0, 40)
    x = (r / 2.0) ** 2
    t = values("RadialBasisCinf", r * r, basis_size=1, mindist=0.0, maxdist=2.0)
    expected = np.where(x < 0.98, 11.926876195261517 * np.exp(-2 / (1 - np.minimum(x, 0.98))), 0.0)
    np.testing.assert_allclose(t[:, 0], expected, rtol=1e-14, atol=0)
    assert np.all(t[x >= 0.98] == 0.0)


@pytest.mark.parametrize("basis_size", [1, 2, 7, 21])
def test_chebyshev_against_numpy(basis_size):
    mindist, maxdist = 1.3, 4.7
    r = np.concatenate([np.linspace(0.01, maxdist, 57), [mindist, maxdist]])
    t = values("RadialBasisChebyshev", r * r, basis_size=basis_size, mindist=mindist, maxdist=maxdist)
    u = (2 * r - (maxdist + mindist)) / (maxdist - mindist)
    d2 = (r - maxdist) ** 2
    expected = np.stack([d2 * chebyshev.chebval(u, np.eye(basis_size)[k]) for k in range(basis_size)], axis=1)
    np.testing.assert_allclose(t, expected, rtol=1e-11, atol=1e-11 * d2.max())
    assert np.all(t[-1] == 0.0)  # at maxdist
    signs = (-1.0) ** np.arange(basis_size)
    np.testing.assert_allclose(t[-2], signs * (mindist - maxdist) ** 2, rtol=1e-13)


def vdw_switch(a_sq, mindist):
    h = mindist**2 / a_sq
    e = np.exp(1 / (h - 1))
    return 2.5 * (1 - e * math.e) ** 3, h, e


def test_vdw_switch_and_cutoffs():
    mindist, maxdist = 1.5, 5.0
    limit = mindist * mindist * 1.02
    a = np.array([0.5, limit, np.nextafter(limit, 10.0), 4.0, 9.0, 24.99, 25.0, 30.0])
    t = values("RadialBasisVdw", a, basis_size=4, mindist=mindist, maxdist=maxdist)
    assert t[0].tolist() == [2.5, 0, 0, 0] and t[1].tolist() == [2.5, 0, 0, 0]
    assert np.all(t[-2:] == 0.0)
    switch, h, e = vdw_switch(a[2:6], mindist)
    np.testing.assert_allclose(t[2:6, 0], switch, rtol=1e-14)
    np.testing.assert_allclose(t[2:6, 1], h**3 * e * 102.29506754983308, rtol=1e-14)
    # Just above the limit the polynomials take over, starting from (almost) nothing.
    assert 0 < t[2, 1] < 1e-15 and t[2, 0] == pytest.approx(2.5, rel=1e-15)


def test_vdw_polynomials_are_orthonormal():
    # t_1 .. t_(B-1) are q_0 .. q_(B-2) times h³ exp(1/(h - 1)): orthonormal in h
    # over [0, 1]; with mindist/maxdist = 0.01 both cut-offs lose nothing measurable.
    mindist, maxdist, basis_size = 0.05, 5.0, 21
    h, w = gauss((mindist / maxdist) ** 2 * 1.0001, 1 / 1.02 * 0.9999, 3000)
    t = values("RadialBasisVdw", mindist**2 / h, basis_size=basis_size, mindist=mindist, maxdist=maxdist)[:, 1:]
    gram = t.T @ (w[:, None] * t)
    assert np.abs(gram - np.eye(basis_size - 1)).max() < 1e-10


@pytest.mark.parametrize(
    "si, sj, params, g",
    [
        (0, 0, None, (1.001 + 1.001) * -0.33528 + 2.86229),
        (1, 1, None, (1.452 + 1.452) * -0.33528 + 2.86229),
        (0, 1, None, (1.452 + 1.001) * -0.33528 + 2.86229),
        (2, 0, [0.5, 1.0, 0.1, 0.2, 0.3], (0.1 + 0.3) * 0.5 + 1.0),
    ],
)
def test_vdw_damped(si, sj, params, g):
    kw = {"basis_size": 2, "cutoff": 6.0} | ({"params": params} if params else {})
    a = np.array([0.3, 1.0, 4.0, 36.0])
    t = values("RadialBasisVdwDamped", a, si, sj, **kw)
    h = g * g
    np.testing.assert_allclose(t[:, 0], 100 / (h**3 + a**3), rtol=1e-15)
    np.testing.assert_allclose(t[:, 1], 100 / (a**4 + h**4), rtol=1e-15)
    one = values("RadialBasisVdwDamped", a, si, sj, **(kw | {"basis_size": 1}))
    assert one.shape == (4, 1) and np.array_equal(one[:, 0], t[:, 0])


@pytest.mark.parametrize("si, sj", [(2, 0), (0, 2), (-1, 0), (0, -1)])
def test_vdw_damped_species_coverage(si, sj):
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        values("RadialBasisVdwDamped", [1.0], si, sj, basis_size=1, cutoff=6.0)
