"""Real solid harmonics of the SOAP expansion, on every evaluation path (l_max <= 4
closed forms, 5 Cartesian recurrence, 6 closed forms, >= 7 Legendre recurrence)."""

import math
import types

import mpmath
import numpy as np
import pytest
from scipy import special

import _kelvane_testing as kt

Y00 = 0.28209479177387814
PATHS = list(range(0, 10)) + [12, 20]


def nlm(l_max):
    return (l_max + 1) ** 2


def degrees(l_max):
    return np.concatenate([[l] * (2 * l + 1) for l in range(l_max + 1)])


def random_points(n, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n, 3))
    p *= rng.uniform(0.3, 2.5, size=(n, 1)) / np.linalg.norm(p, axis=1, keepdims=True)
    # near the poles and on the coordinate planes, where the angles degenerate
    special_points = np.array([[1e-9, -2e-9, 1.3], [3e-8, 1e-8, -0.7], [0.8, 0.0, 0.0], [0.0, -1.1, 0.0],
                               [0.6, 0.6, 0.0], [-0.5, 0.0, 0.9], [0.0, 0.4, -0.4]])
    return np.vstack([p, special_points])


def legendre(l, m, t, sin_theta):
    derivative = np.polynomial.legendre.Legendre.basis(l).deriv(m)(t)
    return (-1) ** m * sin_theta**m * derivative


def definition(l, m, r, t, sin_theta, phi, legendre, lib):
    """N_l|m| s_m r^l P_l^|m|(cos theta) T_m(phi) with exact factorials, in NumPy or mpmath
    (lib), sin(theta) taken from x and y so that it stays accurate near the poles."""
    a = abs(m)
    ratio = lib.mpf(math.factorial(l - a)) / math.factorial(l + a)
    n = lib.sqrt((2 * l + 1) / (4 * lib.pi) * ratio)
    s = 1 if m == 0 else lib.sqrt(lib.mpf(2))
    trig = 1 if m == 0 else (lib.cos(a * phi) if m < 0 else lib.sin(m * phi))
    return n * s * r**l * legendre(l, a, t, sin_theta) * trig


def reference(points, l_max):
    """The definition with P_l^m(t) = (-1)^m (1 - t^2)^(m/2) d^m P_l / dt^m."""
    x, y, z = points.T
    r = np.linalg.norm(points, axis=1)
    numpy_lib = types.SimpleNamespace(mpf=float, sqrt=np.sqrt, pi=np.pi, cos=np.cos, sin=np.sin)
    out = np.empty((len(points), nlm(l_max)))
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            out[:, l * l + l + m] = definition(l, m, r, z / r, np.hypot(x, y) / r, np.arctan2(y, x), legendre,
                                               numpy_lib)
    return out


def assert_close_scaled(actual, expected, points, l_max, tol):
    """Compare after dividing by r^l, so every degree is measured on the unit sphere."""
    r = np.linalg.norm(points, axis=1)[:, None]
    scale = r ** degrees(l_max)[None, :]
    np.testing.assert_allclose(actual / scale, expected / scale, rtol=0, atol=tol)


@pytest.mark.parametrize("l_max", PATHS)
def test_matches_definition(l_max):
    p = random_points(300)
    assert_close_scaled(kt.soap_solid_harmonics(p, l_max), reference(p, l_max), p, l_max, 1e-12)


