"""Rows normalised to unit length: the norm is found wherever the double range holds it, also where the sum of its
squares overflows or underflows, and a row whose norm or values lie beyond that range is refused, never turned into
a row of zeros."""

import math

import mpmath
import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch
from soap_turbo_helpers import turbo_calculator

LARGEST = mpmath.mpf(float(np.finfo(float).max))
MBTR_MESSAGE = "MBTR values are not finite: the weighting or the grid overflows"


def exact_norm(values):
    return mpmath.sqrt(mpmath.fsum(mpmath.mpf(float(v)) ** 2 for v in values))


def silicon():
    return make_batch([diamond_silicon()])


def mbtr(scale, normalization, local=False):
    # Only the nearest neighbours (2.35) count: e^(-scale r) grows to about 1e-scale for scale < 0; for scale > 0 it
    # falls as far, kept by a threshold at the bottom of the range.
    threshold = 1e-300 if scale > 0 else 1e-3
    return kc.compute_mbtr(**silicon(), species=[14], geometry=1, weighting=1, scale=scale, threshold=threshold,
                           r_cut=2.4, normalization=normalization, local=local)


# scale, local: values whose squares overflow (-160: norm 1.9e165; -298 and -300.5: near the top of the range) or
# underflow (200 and 280: norms near 1e-203 and 1e-285, which rows once kept unnormalised).
@pytest.mark.parametrize("scale, local", [(-160.0, False), (-160.0, True), (-298.0, False), (-300.5, True),
                                          (200.0, False), (200.0, True), (280.0, False)])
def test_mbtr_l2_rows_are_the_raw_rows_over_their_exact_norm(scale, local):
    raw = mbtr(scale, 0, local)
    norms = [exact_norm(row) for row in raw]
    assert all(not (2.0**-969 <= n**2 <= LARGEST) for n in norms)  # the plain sum of squares cannot hold them
    expected = np.array([[float(mpmath.mpf(float(v)) / n) for v in row] for row, n in zip(raw, norms)])
    np.testing.assert_allclose(mbtr(scale, 1, local), expected, rtol=1e-14, atol=0)


def test_mbtr_l2_rows_whose_norm_exceeds_the_range_are_refused():
    raw = mbtr(-300.0, 0)  # every value finite, the norm beyond the largest double
    assert np.isfinite(raw).all() and exact_norm(raw[0]) > LARGEST
    with pytest.raises(ValueError, match=f"^{MBTR_MESSAGE}$"):
        mbtr(-300.0, 1)


@pytest.mark.parametrize("local", [False, True])
def test_mbtr_values_beyond_the_range_are_refused(local):
    with pytest.raises(ValueError, match=f"^{MBTR_MESSAGE}$"):
        mbtr(-301.0, 1, local)


def quelm_rows(weight, super_vector=True):
    o = kc.QUELMMlffOptions()
    o.species, o.super_vector, o.radial_weight, o.angular_weight = [14], super_vector, weight, weight
    return kc.QUELMMlffCalculator(o).compute(**silicon())


@pytest.mark.parametrize("weight", [1e300, 1e308])
def test_quelm_super_vector_rows_do_not_depend_on_equal_weights(weight):
    # Equal weights scale the whole row by sqrt(weight) before it is normalised; at 1e308 its squares overflow.
    raw = quelm_rows(1.0, super_vector=False)
    assert (weight > 1e300) == all(weight * exact_norm(row) ** 2 > LARGEST for row in raw)
    np.testing.assert_allclose(quelm_rows(weight), quelm_rows(1.0), rtol=0, atol=1e-15)


def test_soap_turbo_rows_of_a_dominant_centre_whose_squares_overflow():
    # A central weight of 1e50 already drowns the neighbours; at 1e80 the spectrum's squares overflow.
    rows = turbo_calculator(central_weight=[1e80]).compute(**silicon())
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(rows, turbo_calculator(central_weight=[1e50]).compute(**silicon()), rtol=0, atol=1e-12)


def test_soap_turbo_values_beyond_the_range_are_refused():
    with pytest.raises(ValueError, match="^SOAPTurbo features are not finite$"):
        turbo_calculator(central_weight=[1e160]).compute(**silicon())


def plain_norm(values):
    total = 0.0
    for v in values:
        total += v * v
    return math.sqrt(total)


def test_sum_of_squares_keeps_the_plain_bits_inside_the_range():
    rng = np.random.default_rng(7)
    for exponent in (-140, -60, 0, 60, 150):
        for n in (1, 3, 50, 1000):
            values = (rng.standard_normal(n) * 10.0**exponent).tolist()
            scale, _, norm = kt.sum_of_squares(values)
            assert scale == 1.0 and norm == plain_norm(values), (exponent, n)


@pytest.mark.parametrize("exponent", [-1016, -1000, -540, 540, 1000, 1022])
def test_sum_of_squares_scales_what_the_plain_sum_cannot_hold(exponent):
    # Values near 2^exponent: their squares overflow or underflow, their norm does not.
    rng = np.random.default_rng(exponent & 0xFFFF)
    for n in (1, 2, 50, 1000):
        values = [math.ldexp(v, exponent) for v in rng.standard_normal(n)]
        scale, _, norm = kt.sum_of_squares(values)
        assert scale != 1.0
        assert norm == pytest.approx(float(exact_norm(values)), rel=1e-14, abs=0), (exponent, n)


@pytest.mark.parametrize("values, expected", [
    ([], 0.0), ([0.0, -0.0], 0.0), ([5e-324], 5e-324), ([-3e-320, 4e-320], 5e-320),
    ([1e308, 1e308], float(exact_norm([1e308, 1e308]))), ([1e308] * 4, math.inf), ([1.0, math.inf], math.inf),
    ([-math.inf, 1.0], math.inf)])
def test_sum_of_squares_edges(values, expected):
    assert kt.sum_of_squares(values)[2] == expected


def test_sum_of_squares_of_a_nan_is_nan():
    assert math.isnan(kt.sum_of_squares([1e300, math.nan])[2])
