"""A slow, direct NumPy/SciPy evaluation of the SO(3) power spectrum, independent
of the native code: brute-force images, an eigen-decomposed overlap and SciPy's
spherical functions."""

import itertools

import numpy as np
import scipy.special


def neighbours(positions, cell, i, cutoff, reach=3):
    out = []
    for shift in itertools.product(range(-reach, reach + 1), repeat=3):
        images = positions + np.asarray(shift) @ cell
        for j, p in enumerate(images):
            d = p - positions[i]
            r = np.linalg.norm(d)
            if 0.0 < r < cutoff:
                out.append((j, d, r))
    return out


def so3_power_spectrum(numbers, positions, cell, n_max, l_max, cutoff, alpha, weight_on=False):
    nq = 10 * n_max + 10 * l_max + 10
    x = np.cos((2 * np.arange(nq) + 1) * np.pi / (2 * nq))
    rq = (x + 1) * cutoff / 2
    w = (np.pi / nq) * (cutoff / 2) * np.sqrt(1 - x * x) * rq ** 2 * np.exp(-alpha * rq ** 2)
    a = np.arange(1, n_max + 1)[:, None]
    norm = (2 * a + 5) * (2 * a + 6) * (2 * a + 7)
    phi = (cutoff - rq) ** (a + 2) / np.sqrt(2 * cutoff ** (2 * a + 7) / norm)
    b = a.T
    s = np.sqrt(norm * norm.T) / ((a + b + 5) * (a + b + 6) * (a + b + 7))
    vals, vecs = np.linalg.eigh(s)
    g = w * ((vecs @ np.diag(vals ** -0.5) @ vecs.T) @ phi)
    rows = []
    for i in range(len(numbers)):
        c = np.zeros((n_max, l_max + 1, 2 * l_max + 1), complex)
        for j, d, r in neighbours(positions, cell, i, cutoff):
            sign = -1.0 if weight_on and numbers[j] != numbers[i] else 1.0
            amp = np.exp(-alpha * r * r) * numbers[j] * sign * 4 * np.pi * (np.cos(np.pi * r / cutoff) + 1) / 2
            theta, ph = np.arccos(d[2] / r), np.arctan2(d[1], d[0])
            for l in range(l_max + 1):
                radial = g @ scipy.special.spherical_in(l, 2 * alpha * r * rq)
                f = np.sqrt(2 * np.sqrt(2) * np.pi / np.sqrt(2 * l + 1))
                for m in range(-l, l + 1):
                    c[:, l, l_max + m] += amp * radial * f * scipy.special.sph_harm_y(l, m, theta, ph)
        row = [np.sum((c[n, l] * np.conj(c[k, l])).real) for n in range(n_max) for k in range(n + 1)
               for l in range(l_max + 1)]
        rows.append(row)
    return np.array(rows)
