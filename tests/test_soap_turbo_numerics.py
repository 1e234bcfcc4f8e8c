"""SOAPTurbo radial basis, integrals, angular factors and harmonics against
closed forms, direct quadrature and mpmath."""

import math

import mpmath as mp
import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import lpmv

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import make_batch
from soap_turbo_helpers import turbo_fields


@pytest.mark.parametrize("basis, alpha_max, sigma_r", [
    (0, 1, 0.5), (0, 4, 0.5), (0, 8, 0.5), (1, 1, 0.5), (1, 3, 0.3), (1, 6, 0.5), (1, 8, 0.2),
])
def test_orthonormalisation(basis, alpha_max, sigma_r):
    d = turbo_fields(alpha_max=[alpha_max], basis=basis, rcut_hard=5.0, rcut_soft=5.0, atom_sigma_r=[sigma_r])
    S = kt.soap_turbo_overlap_matrix(d, 0)
    n, gaussian, width, W = kt.soap_turbo_radial_basis(d, 0)
    assert (n, gaussian, width) == (alpha_max, basis == 1, sigma_r / 5.0)
    np.testing.assert_array_equal(W, W.T)
    # The polynomials are nearly dependent: the smallest eigenvalue of S falls
    # from 1e-4 (3 functions) to 1e-12 (8), and the identity holds to about
    # the rounding of S divided by it.
    tol = 1e-15 / np.linalg.eigvalsh(S)[0]
    np.testing.assert_allclose(W @ S @ W, np.eye(alpha_max), rtol=0, atol=tol)
    g = basis
    i = np.arange(alpha_max - g)
    poly = np.sqrt(np.outer(2 * i + 7, 2 * i + 7)) / (i[:, None] + i[None, :] + 7)
    np.testing.assert_allclose(S[:alpha_max - g, :alpha_max - g], poly, rtol=1e-15)
    if g:
        assert S[-1, -1] == 1.0


def test_polynomial_overlaps_are_the_integrals_of_the_functions():
    d = turbo_fields(alpha_max=[5])
    S = kt.soap_turbo_overlap_matrix(d, 0)
    phi = lambda i, t: math.sqrt(2 * i + 7) * (1 - t) ** (i + 3)  # noqa: E731
    for i, j in [(0, 0), (0, 3), (2, 4)]:
        assert S[i, j] == pytest.approx(quad(lambda t: phi(i, t) * phi(j, t), 0, 1)[0], rel=1e-13)


def test_gaussian_overlaps_for_a_narrow_gaussian():
    # The recurrence leaves out the term at t = 1, which vanishes for a narrow Gaussian.
    sigma = 0.1
    v = kt.soap_turbo_gaussian_overlaps(turbo_fields(alpha_max=[5], basis=1, rcut_hard=5.0, rcut_soft=5.0,
                                                     atom_sigma_r=[0.5]), 0)
    gauss = lambda t: math.sqrt(2) / (math.sqrt(sigma) * math.pi ** 0.25) * math.exp(-t * t / (2 * sigma**2))  # noqa
    direct = [quad(lambda t: math.sqrt(2 * i + 7) * (1 - t) ** (i + 3) * gauss(t), 0, 1)[0] for i in range(4)]
    np.testing.assert_allclose(v[:4], direct, rtol=1e-13)
    assert v[4] == 1.0


def test_wide_gaussian_fails_as_singular():
    # The overlaps without the t = 1 term make S indefinite for a wide Gaussian.
    d = turbo_fields(alpha_max=[6], basis=1, rcut_hard=5.0, rcut_soft=5.0, atom_sigma_r=[2.0])
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        kt.soap_turbo_radial_basis(d, 0)
    o = kc.SoapTurboOptions()
    for k, v in d.items():
        setattr(o, k, v)
    batch = make_batch([([14], [[0.0, 0.0, 0.0]], np.eye(3) * 7)])
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        kc.SoapTurboCalculator(o).compute(**batch)


def inner_direct(n, x, K, P):
    return np.array([math.sqrt(2 * i + 7) * quad(lambda t: (1 - t) ** (i + 3) * math.exp(-(t - x) ** 2 / (2 * P * P)),
                                                 0, K, epsabs=0, epsrel=1e-13, limit=200)[0] for i in range(n)])


