"""Numerics of the PyXtal-defined descriptors: triple lists, Clebsch-Gordan
coefficients, Cayley-Klein matrices, complex harmonics and the SO(3) radial basis."""

import math

import mpmath
import numpy as np
import pytest
import scipy.special

import _kelvane_testing as kt


@pytest.mark.parametrize("twojmax, diagonal, kind3, triples", [
    (3, 3, True, [(0, 0, 0), (1, 0, 1), (1, 1, 2), (2, 0, 2), (2, 1, 3), (2, 2, 2), (3, 0, 3), (3, 2, 3)]),
    (3, 2, True, [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)]),
    (2, 1, True, [(0, 0, 0), (1, 1, 0), (1, 1, 2), (2, 2, 0), (2, 2, 2)]),
    (2, 0, True, [(0, 0, 0), (1, 0, 1), (1, 1, 0), (1, 1, 2), (2, 0, 2), (2, 1, 1), (2, 2, 0), (2, 2, 2)]),
    # Without the kind-3 flag `diagonal` is ignored.
    (2, 2, False, [(0, 0, 0), (1, 0, 1), (1, 1, 2), (2, 0, 2), (2, 2, 2)]),
])
def test_triple_lists(twojmax, diagonal, kind3, triples):
    assert [tuple(t) for t in kt.bispectrum_index_list(twojmax, diagonal, kind3)] == triples


def test_flag_off_twojmax_6_gives_30_triples_with_j_at_least_j1():
    triples = kt.bispectrum_index_list(6, 3, False)
    assert len(triples) == 30
    assert all(j >= j1 and j1 - j2 <= j <= j1 + j2 and (j1 + j2 + j) % 2 == 0 for j1, j2, j in triples)