def legendre_exact(l, m, t, sin_theta):
    """(-1)^m sin^m(theta) d^m P_l/dt^m from the explicit sum
    P_l(t) = 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) t^(l - 2k), in exact integer coefficients."""
    total = 0
    for k in range(l // 2 + 1):
        power = l - 2 * k
        if power < m:
            continue
        coefficient = (-1) ** k * math.comb(l, k) * math.comb(2 * l - 2 * k, l) * math.perm(power, m)
        total += coefficient * t ** (power - m)
    return (-1) ** m * sin_theta**m * total / mpmath.mpf(2) ** l


@pytest.mark.parametrize("l_max", [4, 5, 6, 7, 20])
def test_matches_high_precision_definition(l_max):
    mpmath.mp.dps = 40
    p = random_points(4, seed=7)
    got = kt.soap_solid_harmonics(p, l_max)
    for i, (x, y, z) in enumerate(p):
        x, y, z = mpmath.mpf(x), mpmath.mpf(y), mpmath.mpf(z)
        r = mpmath.sqrt(x * x + y * y + z * z)
        sin_theta = mpmath.sqrt(x * x + y * y) / r
        phi = mpmath.atan2(y, x)
        for l in range(l_max + 1):
            for m in range(-l, l + 1):
                want = definition(l, m, r, z / r, sin_theta, phi, legendre_exact, mpmath)
                assert abs(got[i, l * l + l + m] - float(want)) <= 1e-13 * float(r) ** l


def test_low_degrees_match_their_polynomials():
    """Degrees 0 to 3 written out with their coefficients as doubles."""
    p = random_points(100, seed=3)
    x, y, z = p.T
    r2 = x * x + y * y + z * z
    want = np.stack([
        np.full_like(x, 0.28209479177387814),
        -0.48860251190292003 * x, 0.4886025119029199 * z, -0.48860251190292003 * y,
        0.5462742152960398 * (x * x - y * y), -1.0925484305920792 * z * x,
        0.31539156525252005 * (3 * z * z - r2), -1.0925484305920792 * z * y, 1.0925484305920796 * x * y,
        -0.5900435899266433 * (x**3 - 3 * x * y * y), 1.4453057213202767 * z * (x * x - y * y),
        -0.45704579946446594 * x * (5 * z * z - r2), 0.3731763325901154 * z * (5 * z * z - 3 * r2),
        -0.45704579946446594 * y * (5 * z * z - r2), 2.8906114426405534 * x * y * z,
        -0.5900435899266433 * (3 * x * x * y - y**3),
    ], axis=1)
    for l_max in PATHS[3:]:
        assert_close_scaled(kt.soap_solid_harmonics(p, l_max)[:, :16], want, p, 3, 1e-14)


@pytest.mark.parametrize("l_max", range(0, 9))
def test_every_path_agrees_with_the_legendre_recurrence(l_max):
    p = random_points(200, seed=1)
    general = kt.soap_solid_harmonics(p, 9)[:, : nlm(l_max)]
    assert_close_scaled(kt.soap_solid_harmonics(p, l_max), general, p, l_max, 1e-13)


def test_degree_six_entry_is_the_l_max_six_path():
    p = random_points(100, seed=2)
    direct = kt.soap_solid_harmonics_l6(p)
    np.testing.assert_array_equal(direct, kt.soap_solid_harmonics(p, 6))
    assert_close_scaled(direct, kt.soap_solid_harmonics(p, 7)[:, :49], p, 6, 1e-13)


@pytest.mark.parametrize("count", [1, 2, 47])
def test_weighted_degree_six_table_is_the_per_point_path(count):
    p = random_points(40, seed=4)[-count:]  # 47 points, ending with those on poles and planes
    w = np.linspace(-1.5, 2.0, count)
    expected = (kt.soap_solid_harmonics_l6(p) * w[:, None]).T
    np.testing.assert_array_equal(kt.soap_weighted_harmonics_l6(p, w), expected)


def test_lower_l_max_is_a_prefix():
    p = random_points(50, seed=4)
    full = kt.soap_solid_harmonics(p, 8)
    for l_max in range(8):
        assert_close_scaled(kt.soap_solid_harmonics(p, l_max), full[:, : nlm(l_max)], p, l_max, 1e-13)


@pytest.mark.parametrize("l_max", PATHS)
def test_orthonormal_on_the_unit_sphere(l_max):
    # Gauss-Legendre in cos(theta) times a uniform rule in phi integrates every product exactly.
    t, wt = np.polynomial.legendre.leggauss(l_max + 2)
    n_phi = 2 * l_max + 3
    phi = 2 * np.pi * np.arange(n_phi) / n_phi
    tt, pp = np.meshgrid(t, phi, indexing="ij")
    st = np.sqrt(1 - tt**2)
    points = np.stack([st * np.cos(pp), st * np.sin(pp), tt], axis=-1).reshape(-1, 3)
    weights = np.repeat(wt, n_phi) * (2 * np.pi / n_phi)
    r = kt.soap_solid_harmonics(points, l_max)
    gram = r.T @ (weights[:, None] * r)
    np.testing.assert_allclose(gram, np.eye(nlm(l_max)), rtol=0, atol=1e-12)


@pytest.mark.parametrize("l_max", PATHS)
def test_addition_theorem(l_max):
    u = random_points(40, seed=5)
    v = random_points(40, seed=6)
    ru, rv = kt.soap_solid_harmonics(u, l_max), kt.soap_solid_harmonics(v, l_max)
    nu, nv = np.linalg.norm(u, axis=1), np.linalg.norm(v, axis=1)
    cos_gamma = np.clip(np.sum(u * v, axis=1) / (nu * nv), -1, 1)
    for l in range(l_max + 1):
        block = slice(l * l, (l + 1) ** 2)
        lhs = np.sum(ru[:, block] * rv[:, block], axis=1) / (nu * nv) ** l
        rhs = (2 * l + 1) / (4 * np.pi) * special.eval_legendre(l, cos_gamma)
        np.testing.assert_allclose(lhs, rhs, rtol=0, atol=1e-12)


@pytest.mark.parametrize("l_max", PATHS)
def test_homogeneous_of_degree_l(l_max):
    p = random_points(50, seed=8)
    base = kt.soap_solid_harmonics(p, l_max)
    power = degrees(l_max)[None, :]
    # Doubling is exact in binary arithmetic on every path.
    np.testing.assert_array_equal(kt.soap_solid_harmonics(2 * p, l_max), 2.0**power * base)
    for factor in (0.37, -1.7):
        assert_close_scaled(kt.soap_solid_harmonics(factor * p, l_max), factor**power * base, factor * p,
                            l_max, 1e-13)


@pytest.mark.parametrize("l_max", PATHS)
def test_zero_vector(l_max):
    got = kt.soap_solid_harmonics(np.zeros((1, 3)), l_max)[0]
    assert got[0] == Y00
    assert np.all(got[1:] == 0)


@pytest.mark.parametrize("l_max", PATHS)
@pytest.mark.parametrize("z", [1.0, -2.0])
def test_poles_have_only_m_zero(l_max, z):
    got = kt.soap_solid_harmonics(np.array([[0.0, 0.0, z]]), l_max)[0]
    norms = np.asarray(kt.soap_harmonic_norms(l_max)).reshape(l_max + 1, l_max + 1)
    for l in range(l_max + 1):
        block = got[l * l:(l + 1) ** 2]
        assert np.all(np.delete(block, l) == 0)
        assert block[l] == pytest.approx(norms[l, 0] * z**l, rel=1e-14)


def test_unit_z_values():
    got = kt.soap_solid_harmonics(np.array([[0.0, 0.0, 1.0]]), 2)[0]
    want = np.zeros(9)
    want[[0, 2, 6]] = [0.28209479177387814, 0.4886025119029199, 0.6307831305050401]
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)


