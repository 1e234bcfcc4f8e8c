"""QUELM-MLFF rows: a direct oracle through the spherical-harmonic form of the
addition theorem, the block options, invariances, supercells, bitwise identity
across thread counts and batches, and the errors of compute in their order."""

import math

import numpy as np
import pytest
from scipy.special import spherical_jn, sph_harm_y

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, long_silicon, make_batch, random_structure
from running_calls import cancel_growing, computing


def options(species=(1, 8), **fields):
    o = kc.QUELMMlffOptions()
    o.species = list(species)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def calculator(species=(1, 8), **fields):
    return kc.QUELMMlffCalculator(options(species, **fields))


def compute(calc, structs, control=None):
    return calc.compute(**make_batch(structs), control=control)


def images_around(positions, cell, centre, r_cut):
    """Vectors and atom indices of every periodic image within r_cut of a centre, itself left out."""
    frac = positions @ np.linalg.inv(cell)
    reach = np.ceil(r_cut * np.linalg.norm(np.linalg.inv(cell), axis=0) + np.ptp(frac, axis=0)).astype(int) + 1
    grid = np.array(np.meshgrid(*[np.arange(-m, m + 1) for m in reach], indexing="ij")).reshape(3, -1).T
    vectors = (positions[None, :, :] + (grid @ cell)[:, None, :] - positions[centre]).reshape(-1, 3)
    atoms = np.tile(np.arange(len(positions)), len(grid))
    d2 = (vectors ** 2).sum(1)
    keep = (d2 <= r_cut * r_cut) & (d2 > 1e-24)
    return vectors[keep], atoms[keep]


def oracle(numbers, positions, cell, o):
    """Rows from p_(i,lm) = sum_k G_l(k)[i] Y_lm(u_k): entry = A_l sum_m p_i p_j*, minus the
    k == m terms G G (2l + 1) / (4 pi) when the self interaction is left out."""
    zeros, norms, counts = kt.quelm_mlff_basis(o.n_radial, o.l_max, o.r_cut)
    index = {z: s for s, z in enumerate(o.species)}
    ns = len(o.species)
    rows = []
    for centre in range(len(numbers)):
        v, atoms = images_around(positions, cell, centre, o.r_cut)
        species = np.array([index[numbers[a]] for a in atoms], dtype=int)
        r = np.sqrt((v ** 2).sum(1))
        theta, phi = np.arccos(np.clip(v[:, 2] / np.where(r > 0, r, 1), -1, 1)), np.arctan2(v[:, 1], v[:, 0])
        fc = kt.quelm_mlff_cutoff(o.cutoff_function, r, o.r_cut)

        def channels(l):
            G = np.zeros((len(r), ns * counts[l]))
            for n in range(counts[l]):
                g = fc * spherical_jn(l, r * zeros[l][n] / o.r_cut) / norms[l][n]
                G[np.arange(len(r)), species * counts[l] + n] = g
            return G

        radial = channels(0).sum(0) / (2 * math.sqrt(math.pi))
        angular = []
        for l in range(o.l_max + 1):
            G = channels(l)
            Y = np.array([sph_harm_y(l, m, theta, phi) for m in range(-l, l + 1)])  # (2l + 1, K)
            p = G.T @ Y.T  # (a_l, 2l + 1)
            block = (p @ p.conj().T).real
            if o.exclude_self_interaction:
                block -= (2 * l + 1) / (4 * math.pi) * G.T @ G
            block *= math.sqrt(8 * math.pi ** 2 / (2 * l + 1))
            angular.append(block[np.triu_indices(len(block))])
        angular = np.concatenate(angular)
        if len(r) and o.normalize_radial:
            radial = radial / np.linalg.norm(radial)
        if len(r) and o.normalize_angular:
            angular = angular / np.linalg.norm(angular)
        if not o.include_angular:
            angular = angular[:0]
        if not o.include_radial:
            radial = radial[:0]
        if len(r) and o.super_vector:
            radial, angular = radial * math.sqrt(o.radial_weight), angular * math.sqrt(o.angular_weight)
            total = math.sqrt((radial ** 2).sum() + (angular ** 2).sum())
            radial, angular = radial / total, angular / total
        rows.append(np.concatenate([radial, angular]))
    return np.array(rows)


@pytest.fixture(scope="module")
def small_cell():
    # Triclinic, side shorter than the cut-off: several images of every atom count.
    rng = np.random.default_rng(3)
    return random_structure(rng, 5, species=(1, 8), scale=3.6, skew=0.2)


