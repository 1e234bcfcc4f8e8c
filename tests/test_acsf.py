"""ACSF values: closed forms, a direct NumPy oracle, invariances, supercells,
and bitwise identity across thread counts, batch paths and caches."""

import math

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure

BIG = np.eye(3) * 30.0  # no periodic image within any cut-off used here


def fc(r, r_cut):
    return 0.5 * (math.cos(math.pi * r / r_cut) + 1.0)


def calculator(species, r_cut=6.0, g2=(), g3=(), g4=(), g5=(), num_threads=0):
    o = kc.AcsfOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.g2_params = [x for p in g2 for x in p]
    o.g3_params = list(g3)
    o.g4_params = [x for p in g4 for x in p]
    o.g5_params = [x for p in g5 for x in p]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(g2), len(g3), len(g4), len(g5)
    o.num_threads = num_threads
    return kc.AcsfCalculator(o)


def acsf_oracle(numbers, positions, cell, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """Direct evaluation over every periodic image within the cut-off."""
    numbers = np.asarray(numbers)
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    n = len(species)
    width = 1 + len(g2) + len(g3)
    n_ang = len(g4) + len(g5)
    F = n * width + n * (n + 1) // 2 * n_ang
    index = {z: i for i, z in enumerate(species)}
    species_index = np.array([index[z] for z in numbers])
    frac = positions @ np.linalg.inv(cell)
    spread = frac.max(0) - frac.min(0) if len(frac) else np.zeros(3)
    reach = np.ceil(r_cut * np.linalg.norm(np.linalg.inv(cell), axis=0) + spread).astype(int) + 1
    grid = np.array(np.meshgrid(*[np.arange(-m, m + 1) for m in reach], indexing="ij")).reshape(3, -1).T
    images = (positions[None, :, :] + (grid @ cell)[:, None, :]).reshape(-1, 3)
    image_atom = np.tile(np.arange(len(positions)), len(grid))
    image_zero = np.repeat((grid == 0).all(1), len(positions))
    f = lambda r: 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)
    out = np.zeros((len(positions), F))
    for i in range(len(positions)):
        d = images - positions[i]
        r = np.sqrt((d * d).sum(1))
        keep = (r <= r_cut) & ~((image_atom == i) & image_zero)
        d, r, s = d[keep], r[keep], species_index[image_atom[keep]]
        c = f(r)
        for sp in range(n):
            m = s == sp
            block = out[i, sp * width:(sp + 1) * width]
            block[0] = c[m].sum()
            for k, (eta, rs) in enumerate(g2):
                block[1 + k] = (np.exp(-eta * (r[m] - rs) ** 2) * c[m]).sum()
            for k, kappa in enumerate(g3):
                block[1 + len(g2) + k] = (np.cos(kappa * r[m]) * c[m]).sum()
        if not n_ang:
            continue
        j, k = np.triu_indices(len(r), 1)
        ok = (r[j] > 0) & (r[k] > 0)
        j, k = j[ok], k[ok]
        rjk = np.linalg.norm(d[k] - d[j], axis=1)
        cos = np.clip((d[j] * d[k]).sum(1) / (r[j] * r[k]), -1, 1)
        cjk = np.where(rjk <= r_cut, f(rjk), 0.0)
        lo, hi = np.minimum(s[j], s[k]), np.maximum(s[j], s[k])
        base = n * width + (lo + hi * (hi + 1) // 2) * n_ang
        for q, (eta, zeta, lam) in enumerate(list(g4) + list(g5)):
            kk = ((1 + lam * cos) / 2) ** zeta
            if q < len(g4):
                term = 2 * kk * np.exp(-eta * (r[j] ** 2 + r[k] ** 2 + rjk ** 2)) * c[j] * c[k] * cjk
            else:
                term = 2 * kk * np.exp(-eta * (r[j] ** 2 + r[k] ** 2)) * c[j] * c[k]
            np.add.at(out[i], base + q, term)
    return out


PARAMS = dict(
    g2=[(0.5, 0.0), (1.2, 1.5), (0.05, -0.5)],
    g3=[0.7, -1.3],
    # shared etas and a shared (zeta, lambda): both G4 caches are in use
    g4=[(0.3, 1.0, 1.0), (0.3, 2.0, -1.0), (0.1, 2.5, 1.0), (0.05, 1.0, 1.0)],
    g5=[(0.2, 1.0, -1.0), (0.05, 2.5, 1.0), (0.1, 2.0, 3.0)],
)


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(7)
    return [random_structure(rng, n, species=(1, 8, 6), scale=s, skew=0.25)
            for n, s in [(5, 4.0), (9, 5.5), (1, 3.0), (12, 6.0)]]


def compute(calc, structs, control=None):
    return calc.compute(**make_batch(structs), control=control)


def test_two_atoms_radial_closed_form():
    r, r_cut = 1.7, 5.0
    calc = calculator([1, 8], r_cut, g2=[(0.8, 1.1)], g3=[2.3])
    out = compute(calc, [([1, 8], [[1, 1, 1], [1 + r, 1, 1]], BIG)])
    c = fc(r, r_cut)
    expect = [c, math.exp(-0.8 * (r - 1.1) ** 2) * c, math.cos(2.3 * r) * c]
    np.testing.assert_allclose(out[0], [0, 0, 0] + expect, rtol=1e-14)
    np.testing.assert_allclose(out[1], expect + [0, 0, 0], rtol=1e-14)


@pytest.mark.parametrize("zeta", [1.0, 2.0, 2.5])  # the three branches of the angular power
def test_right_angle_gives_two_to_minus_zeta(zeta):
    a, b, eta, r_cut = 1.2, 1.7, 0.3, 6.0
    calc = calculator([1], r_cut, g4=[(eta, zeta, 1.0)], g5=[(eta, zeta, -1.0)])
    out = compute(calc, [([1, 1, 1], [[2, 2, 2], [2 + a, 2, 2], [2, 2 + b, 2]], BIG)])
    rjk = math.hypot(a, b)
    k = 2.0 ** -zeta
    g4 = 2 * k * math.exp(-eta * 2 * (a * a + b * b)) * fc(a, r_cut) * fc(b, r_cut) * fc(rjk, r_cut)
    g5 = 2 * k * math.exp(-eta * (a * a + b * b)) * fc(a, r_cut) * fc(b, r_cut)
    np.testing.assert_allclose(out[0], [fc(a, r_cut) + fc(b, r_cut), g4, g5], rtol=1e-13)


def test_periodic_images_of_one_atom():
    # Cube of edge 4, cut-off 4.5: six images at 4 form 12 right angles (r_jk = 5.66 > r_cut,
    # so G4 gets nothing) and 3 straight angles; G5 still gets every pair.
    eta, r_cut = 0.02, 4.5
    g5 = [(eta, 1.0, 1.0), (eta, 1.0, -1.0), (eta, 2.0, 3.0)]
    calc = calculator([14], r_cut, g4=[(eta, 1.0, 1.0)], g5=g5)
    out = compute(calc, [([14], [[0.3, 0.2, 0.1]], np.eye(3) * 4.0)])
    c = fc(4.0, r_cut)
    e = math.exp(-32 * eta) * c * c
    # K per (12 right, 3 straight): (1/2, 0), (1/2, 1), (1/4, 1)
    np.testing.assert_allclose(out[0], [6 * c, 0.0, 2 * e * 6, 2 * e * 9, 2 * e * 6], rtol=1e-12, atol=1e-15)


def test_lone_atom_cutoff_edge_and_coincident_atoms():
    r_cut = 3.0
    calc = calculator([1], r_cut, g2=[(0.5, 0.4)], g3=[1.1], g4=[(0.1, 1.0, 1.0)], g5=[(0.1, 1.0, 1.0)])
    lone = compute(calc, [([1], [[1, 1, 1]], BIG)])
    assert lone.tolist() == [[0.0] * 5]
    # A neighbour exactly at the cut-off adds nothing, and its pairs add 0.
    edge = compute(calc, [([1, 1, 1], [[1, 1, 1], [4, 1, 1], [1, 2, 1]], BIG)])
    c = fc(1.0, r_cut)
    np.testing.assert_allclose(edge[0, :3], [c, math.exp(-0.5 * 0.36) * c, math.cos(1.1) * c], rtol=1e-14)
    assert edge[0, 3:].tolist() == [0.0, 0.0]
    # A distinct atom at distance 0 counts fully in the radial terms and in no angular pair.
    same = compute(calc, [([1, 1, 1], [[1, 1, 1], [1, 1, 1], [1, 2, 1]], BIG)])
    np.testing.assert_allclose(same[0, :3], [1 + c, math.exp(-0.5 * 0.16) + math.exp(-0.5 * 0.36) * c,
                                             1 + math.cos(1.1) * c], rtol=1e-14)
    assert same[0, 3:].tolist() == [0.0, 0.0]


def test_matches_direct_oracle(structures):
    species = [1, 8, 6]
    calc = calculator(species, 4.5, **PARAMS)
    out = compute(calc, structures)
    expect = np.concatenate([acsf_oracle(z, p, c, species, 4.5, **PARAMS) for z, p, c in structures])
    assert out.shape == (sum(len(z) for z, _, _ in structures), calc.feature_count)
    np.testing.assert_allclose(out, expect, rtol=1e-10, atol=1e-12)


def test_species_pair_blocks_follow_pair_index():
    # Three species, G4 only: block of pair (a, b) starts at 3W + p n_g4, p = a + b(b+1)/2.
    species, n_g4 = [1, 6, 8], 2
    calc = calculator(species, 6.0, g4=[(0.1, 1.0, 1.0), (0.2, 2.0, -1.0)])
    z = [1, 6, 6, 8]
    pos = [[1, 1, 1], [2.1, 1.2, 1], [1.1, 2.3, 1.2], [1.4, 1.3, 2.5]]
    out = compute(calc, [(z, pos, BIG)])
    width = 1

    def blocks(row):
        ang = row[3 * width:].reshape(-1, n_g4)
        return {p for p in range(len(ang)) if np.any(ang[p] != 0)}

    assert blocks(out[0]) == {2, 4}       # H sees {C, C} and {C, O}
    assert blocks(out[1]) == {1, 3, 4}    # C sees {H, C}, {H, O}, {C, O}
    assert np.all(out[1, 3 + 3 * n_g4:3 + 4 * n_g4] != 0)  # pair (0, 2) at 3W + 3 n_g4
    assert np.all(out[0, 3 + 2 * n_g4:3 + 3 * n_g4] != 0)  # pair (1, 1) at 3W + 2 n_g4


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


@pytest.mark.parametrize("move", ["rotate", "translate", "permute"])
def test_invariances(structures, move):
    rng = np.random.default_rng(11)
    calc = calculator([1, 8, 6], 4.5, **PARAMS)
    base = compute(calc, structures)
    moved, order = [], []
    start = 0
    for z, p, c in structures:
        perm = np.arange(len(z))
        if move == "rotate":
            rot = random_rotation(rng)
            p, c = p @ rot.T, c @ rot.T
        elif move == "translate":
            p = p + rng.uniform(-3, 3, 3)
        else:
            perm = rng.permutation(len(z))
            z, p = np.asarray(z)[perm], p[perm]
        moved.append((z, p, c))
        order.extend(start + perm)
        start += len(z)
    np.testing.assert_allclose(compute(calc, moved), base[order], rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("repeat", [(2, 1, 1), (2, 2, 2)])
def test_supercell_repeats_primitive_rows(repeat):
    rng = np.random.default_rng(3)
    z, p, c = diamond_silicon()
    p = p + rng.normal(0, 0.05, p.shape)
    calc = calculator([14], 6.0, **PARAMS)
    prim = compute(calc, [(z, p, c)])
    cells = [np.array([i, j, k]) for i in range(repeat[0]) for j in range(repeat[1]) for k in range(repeat[2])]
    big_p = np.concatenate([p + t @ c for t in cells])
    big = compute(calc, [(np.tile(z, len(cells)), big_p, np.diag(repeat) @ c)])
    np.testing.assert_allclose(big, np.tile(prim, (len(cells), 1)), rtol=1e-10, atol=1e-12)


def test_bitwise_identical_across_threads_and_paths(structures):
    outs = {}
    for threads in (1, 4, 0):
        calc = calculator([1, 8, 6], 4.5, num_threads=threads, **PARAMS)
        outs[threads] = (compute(calc, structures), [compute(calc, [s]) for s in structures])
    batch1, alone1 = outs[1]
    for batch, alone in outs.values():
        assert np.array_equal(batch, batch1)
        for a, b in zip(alone, alone1):
            assert np.array_equal(a, b)
    assert np.array_equal(np.concatenate(alone1), batch1)


def test_g4_caches_equal_single_function_calculators(structures):
    species = [1, 8, 6]
    g4 = PARAMS["g4"]
    full = compute(calculator(species, 4.5, g4=g4), structures)
    n = len(species)
    for q, params in enumerate(g4):
        alone = compute(calculator(species, 4.5, g4=[params]), structures)
        assert np.array_equal(full[:, :n], alone[:, :n])
        assert np.array_equal(full[:, n + q::len(g4)], alone[:, n:])


def test_cosine_clamped_for_nearly_antiparallel_images():
    # Search small cells whose image vectors round |cos| past 1, then check that a
    # non-integer zeta still gives finite rows equal to the clamped oracle.
    rng = np.random.default_rng(0)
    one = np.zeros((1, 3))
    for _ in range(100):
        cell = np.eye(3) * 2.0 + rng.uniform(-0.4, 0.4, (3, 3))
        _, nb, sh, vec, d2 = kc.build_neighbor_graph(np.array([1], np.int32), one, cell, np.ones(3, np.int32), 3.0)
        keep = ~((nb == 0) & (sh == 0).all(1))
        v, r = vec[keep], np.sqrt(d2[keep])
        dot = (v[:, None, 0] * v[None, :, 0] + v[:, None, 1] * v[None, :, 1]) + v[:, None, 2] * v[None, :, 2]
        if (np.abs(dot / (r[:, None] * r[None, :])) > 1).any():
            break
    else:
        pytest.fail("no cell with a rounded cosine beyond 1 found")
    params = dict(g4=[(0.1, 2.5, 1.0), (0.1, 2.5, -1.0)], g5=[(0.1, 2.5, 1.0), (0.1, 2.5, -1.0)])
    out = compute(calculator([1], 3.0, **params), [([1], one, cell)])
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out, acsf_oracle([1], one, cell, [1], 3.0, **params), rtol=1e-10, atol=1e-12)