@pytest.mark.parametrize("kind, n_max, l_max, twojmax, diagonal, count", [
    (0, 3, 3, 3, 3, 24), (1, 3, 3, 3, 3, 30), (2, 3, 3, 3, 3, 30), (3, 3, 3, 3, 3, 8),
    (1, 3, 3, 3, 2, 30),  # only kind 3 reads `diagonal`
    (7, 3, 3, 3, 2, 30), (-1, 3, 3, 3, 2, 30), (3, 3, 3, 3, 2, 4),
    (3, 3, 99, -5, 3, 1),  # kind 3 ignores l_max; a negative twojmax counts as 0
    (1, 3, -1, 3, 3, 0), (0, 8, 6, 3, 3, 252),
    (0, 2147483647, 0, 3, 3, 2147483647 * 2147483648 // 2),
])
def test_feature_count(kind, n_max, l_max, twojmax, diagonal, count):
    assert kt.pyxtal_feature_count(kind, n_max, l_max, twojmax, diagonal) == count


@pytest.mark.parametrize("kind, n_max, l_max, twojmax", [
    (1, 3, 21, 3), (2, 3, 2147483647, 3), (3, 3, 3, 41), (3, 3, 3, 2147483647),
    (0, 2147483647, 2147483647, 3),  # the width itself leaves 64 bits
])
def test_feature_count_refuses_absurd_sizes_before_any_list(kind, n_max, l_max, twojmax):
    with pytest.raises(ValueError, match="^invalid PyXtal descriptor parameters$"):
        kt.pyxtal_feature_count(kind, n_max, l_max, twojmax, 3)


def test_feature_count_limits_are_accepted():
    assert kt.pyxtal_feature_count(1, 3, 20, 3, 3) == len(kt.bispectrum_index_list(40, 3, False))
    assert kt.pyxtal_feature_count(3, 3, 3, 40, 0) == len(kt.bispectrum_index_list(40, 0, True))


def reference_cg(j1, j2, j, m1, m2):
    """<j1/2 a, j2/2 b | j/2 a+b> from the textbook Racah formula in 30-digit arithmetic."""
    mpmath.mp.dps = 30
    J1, J2, J = (mpmath.mpf(x) / 2 for x in (j1, j2, j))
    a, b = mpmath.mpf(2 * m1 - j1) / 2, mpmath.mpf(2 * m2 - j2) / 2
    M = a + b
    if abs(M) > J or (j1 + j2 + j) % 2 or not (abs(j1 - j2) <= j <= j1 + j2):
        return 0.0
    f = mpmath.factorial
    pre = mpmath.sqrt((2 * J + 1) * f(J + J1 - J2) * f(J - J1 + J2) * f(J1 + J2 - J) / f(J1 + J2 + J + 1))
    pre *= mpmath.sqrt(f(J + M) * f(J - M) * f(J1 - a) * f(J1 + a) * f(J2 - b) * f(J2 + b))
    total = 0
    for k in range(0, j1 + j2 + j + 1):
        args = [k, J1 + J2 - J - k, J1 - a - k, J2 + b - k, J - J2 + a + k, J - J1 - b + k]
        if min(args) < 0:
            continue
        total += (-1) ** k / mpmath.fprod(f(x) for x in args)
    return float(pre * total)


@pytest.mark.parametrize("args, value", [
    ((0, 0, 0, 0, 0), 1.0),
    ((1, 1, 0, 0, 1), -math.sqrt(0.5)),
    ((1, 1, 0, 1, 0), math.sqrt(0.5)),
    ((1, 1, 2, 1, 1), 1.0),
    ((2, 2, 0, 0, 2), 1 / math.sqrt(3)),   # <1 -1, 1 1 | 0 0>
    ((2, 2, 0, 1, 1), -1 / math.sqrt(3)),  # <1 0, 1 0 | 0 0>
    ((2, 1, 1, 0, 1), -math.sqrt(2 / 3)),  # <1 -1, 1/2 1/2 | 1/2 -1/2>
    ((1, 1, 0, 0, 0), 0.0),                # m out of range
    ((2, 1, 2, 0, 0), 0.0),                # odd j1 + j2 + j
])
def test_clebsch_gordan_closed_forms(args, value):
    assert kt.clebsch_gordan(*args) == pytest.approx(value, abs=1e-15)


@pytest.mark.parametrize("j1, j2", [(3, 2), (6, 4), (8, 8), (13, 10)])
def test_clebsch_gordan_against_mpmath(j1, j2):
    worst = 0.0
    for j in range(abs(j1 - j2), j1 + j2 + 1, 2):
        for m1 in range(j1 + 1):
            for m2 in range(j2 + 1):
                worst = max(worst, abs(kt.clebsch_gordan(j1, j2, j, m1, m2) - reference_cg(j1, j2, j, m1, m2)))
    assert worst < 1e-13


@pytest.mark.parametrize("seed", range(4))
def test_cayley_klein_blocks_are_unitary(seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=3)
    rc = np.linalg.norm(v) * rng.uniform(1.01, 2.0)
    blocks = kt.cayley_klein_u(list(v), 8, rc, rng.uniform(0.5, 1.0), rng.uniform(0, 0.4) * np.linalg.norm(v))
    for j, u in enumerate(blocks):
        assert u.shape == (j + 1, j + 1)
        np.testing.assert_allclose(u @ u.conj().T, np.eye(j + 1), atol=1e-13)
        # Inversion symmetry U(j-mb, j-ma) = (-1)^(mb+ma) conj U(mb, ma).
        signs = (-1.0) ** np.add.outer(np.arange(j + 1), np.arange(j + 1))
        np.testing.assert_allclose(u[::-1, ::-1], signs * u.conj(), atol=1e-14)


def test_cayley_klein_u1_closed_form():
    v = np.array([0.3, -0.7, 0.5])
    r, rc = np.linalg.norm(v), 2.0
    t = r * np.pi / rc
    a = np.cos(t) - 1j * v[2] * np.sin(t) / r
    b = (v[1] - 1j * v[0]) * np.sin(t) / r
    u1 = kt.cayley_klein_u(list(v), 1, rc, 1.0, 0.0)[1]
    np.testing.assert_allclose(u1, [[np.conj(a), -np.conj(b)], [b, a]], atol=1e-15)


@pytest.mark.parametrize("v", [(0.3, -1.2, 0.8), (0.0, 0.0, 2.0), (0.0, 0.0, -0.5), (1e-3, 2.0, -1e-3)])
def test_complex_harmonics_match_scipy(v):
    l_max = 12
    y = np.array(kt.so3_harmonics(list(v), l_max))
    r = np.linalg.norm(v)
    theta, phi = np.arccos(v[2] / r), np.arctan2(v[1], v[0])
    want = [scipy.special.sph_harm_y(l, m, theta, phi) for l in range(l_max + 1) for m in range(-l, l + 1)]
    np.testing.assert_allclose(y, want, rtol=1e-12, atol=1e-14)


def test_harmonics_of_the_zero_vector():
    y = np.array(kt.so3_harmonics([0.0, 0.0, 0.0], 3))
    assert y[0] == 0.28209479177387814 and np.all(y[1:] == 0)


def test_highest_degree_harmonics_stay_normalised():
    rng = np.random.default_rng(1)
    l_max = 64
    for v in rng.normal(size=(3, 3)):
        y = np.array(kt.so3_harmonics(list(v), l_max))
        assert np.all(np.isfinite(y))
        # Unsoeld: sum over m of |Y_lm|^2 = (2l + 1) / (4 pi) for every direction.
        for l in (0, 17, 40, 64):
            block = y[l * l: (l + 1) ** 2]
            assert np.sum(np.abs(block) ** 2) == pytest.approx((2 * l + 1) / (4 * np.pi), rel=1e-12)


def test_inverse_sqrt_of_the_overlap():
    for n in (1, 3, 6):
        s = kt.so3_radial_overlap(n)
        w, eigenvalues = kt.so3_inverse_sqrt(list(s.ravel()), n)
        np.testing.assert_allclose(sorted(eigenvalues), np.linalg.eigvalsh(s), rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(w @ s @ w, np.eye(n), atol=1e-8)
    assert kt.so3_radial_overlap(1).tolist() == [[1.0]]


def test_overlap_is_the_integral_of_the_polynomials():
    rc, n = 2.5, 4
    r = np.linspace(0, rc, 200001)
    phi = np.array([(rc - r) ** (a + 2) / np.sqrt(2 * rc ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))
                    for a in range(1, n + 1)])
    overlap = np.trapezoid(phi[:, None, :] * phi[None, :, :] * r ** 2, r, axis=-1)
    np.testing.assert_allclose(kt.so3_radial_overlap(n), overlap, rtol=1e-8)


@pytest.mark.parametrize("n_max, l_max, rc, alpha", [(1, 0, 3.5, 2.0), (3, 3, 3.5, 2.0), (5, 2, 1.7, 0.3)])
def test_radial_basis_against_its_formula(n_max, l_max, rc, alpha):
    r, g = kt.so3_radial_basis(n_max, l_max, rc, alpha)
    nq = 10 * n_max + 10 * l_max + 10
    x = np.cos((2 * np.arange(nq) + 1) * np.pi / (2 * nq))
    rq = (x + 1) * rc / 2
    w = (np.pi / nq) * (rc / 2) * np.sqrt(1 - x * x) * rq ** 2 * np.exp(-alpha * rq ** 2)
    a = np.arange(1, n_max + 1)[:, None]
    phi = (rc - rq) ** (a + 2) / np.sqrt(2 * rc ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))
    s = kt.so3_radial_overlap(n_max)
    vals, vecs = np.linalg.eigh(s)
    inv_sqrt = vecs @ np.diag(vals ** -0.5) @ vecs.T
    np.testing.assert_allclose(r, rq, rtol=1e-15)
    # The overlap's conditioning bounds the agreement of two inverse square roots.
    np.testing.assert_allclose(g, w * (inv_sqrt @ phi), rtol=0, atol=1e-9 * np.abs(g).max())


