"""Special functions, Gaussian-type radial basis and real harmonics of the
Featomic-defined descriptors, against mpmath, quadrature and closed forms."""

import math

import mpmath as mp
import numpy as np
import pytest
from scipy import integrate, special

import _kelvane_testing as kt

# mpmath's precision is global: every test of this file gets its own.
@pytest.fixture(autouse=True)
def _mpmath_digits():
    with mp.workdps(40):
        yield


def ref_1f1(a, b, z):
    return float(mp.hyp1f1(a, b, z))


# ---------------------------------------------------------------- Gamma


@pytest.mark.parametrize("x", [0.5, 1.5, 3.0, 7.5, 100.5])
def test_checked_tgamma_values(x):
    assert kt.checked_tgamma(x) == pytest.approx(math.gamma(x), rel=1e-14)


@pytest.mark.parametrize("x", [0.0, -0.5, -2.0, 172.0, math.nan, math.inf])
def test_checked_tgamma_rejects_non_finite_or_non_positive(x):
    with pytest.raises(ValueError, match="^Featomic radial basis is numerically singular$"):
        kt.checked_tgamma(x)


# ---------------------------------------------------------------- 1F1


def lode_grid():
    """(a, b, z) as LODE's radial values meet them: a = (n + l + 3)/2,
    b = l + 3/2 and z = -k^2 sigma_n^2 / 2 up to k_cutoff 12.6 with
    radial_radius 6 and beyond, plus the expansion's 0 <= z <= 30."""
    zs = list(-np.geomspace(0.05, 2500.0, 45)) + [-8.0, -np.nextafter(8.0, 9.0)] + list(np.linspace(0.0, 30.0, 7))
    return [((n + l + 3) / 2, l + 1.5, z) for l in range(0, 9) for n in range(0, 12) for z in zs]


def test_1f1_against_mpmath_over_the_lode_range():
    worst = 0.0
    for a, b, z in lode_grid():
        value = kt.hypergeometric_1f1(a, b, z)
        assert math.isfinite(value)
        ref = ref_1f1(a, b, z)
        # near a zero of M the relative error is meaningless: measure against
        # the size of M around z
        scale = max(abs(ref_1f1(a, b, z * s)) for s in (0.95, 1.0, 1.05))
        if scale == 0.0:  # e^z underflows
            assert abs(value) < 1e-300
            continue
        worst = max(worst, abs(value - ref) / scale)
    assert worst < 2e-13


@pytest.mark.parametrize("f", [380.0, 480.0, 600.0, 1000.0, 5000.0])
@pytest.mark.parametrize("a,b", [(4.0, 1.5), (3.0, 2.5), (6.0, 1.5), (2.0, 5.5)])
def test_1f1_large_negative_argument(a, b, f):
    # b - a < 0 sums the transformed series far past 500 terms; b - a > 0
    # climbs the recurrence from the two-sided form or the long series.
    ref = ref_1f1(a, b, -f)
    assert kt.hypergeometric_1f1(a, b, -f) == pytest.approx(ref, rel=1e-13)


@pytest.mark.parametrize("a", [0.5, 1.5, 2.0, 7.5])
@pytest.mark.parametrize("z", [-700.0, -30.0, -8.5, -8.0, -1.0, 0.0, 0.7, 12.0, 30.0])
def test_1f1_equal_parameters_is_exponential(a, z):
    assert kt.hypergeometric_1f1(a, a, z) == pytest.approx(math.exp(z), rel=1e-14, abs=1e-300)


def test_1f1_at_zero_is_one():
    assert kt.hypergeometric_1f1(1.0, 2.0, 0.0) == 1.0


@pytest.mark.parametrize("z", [30.5, 31.0, 40.0, 100.0, 1000.0])
@pytest.mark.parametrize("a,b", [(1.5, 1.5), (3.0, 2.5), (6.0, 5.5), (5.5, 9.5)])
def test_1f1_asymptotic_series(a, b, z):
    ref = float(mp.hyp1f1(a, b, z) * mp.gamma(a) / mp.gamma(b) / (mp.exp(z) * mp.mpf(z) ** (a - b)))
    assert kt.hypergeometric_1f1_asymptotic(a, b, z) == pytest.approx(ref, rel=5e-14)


