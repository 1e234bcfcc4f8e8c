"""Symmetric eigensolver of the matrix descriptors (Householder + implicit QL)."""

import numpy as np
import pytest

import _kelvane_testing as kt


def random_symmetric(rng, n):
    a = rng.normal(size=(n, n))
    return a + a.T


@pytest.mark.parametrize("n", [2, 3, 7, 20, 64])
def test_trace_frobenius_determinant_identities(n):
    a = random_symmetric(np.random.default_rng(n), n)
    values = kt.symmetric_eigenvalues(a)
    assert np.isclose(values.sum(), np.trace(a), rtol=1e-12, atol=1e-10)
    assert np.isclose((values ** 2).sum(), (a ** 2).sum(), rtol=1e-12)
    sign, logdet = np.linalg.slogdet(a)
    assert np.prod(np.sign(values)) == sign
    assert np.isclose(np.log(np.abs(values)).sum(), logdet, rtol=1e-10, atol=1e-9)
    assert np.all(np.diff(np.abs(values)) <= 0)


@pytest.mark.parametrize("n, diag, off", [(1, 2.0, 1.0), (5, 2.0, -1.0), (16, 0.0, 1.0), (50, 3.0, 0.5)])
def test_tridiagonal_toeplitz_closed_form(n, diag, off):
    a = np.diag(np.full(n, diag)) + np.diag(np.full(n - 1, off), 1) + np.diag(np.full(n - 1, off), -1)
    expected = diag + 2 * off * np.cos(np.arange(1, n + 1) * np.pi / (n + 1))
    values = kt.symmetric_eigenvalues(a)
    assert np.allclose(np.sort(values), np.sort(expected), atol=1e-13 * max(1, n))


def test_small_and_diagonal_cases():
    assert kt.symmetric_eigenvalues(np.zeros((0, 0))).shape == (0,)
    assert kt.symmetric_eigenvalues([[-3.5]]).tolist() == [-3.5]
    assert kt.symmetric_eigenvalues(np.diag([1.0, -4.0, 0.5, 3.0])).tolist() == [-4.0, 3.0, 1.0, 0.5]
    assert sorted(kt.symmetric_eigenvalues([[0.0, 1.0], [1.0, 0.0]])) == pytest.approx([-1.0, 1.0], abs=1e-15)


def test_upper_triangle_is_not_read():
    a = random_symmetric(np.random.default_rng(3), 6)
    lower = np.tril(a) + np.triu(np.full((6, 6), 1e3), 1)
    assert np.array_equal(kt.symmetric_eigenvalues(lower), kt.symmetric_eigenvalues(a))


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_matrix_fails_to_converge(bad):
    a = random_symmetric(np.random.default_rng(4), 4)
    a[2, 1] = a[1, 2] = bad
    a[3, 3] = bad
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        kt.symmetric_eigenvalues(a)