def test_radial_basis_refuses_an_ill_conditioned_overlap():
    kt.so3_radial_basis(8, 3, 3.5, 2.0)
    for n_max in (9, 12, 16, 17, 2147483647):
        with pytest.raises(ValueError, match=r"^SO\(3\) radial basis is ill-conditioned: n_max must be at most 8$"):
            kt.so3_radial_basis(n_max, 3, 3.5, 2.0)


def reference_scaled_bessel(x, l):
    mpmath.mp.dps = 40
    x = mpmath.mpf(x)
    return float(mpmath.exp(-x) * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(0.5), x))


# The SO(3) kind evaluates e^(-x) i_l(x) for x = 2 alpha r r_q up to 2 alpha cutoff^2
# and l up to its largest degree.
@pytest.mark.parametrize("x", [0.05, 0.99, 1.0, 3.0, 9.0, 30.0, 64.0, 250.0, 4095.0])
def test_bessel_values_over_the_descriptor_range(x):
    l_max = 64
    got = np.array(kt.scaled_modified_spherical_bessel(x, l_max))
    for l in (0, 1, 5, 9, 16, 31, 48, 64):
        want = reference_scaled_bessel(x, l)
        if want < 1e-300:
            assert abs(got[l]) < 1e-290
        else:
            assert got[l] == pytest.approx(want, rel=2e-14)


def test_clebsch_gordan_stays_accurate_at_the_largest_twojmax():
    rng = np.random.default_rng(0)
    for _ in range(40):
        j1, j2 = sorted(int(x) for x in rng.integers(30, 41, 2))[::-1]
        j = int(rng.choice(np.arange(j1 - j2, min(j1 + j2, 40) + 1, 2)))
        m1, m2 = int(rng.integers(0, j1 + 1)), int(rng.integers(0, j2 + 1))
        assert abs(kt.clebsch_gordan(j1, j2, j, m1, m2) - reference_cg(j1, j2, j, m1, m2)) < 1e-12