# ---------------------------------------------------------------- E1


def test_e1_small_argument_series():
    assert kt.exponential_integral_e1(0.5) == pytest.approx(0.5597735947761608, rel=1e-15, abs=0)


@pytest.mark.parametrize("x", [0.0, -1.0])
def test_e1_non_positive_is_infinite(x):
    assert kt.exponential_integral_e1(x) == math.inf


@pytest.mark.parametrize("x", [1e-6, 0.01, 0.3, 0.999, 1.0, 1.5, 3.0, 10.0, 50.0, 700.0])
def test_e1_against_mpmath(x):
    assert kt.exponential_integral_e1(x) == pytest.approx(float(mp.e1(x)), rel=3e-15, abs=0)


# ---------------------------------------------------------------- GTO basis


def gto_overlap_by_quadrature(basis):
    """Overlap of the orthonormalised functions phi_j = sum_k T[k][j] r^k e^(-alpha_k r^2)."""
    t = basis["transform"]
    alpha = np.array(basis["exponents"])
    r, w = np.polynomial.legendre.leggauss(400)
    r = (r + 1.0) * 0.5 * 8 * basis["radius"]
    w = w * 0.5 * 8 * basis["radius"]
    raw = np.array([r**k * np.exp(-alpha[k] * r * r) for k in range(len(alpha))])
    phi = t.T @ raw
    return (phi * r * r * w) @ phi.T


@pytest.mark.parametrize("n_radial,radius,l", [(1, 2.0, 0), (4, 5.0, 3), (7, 6.0, 0), (10, 6.0, 2)])
def test_gto_basis_is_orthonormal(n_radial, radius, l):
    basis = kt.gto_radial_basis(n_radial, radius, l)
    np.testing.assert_allclose(gto_overlap_by_quadrature(basis), np.eye(n_radial), atol=1e-10)


def test_gto_basis_fields():
    basis = kt.gto_radial_basis(7, 6.0, 2)
    s = 6.0 / 7.0
    np.testing.assert_allclose(basis["widths"], [s, s, s * 2**0.5, s * 3**0.5, 2 * s, s * 5**0.5, s * 6**0.5],
                               rtol=1e-15)
    n = np.arange(7)
    np.testing.assert_allclose(basis["gamma_nl"], [math.gamma((k + 2 + 3) / 2) for k in n], rtol=1e-14)
    assert basis["gamma_l"] == pytest.approx(math.gamma(3.5), rel=1e-15)
    single = kt.gto_radial_basis(1, 2.0, 0)
    norm = math.sqrt(2.0 / (2.0**3 * math.gamma(1.5)))
    assert single["widths"] == [2.0]
    assert single["transform"][0, 0] == pytest.approx(norm, rel=1e-14)


def raw_integral_by_quadrature(r, l, sigma, alpha, n):
    """(4/sqrt(pi)) p e^(-a r^2) int t^(n+2) e^(-(a+alpha) t^2) i_l(2 a r t) dt,
    the projection of a normalised Gaussian at distance r, with i_l scaled by e^-x."""
    a = 1.0 / (2 * sigma * sigma)
    p = (math.pi / sigma**2) ** 0.75
    if r == 0.0:
        if l > 0:
            return 0.0
        f = lambda t: t ** (n + 2) * math.exp(-(a + alpha) * t * t)
    else:
        def f(t):
            x = 2 * a * r * t
            if x == 0.0:
                return 0.0
            il_scaled = math.sqrt(math.pi / (2 * x)) * special.ive(l + 0.5, x)
            return t ** (n + 2) * math.exp(-(a + alpha) * t * t - a * r * r + x) * il_scaled
    centre = 2 * a * r / (2 * (a + alpha)) if r > 0 else 0.0
    value, _ = integrate.quad(f, 0.0, centre + 20.0, points=[centre] if r > 0 else None, epsabs=0, epsrel=1e-13,
                              limit=400)
    return 4.0 / math.sqrt(math.pi) * p * value