@pytest.mark.parametrize("l_max", [1, 5, 6, 7])
def test_cosine_at_negative_sine_at_positive_m(l_max):
    along_x, along_y = kt.soap_solid_harmonics(np.array([[1.0, 0, 0], [0, 1.0, 0]]), l_max)
    assert along_x[1] == pytest.approx(-0.48860251190292003, rel=1e-15) and along_x[3] == 0
    assert along_y[3] == pytest.approx(-0.48860251190292003, rel=1e-15) and along_y[1] == 0


@pytest.mark.parametrize("l_max", PATHS)
def test_norm_table_read_at_row_length_l_max_plus_one(l_max):
    """Entry l*(l_max+1)+m scales exactly R_l,-m and R_lm; entries above the diagonal are never read."""
    p = random_points(5, seed=9)
    size = l_max + 1
    table = np.asarray(kt.soap_harmonic_norms(l_max)).reshape(size, size)
    base = kt.soap_solid_harmonics(p, l_max, table.ravel())
    poisoned = table.copy()
    poisoned[np.triu_indices(size, 1)] = np.nan
    np.testing.assert_array_equal(kt.soap_solid_harmonics(p, l_max, poisoned.ravel()), base)
    for l in range(l_max + 1):
        for m in range(l + 1):
            changed = table.copy()
            changed[l, m] *= 4.0
            got = kt.soap_solid_harmonics(p, l_max, changed.ravel())
            expected = base.copy()
            expected[:, sorted({l * l + l - m, l * l + l + m})] *= 4.0
            np.testing.assert_array_equal(got, expected)
