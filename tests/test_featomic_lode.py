"""LODE long-range expansion (compute_featomic_spherical with kind 4) and its
pieces: reciprocal vectors, potential coefficients and radial values."""

import functools
import math
import os

import mpmath as mp
import numpy as np
import pytest
from scipy import special
from scipy.spatial.transform import Rotation

import _kelvane_core as core
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure, memory_refusal, storage_failure

# mpmath's precision is global: every test of this file gets its own.
@pytest.fixture(autouse=True)
def _mpmath_digits():
    with mp.workdps(30):
        yield


def lode(structures, species, **kw):
    kw.setdefault("k_cutoff", 3.0)
    kw.setdefault("max_radial", 3)
    kw.setdefault("max_angular", 3)
    return core.compute_featomic_spherical(**make_batch(structures), species=species, kind=4, **kw)


def nl_norms(values, n_species, max_radial, max_angular):
    """Per atom, centre block, neighbour species, n and l: sum over m of c^2."""
    N, L = max_radial + 1, max_angular
    v = values.reshape(len(values), n_species, n_species, (L + 1) ** 2, N)
    return np.stack([(v[:, :, :, l * l:(l + 1) ** 2, :] ** 2).sum(axis=3) for l in range(L + 1)], axis=-1)


@pytest.fixture
def salt():
    """A distorted two-species cell, so that no symmetry hides a fault."""
    rng = np.random.default_rng(7)
    return random_structure(rng, 6, species=(11, 17), scale=5.0, skew=0.2)


# ---------------------------------------------------------------- reciprocal vectors


def test_reciprocal_vectors_of_a_cubic_cell():
    cell = list(np.eye(3).ravel() * 10.0)
    k = kt.lode_reciprocal_vectors(cell, 0.7)
    g = 2 * math.pi / 10
    np.testing.assert_allclose(k[:, :3], [[0, 0, g], [0, g, 0], [g, 0, 0]], rtol=1e-15)
    np.testing.assert_allclose(k[:, 6], [g] * 3, rtol=1e-15)
    np.testing.assert_allclose(k[:, 3:6], np.eye(3)[::-1], rtol=1e-15)
    assert len(kt.lode_reciprocal_vectors(cell, 0.5)) == 0
    # |k| equal to the cutoff is excluded
    assert len(kt.lode_reciprocal_vectors(cell, 2 * math.pi / 10)) == 0


@pytest.mark.parametrize("seed,kc", [(0, 3.0), (1, 5.0), (2, 1.2)])
def test_reciprocal_vectors_are_half_of_the_ball(seed, kc):
    rng = np.random.default_rng(seed)
    cell = np.eye(3) * rng.uniform(3, 8, 3) + rng.uniform(-1.5, 1.5, (3, 3))
    if seed == 2:
        cell[2] *= 0.01  # one short lattice vector: a search extent of 1
    k = kt.lode_reciprocal_vectors(list(cell.ravel()), kc)
    b = 2 * math.pi * np.linalg.inv(cell)  # columns are the reciprocal vectors
    n = np.arange(-60, 61)
    grid = np.stack(np.meshgrid(n, n, n, indexing="ij"), -1).reshape(-1, 3) @ b.T
    norms = np.linalg.norm(grid, axis=1)
    inside = grid[(norms < kc) & (norms > 0)]
    assert 2 * len(k) == len(inside)
    both = np.concatenate([k[:, :3], -k[:, :3]])
    key = lambda a: np.round(a, 9).tolist()
    assert sorted(map(tuple, key(both))) == sorted(map(tuple, key(inside)))
    np.testing.assert_allclose(np.linalg.norm(k[:, 3:6], axis=1), 1.0, rtol=1e-15)


def test_reciprocal_vectors_refuse_absurd_cutoffs():
    cell = list(np.eye(3).ravel() * 10.0)
    for kc in (1e6, 1e300):
        with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
            kt.lode_reciprocal_vectors(cell, kc)


# ---------------------------------------------------------------- potential and radial values


@pytest.mark.parametrize("p", range(1, 10))
@pytest.mark.parametrize("k", [0.05, 0.7, 3.0, 9.0])
def test_potential_coefficient_against_incomplete_gamma(p, k):
    sigma = 0.4
    b = mp.mpf(k) ** 2 * sigma**2 / 2
    if p == 1:
        ref = 4 * mp.pi * mp.exp(-b) / mp.mpf(k) ** 2
    else:
        # f_p(b) = b^((p-3)/2) Gamma((3-p)/2, b)
        f = b ** (mp.mpf(p - 3) / 2) * mp.gammainc(mp.mpf(3 - p) / 2, b)
        ref = (2 * sigma**2) ** (mp.mpf(3 - p) / 2) * mp.pi**1.5 / mp.gamma(mp.mpf(p) / 2) * f
    got = kt.lode_potential_coefficient(k, p, sigma)
    # the closed forms of the higher exponents cancel terms of size b^2 e^(-b)
    assert got == pytest.approx(float(ref), rel=1e-12)