@pytest.mark.parametrize("r", [0.0, 0.4, 2.0, 4.0, 4.9])
@pytest.mark.parametrize("basis_l,l", [(0, 0), (2, 2), (4, 4), (1, 3)])
def test_radial_integrals_against_quadrature(r, basis_l, l):
    # sigma 0.3 puts r = 4 and 4.9 on the large-argument branch (z > 45), the
    # others on the series; basis degree 1 with l = 3 takes Gamma values anew
    n_radial, radius, sigma = 6, 5.0, 0.3
    basis = kt.gto_radial_basis(n_radial, radius, basis_l)
    raw = np.array([raw_integral_by_quadrature(r, l, sigma, basis["exponents"][n], n) for n in range(n_radial)])
    expected = basis["transform"].T @ raw
    got = np.array(kt.gto_radial_integrals(n_radial, radius, basis_l, r, l, sigma))
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_radial_integrals_branches_meet_at_z_45():
    # z = (a r)^2 / (a + alpha_0) for the first function: r just either side
    # of z = 45 takes the convergent and the large-argument series
    n_radial, radius, sigma = 3, 4.0, 0.5
    a = 1 / (2 * sigma**2)
    c = a + kt.gto_radial_basis(n_radial, radius, 0)["exponents"][0]
    r45 = math.sqrt(45.0 * c) / a
    below, above = (np.array(kt.gto_radial_integrals(n_radial, radius, 0, r45 * (1 + s * 1e-15), 0, sigma))
                    for s in (-1, 1))
    np.testing.assert_allclose(below, above, rtol=0, atol=1e-13 * np.abs(below).max())


def test_radial_integrals_at_origin():
    sigma = 0.4
    basis = kt.gto_radial_basis(4, 3.0, 0)
    a = 1 / (2 * sigma**2)
    p = (math.pi / sigma**2) ** 0.75
    raw = [p * math.gamma((n + 3) / 2) / math.gamma(1.5) * (a + basis["exponents"][n]) ** (-(n + 3) / 2)
           for n in range(4)]
    np.testing.assert_allclose(kt.gto_radial_integrals(4, 3.0, 0, 0.0, 0, sigma), basis["transform"].T @ raw,
                               rtol=1e-13)
    assert kt.gto_radial_integrals(4, 3.0, 2, 0.0, 2, sigma) == [0.0] * 4


def test_radial_integrals_stay_finite_for_a_very_narrow_density():
    values = kt.gto_radial_integrals(4, 5.0, 6, 1e-9, 6, 1e-10)
    assert all(math.isfinite(v) for v in values)