@pytest.mark.parametrize("x", [0.0, 0.3, 0.9, 0.95, 1.0])
@pytest.mark.parametrize("K", [0.5, 0.9, 1.0])
@pytest.mark.parametrize("P", [0.03, 0.2, 1.0])
def test_inner_integrals_against_quadrature(x, K, P):
    # K = 1 includes the boundary term at t = K, the limit of the K < 1 recurrence.
    got = np.array(kt.soap_turbo_inner_integrals(10, x, K, P))
    np.testing.assert_allclose(got, inner_direct(10, x, K, P), rtol=0, atol=1e-9 * P)


def radial(r, K, **fields):
    d = turbo_fields(alpha_max=[8], rcut_hard=5.0, rcut_soft=5.0 * K, atom_sigma_r_scaling=[0.1], **fields)
    return np.array(kt.soap_turbo_radial_coefficients(d, 0, r, False))


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("r", [0.5, 3.0, 4.5, 4.75, 4.9, 4.99])
def test_coefficients_continuous_as_rcut_soft_reaches_rcut_hard(basis, r):
    np.testing.assert_allclose(radial(r, 1.0, basis=basis), radial(r, 1 - 1e-9, basis=basis), rtol=0, atol=1e-7)


def test_single_polynomial_coefficient():
    # alpha_max 1: W = [1] and R_0 = sqrt(rc) * w * I_0.
    rc, r, sr = 4.0, 1.7, 0.5
    d = turbo_fields(alpha_max=[1], amplitude_scaling=[0.0])
    x, P = r / rc, sr / rc
    R = kt.soap_turbo_radial_coefficients(d, 0, r, False)
    assert R[0] == pytest.approx(math.sqrt(rc) / P * inner_direct(1, x, 1.0, P)[0], rel=1e-12)
    np.testing.assert_array_equal(kt.soap_turbo_radial_basis(d, 0)[3], [[1.0]])


def test_radial_zeros():
    d = turbo_fields(alpha_max=[4], rcut_hard=4.0, rcut_soft=4.0)
    assert kt.soap_turbo_radial_coefficients(d, 0, 4.0, False) == [0.0] * 4
    # Damping 2x^3 - 3x^2 + 1 at most 1e-10 next to the cut-off, but not without damping.
    assert kt.soap_turbo_radial_coefficients(d, 0, 4.0 * (1 - 1e-6), False) == [0.0] * 4
    undamped = dict(d, amplitude_scaling=[0.0])
    assert any(kt.soap_turbo_radial_coefficients(undamped, 0, 4.0 * (1 - 1e-6), False))
    assert kt.soap_turbo_radial_coefficients(dict(d, basis=1), 0, 0.0, True) == [0.0] * 4
    assert kt.soap_turbo_radial_coefficients(dict(d, central_weight=[0.0]), 0, 0.0, True) == [0.0] * 4
    central = np.array(kt.soap_turbo_radial_coefficients(dict(d, central_weight=[-2.0]), 0, 0.0, True))
    np.testing.assert_allclose(central, -2.0 * np.array(kt.soap_turbo_radial_coefficients(d, 0, 0.0, False)),
                               rtol=1e-15)


@pytest.mark.parametrize("enhancement", [0, 1, 2])
def test_radial_enhancement_weights(enhancement):
    d = turbo_fields(alpha_max=[3], amplitude_scaling=[0.0], radial_enhancement=enhancement)
    base = np.array(kt.soap_turbo_radial_coefficients(dict(d, radial_enhancement=0), 0, 2.0, False))
    x, P = 0.5, 0.5 / 4.0
    factor = [1.0, math.sqrt(2 / math.pi) * P + x, math.sqrt(8 / math.pi) * P * x + x * x + P * P][enhancement]
    np.testing.assert_allclose(kt.soap_turbo_radial_coefficients(d, 0, 2.0, False), factor * base, rtol=1e-12)


def test_buffer_zone_filter():
    # Far inside rcut_soft (K - x >= 4P) and at K = 1 the filter is 0.
    assert kt.soap_turbo_buffer_integrals(4, 0.2, 0.8, 0.1, 1.0) == (0.0, [0.0] * 4)
    assert kt.soap_turbo_buffer_integrals(4, 0.95, 1.0, 0.1, 1.0) == (0.0, [0.0] * 4)
    filt, J = kt.soap_turbo_buffer_integrals(4, 0.85, 0.8, 0.1, 2.0)
    assert filt == pytest.approx(math.exp(-0.05**2 / 2 / (0.2**2 / 4 + 0.01)), rel=1e-14)
    assert all(J)


