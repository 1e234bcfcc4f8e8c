"""QUELM-MLFF options, checks and radial basis: j_l against mpmath, its zeros
and normalisation constants, radial and feature counts, Legendre polynomials
and the four cut-off shapes."""

import math

import mpmath as mp
import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt

# mpmath's precision is global: every test of this file gets its own.
@pytest.fixture(autouse=True)
def _mpmath_digits():
    with mp.workdps(30):
        yield


def options(**fields):
    o = kc.QUELMMlffOptions()
    o.species = [14]
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def j_ref(l, x):
    x = mp.mpf(x)
    return float(mp.sqrt(mp.pi / (2 * x)) * mp.besselj(l + mp.mpf(1) / 2, x))


def j_upward(l, x):
    """The closed forms and upward recurrence as the basis has always evaluated them."""
    j0 = math.sin(x) / x
    if l == 0:
        return j0
    prev, cur = j0, math.sin(x) / (x * x) - math.cos(x) / x
    for i in range(1, l):
        prev, cur = cur, ((2 * i + 1) * cur) / x - prev
    return cur


def test_default_fields():
    o = kc.QUELMMlffOptions()
    assert (o.species, o.r_cut, o.n_radial, o.l_max, o.cutoff_function) == ([], 6.0, 8, 4, 0)
    assert (o.include_radial, o.include_angular, o.normalize_radial, o.normalize_angular, o.super_vector) == (
        True, True, False, False, False)
    assert (o.radial_weight, o.angular_weight, o.exclude_self_interaction, o.num_threads) == (1.0, 1.0, True, 0)


@pytest.mark.parametrize("l", [0, 1, 2, 3, 5, 9, 12, 16, 30, 64])
def test_bessel_against_mpmath(l):
    # Relative accuracy up to the first zero (where upward recurrence used to
    # fail), absolute accuracy against the 1/x envelope beyond it.
    first_zero = float(mp.besseljzero(l + 0.5, 1))
    x = np.concatenate([np.geomspace(1e-6, 1.0, 25), np.linspace(1.0, first_zero, 60, endpoint=False)])
    ref = np.array([j_ref(l, v) for v in x])
    np.testing.assert_allclose(kt.spherical_bessel_j(l, x), ref, rtol=1e-14, atol=0)
    far = np.linspace(first_zero, first_zero + 40.0, 80)
    ref = np.array([j_ref(l, v) for v in far])
    assert np.abs(kt.spherical_bessel_j(l, far) - ref).max() < 1e-15 / first_zero * 10


def test_bessel_at_nine_has_no_false_sign_changes():
    x = np.linspace(1e-3, 9.0, 2000)  # below l the function is positive and increasing
    v = kt.spherical_bessel_j(9, x)
    assert (v > 0).all() and (np.diff(v) > 0).all()


@pytest.mark.parametrize("l", [0, 1, 2, 5, 12, 40])
def test_bessel_keeps_upward_values_from_x_equal_l(l):
    x = np.linspace(max(l, 1e-4), l + 50.0, 301)
    assert kt.spherical_bessel_j(l, x).tolist() == [j_upward(l, v) for v in x]


def test_bessel_tiny_argument_and_parity():
    a = 5e-5
    assert kt.spherical_bessel_j(0, np.array([a]))[0] == 1 - a * a / 6 + a ** 4 / 120
    assert kt.spherical_bessel_j(2, np.array([a]))[0] == (a * a / 15) * (1 - a * a / 14)
    x = np.array([0.3, 2.5, 7.0, 11.0])
    for l in (3, 4, 12):
        np.testing.assert_array_equal(kt.spherical_bessel_j(l, -x), (-1) ** l * kt.spherical_bessel_j(l, x))


def test_zeros_of_j0_and_first_zero_of_j1():
    zeros, _, _ = kt.quelm_mlff_basis(8, 1, 6.0)
    np.testing.assert_allclose(zeros[0], np.pi * np.arange(1, 9), rtol=2e-16, atol=0)
    assert zeros[1][0] == pytest.approx(4.493409457909064, rel=1e-16)


