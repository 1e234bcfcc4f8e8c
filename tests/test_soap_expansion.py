"""Expansion coefficients of one centre against independent NumPy oracles."""

import math

import numpy as np
import pytest
from scipy.special import spherical_in

import _kelvane_core as kc
import _kelvane_testing as kt
from soap_helpers import as_dict, options, real_harmonics

CELL = np.eye(3) * 9.0


def cluster(rng, species=(1, 8), n=4, spread=1.6):
    """A few atoms near the middle of a large cell, so each centre sees only its cluster."""
    numbers = np.asarray(rng.choice(species, n), np.int32)
    numbers[:2] = species[:2] if len(species) > 1 else species[0]
    positions = 4.5 + rng.uniform(-spread, spread, (n, 3))
    return numbers, positions


def entries(o, numbers, positions, centre):
    cutoff = o.r_cut + o.sigma * math.sqrt(-2.0 * math.log(0.001))
    offsets, neighbors, shifts, vectors, _ = kc.build_neighbor_graph(numbers, positions, CELL, np.ones(3, np.int32), cutoff)
    rows = slice(offsets[centre], offsets[centre + 1])
    self_entry = (neighbors[rows] == centre) & (np.abs(shifts[rows]).sum(1) == 0)
    return neighbors[rows], vectors[rows], self_entry


def weights(o, r, is_self, species_index):
    w = np.ones_like(r)
    if o.weighting_has_function:
        x = r / o.weighting_r0
        c, d, m = o.weighting_c, o.weighting_d, o.weighting_m
        if o.weighting_function == 1:
            w = np.where(r > o.weighting_r0, 0.0, c * np.maximum(1 + 2 * x**3 - 3 * x**2, 0.0) ** m)
        elif o.weighting_function == 2:
            with np.errstate(divide="ignore"):  # the centre's own entry, replaced by w0
                w = c / (x**m + d)
        else:
            w = c / (np.exp(-x) + d)
    if o.weighting_has_w0:
        w = np.where(is_self, o.weighting_w0, w)
    if o.species_weights:
        w = w * np.asarray(o.species_weights)[species_index]
    return w


def channels_of(o, numbers, neighbors):
    index = {z: k for k, z in enumerate(o.species)}
    species_index = np.array([index[z] for z in numbers[neighbors]])
    channel = np.zeros_like(species_index) if o.compression == 1 else species_index
    n_channels = 1 if o.compression == 1 else len(o.species)
    return species_index, channel, n_channels


def gaussian_oracle(o, numbers, positions, centre):
    neighbors, v, is_self = entries(o, numbers, positions, centre)
    species_index, channel, C = channels_of(o, numbers, neighbors)
    r = np.linalg.norm(v, axis=1)
    w = weights(o, r, is_self, species_index)
    n, L = o.n_max, o.l_max + 1
    c = 1 / (2 * o.sigma**2)
    alphas = np.reshape(o.alphas, (L, n))
    betas = np.reshape(o.betas, (L, n, n))
    Y = real_harmonics(o.l_max, v)
    out = np.zeros((C, n, L * L))
    for l in range(L):
        lm = slice(l * l, (l + 1) ** 2)
        A = c**l * (alphas[l] + c) ** (-l - 1.5)
        B = alphas[l] * c / (alphas[l] + c)
        T = A[None, :] * np.exp(-np.outer(r**2, B))  # (K, k)
        R = Y[:, lm] * (r**l)[:, None]  # (K, 2l+1)
        for ch in range(C):
            sel = channel == ch
            proj = (T[sel] * w[sel, None]).T @ R[sel]  # (k, 2l+1)
            out[ch, :, lm] = math.pi**1.5 * betas[l] @ proj
    return out


def polynomial_oracle(o, numbers, positions, centre):
    neighbors, v, is_self = entries(o, numbers, positions, centre)
    species_index, channel, C = channels_of(o, numbers, neighbors)
    r = np.linalg.norm(v, axis=1)
    w = weights(o, r, is_self, species_index)
    grid, gw = np.asarray(o.radial_grid), np.asarray(o.radial_weights)
    g = np.reshape(o.radial_values, (o.n_max, len(grid)))
    a = 1 / (2 * o.sigma**2)
    Y = real_harmonics(o.l_max, np.where(r[:, None] > 0, v, [0, 0, 1.0]))
    out = np.zeros((C, o.n_max, (o.l_max + 1) ** 2))
    for l in range(o.l_max + 1):
        radial = np.exp(-a * (r[:, None] ** 2 + grid[None, :] ** 2)) * spherical_in(l, 2 * a * np.outer(r, grid))
        for ch in range(C):
            sel = channel == ch
            dens = 4 * math.pi * (Y[sel, l * l:(l + 1) ** 2] * w[sel, None]).T @ radial[sel]  # (2l+1, G)
            out[ch, :, l * l:(l + 1) ** 2] = (g * grid**2 * gw) @ dens.T
    return out


