"""Rows normalised to unit length: a norm that overflows is refused, never turned into a row of zeros."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from soap_turbo_helpers import turbo_calculator


def silicon():
    return make_batch([diamond_silicon()])


def mbtr_l2(scale, local=False):
    # Only the nearest neighbours (2.35) count; e^(-scale r) grows to about 1e-scale for scale < 0.
    return kc.compute_mbtr(**silicon(), species=[14], geometry=1, weighting=1, scale=scale, r_cut=2.4,
                           normalization=1, local=local)


def quelm_super_vector(weight):
    o = kc.QUELMMlffOptions()
    o.species, o.super_vector, o.radial_weight, o.angular_weight = [14], True, weight, weight
    return kc.QUELMMlffCalculator(o).compute(**silicon())


def turbo_weighted(weight):
    return turbo_calculator(central_weight=[weight]).compute(**silicon())


# Each entry with one parameter just below the overflow of its norm and one beyond it.
CASES = {
    "mbtr": (lambda: mbtr_l2(-100.0), lambda: mbtr_l2(-290.0),
             "MBTR values are not finite: the weighting or the grid overflows"),
    "mbtr local": (lambda: mbtr_l2(-100.0, local=True), lambda: mbtr_l2(-290.0, local=True),
                   "MBTR values are not finite: the weighting or the grid overflows"),
    "quelm super vector": (lambda: quelm_super_vector(1e300), lambda: quelm_super_vector(1e308),
                           "QUELM-MLFF features are not finite"),
    "soap turbo": (lambda: turbo_weighted(1e50), lambda: turbo_weighted(1e80), "SOAPTurbo features are not finite"),
}


@pytest.mark.parametrize("name", CASES)
def test_large_rows_are_unit_rows(name):
    rows = CASES[name][0]()
    norms = np.linalg.norm(rows, axis=1)
    np.testing.assert_allclose(norms[norms > 0], 1.0, rtol=1e-12)
    assert np.count_nonzero(norms) > 0


@pytest.mark.parametrize("name", CASES)
def test_an_overflowing_norm_is_refused(name):
    with pytest.raises(ValueError, match=f"^{CASES[name][2]}$"):
        CASES[name][1]()


def test_large_equal_quelm_weights_give_the_rows_of_unit_weights():
    np.testing.assert_allclose(quelm_super_vector(1e300), quelm_super_vector(1.0), atol=1e-15)