def test_zeros_and_norms_against_mpmath():
    r_cut = 4.5
    zeros, norms, counts = kt.quelm_mlff_basis(8, 12, r_cut)
    assert counts == [8, 7, 7, 6, 6, 5, 5, 4, 4, 4, 3, 3, 3]
    for l in range(13):
        ref = [float(mp.besseljzero(l + 0.5, n + 1)) for n in range(8)]
        np.testing.assert_allclose(zeros[l], ref, rtol=4e-16, atol=0)
        # The integral of r^2 j_l(z r / r_c)^2 over [0, r_c] is r_c^3 / 2 j_(l+1)(z)^2 at a zero z.
        expect = [math.sqrt(r_cut ** 3 / 2) * abs(j_ref(l + 1, z)) for z in zeros[l][:counts[l]]]
        np.testing.assert_allclose(norms[l], expect, rtol=1e-13, atol=0)


def test_zeros_of_the_highest_degrees():
    # Near l = 60, j_l(1e-4) underflows to 0 and must not count as a zero.
    zeros, norms, counts = kt.quelm_mlff_basis(3, 64, 6.0)
    for l in (57, 58, 64):
        ref = [float(mp.besseljzero(l + 0.5, n + 1)) for n in range(3)]
        np.testing.assert_allclose(zeros[l], ref, rtol=4e-16, atol=0)
    assert counts[64] == 1 and norms[64][0] == pytest.approx(math.sqrt(108) * abs(j_ref(65, zeros[64][0])), rel=1e-12)


@pytest.mark.parametrize("n_radial, l_max, counts", [
    (8, 4, [8, 7, 7, 6, 6]), (2, 2, [2, 1, 1]), (1, 0, [1]), (1, 3, [1, 1, 1, 1]), (4, 1, [4, 3]),
])
def test_radial_counts(n_radial, l_max, counts):
    calc = kc.QUELMMlffCalculator(options(n_radial=n_radial, l_max=l_max))
    assert calc.radial_counts == counts
    assert calc.radial_counts == kt.quelm_mlff_basis(n_radial, l_max, 6.0)[2]


@pytest.mark.parametrize("species, fields, count", [
    ([14], {}, 8 + 36 + 28 + 28 + 21 + 21),
    ([14, 6], {}, 518),
    ([1], dict(n_radial=1, l_max=0), 2),
    ([14], dict(include_radial=False), 134),
    ([14, 6], dict(include_angular=False), 16),
    ([14, 6, 1], dict(n_radial=2, l_max=2), 6 + 21 + 6 + 6),
])
def test_feature_count(species, fields, count):
    calc = kc.QUELMMlffCalculator(options(species=species, **fields))
    assert calc.feature_count == count
    assert calc.species == species


VALID = dict(species=[6, 8])