def coefficients(o, numbers, positions, centre):
    return kt.soap_centre_coefficients(as_dict(o), numbers, positions, CELL.ravel(), centre)


WEIGHTINGS = [
    dict(),
    dict(weighting_has_function=True, weighting_function=1, weighting_r0=2.5, weighting_c=1.5, weighting_m=2.5),
    dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.2, weighting_c=0.7, weighting_d=0.3,
         weighting_m=2.0),
    dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.2, weighting_d=0.0, weighting_m=3.0,
         weighting_has_w0=True, weighting_w0=0.4),
    dict(weighting_has_function=True, weighting_function=3, weighting_r0=0.8, weighting_c=2.0, weighting_d=0.5),
    dict(weighting_has_w0=True, weighting_w0=0.0),
    dict(species_weights=[0.5, -1.25]),
]


@pytest.mark.parametrize("l_max", [2, 3, 4, 5, 6, 7])
@pytest.mark.parametrize("weighting", range(len(WEIGHTINGS)))
@pytest.mark.parametrize("compression", [0, 1])
def test_gaussian_coefficients_match_closed_form(l_max, weighting, compression):
    rng = np.random.default_rng(10 * l_max + weighting)
    numbers, positions = cluster(rng)
    o = options(species=(1, 8), n_max=3, l_max=l_max, r_cut=3.0, sigma=0.45, compression=compression,
                **WEIGHTINGS[weighting])
    for centre in range(len(numbers)):
        got = coefficients(o, numbers, positions, centre)
        want = gaussian_oracle(o, numbers, positions, centre)
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("l_max", [3, 4, 6, 8, 12, 20])
@pytest.mark.parametrize("weighting", [0, 2, 6])
def test_polynomial_coefficients_match_bessel_form(l_max, weighting):
    rng = np.random.default_rng(l_max + 7 * weighting)
    numbers, positions = cluster(rng, n=3, spread=1.2)
    o = options(species=(1, 8), n_max=3, l_max=l_max, r_cut=3.0, sigma=0.45, basis="polynomial",
                **WEIGHTINGS[weighting])
    for centre in range(len(numbers)):
        got = coefficients(o, numbers, positions, centre)
        want = polynomial_oracle(o, numbers, positions, centre)
        # every degree to near rounding, also where i_l(2 a r r_i) is tiny next to i_0
        for l in range(l_max + 1):
            block = slice(l * l, (l + 1) ** 2)
            np.testing.assert_allclose(got[..., block], want[..., block], rtol=1e-11,
                                       atol=1e-13 * np.abs(want[..., block]).max())


def test_gaussian_coefficient_equals_density_overlap_quadrature():
    """c[n][lm] = sum_k beta_lnk * integral of rho(r) r^l exp(-alpha_lk r^2) Y_lm(r) over space."""
    numbers = np.array([14, 14], np.int32)
    positions = np.array([[4.5, 4.5, 4.5], [5.3, 4.1, 5.4]])
    o = options(n_max=2, l_max=3, r_cut=3.0, sigma=0.5)
    got = coefficients(o, numbers, positions, 0)[0]
    neighbors, v, _ = entries(o, numbers, positions, 0)
    assert len(v) == 2  # the centre and its one neighbour
    c = 1 / (2 * o.sigma**2)
    x, wr = np.polynomial.legendre.leggauss(80)
    rr, wr = 3.5 * (x + 1), 3.5 * wr
    ct, wt = np.polynomial.legendre.leggauss(48)
    phi = np.arange(96) * 2 * np.pi / 96
    R, CT, PHI = np.meshgrid(rr, ct, phi, indexing="ij")
    ST = np.sqrt(1 - CT**2)
    pts = np.stack([R * ST * np.cos(PHI), R * ST * np.sin(PHI), R * CT], -1).reshape(-1, 3)
    wq = (wr[:, None, None] * rr[:, None, None] ** 2 * wt[None, :, None] * (2 * np.pi / 96)).repeat(96, 2).ravel()
    rho = sum(np.exp(-c * ((pts - ve) ** 2).sum(1)) for ve in v)
    Y = real_harmonics(o.l_max, pts)
    alphas = np.reshape(o.alphas, (o.l_max + 1, o.n_max))
    betas = np.reshape(o.betas, (o.l_max + 1, o.n_max, o.n_max))
    rn = np.linalg.norm(pts, axis=1)
    want = np.zeros_like(got)
    for l in range(o.l_max + 1):
        prim = np.array([rn**l * np.exp(-a * rn**2) for a in alphas[l]])  # (k, P)
        overlap = (prim * rho * wq) @ Y[:, l * l:(l + 1) ** 2]  # (k, 2l+1)
        want[:, l * l:(l + 1) ** 2] = betas[l] @ overlap
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10)