def bessel_factor(l, u):
    z = mp.mpf(u) ** 2
    return float(mp.exp(-z) * mp.sqrt(mp.pi / (2 * z)) * mp.besseli(l + mp.mpf(1) / 2, z))


# (u, largest l to compare): the upward recurrence is accurate only while
# z = u^2 is large against l, so the comparison stops where it is not.
@pytest.mark.parametrize("u, l_top", [(0.3, 2), (1.0, 4), (2.0, 8), (3.0, 11), (5.0, 20), (10.0, 20), (40.0, 20)])
def test_angular_factors_against_mpmath(u, l_top):
    mp.mp.dps = 40
    got = kt.soap_turbo_angular_factors(20, u)
    np.testing.assert_allclose(got[:l_top + 1], [bessel_factor(l, u) for l in range(l_top + 1)], rtol=1e-9)


def test_angular_factors_of_small_arguments():
    assert kt.soap_turbo_angular_factors(4, 0.0) == [1.0, 0.0, 0.0, 0.0, 0.0]
    u = 5e-8
    z = u * u
    got = kt.soap_turbo_angular_factors(4, u)
    assert got[0] == 1 - z and got[1] == (z - z * z) / 3
    np.testing.assert_allclose(got[2:], [z**2 / 15, z**3 / 105, z**4 / 945], rtol=1e-14)
    # Leading series term whenever it is below 1e-7 / l.
    got = kt.soap_turbo_angular_factors(6, 0.01)
    np.testing.assert_allclose(got[2:], [1e-8 / 15, 1e-12 / 105, 1e-16 / 945, 1e-20 / 10395, 1e-24 / 135135],
                               rtol=1e-14)


@pytest.mark.parametrize("l, m", [(0, 0), (1, 0), (1, 1), (4, 2), (7, 7), (12, 5), (20, 3)])
def test_associated_legendre_with_condon_shortley_phase(l, m):
    for x in (-1.0, -0.7, 0.0, 0.3, 0.99, 1.0):
        assert kt.soap_turbo_associated_legendre(l, m, x) == pytest.approx(lpmv(m, l, x), rel=1e-10, abs=1e-12)


def angular(r, v, **fields):
    d = turbo_fields(l_max=5, rcut_hard=5.0, rcut_soft=5.0, atom_sigma_t_scaling=[0.1], **fields)
    return kt.soap_turbo_angular_coefficients(d, 0, r, list(v))


def lm_index(l, m):
    return l * (l + 1) // 2 + m


def test_angular_coefficients_against_spherical_harmonics():
    from scipy.special import sph_harm_y

    v = np.array([0.7, -1.2, 0.4])
    r = float(np.linalg.norm(v))
    theta, phi = math.acos(v[2] / r), math.atan2(v[1], v[0])
    st = r * 0.1 + 0.5
    A = [bessel_factor(l, r / st) for l in range(6)]
    got = angular(r, v)
    for l in range(6):
        for m in range(l + 1):
            expect = np.conj(sph_harm_y(l, m, theta, phi)) * (5.0 / st) ** 2 * A[l]
            assert got[lm_index(l, m)] == pytest.approx(expect, rel=1e-9, abs=1e-14)


def test_angular_coefficients_on_special_directions():
    zero = angular(0.0, [0, 0, 0])
    assert zero[0] == pytest.approx(math.sqrt(1 / (4 * math.pi)) * (5.0 / 0.5) ** 2, rel=1e-15)
    assert not zero[1:].any()
    up, down = angular(1.5, [0, 0, 1.5]), angular(1.5, [0, 0, -1.5])
    for l in range(6):
        for m in range(1, l + 1):
            assert up[lm_index(l, m)] == 0 and down[lm_index(l, m)] == 0
        assert down[lm_index(l, 0)] == pytest.approx((-1) ** l * up[lm_index(l, 0)], rel=1e-14)
    side = angular(1.5, [0, 1.5, 0])
    C = (5.0 / 0.65) ** 2
    expect = math.sqrt(3 / (8 * math.pi)) * C * kt.soap_turbo_angular_factors(1, 1.5 / 0.65)[1]
    assert side[lm_index(1, 1)].real == pytest.approx(0, abs=1e-15)
    assert side[lm_index(1, 1)].imag == pytest.approx(expect, rel=1e-14)
    assert not angular(5.0, [5.0, 0, 0]).any()
