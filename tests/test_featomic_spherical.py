"""Featomic spherical expansion, its radial and power spectra, and the per-pair expansion."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from scipy.special import gammaln, ive, roots_legendre, sph_harm_y, spherical_in

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
from running_calls import cancel_growing

PARAMS = "invalid Featomic descriptor parameters"
SINGULAR_OVERLAP = "radial overlap matrix is singular, lower max_radial"


# ---------------------------------------------------------------------------
# Independent oracle: the coefficients of an L2-normalised Gaussian density
# (pi sigma^2)^(-3/4) exp(-|x - r|^2 / (2 sigma^2)) on radial functions
# orthonormalised by quadrature, with the angular integral done analytically
# (modified spherical Bessel functions) and the radial one by Gauss-Legendre.

def real_harmonics(u, lmax):
    """Real harmonics without the Condon-Shortley phase, index l^2 + l + m."""
    u = np.asarray(u, float)
    norm = np.linalg.norm(u)
    u = np.array([0.0, 0.0, 1.0]) if norm < 1e-6 else u / norm
    theta, phi = np.arccos(np.clip(u[2], -1, 1)), np.arctan2(u[1], u[0])
    out = np.zeros((lmax + 1) ** 2)
    for l in range(lmax + 1):
        out[l * l + l] = sph_harm_y(l, 0, theta, phi).real
        for m in range(1, l + 1):
            y = sph_harm_y(l, m, theta, phi)
            out[l * l + l + m] = np.sqrt(2) * (-1) ** m * y.real
            out[l * l + l - m] = np.sqrt(2) * (-1) ** m * y.imag
    return out


class QuadratureBasis:
    def __init__(self, n_radial, radius, points=600):
        n = np.arange(n_radial)
        sigma = np.maximum(1.0, np.sqrt(n)) * radius / n_radial
        self.x, w = roots_legendre(points)
        top = 12.0 * sigma.max() + radius
        self.x = 0.5 * top * (self.x + 1.0)
        self.w = 0.5 * top * w
        raw = self.x[None, :] ** n[:, None] * np.exp(-self.x[None, :] ** 2 / (2 * sigma[:, None] ** 2))
        raw /= np.sqrt((raw ** 2 * self.x ** 2 * self.w).sum(axis=1))[:, None]  # Loewdin of normalised functions
        overlap = (raw * self.x ** 2 * self.w) @ raw.T
        vals, vecs = np.linalg.eigh(overlap)
        self.functions = (vecs / np.sqrt(vals)) @ vecs.T @ raw  # S^(-1/2) applied to the raw functions

    def project(self, r, l, sigma):
        """Radial part of the density's projection on each orthonormal function, degree l."""
        y = self.x * r / sigma ** 2
        gauss = np.exp(-(self.x - r) ** 2 / (2 * sigma ** 2))
        with np.errstate(divide="ignore", invalid="ignore"):
            bessel = np.where(y > 1e-3, np.sqrt(np.pi / (2 * y)) * ive(l + 0.5, y),
                              spherical_in(l, y) * np.exp(-y))
        angular = 4 * np.pi * gauss * bessel * (np.pi * sigma ** 2) ** -0.75
        return self.functions @ (self.x ** 2 * self.w * angular)


def cutoff_weight(r, rc):
    delta = min(rc, 0.5)
    if r >= rc:
        return 0.0
    if r <= rc - delta:
        return 1.0
    return 0.5 * (1 + np.cos(np.pi * (r - rc + delta) / delta))


def oracle_expansion(b, species, cutoff, sigma, max_radial, max_angular):
    """Rows of kind 0 from the pair list and the quadrature basis."""
    s_count, n_radial, n_lm = len(species), max_radial + 1, (max_angular + 1) ** 2
    basis = QuadratureBasis(n_radial, cutoff)
    pairs, _ = kc.compute_featomic_neighbor_list(**b, cutoff=cutoff, self_pairs=True)
    out = np.zeros((len(b["numbers"]), s_count, s_count, n_lm, n_radial))
    for i, j, *_, dx, dy, dz, r in pairs:
        i, j = int(i), int(j)
        w = cutoff_weight(r, cutoff)
        y = real_harmonics([dx, dy, dz], max_angular)
        for l in range(max_angular + 1):
            radial = w * basis.project(r, l, sigma)
            for m in range(-l, l + 1):
                out[i, species.index(b["numbers"][i]), species.index(b["numbers"][j]), l * l + l + m] += \
                    y[l * l + l + m] * radial
    return out.reshape(len(out), -1)


