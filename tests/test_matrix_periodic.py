"""Sine and Ewald-sum matrices: lattice sums checked against closed forms and invariances."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, random_structure

EWALD_KINDS = [1, 3]
# Generous fixed cut-offs for splitting parameters between 0.6 and 1.2 (cells of edge ~4):
# erfc(0.6 * 14) and exp(-g_cut^2 / (4 * 1.2^2)) are far below 1e-15.
FIXED = dict(r_cut=14.0, g_cut=16.0)


def ewald(structure, kind=1, **parameters):
    z, pos, cell = structure
    n = len(z)
    out = kc.compute_matrix(**make_batch([structure]), n_atoms_max=n, permutation="none", kind=kind, **parameters)
    return out.reshape(n, n)


def energy(m):
    return np.trace(m) + np.triu(m, 1).sum()


def lattice(name, edge, z=1):
    frac = {"sc": [[0, 0, 0]],
            "bcc": [[0, 0, 0], [0.5, 0.5, 0.5]],
            "fcc": [[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]}[name]
    cell = np.eye(3) * edge
    return np.full(len(frac), z), np.array(frac, float) @ cell, cell


def mixed_structure(seed=0, n=5):
    return random_structure(np.random.default_rng(seed), n, species=(1, 3, 8, 26), scale=4.0, skew=0.2)


# Madelung energies of the one-component plasma per ion, in units of Z^2 / a_ws with the
# Wigner-Seitz radius a_ws = (3 / (4 pi density))^(1/3); simple cubic as -1.4186487397 Z^2 / L.
@pytest.mark.parametrize("name, per_ion", [("sc", None), ("bcc", -0.895929255682), ("fcc", -0.895873615195)])
@pytest.mark.parametrize("kind", EWALD_KINDS)
def test_one_component_plasma_madelung_energy(name, per_ion, kind):
    edge, z = 3.7, 3
    structure = lattice(name, edge, z)
    n = len(structure[0])
    if per_ion is None:
        expected = -1.4186487397 * z * z / edge
    else:
        a_ws = edge * (3.0 / (4.0 * np.pi * n)) ** (1.0 / 3.0)
        expected = n * per_ion * z * z / a_ws
    assert energy(ewald(structure, kind, a=0.8, **FIXED)) == pytest.approx(expected, rel=1e-10)
    # The default splitting parameter and accuracy-derived cut-offs are accurate to about 1e-5.
    assert energy(ewald(structure, kind)) == pytest.approx(expected, rel=1e-5)


def test_independent_of_splitting_parameter():
    structure = mixed_structure()
    reference = ewald(structure, a=0.9, **FIXED)
    for a in (0.6, 0.75, 1.2):
        assert np.allclose(ewald(structure, a=a, **FIXED), reference, rtol=0, atol=1e-10 * np.abs(reference).max())


def test_entries_scale_with_the_charges():
    z, pos, cell = mixed_structure(1)
    unit = ewald((np.ones_like(z), pos, cell), a=0.8, **FIXED)
    assert np.allclose(ewald((z, pos, cell), a=0.8, **FIXED), unit * np.outer(z, z), rtol=1e-12)


def test_supercell_energy_is_extensive():
    z, pos, cell = mixed_structure(2, n=3)
    shifts = np.array([[i, j, k] for i in range(2) for j in range(2) for k in range(2)]) @ cell
    supercell = (np.tile(z, 8), (pos[None, :, :] + shifts[:, None, :]).reshape(-1, 3), 2 * cell)
    assert energy(ewald(supercell, a=0.8, **FIXED)) == pytest.approx(8 * energy(ewald((z, pos, cell), a=0.8, **FIXED)),
                                                                     rel=1e-10)


@pytest.mark.parametrize("kind", EWALD_KINDS)
def test_invariant_under_translation(kind):
    z, pos, cell = mixed_structure(3)
    reference = ewald((z, pos, cell), kind)
    moved = ewald((z, pos + np.array([1.3, -2.9, 0.45]), cell), kind)
    assert np.allclose(moved, reference, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("shift", [1e8, 1e10])
def test_far_from_the_origin_an_atom_is_not_its_own_image(shift):
    # There w_i - r_i + T rounds to ~1e-8, not 0: counted as an image it gave a diagonal of 1e9 or more.
    z, pos, cell = mixed_structure(3)
    reference = ewald((z, pos, cell))
    moved = ewald((z, pos + shift, cell))
    assert np.abs(moved - reference).max() < 1e-5 * np.abs(reference).max()


@pytest.mark.parametrize("basis", [[[1, 1, 0], [0, 1, 0], [0, 0, 1]],
                                   [[1, 2, 0], [0, 1, 0], [1, 2, 1]],
                                   [[2, 1, 1], [1, 1, 0], [1, 0, 2]]])
def test_invariant_under_unimodular_change_of_basis(basis):
    # A skewed description of the same lattice: the reciprocal range must follow the cell rows.
    basis = np.array(basis, float)
    assert round(abs(np.linalg.det(basis))) == 1
    cubic = lattice("fcc", 4.0, 2)
    z, pos, cell = mixed_structure(4)
    for structure in (cubic, (z, pos, cell)):
        skewed = (structure[0], structure[1], basis @ structure[2])
        reference = ewald(structure)
        assert np.allclose(ewald(skewed), reference, rtol=1e-9, atol=1e-9 * np.abs(reference).max())


def test_non_finite_cutoffs_leave_their_sum_empty():
    structure = mixed_structure(5)
    a = 0.8
    tiny = 1e-3  # no image this close and no reciprocal vector this short
    no_real = ewald(structure, a=a, r_cut=tiny, g_cut=16.0)
    no_reciprocal = ewald(structure, a=a, r_cut=14.0, g_cut=tiny)
    for value in (np.nan, np.inf):
        assert np.array_equal(ewald(structure, a=a, r_cut=value, g_cut=16.0), no_real)
        assert np.array_equal(ewald(structure, a=a, r_cut=14.0, g_cut=value), no_reciprocal)
    # accuracy >= 1 without the kind-1 check: NaN cut-offs, both sums empty
    both_empty = ewald(structure, a=a, r_cut=tiny, g_cut=tiny)
    assert np.array_equal(ewald(structure, kind=3, accuracy=2.0, a=a), both_empty)
    assert np.all(np.isfinite(both_empty))


@pytest.mark.parametrize("kind", EWALD_KINDS)
@pytest.mark.parametrize("parameters, message", [
    (dict(r_cut=5.0), "r_cut and g_cut must be provided together"),
    (dict(g_cut=5.0), "r_cut and g_cut must be provided together"),
    (dict(r_cut=5.0, g_cut=-1.0), "r_cut and g_cut must be provided together"),
    (dict(r_cut=1e12, g_cut=1.0), "r_cut and g_cut are too large for the cell"),
    (dict(r_cut=1.0, g_cut=1e12), "r_cut and g_cut are too large for the cell"),
    (dict(r_cut=1.0, g_cut=1e300), "r_cut and g_cut are too large for the cell"),
    (dict(a=1e-9), "r_cut and g_cut are too large for the cell"),  # derived r_cut ~ 3e9
    (dict(a=1e-200, r_cut=5.0, g_cut=5.0), "Ewald splitting parameter is out of range"),
])
def test_ewald_parameter_errors(kind, parameters, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ewald(mixed_structure(6), kind, **parameters)


def test_sine_matrix_matches_direct_formula():
    z, pos, cell = mixed_structure(7)
    n = len(z)
    m = kc.compute_matrix(**make_batch([(z, pos, cell)]), n_atoms_max=n, permutation="none", exponent=2.4,
                          kind=0).reshape(n, n)
    frac = (pos[:, None, :] - pos[None, :, :]) @ np.linalg.inv(cell)
    v = np.sin(np.pi * frac) ** 2 @ cell
    with np.errstate(divide="ignore"):
        expected = np.outer(z, z) / np.linalg.norm(v, axis=-1)
    np.fill_diagonal(expected, 0.5 * z.astype(float) ** 2.4)
    assert np.allclose(m, expected, rtol=1e-12)


def test_sine_matrix_invariant_under_lattice_translation_of_an_atom():
    z, pos, cell = mixed_structure(8)
    moved = pos.copy()
    moved[2] += cell[0] - 2 * cell[2]
    moved[4] += 3 * cell[1]
    b0, b1 = make_batch([(z, pos, cell)]), make_batch([(z, moved, cell)])
    m0 = kc.compute_matrix(**b0, n_atoms_max=6, permutation="none", kind=0)
    m1 = kc.compute_matrix(**b1, n_atoms_max=6, permutation="none", kind=0)
    assert np.allclose(m0, m1, rtol=1e-10)


def test_sine_matrix_of_atoms_one_lattice_vector_apart():
    cell = np.diag([3.0, 4.0, 5.0])
    structure = ([1, 1], [[0.2, 0.3, 0.4], [0.2, 0.3, 5.4]], cell)
    m = kc.compute_matrix(**make_batch([structure]), n_atoms_max=2, permutation="none", kind=0)
    assert m.tolist() == [[0.5, 0.0, 0.0, 0.5]]


@pytest.mark.parametrize("w", [1.0, 2.5])
def test_derived_splitting_parameter_and_cutoffs(w):
    # Without a, r_cut and g_cut: alpha = sqrt(pi) (n w / V^2)^(1/6), r_cut = c / alpha and
    # g_cut = 2 alpha c with c = sqrt(-ln accuracy); the truncation error shows any other choice.
    structure = mixed_structure(9, n=4)
    volume = abs(np.linalg.det(structure[2]))
    alpha = np.sqrt(np.pi) * (4 * w / volume ** 2) ** (1 / 6)
    c = np.sqrt(-np.log(1e-4))
    derived = ewald(structure, accuracy=1e-4, w=w)
    explicit = ewald(structure, a=alpha, r_cut=c / alpha, g_cut=2 * alpha * c)
    assert np.allclose(derived, explicit, rtol=1e-13, atol=1e-13 * np.abs(explicit).max())
    assert not np.allclose(derived, ewald(structure, a=1.3 * alpha, r_cut=c / alpha, g_cut=2 * alpha * c),
                           rtol=1e-8, atol=0)