@pytest.mark.parametrize("fields, message", [
    (dict(species=[], r_cut=-1.0), "QUELM-MLFF species must not be empty"),
    (dict(r_cut=math.inf, cutoff_function=9), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(r_cut=math.nan), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(r_cut=0.0), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(n_radial=0), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(l_max=-1), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(n_radial=257), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(l_max=65), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(n_radial=2 ** 31 - 1, l_max=2 ** 31 - 1), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(cutoff_function=-1, radial_weight=-1.0), "invalid QUELM-MLFF cutoff function"),
    (dict(cutoff_function=4), "invalid QUELM-MLFF cutoff function"),
    (dict(radial_weight=math.nan, species=[0]), "QUELM-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=-0.5), "QUELM-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=math.inf), "QUELM-MLFF weights must be finite and non-negative"),
    (dict(species=[6, 0, 6]), "QUELM-MLFF species must be positive"),
    (dict(species=[6, 6], include_radial=False, include_angular=False), "species must not contain duplicates"),
    (dict(include_radial=False, include_angular=False), "at least one QUELM-MLFF descriptor block must be enabled"),
    # r^2 j_l^2 under- or overflows: the normalisation constant would be 0 or inf.
    (dict(r_cut=1e-200), "invalid QUELM-MLFF radial or angular parameters"),
    (dict(r_cut=1e200), "invalid QUELM-MLFF radial or angular parameters"),
])
def test_option_checks_in_order(fields, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        kc.QUELMMlffCalculator(options(**{**VALID, **fields}))


def test_accepted_edges_and_copied_options():
    o = options(radial_weight=0.0, angular_weight=0.0, cutoff_function=3, num_threads=-4, n_radial=256, l_max=0)
    calc = kc.QUELMMlffCalculator(o)
    o.species = [1, 2, 3]
    assert calc.species == [14] and calc.radial_counts == [256]


def test_legendre_polynomial():
    x = np.linspace(-1, 1, 41)
    for l in range(9):
        ref = np.polynomial.legendre.Legendre.basis(l)(x)
        np.testing.assert_allclose(kt.legendre_polynomial(l, x), ref, rtol=0, atol=1e-14)
    assert kt.legendre_polynomial(3, np.array([1.5, 1.0]))[0] == kt.legendre_polynomial(3, np.array([1.0]))[0] == 1.0
    assert kt.legendre_polynomial(3, np.array([-7.0]))[0] == -1.0
    assert kt.legendre_polynomial(2, np.array([math.nan]))[0] == 1.0  # NaN clamps to 1
    assert kt.legendre_polynomial(0, np.array([math.nan]))[0] == 1.0


def cutoff_reference(code, r, rc):
    if code == 0:
        f = 0.5 * (np.cos(np.pi * r / rc) + 1)
    elif code == 1:
        u = 4 * r / rc - 3
        f = np.where(u < -1, 1.0, np.where(u < 1, (u ** 3 - 3 * u + 2) / 4, 0.0))
    else:
        ri = rc - 0.5 if rc > 0.5 else rc / 2
        f = np.where(r <= ri, 1.0, (2 * r * r + rc * rc - 3 * ri * ri) * (rc * rc - r * r) ** 2 / (rc * rc - ri * ri) ** 3)
        if code == 3:
            f = f / ((r / 2) ** 7 + 1)
    return np.where(r <= rc, f, 0.0)


@pytest.mark.parametrize("code", [0, 1, 2, 3])
@pytest.mark.parametrize("rc", [6.0, 0.4])
def test_cutoff_shapes(code, rc):
    r = np.linspace(0, 1.2 * rc, 241)
    f = kt.quelm_mlff_cutoff(code, r, rc)
    np.testing.assert_allclose(f, cutoff_reference(code, r, rc), rtol=1e-13, atol=1e-15)
    assert f[r > rc].max() == 0.0 and kt.quelm_mlff_cutoff(code, np.array([rc]), rc)[0] == 0.0


def test_cutoff_plateaus():
    assert (kt.quelm_mlff_cutoff(1, np.linspace(0, 3.0, 31), 6.0) == 1.0).all()
    assert (kt.quelm_mlff_cutoff(2, np.linspace(0, 5.5, 56), 6.0) == 1.0).all()
    assert kt.quelm_mlff_cutoff(2, np.array([5.6]), 6.0)[0] < 1.0


@pytest.mark.parametrize("code", [0, 1, 2, 3])
def test_radial_function(code):
    r_cut, r = 5.0, np.linspace(0.0, 6.0, 61)
    zeros, norms, counts = kt.quelm_mlff_basis(4, 3, r_cut)
    for l, n in [(0, 0), (0, 3), (2, 1), (3, 0)]:
        j = np.array([j_ref(l, v * zeros[l][n] / r_cut) if v > 0 else float(l == 0) for v in r])
        expect = cutoff_reference(code, r, r_cut) * j / norms[l][n]
        got = kt.quelm_mlff_radial_function(4, 3, r_cut, code, l, n, r)
        np.testing.assert_allclose(got, expect, rtol=1e-13, atol=1e-16)