def spherical(b, **kwargs):
    return kc.compute_featomic_spherical(**b, **kwargs)


@pytest.fixture(scope="module")
def small_batch():
    cell = np.array([[7.0, 0.0, 0.0], [0.5, 6.5, 0.0], [0.3, -0.4, 7.5]])
    pos = np.array([[0.1, 0.2, 0.3], [1.4, 0.3, -0.2], [0.2, 1.9, 1.1], [6.5, 5.9, 7.0]])
    return make_batch([([1, 8, 1, 8], pos, cell), ([8], [[0.0, 0.0, 0.0]], np.eye(3) * 9.0)])


@pytest.fixture(scope="module")
def random_batch():
    rng = np.random.default_rng(11)
    return make_batch([random_structure(rng, n, species=(6, 14), scale=5.5) for n in (6, 9, 1, 7, 8)])


@pytest.mark.parametrize("cutoff, sigma, max_radial, max_angular", [(3.5, 0.4, 3, 3), (2.2, 0.3, 5, 2)])
def test_expansion_matches_quadrature_oracle(small_batch, cutoff, sigma, max_radial, max_angular):
    got = spherical(small_batch, species=[8, 1], cutoff=cutoff, density_width=sigma, max_radial=max_radial,
                    max_angular=max_angular)
    expected = oracle_expansion(small_batch, [8, 1], cutoff, sigma, max_radial, max_angular)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


def test_short_cutoff_weight_matches_oracle():
    # rc <= 0.5: every neighbour lies in the cosine step.
    b = make_batch([([1, 1], [[0.0, 0.0, 0.0], [0.3, 0.1, -0.05]], np.eye(3) * 5.0)])
    got = spherical(b, species=[1], cutoff=0.45, density_width=0.2, max_radial=2, max_angular=2)
    expected = oracle_expansion(b, [1], 0.45, 0.2, 2, 2)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


def test_isolated_atom_has_only_its_own_l0_block():
    b = make_batch([([8], [[1.0, 2.0, 3.0]], np.eye(3) * 20.0)])
    got = spherical(b, species=[1, 8], cutoff=4.0, max_radial=3, max_angular=2).reshape(2, 2, 9, 4)
    assert np.all(got[0] == 0.0) and np.all(got[1, 0] == 0.0) and np.all(got[1, 1, 1:] == 0.0)
    expected = QuadratureBasis(4, 4.0).project(0.0, 0, 0.3) / np.sqrt(4 * np.pi)
    np.testing.assert_allclose(got[1, 1, 0], expected, rtol=1e-9)


@pytest.mark.parametrize("max_radial, max_angular, widths", [(6, 4, {2: 28, 3: 1470, 0: 700, 4: 700, 7: 700, -1: 700}),
                                                             (0, 0, {2: 4, 3: 6, 0: 4})])
def test_feature_widths(max_radial, max_angular, widths):
    b = make_batch([])
    for kind, width in widths.items():
        out = spherical(b, species=[1, 8], kind=kind, max_radial=max_radial, max_angular=max_angular)
        assert out.shape == (0, width)


