"""e^(-x) i_l(x) against mpmath over the regimes of the three evaluation paths."""

import mpmath
import numpy as np
import pytest

import _kelvane_testing as kt

# mpmath's precision is global: every test of this file gets its own.
@pytest.fixture(autouse=True)
def _mpmath_digits():
    with mpmath.workdps(40):
        yield


def reference(x, l_max):
    x = mpmath.mpf(x)
    if x == 0:
        return [1.0] + [0.0] * l_max
    return [float(mpmath.exp(-x) * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(0.5), x))
            for l in range(l_max + 1)]


@pytest.mark.parametrize("x", [0.0, 1e-12, 1e-3, 0.4, 0.92, 1.0, 1.0000001, 2.5, 7.0, 19.9, 40.0, 41.0, 300.0, 399.0, 400.0, 2500.0])
@pytest.mark.parametrize("l_max", [0, 1, 2, 6, 12, 20])
def test_matches_mpmath(x, l_max):
    got = np.array(kt.scaled_modified_spherical_bessel(x, l_max))
    want = np.array(reference(x, l_max))
    tiny = want < 1e-300
    assert np.all(np.abs(got[tiny]) < 1e-290)
    np.testing.assert_allclose(got[~tiny], want[~tiny], rtol=2e-14, atol=0)


def test_negative_argument_is_its_magnitude():
    assert kt.scaled_modified_spherical_bessel(-3.0, 8) == kt.scaled_modified_spherical_bessel(3.0, 8)


def test_high_degree_does_not_overflow_in_the_downward_recurrence():
    got = np.array(kt.scaled_modified_spherical_bessel(1.5, 200))
    assert np.all(np.isfinite(got)) and np.all(got >= 0)
    np.testing.assert_allclose(got[:4], reference(1.5, 3), rtol=2e-14)
