"""Radial bases, options and NumPy oracles shared by the SOAP tests."""

import math

import numpy as np
from scipy.special import gamma, sph_harm_y

import _kelvane_core as kc


def gaussian_basis(n_max, l_max, r_cut):
    """Exponents spread over the cut-off and the S^(-1/2) orthonormalisation of r^l exp(-a r^2)."""
    alphas = np.empty((l_max + 1, n_max))
    betas = np.empty((l_max + 1, n_max, n_max))
    widths = r_cut * np.arange(1, n_max + 1) / n_max
    for l in range(l_max + 1):
        a = 1.0 / (2.0 * widths**2)
        alphas[l] = a
        s = a[:, None] + a[None, :]
        overlap = gamma(l + 1.5) / (2.0 * s ** (l + 1.5))
        vals, vecs = np.linalg.eigh(overlap)
        betas[l] = vecs @ np.diag(vals**-0.5) @ vecs.T
    return alphas, betas


def polynomial_basis(n_max, r_cut, grid_points=40):
    """Polynomials (r_cut - r)^(n + 2) orthonormalised on a Gauss-Legendre grid with weight r^2."""
    x, w = np.polynomial.legendre.leggauss(grid_points)
    r = 0.5 * r_cut * (x + 1.0)
    w = 0.5 * r_cut * w
    g = np.array([(r_cut - r) ** (k + 2) for k in range(n_max)])
    overlap = (g * (r**2 * w)) @ g.T
    vals, vecs = np.linalg.eigh(overlap)
    g = (vecs @ np.diag(vals**-0.5) @ vecs.T) @ g
    return r, w, g


def options(species=(14,), n_max=3, l_max=3, r_cut=3.5, sigma=0.5, basis="gaussian", **fields):
    o = kc.SoapOptions()
    o.species = list(species)
    o.n_max, o.l_max, o.r_cut, o.sigma = n_max, l_max, r_cut, sigma
    if basis == "gaussian":
        alphas, betas = gaussian_basis(n_max, l_max, r_cut)
        o.radial_basis = 0
        o.alphas = alphas.ravel().tolist()
        o.betas = betas.ravel().tolist()
    else:
        r, w, g = polynomial_basis(n_max, r_cut)
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), g.ravel().tolist()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def as_dict(o):
    names = ["species", "r_cut", "n_max", "l_max", "sigma", "radial_basis", "alphas", "betas", "radial_grid",
             "radial_weights", "radial_values", "weighting_function", "weighting_has_w0",
             "weighting_has_function", "weighting_r0", "weighting_c", "weighting_d", "weighting_m",
             "weighting_w0", "species_weights", "compression", "inner_average", "outer_average"]
    return {name: getattr(o, name) for name in names}


def real_harmonics(l_max, v):
    """Real spherical harmonics Y_lm(v/|v|), cosine at negative m, sine at positive m, CS phase; (K, nlm)."""
    v = np.atleast_2d(v)
    r = np.linalg.norm(v, axis=1)
    theta = np.arccos(np.clip(np.where(r > 0, v[:, 2] / np.where(r > 0, r, 1), 1.0), -1, 1))
    phi = np.arctan2(v[:, 1], v[:, 0])
    out = np.zeros((len(v), (l_max + 1) ** 2))
    for l in range(l_max + 1):
        out[:, l * l + l] = sph_harm_y(l, 0, theta, phi).real
        for m in range(1, l + 1):
            y = sph_harm_y(l, m, theta, phi)
            out[:, l * l + l - m] = math.sqrt(2) * y.real
            out[:, l * l + l + m] = math.sqrt(2) * y.imag
    return out


def spectrum_pairs(c, compression, l_max, prefactors=None):
    """A SOAP row from coefficients c of shape (C, n, nlm), written independently of the library."""
    C, n, _ = c.shape
    L = l_max + 1
    pre = [math.pi * math.sqrt(8.0 / (2 * l + 1)) for l in range(L)]

    def p(a, b, l):
        return pre[l] * np.dot(a[l * l:(l + 1) ** 2], b[l * l:(l + 1) ** 2])

    row = []
    if compression == 1:
        for l in range(L):
            for v in range(n):
                for w in range(v, n):
                    row.append(p(c[0, v], c[0, w], l))
    elif compression == 2:
        t = c.sum(axis=0)
        for s in range(C):
            for l in range(L):
                for v in range(n):
                    for w in range(n):
                        row.append(p(c[s, v], t[w], l))
    elif compression == 3:
        for s in range(C):
            for l in range(L):
                for v in range(n):
                    for w in range(v, n):
                        row.append(p(c[s, v], c[s, w], l))
    else:
        for s in range(C):
            for s2 in range(s, C):
                for l in range(L):
                    for v in range(n):
                        for w in range(v if s == s2 else 0, n):
                            row.append(p(c[s, v], c[s2, w], l))
    return np.array(row)
