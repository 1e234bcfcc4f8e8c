import numpy as np
import pytest

import _kelvane_testing as kt

SINGULAR = "^radial overlap matrix is singular, lower max_radial$"


def test_scalar_and_identity():
    np.testing.assert_array_equal(kt.symmetric_inverse_sqrt(np.array([[4.0]])), [[0.5]])
    np.testing.assert_array_equal(kt.symmetric_inverse_sqrt(np.eye(5)), np.eye(5))
    assert kt.symmetric_inverse_sqrt(np.zeros((0, 0))).shape == (0, 0)


def test_two_by_two_closed_form():
    w = kt.symmetric_inverse_sqrt(np.array([[2.0, 1.0], [1.0, 2.0]]))
    d, o = (1 / np.sqrt(3) + 1) / 2, (1 / np.sqrt(3) - 1) / 2
    np.testing.assert_allclose(w, [[d, o], [o, d]], rtol=1e-14)


@pytest.mark.parametrize("n", [3, 8, 20])
def test_whitens_a_random_overlap(n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=(n, n))
    s = a @ a.T + n * np.eye(n)
    w = kt.symmetric_inverse_sqrt(s)
    np.testing.assert_array_equal(w, w.T)
    np.testing.assert_allclose(w @ s @ w, np.eye(n), atol=1e-11)


@pytest.mark.parametrize("s", [[[0.0]], [[1e-17]], [[1.0, 2.0], [2.0, 1.0]], [[1.0, 1.0], [1.0, 1.0]], [[np.nan]]])
def test_singular_or_indefinite(s):
    with pytest.raises(ValueError, match=SINGULAR):
        kt.symmetric_inverse_sqrt(np.array(s))