@pytest.mark.parametrize("fields", [
    dict(),
    dict(exclude_self_interaction=False),
    dict(cutoff_function=1, n_radial=3, l_max=3),
    dict(cutoff_function=2, r_cut=4.0, n_radial=5, l_max=2, exclude_self_interaction=False),
    dict(cutoff_function=3, l_max=6),
    dict(normalize_radial=True, normalize_angular=True),
    dict(super_vector=True, radial_weight=0.3, angular_weight=2.0, normalize_radial=True),
    dict(include_radial=False, normalize_radial=True, super_vector=True),
    dict(include_angular=False, normalize_angular=True, super_vector=True, radial_weight=4.0),
])
def test_against_addition_theorem_oracle(small_cell, fields):
    o = options(r_cut=fields.pop("r_cut", 5.0), **fields)
    calc = kc.QUELMMlffCalculator(o)
    out = compute(calc, [small_cell])
    z, pos, cell = small_cell
    assert out.shape == (5, calc.feature_count)
    np.testing.assert_allclose(out, oracle(z, pos, cell, o), rtol=1e-10, atol=1e-12)


def legendre(l, x):
    if l == 0:
        return 1.0
    x = min(max(x, -1.0), 1.0)
    prev, cur = 1.0, x
    for i in range(1, l):
        prev, cur = cur, (((2 * i + 1) * x) * cur - i * prev) / (i + 1)
    return cur


def pairwise_rows(structure, o):
    """The double sum over neighbour pairs, every term in its place (k outer, m inner), in plain floats."""
    batch = make_batch([structure])
    offsets, neighbors, _, vectors, d2 = kt.neighbor_list(**batch, cutoff=o.r_cut, num_threads=1,
                                                          prune_images=False, keep_shifts=True, control=None)
    counts = kc.QUELMMlffCalculator(o).radial_counts
    index = {z: s for s, z in enumerate(o.species)}
    ns = len(o.species)
    rows = []
    for a in range(len(batch["numbers"])):
        kept = [e for e in range(offsets[a], offsets[a + 1]) if not d2[e] <= 1e-24]
        v = [vectors[e].tolist() for e in kept]
        r = np.sqrt(d2[kept])
        sp = [index[batch["numbers"][neighbors[e]]] for e in kept]
        G = []
        for l in range(o.l_max + 1):
            g = np.zeros((len(kept), ns * counts[l]))
            for n in range(counts[l]):
                values = kt.quelm_mlff_radial_function(o.n_radial, o.l_max, o.r_cut, o.cutoff_function, l, n, r)
                g[np.arange(len(kept)), np.array(sp) * counts[l] + n] = values
            G.append(g.tolist())
        radial = [0.0] * (ns * counts[0])
        for k in range(len(kept)):
            for n in range(counts[0]):
                radial[sp[k] * counts[0] + n] += G[0][k][sp[k] * counts[0] + n] / 3.544907701811032
        angular = []
        for l in range(o.l_max + 1):
            f, A = (2 * l + 1) / 12.566370614359172, math.sqrt(78.95683520871486 / (2 * l + 1))
            width = ns * counts[l]
            for i in range(width):
                for j in range(i, width):
                    total = 0.0
                    for k in range(len(kept)):
                        for m in range(len(kept)):
                            if k == m and o.exclude_self_interaction:
                                continue
                            vk, vm = v[k], v[m]
                            c = ((vm[1] * vk[1] + vm[0] * vk[0]) + vm[2] * vk[2]) / (r[m] * r[k])
                            total += legendre(l, c) * ((G[l][m][j] * G[l][k][i]) * f)
                    angular.append(total * A)
        rows.append(radial + angular)
    return np.array(rows)


@pytest.mark.parametrize("exclude", [True, False])
def test_pair_sum_bit_for_bit(exclude):
    rng = np.random.default_rng(21)
    structure = random_structure(rng, 3, species=(1, 8), scale=3.2, skew=0.1)
    o = options(r_cut=3.4, n_radial=3, l_max=3, exclude_self_interaction=exclude)
    np.testing.assert_array_equal(compute(kc.QUELMMlffCalculator(o), [structure]), pairwise_rows(structure, o))


def test_block_options_select_columns(small_cell):
    full = compute(calculator(r_cut=5.0), [small_cell])
    radial_only = compute(calculator(r_cut=5.0, include_angular=False, normalize_angular=True), [small_cell])
    angular_only = compute(calculator(r_cut=5.0, include_radial=False, normalize_radial=True), [small_cell])
    width = radial_only.shape[1]
    assert width == 2 * 8
    np.testing.assert_array_equal(radial_only, full[:, :width])
    np.testing.assert_array_equal(angular_only, full[:, width:])