def test_spectra_follow_from_the_expansion(random_batch):
    species, n, lmax = [14, 6], 4, 3
    args = dict(species=species, cutoff=4.0, density_width=0.35, max_radial=n - 1, max_angular=lmax)
    c = spherical(random_batch, **args).reshape(-1, 2, 2, (lmax + 1) ** 2, n)
    radial = spherical(random_batch, kind=2, **args).reshape(-1, 2, 2, n)
    assert np.array_equal(radial, c[:, :, :, 0, :])
    power = spherical(random_batch, kind=3, **args).reshape(len(c), 2, -1)
    centre = np.array([species.index(z) for z in random_batch["numbers"]])
    for atom in range(len(c)):
        expected = []
        for s1 in range(2):
            for s2 in range(s1, 2):
                for l in range(lmax + 1):
                    a = c[atom, centre[atom], s1, l * l:(l + 1) ** 2]
                    bb = c[atom, centre[atom], s2, l * l:(l + 1) ** 2]
                    factor = (-1) ** l / np.sqrt(2 * l + 1) * (1.0 if s1 == s2 else np.sqrt(2.0))
                    expected.append((factor * a.T @ bb).ravel())
        np.testing.assert_allclose(power[atom, centre[atom]], np.concatenate(expected), rtol=1e-12, atol=1e-15)
        assert np.all(power[atom, 1 - centre[atom]] == 0.0)
    # l = 1 diagonal values of a one-species power spectrum are not positive.
    one = spherical(make_batch([random_structure(np.random.default_rng(2), 6, scale=4.0)]), species=[1],
                    kind=3, max_radial=n - 1, max_angular=lmax, cutoff=4.0).reshape(-1, lmax + 1, n, n)
    assert np.all(np.diagonal(one[:, 1], axis1=1, axis2=2) <= 0.0)


def random_rotation(rng, proper):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    if (np.linalg.det(q) > 0) != proper:
        q[:, 0] *= -1
    return q


@pytest.mark.parametrize("proper", [True, False])
def test_rotation_invariants(random_batch, proper):
    rng = np.random.default_rng(5)
    rot = random_rotation(rng, proper)
    rotated = dict(random_batch, positions=random_batch["positions"] @ rot.T,
                   cells=random_batch["cells"] @ rot.T)
    n, lmax = 5, 4
    args = dict(species=[6, 14], cutoff=4.5, density_width=0.3, max_radial=n - 1, max_angular=lmax)
    for kind in (2, 3):
        a, b = spherical(random_batch, kind=kind, **args), spherical(rotated, kind=kind, **args)
        np.testing.assert_allclose(b, a, rtol=0, atol=1e-10 * np.abs(a).max())
    c0 = spherical(random_batch, **args).reshape(-1, 4, (lmax + 1) ** 2, n)
    c1 = spherical(rotated, **args).reshape(-1, 4, (lmax + 1) ** 2, n)
    assert np.abs(c1 - c0).max() > 1e-3  # the coefficients themselves do change
    for l in range(lmax + 1):
        norm0 = (c0[:, :, l * l:(l + 1) ** 2] ** 2).sum(axis=2)
        norm1 = (c1[:, :, l * l:(l + 1) ** 2] ** 2).sum(axis=2)
        np.testing.assert_allclose(norm1, norm0, rtol=0, atol=1e-10 * norm0.max())


def wrap(positions, cell):
    frac = positions @ np.linalg.inv(cell)
    return (frac - np.floor(frac)) @ cell


def test_translation_permutation_and_supercell():
    rng = np.random.default_rng(9)
    z, pos, cell = random_structure(rng, 7, species=(1, 8), scale=5.0)
    args = dict(species=[1, 8], cutoff=4.0, max_radial=4, max_angular=3)
    base = spherical(make_batch([(z, pos, cell)]), **args)
    moved = spherical(make_batch([(z, wrap(pos + [1.3, -2.2, 0.7], cell), cell)]), **args)
    np.testing.assert_allclose(moved, base, rtol=0, atol=1e-11 * np.abs(base).max())
    perm = rng.permutation(len(z))
    permuted = spherical(make_batch([(z[perm], pos[perm], cell)]), **args)
    np.testing.assert_allclose(permuted, base[perm], rtol=0, atol=1e-11 * np.abs(base).max())
    shifts = np.array([[i, j, 0] for i in range(2) for j in range(3)]) @ cell
    super_pos = np.concatenate([pos + s for s in shifts])
    supercell = np.diag([2, 3, 1]) @ cell
    big = spherical(make_batch([(np.tile(z, len(shifts)), super_pos, supercell)]), **args)
    np.testing.assert_allclose(big, np.tile(base, (len(shifts), 1)), rtol=0, atol=1e-11 * np.abs(base).max())


