"""The tabulated GTO radial integrals against the exact per-neighbour evaluation."""

import mpmath
import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import make_batch, random_structure

# (max_radial, max_angular, cutoff, density_width) over the supported ranges,
# the benchmark's first.
RANGES = [(6, 4, 5.0, 0.3), (8, 6, 5.0, 0.3), (12, 8, 2.5, 0.1), (12, 8, 8.0, 0.1), (12, 8, 8.0, 1.5),
          (12, 8, 2.5, 1.5), (12, 8, 5.0, 0.3), (0, 0, 5.0, 0.3), (3, 8, 4.0, 0.7), (4, 3, 3.0, 0.5)]


def cutoff_weight(r, rc):
    delta = min(rc, 0.5)
    return np.where(r >= rc, 0.0, np.where(r <= rc - delta, 1.0, 0.5 * (1 + np.cos(np.pi * (r - rc + delta) / delta))))


def exact_expansion(batch, species, max_radial, max_angular, cutoff, density_width):
    """Kind-0 rows from the exact radial integrals of every neighbour."""
    n, lmax = max_radial + 1, max_angular
    _, _, pairs = kc.compute_featomic_spherical_by_pair(**batch, species=species, cutoff=cutoff,
                                                         density_width=density_width, max_radial=max_radial,
                                                         max_angular=max_angular)
    radial = kt.gto_radial_values(max_radial, max_angular, cutoff, density_width, list(pairs[:, 8]))["exact"]
    w = cutoff_weight(pairs[:, 8], cutoff)
    s_count, numbers = len(species), batch["numbers"]
    out = np.zeros((len(numbers), s_count, s_count, (lmax + 1) ** 2, n))
    for p, (i, j) in enumerate(pairs[:, :2].astype(int)):
        if w[p] == 0.0:
            continue
        y = np.array(kt.real_spherical_harmonics(list(pairs[p, 5:8]), lmax))
        for l in range(lmax + 1):
            lm = slice(l * l, (l + 1) ** 2)
            out[i, species.index(numbers[i]), species.index(numbers[j]), lm] += (
                w[p] * y[lm, None] * radial[p, l][None, :])
    return out


@pytest.mark.parametrize("max_radial, max_angular, cutoff, density_width", RANGES)
def test_expansion_matches_the_exact_evaluation_per_block(max_radial, max_angular, cutoff, density_width):
    rng = np.random.default_rng(max_radial + 17 * max_angular)
    n_atoms = 3 if cutoff > 6 else 6
    batch = make_batch([random_structure(rng, n_atoms, species=(1, 8), scale=cutoff * 0.9)])
    species = [1, 8]
    got = kc.compute_featomic_spherical(**batch, species=species, cutoff=cutoff, density_width=density_width,
                                        max_radial=max_radial, max_angular=max_angular)
    expected = exact_expansion(batch, species, max_radial, max_angular, cutoff, density_width)
    got = got.reshape(expected.shape)
    for l in range(max_angular + 1):
        lm = slice(l * l, (l + 1) ** 2)
        for k in range(len(species)):
            for s in range(len(species)):
                block = expected[:, k, s, lm]
                scale = np.abs(block).max()
                assert np.abs(got[:, k, s, lm] - block).max() <= 1e-12 * scale, (l, k, s)


@pytest.mark.parametrize("max_radial, max_angular, cutoff, density_width", RANGES)
def test_tables_stay_within_their_bound_of_the_exact_values(max_radial, max_angular, cutoff, density_width):
    rs = np.linspace(0.0, cutoff, 1201)
    d = kt.gto_radial_values(max_radial, max_angular, cutoff, density_width, list(rs))
    exact, fast = d["exact"], d["fast"]
    for l, table in enumerate(d["tables"]):
        assert table["max_error"] <= 1e-13 * table["scale"]
        assert table["n_intervals"] > 0 and table["exact_intervals"] < table["n_intervals"]
        scale = np.abs(exact[:, l]).max()
        assert np.abs(fast[:, l] - exact[:, l]).max() <= 2e-13 * scale
    assert np.all(fast[0, 1:] == 0.0)  # the centre's own entry has nothing beyond l = 0


def precise_radial(max_radial, l, cutoff, density_width, r):
    """The orthonormalised integrals at r from 40-digit Kummer functions, with
    the basis's exponents and transform as they are stored."""
    basis = kt.gto_radial_basis(max_radial + 1, cutoff, l)
    sigma = mpmath.mpf(density_width)
    a = 1 / (2 * sigma ** 2)
    p = (mpmath.pi / sigma ** 2) ** mpmath.mpf(0.75)
    b = a * r
    raw = []
    for n, alpha in enumerate(basis["exponents"]):
        c = a + mpmath.mpf(alpha)
        big_a, big_b = mpmath.mpf(n + l + 3) / 2, mpmath.mpf(l) + 1.5
        raw.append(p * mpmath.exp(-b * r) * b ** l * mpmath.gamma(big_a) / mpmath.gamma(big_b)
                   * c ** -big_a * mpmath.hyp1f1(big_a, big_b, b * b / c))
    return np.array([float(sum(mpmath.mpf(t) * v for t, v in zip(basis["transform"][:, j], raw)))
                     for j in range(max_radial + 1)])


@pytest.mark.parametrize("max_radial, max_angular, cutoff, density_width", RANGES)
def test_exact_and_tabulated_values_match_the_true_integrals(max_radial, max_angular, cutoff, density_width):
    rs = np.linspace(0.0, cutoff, 7)
    d = kt.gto_radial_values(max_radial, max_angular, cutoff, density_width, list(rs))
    with mpmath.workdps(40):
        for l in sorted({0, min(1, max_angular), max_angular}):
            truth = np.array([precise_radial(max_radial, l, cutoff, density_width, mpmath.mpf(r)) for r in rs])
            scale = np.abs(truth).max()
            assert np.abs(d["exact"][:, l] - truth).max() <= 5e-14 * scale
            assert np.abs(d["fast"][:, l] - truth).max() <= 2e-13 * scale


def test_a_second_width_gives_the_values_of_a_first_call_with_it():
    rng = np.random.default_rng(5)
    batch = make_batch([random_structure(rng, 5, species=(1, 8))])
    args = dict(species=[1, 8], cutoff=4.0, max_radial=5, max_angular=3)
    first = kc.compute_featomic_spherical(**batch, **args, density_width=0.4, kind=3)
    kc.compute_featomic_spherical(**batch, **args, density_width=0.9, kind=3)
    assert np.array_equal(kc.compute_featomic_spherical(**batch, **args, density_width=0.4, kind=3), first)
    pairs = kc.compute_featomic_spherical_by_pair(**batch, **args, density_width=0.4)[0]
    kc.compute_featomic_spherical_by_pair(**batch, **args, density_width=0.9)
    assert np.array_equal(kc.compute_featomic_spherical_by_pair(**batch, **args, density_width=0.4)[0], pairs)
