"""SOAPTurbo rows: a direct NumPy assembly from the per-neighbour
coefficients, compression maps, normalisation, invariances and threads."""

import math

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure
from soap_turbo_helpers import turbo_fields

SQRT2 = 1.4142135623730951


def calculator(fields):
    o = kc.SoapTurboOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    return kc.SoapTurboCalculator(o)


def two_species(alpha_max=(3, 4), **extra):
    return turbo_fields(species=[8, 14], alpha_max=alpha_max, l_max=4, rcut_hard=3.6, rcut_soft=3.0, nf=2.0,
                        atom_sigma_r=[0.4, 0.5], atom_sigma_r_scaling=[0.05, 0.1], atom_sigma_t=[0.45, 0.5],
                        atom_sigma_t_scaling=[0.02, 0.0], amplitude_scaling=[1.0, 2.0], central_weight=[1.0, 0.5],
                        radial_enhancement=1, **extra)


def structure(seed=3, n=7):
    return random_structure(np.random.default_rng(seed), n, species=(8, 14), scale=4.0)


def full_spectra(fields, z, pos, cell):
    """Unnormalised full power spectra of every atom, assembled directly."""
    species, alpha, L = fields["species"], fields["alpha_max"], fields["l_max"]
    first = {}
    for i, s in enumerate(species):
        first.setdefault(s, i)
    start = np.concatenate([[0], np.cumsum(alpha)])
    N, nlm = start[-1], (L + 1) * (L + 2) // 2
    off, nbr, shifts, vecs, d2 = kc.build_neighbor_graph(z, pos, cell, np.ones(3, np.int32), fields["rcut_hard"])
    spectra = []
    for t in range(len(z)):
        s = first[int(z[t])]
        c = np.zeros((N, nlm), complex)

        def add(sp, r, v, central):
            R = np.array(kt.soap_turbo_radial_coefficients(fields, sp, r, central))
            Y = kt.soap_turbo_angular_coefficients(fields, sp, r, list(v))
            c[start[sp]:start[sp + 1]] += np.outer(R, Y) * 4 * math.pi

        add(s, 0.0, [0.0, 0.0, 0.0], True)
        for e in range(off[t], off[t + 1]):
            if nbr[e] == t and not shifts[e].any():
                continue
            add(first[int(z[nbr[e]])], math.sqrt(d2[e]), vecs[e], False)
        if fields.get("basis", 0) == 1 and fields["central_weight"][s] != 0:
            c[start[s]:start[s + 1], 0] += kt.soap_turbo_central_gaussian_term(fields, s)
        p = []
        for i in range(N):
            for j in range(i, N):
                for l in range(L + 1):
                    k = slice(l * (l + 1) // 2, l * (l + 1) // 2 + l + 1)
                    w = np.full(l + 1, 2.0)
                    w[0] = 1.0
                    if i != j:
                        w *= SQRT2
                    p.append(np.sum((c[i, k] * np.conj(c[j, k])).real * w))
        spectra.append(np.array(p))
    return np.array(spectra)


def normalised(rows):
    norm = np.linalg.norm(rows, axis=1, keepdims=True)
    return np.where(norm < 1e-5, rows, rows / np.where(norm == 0, 1, norm))


@pytest.mark.parametrize("basis", [0, 1])
def test_rows_match_direct_assembly(basis):
    fields = two_species(basis=basis)
    z, pos, cell = structure()
    rows = calculator(fields).compute(**make_batch([(z, pos, cell)]))
    np.testing.assert_allclose(rows, normalised(full_spectra(fields, z, pos, cell)), rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-14)


def mixed_map_reference(alpha, S, L, X, Y):
    """The X_Y compression written out as a dense matrix from its definition."""
    d, o = (alpha if X >= 1 else 1), (alpha if X == 2 else 1)
    t, u = (S if Y >= 1 else 1), (S if Y == 2 else 1)
    N = S * alpha
    pairs = [(i, j) for i in range(N) for j in range(i, N)]
    w = lambda i: (i % alpha) % d + d * ((i // alpha) % t)  # noqa: E731
    D = lambda j: (j % alpha) % o + o * ((j // alpha) % u)  # noqa: E731
    if X != 1 and Y != 1:
        P = d * t
        F = (L + 1) * P * (P + 1) // 2
    else:
        F = (L + 1) * u * t * o * d
    M = np.zeros((F, len(pairs) * (L + 1)))
    for q2, (i, j) in enumerate(pairs):
        for l in range(L + 1):
            q = q2 * (L + 1) + l
            if X != 1 and Y != 1:
                a, b = sorted((w(i), D(j)))
                row = (L + 1) * (a * (2 * P - a + 1) // 2 + (b - a)) + l
                M[row, q] += SQRT2 if (i != j and a == b) else 1.0
            else:
                r1 = (L + 1) * (w(i) * o * u + D(j)) + l
                r2 = (L + 1) * (w(j) * o * u + D(i)) + l
                if i == j:
                    M[r1, q] += 1.0
                elif r1 == r2:
                    M[r1, q] += SQRT2
                else:
                    M[r1, q] += 1 / SQRT2
                    M[r2, q] += 1 / SQRT2
    return M


@pytest.fixture(scope="module")
def equal_blocks():
    fields = two_species(alpha_max=[3, 3])
    z, pos, cell = structure()
    return fields, (z, pos, cell), full_spectra(fields, z, pos, cell)


@pytest.mark.parametrize("mode", [f"{x}_{y}" for x in range(3) for y in range(3)])
def test_mixed_compression_against_its_definition(mode, equal_blocks):
    fields, (z, pos, cell), full = equal_blocks
    rows = calculator(dict(fields, compression=mode)).compute(**make_batch([(z, pos, cell)]))
    M = mixed_map_reference(3, 2, fields["l_max"], int(mode[0]), int(mode[2]))
    np.testing.assert_allclose(rows, normalised(full @ M.T), rtol=1e-9, atol=1e-12)


def test_two_two_equals_no_compression_bitwise():
    fields = two_species(alpha_max=[4, 4])
    batch = make_batch([structure()])
    np.testing.assert_array_equal(calculator(dict(fields, compression="2_2")).compute(**batch),
                                  calculator(fields).compute(**batch))
    starts, index, weight = kt.soap_turbo_feature_map(dict(fields, compression="2_2"))
    assert starts == list(range(len(index) + 1)) and index == list(range(len(index))) and set(weight) == {1.0}


def test_zero_zero_with_one_species():
    fields = turbo_fields(alpha_max=[4], l_max=3, rcut_hard=3.5, rcut_soft=3.5)
    z, pos, cell = diamond_silicon()
    pos = pos + np.random.default_rng(4).normal(0, 0.1, pos.shape)
    full = full_spectra(fields, z, pos, cell).reshape(len(z), 10, 4)
    pairs = [(i, j) for i in range(4) for j in range(i, 4)]
    expect = sum(full[:, q] * (1.0 if i == j else SQRT2) for q, (i, j) in enumerate(pairs))
    rows = calculator(dict(fields, compression="0_0")).compute(**make_batch([(z, pos, cell)]))
    np.testing.assert_allclose(rows, normalised(expect), rtol=1e-12)


def test_trivial_keeps_pairs_with_a_block_start():
    fields = two_species()
    z, pos, cell = structure()
    full = full_spectra(fields, z, pos, cell)
    L1, N = 5, 7
    keep = [(i in (0, 3) or j in (0, 3)) for i in range(N) for j in range(i, N) for _ in range(L1)]
    rows = calculator(dict(fields, compression="Trivial")).compute(**make_batch([(z, pos, cell)]))
    np.testing.assert_allclose(rows, normalised(full[:, keep]), rtol=1e-10, atol=1e-13)
    one = turbo_fields(alpha_max=[5], l_max=3)
    assert calculator(dict(one, compression="trivial")).feature_count == 4 * 5


def isolated(z=14):
    return make_batch([([z], [[0.0, 0.0, 0.0]], np.eye(3) * 9.0)])


def test_isolated_centre():
    # Poly3: only l = 0 of its own block, unit length; no centre weight: zero.
    fields = turbo_fields(species=[14, 8], alpha_max=[3, 2], l_max=2)
    row = calculator(fields).compute(**isolated())[0]
    assert np.linalg.norm(row) == pytest.approx(1.0, rel=1e-15)
    full = np.zeros((5 * 6 // 2, 3))
    full[[0, 1, 2, 5, 6, 9], 0] = 1  # pairs within the first block, l = 0
    assert set(np.flatnonzero(row)) <= set(np.flatnonzero(full.ravel()))
    assert not calculator(dict(fields, central_weight=[0.0, 1.0])).compute(**isolated()).any()
    assert not calculator(dict(fields, basis=1, central_weight=[0.0, 1.0])).compute(**isolated()).any()
    gauss = calculator(dict(fields, basis=1)).compute(**isolated())[0]
    assert np.linalg.norm(gauss) == pytest.approx(1.0, rel=1e-15)


def test_rows_below_the_threshold_stay_as_they_are():
    fields = turbo_fields(alpha_max=[3], l_max=2)
    tiny = calculator(dict(fields, central_weight=[1e-7])).compute(**isolated())[0]
    unit = calculator(fields).compute(**isolated())[0]
    assert 0 < np.linalg.norm(tiny) < 1e-5
    np.testing.assert_allclose(tiny / np.linalg.norm(tiny), unit, rtol=1e-12)
    np.testing.assert_allclose(tiny, unit * np.linalg.norm(tiny), rtol=1e-12)


def test_central_species_selects_rows():
    fields = two_species()
    z, pos, cell = structure(n=9)
    batch = make_batch([(z, pos, cell)])
    every = calculator(fields).compute(**batch)
    only = calculator(dict(fields, central_species=[14, 14])).compute(**batch)
    central = z == 14
    assert central.any() and not central.all()
    np.testing.assert_array_equal(only[central], every[central])
    assert not only[~central].any()


def rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def test_invariances():
    fields = two_species()
    z, pos, cell = structure(n=8)
    calc = calculator(fields)
    base = calc.compute(**make_batch([(z, pos, cell)]))
    R = rotation(5)
    rotated = calc.compute(**make_batch([(z, pos @ R.T, cell @ R.T)]))
    np.testing.assert_allclose(rotated, base, rtol=1e-9, atol=1e-12)
    moved = calc.compute(**make_batch([(z, pos + np.array([0.3, -1.7, 2.2]), cell)]))
    np.testing.assert_allclose(moved, base, rtol=1e-9, atol=1e-12)
    perm = np.random.default_rng(2).permutation(len(z))
    permuted = calc.compute(**make_batch([(z[perm], pos[perm], cell)]))
    np.testing.assert_allclose(permuted, base[perm], rtol=1e-12, atol=1e-14)
    big = np.vstack([pos, pos + cell[0]])
    supercell = calc.compute(**make_batch([(np.concatenate([z, z]), big, cell * np.array([[2], [1], [1]]))]))
    np.testing.assert_allclose(supercell, np.vstack([base, base]), rtol=1e-9, atol=1e-12)


def test_rows_independent_of_threads_and_batch():
    fields = two_species(compression="1_0", alpha_max=[3, 3])
    structures = [structure(seed=s, n=5 + s) for s in range(6)]
    batch = make_batch(structures)
    one = calculator(dict(fields, num_threads=1)).compute(**batch)
    many = calculator(dict(fields, num_threads=4)).compute(**batch)
    np.testing.assert_array_equal(one, many)
    alone = calculator(fields).compute(**make_batch([structures[3]]))
    start = sum(len(s[0]) for s in structures[:3])
    np.testing.assert_array_equal(alone, one[start:start + len(structures[3][0])])