def test_isolated_atom_row_is_zero_and_images_count():
    calc = calculator([6], r_cut=4.0, super_vector=True, normalize_radial=True, normalize_angular=True)
    alone = compute(calc, [([6], [[1.0, 2.0, 3.0]], np.eye(3) * 9.0)])
    assert alone.shape == (1, calc.feature_count) and not alone.any()
    images = compute(calc, [([6], [[0.5, 0.5, 0.5]], np.eye(3) * 3.0)])
    assert np.isfinite(images).all() and images[0, 0] > 0
    assert np.linalg.norm(images[0]) == pytest.approx(1.0, rel=1e-14)


def rotation(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


def test_rotation_translation_and_permutation_invariance():
    rng = np.random.default_rng(11)
    z, pos, cell = random_structure(rng, 9, species=(1, 8, 6), scale=5.0)
    calc = calculator((1, 6, 8), r_cut=4.5, l_max=5, exclude_self_interaction=False)
    base = compute(calc, [(z, pos, cell)])
    R = rotation(rng)
    np.testing.assert_allclose(compute(calc, [(z, pos @ R.T, cell @ R.T)]), base, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(compute(calc, [(z, pos + [0.7, -2.1, 5.3], cell)]), base, rtol=1e-9, atol=1e-12)
    p = rng.permutation(len(z))
    np.testing.assert_allclose(compute(calc, [(z[p], pos[p], cell)]), base[p], rtol=1e-12, atol=1e-14)


def test_supercell_rows_repeat():
    rng = np.random.default_rng(12)
    z, pos, cell = random_structure(rng, 4, species=(1, 8), scale=3.5)
    calc = calculator(r_cut=5.0, l_max=3)
    base = compute(calc, [(z, pos, cell)])
    shifts = np.array([(i, 0, k) for i in range(2) for k in range(3)]) @ cell
    big = (np.tile(z, len(shifts)), (pos[None] + shifts[:, None]).reshape(-1, 3), cell * [[2], [1], [3]])
    np.testing.assert_allclose(compute(calc, [big]), np.tile(base, (len(shifts), 1)), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n_structures", [1, 3, 12])  # atoms shared by the team, or structures
def test_rows_bitwise_equal_for_any_thread_count_and_batch(n_structures):
    rng = np.random.default_rng(13)
    structs = [random_structure(rng, n, species=(1, 8), scale=4.5) for n in rng.integers(1, 14, n_structures)]
    serial = compute(calculator(r_cut=4.5, num_threads=1), structs)
    for threads in (0, -3, 2, 5):
        np.testing.assert_array_equal(compute(calculator(r_cut=4.5, num_threads=threads), structs), serial)
    start = 0
    calc = calculator(r_cut=4.5, num_threads=3)
    for s in structs:
        np.testing.assert_array_equal(compute(calc, [s]), serial[start:start + len(s[0])])
        start += len(s[0])


def test_empty_batch():
    calc = calculator()
    out = calc.compute(**make_batch([]))
    assert out.shape == (0, calc.feature_count)


def bad(**changes):
    batch = make_batch([([1, 8], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 4.0)])
    batch.update(changes)
    return batch


@pytest.mark.parametrize("batch, message", [
    (bad(pbc=np.array([[1, 0, 1]], np.int32), numbers=np.array([0, 99], np.int32)),
     "only fully periodic structures are supported"),
    (bad(positions=np.array([[0, 0, 0], [math.nan, 0, 0]])), "positions must be finite"),
    (bad(numbers=np.array([99, 0], np.int32)), "batch contains an atomic number outside calculator species"),
    (bad(numbers=np.array([0, 99], np.int32)), "atomic numbers must be positive"),
])
def test_compute_errors_in_order(batch, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        calculator().compute(**batch)


def test_closed_calculator():
    calc = calculator()
    assert not calc.closed()
    calc.close()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^QUELM-MLFF calculator is closed$"):
        calc.compute(**bad(pbc=np.zeros((1, 3), np.int32)))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(**bad(positions=np.zeros((2, 2))))


@pytest.mark.parametrize("n_structures", [1, 4])
def test_control_reset_and_counted(n_structures):
    control = kc.ComputeControl()
    control.cancel()  # a reset forgets it
    compute(calculator([14], num_threads=2), [diamond_silicon()] * n_structures, control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


@pytest.mark.parametrize("single", [False, True])
def test_cancel_from_another_thread(single):
    # Cancelled once the call has reset the control (one structure) or finished a structure (a batch); a
    # call that ended first is tried larger.
    calc = calculator([14])
    outcome, _ = cancel_growing(lambda scale: computing(calc, long_silicon(single, 400, scale)),
                                started="reset" if single else "completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert outcome.control.cancelled() and outcome.control.completed() < outcome.control.total()