def test_potential_coefficient_rejects_exponent_10():
    with pytest.raises(ValueError, match="^LODE exponent must be between 1 and 9$"):
        kt.lode_potential_coefficient(1.0, 10, 0.3)


@functools.cache
def gauss_legendre(n):
    return np.polynomial.legendre.leggauss(n)


def radial_by_quadrature(basis, k, l):
    """R_nl(k) = int r^2 phi_n(r) j_l(k r) dr for the orthonormalised functions,
    by Gauss-Legendre quadrature fine enough for the oscillations of j_l."""
    alpha = np.array(basis["exponents"])
    upper = math.sqrt(40.0 / alpha.min())
    x, w = gauss_legendre(1500)
    r, w = (x + 1) * upper / 2, w * upper / 2
    raw = np.array([np.sum(w * r ** (n + 2) * np.exp(-alpha[n] * r * r) * special.spherical_jn(l, k * r))
                    for n in range(len(alpha))])
    return basis["transform"].T @ raw


@pytest.mark.parametrize("k", [0.3, 1.5, 4.0, 8.0, 12.6])
@pytest.mark.parametrize("l", [0, 1, 3, 5])
def test_radial_values_against_quadrature(k, l):
    # radius 6 with 7 functions: k = 12.6 puts -z near 350 (the long-series
    # and two-sided cases of 1F1)
    basis = kt.gto_radial_basis(7, 6.0, l)
    expected = radial_by_quadrature(basis, k, l)
    got = np.array(kt.lode_radial_values(7, 6.0, l, k, l))
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12 * max(1.0, np.abs(expected).max()))


def test_radial_values_with_another_degree():
    np.testing.assert_allclose(kt.lode_radial_values(5, 4.0, 0, 2.5, 3), kt.lode_radial_values(5, 4.0, 3, 2.5, 3),
                               rtol=1e-14, atol=1e-16)


def test_radial_cache_is_bounded():
    # 7 x 5 values per |k|: the cache is emptied before it passes 2^21 values
    sizes = kt.lode_radial_cache_sizes(6, 4, 120, 1000)
    assert max(sizes) <= (1 << 21) // 35 + 1000
    assert sizes[0] == 1000 and min(sizes[1:]) < max(sizes)


# ---------------------------------------------------------------- entry: errors


def cubic(edge, n=1):
    rng = np.random.default_rng(3)
    return np.full(n, 1, np.int32), rng.uniform(0, edge, (n, 3)), np.eye(3) * edge