@pytest.mark.parametrize("n_radial,message", [
    (24, "radial overlap matrix is singular, lower max_radial"),
    (400, "Featomic radial basis is numerically singular"),
])
def test_gto_basis_failures(n_radial, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kt.gto_radial_basis(n_radial, 6.0, 0)


def test_basis_cache_survives_a_failed_rebuild():
    first = kt.gto_cached_bases(4, 2, 5.0)
    assert first["key"] == (4, 2, 5.0) and [b["l"] for b in first["bases"]] == [0, 1, 2]
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        kt.gto_cached_bases(40, 2, 5.0)
    again = kt.gto_cached_bases(4, 2, 5.0)
    assert again["key"] == (4, 2, 5.0)
    for x, y in zip(first["bases"], again["bases"]):
        np.testing.assert_array_equal(x["transform"], y["transform"])
        assert x["gamma_nl"] == y["gamma_nl"]
    other = kt.gto_cached_bases(3, 1, 4.0)
    assert other["key"] == (3, 1, 4.0) and len(other["bases"]) == 2
    np.testing.assert_array_equal(other["bases"][1]["transform"], kt.gto_radial_basis(4, 4.0, 1)["transform"])


# ---------------------------------------------------------------- harmonics


def reference_real_harmonics(v, L):
    """Real harmonics without the Condon-Shortley phase from scipy's complex ones."""
    x, y, z = np.asarray(v, float) / np.linalg.norm(v)
    theta, phi = math.acos(max(-1.0, min(1.0, z))), math.atan2(y, x)
    out = []
    for l in range(L + 1):
        for m in range(-l, l + 1):
            ylm = special.sph_harm_y(l, abs(m), theta, phi) * (-1) ** abs(m)  # drop the CS phase
            out.append(ylm.real if m == 0 else math.sqrt(2) * (ylm.imag if m < 0 else ylm.real))
    return np.array(out)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_harmonics_match_reference(seed):
    v = np.random.default_rng(seed).normal(size=3)
    np.testing.assert_allclose(kt.real_spherical_harmonics(list(v), 8), reference_real_harmonics(v, 8),
                               atol=1e-13)


def test_harmonics_orthonormal_by_quadrature():
    L = 6
    ct, wt = np.polynomial.legendre.leggauss(L + 2)
    n_phi = 2 * L + 2
    rows, weights = [], []
    for c, w in zip(ct, wt):
        s = math.sqrt(1 - c * c)
        for k in range(n_phi):
            phi = 2 * math.pi * k / n_phi
            rows.append(kt.real_spherical_harmonics([s * math.cos(phi), s * math.sin(phi), c], L))
            weights.append(w * 2 * math.pi / n_phi)
    y = np.array(rows)
    np.testing.assert_allclose(y.T @ (y * np.array(weights)[:, None]), np.eye((L + 1) ** 2), atol=1e-13)


C1 = math.sqrt(3 / (4 * math.pi))


@pytest.mark.parametrize("v,L,expected", [
    ([0.0, 0.0, 0.0], 0, [0.28209479177387814]),
    ([3.0, -1.0, 2.0], 0, [0.28209479177387814]),
    ([1.0, 0.0, 0.0], 1, [0.28209479177387814, 0.0, 0.0, C1]),
    ([0.0, 1.0, 0.0], 1, [0.28209479177387814, C1, 0.0, 0.0]),
    ([0.0, 0.0, -2.0], 1, [0.28209479177387814, 0.0, -C1, 0.0]),
])
def test_harmonics_closed_forms(v, L, expected):
    np.testing.assert_allclose(kt.real_spherical_harmonics(v, L), expected, rtol=1e-15, atol=1e-17)


def test_harmonics_y_axis_l2():
    y = kt.real_spherical_harmonics([0.0, 1.0, 0.0], 2)
    assert abs(y[4]) < 1e-16
    assert y[8] == pytest.approx(-math.sqrt(15 / (16 * math.pi)), rel=1e-14)


@pytest.mark.parametrize("v", [[0.0, 0.0, 0.0], [1e-7, -3e-7, 2e-8]])
def test_harmonics_short_vector_is_z_axis(v):
    y = np.array(kt.real_spherical_harmonics(v, 4))
    for l in range(5):
        for m in range(-l, l + 1):
            expected = math.sqrt((2 * l + 1) / (4 * math.pi)) if m == 0 else 0.0
            assert y[l * l + l + m] == pytest.approx(expected, rel=1e-14, abs=1e-300)


def test_harmonics_pole_rule():
    y = np.array(kt.real_spherical_harmonics([0.0, 0.0, -5.0], 5))
    m_nonzero = [l * l + l + m for l in range(6) for m in range(-l, l + 1) if m != 0]
    assert np.all(y[m_nonzero] == 0.0)


def test_harmonics_do_not_depend_on_length():
    v = np.array([0.3, -1.2, 0.7])
    np.testing.assert_allclose(kt.real_spherical_harmonics(list(v * 1e-5), 6),
                               kt.real_spherical_harmonics(list(v * 1e4), 6), rtol=1e-13, atol=1e-15)