def test_by_pair_rows_sum_to_the_expansion(random_batch):
    species, n, lmax = [14, 6], 4, 3
    args = dict(species=species, cutoff=4.2, density_width=0.4, max_radial=n - 1, max_angular=lmax)
    values, pair_offsets, pairs = kc.compute_featomic_spherical_by_pair(**random_batch, **args)
    expected_pairs, expected_offsets = kc.compute_featomic_neighbor_list(**random_batch, cutoff=4.2, self_pairs=True)
    assert np.array_equal(pairs, expected_pairs) and np.array_equal(pair_offsets, expected_offsets)
    assert values.shape == (len(pairs), (lmax + 1) ** 2 * n)
    expansion = spherical(random_batch, **args).reshape(-1, 2, 2, values.shape[1])
    numbers = random_batch["numbers"]
    sums = np.zeros_like(expansion)
    for row, (i, j) in zip(values, pairs[:, :2].astype(int)):
        sums[i, species.index(numbers[i]), species.index(numbers[j])] += row  # list order
    np.testing.assert_allclose(sums, expansion, rtol=1e-14, atol=1e-14 * np.abs(expansion).max())


def test_by_pair_isolated_atom_and_neighbour_at_cutoff():
    b = make_batch([([1, 1], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.eye(3) * 30.0)])
    values, offsets, pairs = kc.compute_featomic_spherical_by_pair(**b, species=[1], cutoff=3.0, max_radial=2,
                                                                   max_angular=2)
    assert offsets.tolist() == [0, 4]
    self_rows = np.flatnonzero(pairs[:, 8] == 0.0)
    far_rows = np.flatnonzero(pairs[:, 8] == 3.0)
    assert len(self_rows) == 2 and len(far_rows) == 2
    assert pairs[self_rows[0]].tolist() == [0.0] * 9 and pairs[self_rows[1], :2].tolist() == [1.0, 1.0]
    expected = QuadratureBasis(3, 3.0).project(0.0, 0, 0.3) / np.sqrt(4 * np.pi)
    for row in self_rows:
        np.testing.assert_allclose(values[row, :3], expected, rtol=1e-9)
        assert np.all(values[row, 3:] == 0.0)
    assert np.all(values[far_rows] == 0.0)  # weight 0 at exactly the cutoff