@pytest.mark.parametrize("kw,message", [
    (dict(exponent=10), "LODE exponent must be between 1 and 9"),
    (dict(exponent=0), "invalid Featomic descriptor parameters"),
    (dict(k_cutoff=0.5), "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(k_cutoff=2 * math.pi / 10), "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(radial_radius=math.inf), "invalid Featomic descriptor parameters"),
    (dict(max_radial=40, radial_radius=2.0), "radial overlap matrix is singular, lower max_radial"),
    (dict(k_cutoff=1e7), "invalid Featomic descriptor parameters"),
    (dict(density_width=1e-200, exponent=2), "invalid Featomic descriptor parameters"),
])
def test_entry_errors(kw, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lode([cubic(10.0)], [1], **kw)


@pytest.mark.parametrize("kw,message", [
    (dict(exponent=10, k_cutoff=0.5, max_radial=40), "LODE exponent must be between 1 and 9"),
    (dict(k_cutoff=0.5, max_radial=40, radial_radius=2.0),
     "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(exponent=0, density_width=-1.0), "invalid Featomic descriptor parameters"),
])
def test_message_order(kw, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lode([cubic(10.0)], [1], **kw)


def test_exponent_9_is_accepted():
    v = lode([cubic(10.0, 3)], [1], exponent=9, k_cutoff=2.0)
    assert np.isfinite(v).all() and np.abs(v).max() > 0


def test_first_offending_structure_wins():
    singular = (np.array([1], np.int32), np.zeros((1, 3)), np.diag([10.0, 10.0, 0.0]))
    no_vectors = cubic(2.0)  # 2 pi / 2 > k_cutoff
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        lode([cubic(3.0), singular, no_vectors], [1], k_cutoff=2.5)
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        lode([cubic(3.0), no_vectors, singular], [1], k_cutoff=2.5)


# ---------------------------------------------------------------- entry: values


def test_width_and_blocks(salt):
    v = lode([salt], [11, 17, 3], max_radial=2, max_angular=2)
    N, L, S = 3, 2, 3
    assert v.shape == (6, (L + 1) ** 2 * N * S * S)
    blocks = v.reshape(6, S, S, -1)
    numbers = salt[0]
    for i, z in enumerate(numbers):
        own = [11, 17, 3].index(z)
        # only the atom's own centre block, and only species present, are filled
        assert np.all(blocks[i, [c for c in range(S) if c != own]] == 0.0)
        assert np.all(blocks[i, own, 2] == 0.0)
        assert np.abs(blocks[i, own, :2]).max() > 0


def test_single_atom_sees_its_own_gaussian():
    v = lode([cubic(6.0)], [1])
    assert np.abs(v).max() > 0 and np.isfinite(v).all()


def test_rotation_invariance_of_nl_norms(salt):
    numbers, positions, cell = salt
    rotation = Rotation.from_euler("zyx", [0.4, -1.1, 2.3]).as_matrix()
    kw = dict(max_radial=3, max_angular=4, k_cutoff=3.5)
    a = lode([salt], [11, 17], **kw)
    b = lode([(numbers, positions @ rotation.T, cell @ rotation.T)], [11, 17], **kw)
    np.testing.assert_allclose(nl_norms(b, 2, 3, 4), nl_norms(a, 2, 3, 4), rtol=1e-10, atol=1e-12)
    assert np.abs(a - b).max() > 1e-3  # the coefficients themselves do change


def test_translation_and_lattice_shift_invariance(salt):
    numbers, positions, cell = salt
    a = lode([salt], [11, 17])
    b = lode([(numbers, positions + [0.37, -2.1, 5.3], cell)], [11, 17])
    shifted = positions.copy()
    shifted[2] += cell[0] - 2 * cell[2]  # one atom moved by a lattice vector
    c = lode([(numbers, shifted, cell)], [11, 17])
    np.testing.assert_allclose(b, a, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(c, a, rtol=1e-9, atol=1e-11)


def test_permutation_permutes_rows(salt):
    numbers, positions, cell = salt
    order = np.array([3, 0, 5, 1, 4, 2])
    a = lode([salt], [11, 17])
    b = lode([(numbers[order], positions[order], cell)], [11, 17])
    np.testing.assert_allclose(b, a[order], rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("kc,radius", [(3.0, 0.0), (12.6, 6.0)])
def test_supercell_rows_equal_the_cell_rows(salt, kc, radius):
    numbers, positions, cell = salt
    repeat = [(numbers, positions, cell)]
    copies = [positions + i * cell[0] + j * cell[1] for i in range(2) for j in range(1)]
    supercell = (np.tile(numbers, 2), np.concatenate(copies), np.diag([2, 1, 1]) @ cell)
    kw = dict(k_cutoff=kc, radial_radius=radius, max_radial=6, max_angular=4)
    a = lode(repeat, [11, 17], **kw)
    b = lode([supercell], [11, 17], **kw)
    assert np.isfinite(b).all()
    scale = np.abs(a).max()
    np.testing.assert_allclose(b[:6], a, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(b[6:], a, rtol=0, atol=1e-10 * scale)


def test_batch_rows_equal_single_structure_rows_and_threads_agree():
    rng = np.random.default_rng(11)
    structures = [random_structure(rng, n, species=(1, 8), scale=5.0) for n in (3, 5, 1, 4)]
    batch = lode(structures, [1, 8], num_threads=4)
    assert np.array_equal(batch, lode(structures, [1, 8], num_threads=1))
    rows = np.concatenate([lode([s], [1, 8], num_threads=1) for s in structures])
    assert np.array_equal(batch, rows)


def test_radial_radius_defaults_to_the_cutoff(salt):
    a = lode([salt], [11, 17], cutoff=4.5)
    for radius in (0.0, -1.0, math.nan):
        assert np.array_equal(lode([salt], [11, 17], cutoff=4.5, radial_radius=radius), a)
    assert np.array_equal(lode([salt], [11, 17], radial_radius=4.5), a)


@pytest.mark.parametrize("p", range(1, 10))
def test_every_exponent_is_finite_and_rotation_invariant(salt, p):
    numbers, positions, cell = salt
    rotation = Rotation.from_euler("xyz", [1.0, 0.3, -0.8]).as_matrix()
    a = lode([salt], [11, 17], exponent=p)
    b = lode([(numbers, positions @ rotation.T, cell @ rotation.T)], [11, 17], exponent=p)
    assert np.isfinite(a).all() and np.abs(a).max() > 0
    np.testing.assert_allclose(nl_norms(b, 2, 3, 3), nl_norms(a, 2, 3, 3), rtol=1e-9,
                               atol=1e-12 * np.abs(nl_norms(a, 2, 3, 3)).max())


def test_cache_sequences_and_failed_rebuild(salt):
    A = dict(max_radial=4, max_angular=2, radial_radius=5.0)
    B = dict(max_radial=2, max_angular=3, radial_radius=3.0)
    first_a = lode([salt], [11, 17], **A)
    first_b = lode([salt], [11, 17], **B)
    assert np.array_equal(lode([salt], [11, 17], **A), first_a)
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        lode([salt], [11, 17], max_radial=40, max_angular=2, radial_radius=5.0)
    assert np.array_equal(lode([salt], [11, 17], **A), first_a)
    assert np.array_equal(lode([salt], [11, 17], **B), first_b)


def test_trajectory_of_changing_cells_gives_stable_rows(salt):
    # about 78,000 distinct |k| on one thread: past the radial cache's bound of 2^21 values
    rng = np.random.default_rng(5)
    reference = lode([salt], [11, 17], num_threads=1, max_radial=6, max_angular=4, k_cutoff=7.0)
    trajectory = [random_structure(rng, 2, species=(11, 17), scale=9.0) for _ in range(40)]
    rows = lode(trajectory + [salt], [11, 17], num_threads=1, max_radial=6, max_angular=4, k_cutoff=7.0)
    assert np.array_equal(rows[-6:], reference)


def test_cancelled_control_is_reset_before_running(salt):
    control = core.ComputeControl()
    control.cancel()
    v = lode([salt, salt], [11, 17], control=control)
    assert control.completed() == 2 and control.total() == 2
    assert np.abs(v).max() > 0


@pytest.mark.parametrize("p", [2, 3, 6, 9])
def test_very_wide_density_gives_zeros_not_nan(p):
    # e^(-k^2 sigma^2 / 2) underflows for every vector
    v = lode([cubic(6.0, 2)], [1], exponent=p, density_width=1e150)
    assert np.all(v == 0.0)


# In a fresh process under an address-space limit a little above what it holds, cells whose reciprocal-space
# tables each pass their structure's own check: "alone", two one-atom cells with tables of about half the
# machine each on two threads, which build them at once; "team", four 80-atom cells with tables of a little
# over a quarter each on five threads, which take the team one after another and hold one set at a time.
MACHINE_TABLES = """
import math, os, sys
import numpy as np
import _kelvane_core as kc
from address_space import limit_address_space
from batch_helpers import make_batch
physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
share, atoms, count, threads = {"alone": (0.51, 1, 2, 2), "team": (0.26, 80, 4, 5)}[sys.argv[1]]
edge, per_vector = 10.0, 8 * (8 + 2 + 1)  # max_radial = max_angular = 0
k_cutoff = (share * physical / per_vector * 12 * math.pi ** 2 / edge ** 3) ** (1 / 3)
positions = np.random.default_rng(0).random((atoms, 3)) * edge
limit_address_space(2**28)
try:
    kc.compute_featomic_spherical(**make_batch([([1] * atoms, positions, edge * np.eye(3))] * count), species=[1],
                                  kind=4, k_cutoff=k_cutoff, max_radial=0, max_angular=0, num_threads=threads)
    print("computed")
except MemoryError as e:
    print(e, threads * k_cutoff ** 3 * edge ** 3 / (12 * math.pi ** 2) * per_vector)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_tables_that_the_threads_cannot_hold_together_are_refused_before_a_row_is_written():
    """Each structure's tables fit alone; two threads build them at once, so the call is refused with
    their size instead of being killed filling them."""
    size, tables = memory_refusal(MACHINE_TABLES, "the LODE rows and the reciprocal-space tables", "alone")
    assert size == pytest.approx(tables / 1e9, rel=2e-3)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_tables_of_structures_that_take_the_team_are_counted_once():
    """Structures on the team build their tables on the calling thread one after another: the check lets
    the call through, and its first table then fails to be allocated under the limit."""
    assert (storage_failure(MACHINE_TABLES, "team") ==
            "could not allocate the working storage of structure 0")