def test_lone_centre_closed_forms():
    numbers, positions = np.array([14], np.int32), np.array([[1.0, 2.0, 3.0]])
    g = options(n_max=2, l_max=2, r_cut=3.0, sigma=0.5)
    got = coefficients(g, numbers, positions, 0)[0]
    c = 1 / (2 * 0.25)
    alphas, betas = np.reshape(g.alphas, (3, 2)), np.reshape(g.betas, (3, 2, 2))
    A0 = (alphas[0] + c) ** -1.5
    np.testing.assert_allclose(got[:, 0], math.pi**1.5 * betas[0] @ A0 * 0.28209479177387814, rtol=1e-14)
    assert not got[:, 1:].any()
    p = options(n_max=2, l_max=2, r_cut=3.0, sigma=0.5, basis="polynomial")
    got = coefficients(p, numbers, positions, 0)[0]
    grid, gw = np.asarray(p.radial_grid), np.asarray(p.radial_weights)
    g_values = np.reshape(p.radial_values, (2, -1))
    want = (g_values * grid**2 * gw) @ (4 * math.pi * 0.28209479177387814 * np.exp(-c * grid**2))
    np.testing.assert_allclose(got[:, 0], want, rtol=1e-13)
    assert not got[:, 1:].any()


def test_grid_radius_zero_uses_the_limit():
    numbers = np.array([14, 14], np.int32)
    positions = np.array([[4.5, 4.5, 4.5], [5.5, 4.5, 4.8]])
    o = options(n_max=2, l_max=2, r_cut=3.0, sigma=0.5, basis="polynomial")
    grid = np.asarray(o.radial_grid)
    grid[0] = 0.0
    o.radial_grid = grid.tolist()
    got = coefficients(o, numbers, positions, 0)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, polynomial_oracle(o, numbers, positions, 0), rtol=1e-11, atol=1e-14)


def test_polynomial_cutoff_base_is_clamped_just_inside_r0():
    d = 1.3
    numbers = np.array([14, 14], np.int32)
    positions = np.array([[4.0, 4.0, 4.0], [4.0 + d, 4.0, 4.0]])
    r = np.linalg.norm(positions[1] - positions[0])
    # an r0 just above r at which the cut-off polynomial rounds below zero
    r0 = next(r0 for r0 in r * (1 + np.arange(1, 4000) * 2.0**-52)
              if (lambda x: ((x + x) * x * x + 1.0) - 3.0 * x * x)(r / r0) < 0.0)
    o = options(n_max=2, l_max=2, r_cut=3.0, sigma=0.5, weighting_has_function=True, weighting_function=1,
                weighting_r0=float(r0), weighting_m=1.5)
    got = coefficients(o, numbers, positions, 0)
    assert np.isfinite(got).all()
    alone = coefficients(o, numbers[:1], positions[:1], 0)
    np.testing.assert_array_equal(got, alone)  # the neighbour's weight is exactly 0


def test_overflowing_weight_is_refused():
    numbers = np.array([14, 14], np.int32)
    positions = np.array([[4.0, 4.0, 4.0], [5.0, 4.0, 4.0]])
    # exponential weight with d = 0 is c * exp(r / r0): infinite for r / r0 > 709.8
    o = options(n_max=2, l_max=2, r_cut=3.0, sigma=0.5, weighting_has_function=True, weighting_function=3,
                weighting_r0=1e-3, weighting_d=0.0)
    with pytest.raises(ValueError, match="^invalid SOAP weighting parameters$"):
        coefficients(o, numbers, positions, 0)


@pytest.mark.parametrize("l_max", [3, 4])
def test_batched_harmonics_match_definition(l_max):
    rng = np.random.default_rng(l_max)
    v = np.vstack([rng.normal(size=(20, 3)) * 2.0, [[0, 0, 0], [0, 0, -2.0], [1.0, 0, 0]]])
    got = kt.soap_batch_harmonics(l_max, v)
    r = np.linalg.norm(v, axis=1)
    safe = np.where(r[:, None] > 0, v, [0, 0, 1.0])
    degree = np.concatenate([[l] * (2 * l + 1) for l in range(l_max + 1)])
    want = (real_harmonics(l_max, safe) * r[:, None] ** degree).T
    want[:, r == 0] = 0.0
    want[0, r == 0] = 0.28209479177387814
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("gap", [1e-13, 1e-8, 1e-4])
def test_near_coincident_neighbour_polynomial(gap):
    """A neighbour just beyond the centre's own radius: i_l(z) at tiny z, no cancellation."""
    numbers = np.array([14, 14, 14], np.int32)
    positions = np.array([[4.5, 4.5, 4.5], [4.5 + gap * 0.6, 4.5 - gap * 0.8, 4.5], [5.4, 4.0, 5.1]])
    o = options(n_max=3, l_max=6, r_cut=3.0, sigma=0.5, basis="polynomial")
    got = coefficients(o, numbers, positions, 0)
    want = polynomial_oracle(o, numbers, positions, 0)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12 * np.abs(want).max())