def test_by_pair_rows_at_the_cutoff_are_cleared_in_fresh_memory():
    """The rows are written by the threads that compute them; a pair of weight 0
    must still come out zero when the allocator hands over dirty memory."""
    script = """
import numpy as np, _kelvane_core as kc
from batch_helpers import make_batch
cells = [([1] * 2, [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.eye(3) * 30.0)] * 64
values, _, pairs = kc.compute_featomic_spherical_by_pair(**make_batch(cells), species=[1], cutoff=3.0,
                                                         max_radial=2, max_angular=2)
far = pairs[:, 8] == 3.0
assert far.sum() == 128 and not values[far].any() and values[~far].any()
"""
    env = dict(os.environ, MALLOC_PERTURB_="165",
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr


def test_by_pair_empty_species_and_batch_without_atoms():
    b = make_batch([([], np.zeros((0, 3)), np.eye(3)), ([], np.zeros((0, 3)), np.eye(3))])
    values, offsets, pairs = kc.compute_featomic_spherical_by_pair(**b, species=[], max_radial=1, max_angular=1)
    assert values.shape == (0, 8) and pairs.shape == (0, 9) and offsets.tolist() == [0, 0, 0]
    with pytest.raises(ValueError, match="^species must not be empty$"):
        spherical(b, species=[])


@pytest.mark.parametrize("kind", [0, 2, 3])
def test_one_and_many_threads_bitwise(random_batch, kind):
    args = dict(species=[6, 14], cutoff=4.0, max_radial=4, max_angular=3, kind=kind)
    assert np.array_equal(spherical(random_batch, num_threads=1, **args),
                          spherical(random_batch, num_threads=4, **args))
    si = make_batch([diamond_silicon((2, 2, 2))])
    assert np.array_equal(spherical(si, num_threads=1, **dict(args, species=[14])),
                          spherical(si, num_threads=0, **dict(args, species=[14])))


@pytest.mark.parametrize("kind", [0, 2, 3])
def test_structures_alone_and_in_a_batch_bitwise(kind):
    rng = np.random.default_rng(12)
    structures = [random_structure(rng, n, species=(6, 14), scale=5.5) for n in (6, 9, 1, 7)]
    args = dict(species=[6, 14], cutoff=4.0, max_radial=4, max_angular=3, kind=kind)
    together = spherical(make_batch(structures), **args)
    alone = np.concatenate([spherical(make_batch([s]), **args) for s in structures])
    assert np.array_equal(together, alone)


def test_by_pair_threads_bitwise(random_batch):
    args = dict(species=[6, 14], cutoff=4.0, max_radial=3, max_angular=2)
    one = kc.compute_featomic_spherical_by_pair(**random_batch, num_threads=1, **args)
    many = kc.compute_featomic_spherical_by_pair(**random_batch, num_threads=4, **args)
    assert all(np.array_equal(x, y) for x, y in zip(one, many))


def in_new_thread(fn):
    """Runs fn on a fresh thread, whose per-thread basis cache is empty."""
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", fn()))
    thread.start()
    thread.join()
    return result["value"]


def test_basis_cache_sequences(random_batch):
    a = dict(species=[6, 14], cutoff=4.0, max_radial=4, max_angular=3)
    b = dict(species=[6, 14], cutoff=3.5, max_radial=5, max_angular=2)
    first = spherical(random_batch, **a)
    other = spherical(random_batch, **b)
    assert np.array_equal(spherical(random_batch, **a), first)
    assert np.array_equal(other, in_new_thread(lambda: spherical(random_batch, **b)))
    # Another density width reuses the cached bases and equals a fresh computation.
    wide = dict(a, density_width=0.5)
    assert np.array_equal(spherical(random_batch, **wide), in_new_thread(lambda: spherical(random_batch, **wide)))


def test_failed_basis_build_keeps_the_cache_usable(random_batch):
    a = dict(species=[6, 14], cutoff=4.0, max_radial=4, max_angular=2)
    first = spherical(random_batch, **a)
    with pytest.raises(ValueError, match=f"^{SINGULAR_OVERLAP}$"):
        spherical(random_batch, **dict(a, max_radial=40))
    assert np.array_equal(spherical(random_batch, **a), first)
    with pytest.raises(ValueError, match=f"^{SINGULAR_OVERLAP}$"):
        kc.compute_featomic_spherical_by_pair(**random_batch, **dict(a, max_radial=40))


@pytest.mark.parametrize("radial_radius", [0.0, -1.0, np.nan])
def test_radial_radius_defaults_to_cutoff(small_batch, radial_radius):
    expected = spherical(small_batch, species=[1, 8], max_radial=2, max_angular=1)
    assert np.array_equal(spherical(small_batch, species=[1, 8], max_radial=2, max_angular=1,
                                    radial_radius=radial_radius), expected)


def test_pbc_flags_are_ignored(small_batch):
    args = dict(species=[1, 8], max_radial=2, max_angular=2, cutoff=3.0)
    flat = dict(small_batch, pbc=np.zeros_like(small_batch["pbc"]))
    assert np.array_equal(spherical(flat, **args), spherical(small_batch, **args))


def test_progress_counts_structures(random_batch):
    control = kc.ComputeControl()
    control.cancel()
    spherical(random_batch, species=[6, 14], max_radial=2, max_angular=2, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 5, 5)
    si = make_batch([diamond_silicon()])
    spherical(si, species=[14], max_radial=2, max_angular=2, control=control)
    assert (control.completed(), control.total()) == (1, 1)
    kc.compute_featomic_spherical_by_pair(**random_batch, species=[6, 14], max_radial=2, max_angular=2,
                                          control=control)
    assert (control.completed(), control.total()) == (5, 5)


GOOD_CELL = np.eye(3) * 6.0
SINGULAR_CELL = np.diag([6.0, 6.0, 0.0])
BIG = 2 ** 31 - 1


def two_atoms(numbers=(1, 1), cell=GOOD_CELL, offsets=(0, 2)):
    b = make_batch([(list(numbers), [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], cell)])
    b["offsets"] = np.asarray(offsets, np.int64)
    return b


SPHERICAL_CASES = [
    # (batch, arguments, message): each case also fails the checks after it
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], radial_radius=np.inf), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], density_width=0.0), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], max_radial=-1), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], max_angular=-1), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], k_cutoff=np.nan), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], exponent=0), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[], cutoff=-np.inf), PARAMS),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[]), "species must not be empty"),
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[1, 1], max_radial=40),
     "offsets do not describe the flattened arrays"),
    (two_atoms(numbers=(0, 1), cell=SINGULAR_CELL), dict(species=[1, 1], max_radial=40),
     "species must not contain duplicates"),
    (two_atoms(numbers=(0, 1), cell=SINGULAR_CELL), dict(species=[1], max_radial=40), "atomic numbers must be positive"),
    (two_atoms(numbers=(3, 1), cell=SINGULAR_CELL), dict(species=[1], max_radial=40),
     "batch contains an atomic number outside calculator species"),
    (two_atoms(cell=SINGULAR_CELL), dict(species=[1], max_radial=40), "cell matrix is singular"),
    (two_atoms(), dict(species=[1], max_radial=40), SINGULAR_OVERLAP),
    # Sizes beyond 64 bits or the radial count's range are refused with the family's message.
    (two_atoms(), dict(species=[1], max_radial=BIG), PARAMS),
    (two_atoms(), dict(species=[1], max_angular=BIG), PARAMS),
    (two_atoms(), dict(species=[1], kind=3, max_angular=BIG, max_radial=BIG - 1), PARAMS),
]


@pytest.mark.parametrize("b, kwargs, message", SPHERICAL_CASES)
def test_spherical_messages_in_order(b, kwargs, message):
    control = kc.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError, match=f"^{message}$"):
        spherical(b, control=control, **kwargs)
    if message != SINGULAR_OVERLAP and message != "cell matrix is singular":
        assert control.total() == 7  # raised before the reset


BY_PAIR_CASES = [
    (two_atoms(offsets=(1, 2), cell=SINGULAR_CELL), dict(species=[1, 1], cutoff=np.nan),
     "offsets do not describe the flattened arrays"),
    (two_atoms(numbers=(0, 1), cell=SINGULAR_CELL), dict(species=[1, 1], cutoff=np.nan), PARAMS),
    (two_atoms(numbers=(0, 1), cell=SINGULAR_CELL), dict(species=[1, 1], max_radial=40),
     "species must not contain duplicates"),
    (two_atoms(numbers=(3, 1), cell=SINGULAR_CELL), dict(species=[], max_radial=40),
     "batch contains an atomic number outside calculator species"),
    (two_atoms(cell=SINGULAR_CELL), dict(species=[1], max_radial=40), "cell matrix is singular"),
    (two_atoms(), dict(species=[1], max_radial=40), SINGULAR_OVERLAP),
    (two_atoms(), dict(species=[1], max_radial=BIG), PARAMS),
    (two_atoms(), dict(species=[1], max_angular=BIG), PARAMS),
]


@pytest.mark.parametrize("b, kwargs, message", BY_PAIR_CASES)
def test_by_pair_messages_in_order(b, kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_featomic_spherical_by_pair(**b, **kwargs)


def test_cancellation_during_a_batch():
    # Cancelled once a structure is done; a batch that ended first is tried larger.
    def call_on(scale):
        rng = np.random.default_rng(4)
        b = make_batch([random_structure(rng, 32, species=(6, 14), scale=7.0) for _ in range(400 * scale)])
        return lambda control: spherical(b, species=[6, 14], cutoff=5.0, num_threads=1, control=control)

    outcome, scale = cancel_growing(call_on, started="completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert 0 < outcome.control.completed() < outcome.control.total() == 400 * scale
