"""A direct NumPy MBTR over brute-force periodic images, independent of the neighbour list and its order."""

import math

import numpy as np
from scipy.special import erf

DEFAULTS = dict(geometry=1, weighting=1, normalization=0, grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=50,
                normalize_gaussians=True, scale=0.5, threshold=0.001, r_cut=6.0, sharpness=2.0, local=False)


def images_within(pos, cell, centre, cutoff):
    """(neighbour index, vector) of every image within the cut-off, r > 1e-12 (not the centre itself)."""
    reach = np.floor(cutoff * np.linalg.norm(np.linalg.inv(cell), axis=0) + 1).astype(int)
    grids = np.meshgrid(*[np.arange(-k, k + 1) for k in reach], indexing="ij")
    shifts = np.stack([g.ravel() for g in grids], axis=1)
    image = (pos[None, :, :] + (shifts @ cell)[:, None, :]).reshape(-1, 3)
    index = np.tile(np.arange(len(pos)), len(shifts))
    vec = image - centre
    r = np.linalg.norm(vec, axis=1)
    keep = (r <= cutoff) & (r > 1e-12)
    return index[keep], vec[keep]


def bins(x, w, o):
    """Mean over each bin of weighted Gaussians at x: one row per value."""
    x, w = np.asarray(x, float), np.asarray(w, float)
    g, s = o["grid_n"], o["grid_sigma"]
    dx = (o["grid_max"] - o["grid_min"]) / (g - 1)
    edges = o["grid_min"] - dx / 2 + np.arange(g + 1) * dx
    cdf = erf((edges[None, :] - x[:, None]) / (math.sqrt(2) * s))
    v = np.diff(cdf, axis=1) * 0.5 / dx
    if not o["normalize_gaussians"]:
        v *= math.sqrt(2 * math.pi) * s
    inside = (x >= o["grid_min"] - 8 * s) & (x <= o["grid_max"] + 8 * s)
    return v * (w * inside)[:, None]


def weight(o, x, y, z):
    x, y, z = (np.asarray(a, float) for a in (x, y, z))
    if o["weighting"] == 1:
        e = np.exp(-o["scale"] * (x + y + z))
        return np.where(e >= o["threshold"], e, 0.0)
    if o["weighting"] == 2:
        return np.where(x <= o["r_cut"], 1 / np.maximum(1e-30, x * x), 0.0)
    if o["weighting"] == 3:
        g, rc = o["sharpness"], o["r_cut"]

        def f(v):
            t = np.clip(v / rc, 0, 1)
            return 1 + g * t ** (g + 1) - (g + 1) * t ** g
        return np.where((x <= rc) & (y <= rc), f(x) * f(y), 0.0)
    return np.ones_like(x)


def pair_index(a, b, n):
    return a * n - a * (a + 1) // 2 + b


def angle_value(o, b, c, d):
    cos = np.clip((b * b + c * c - d * d) / (2 * b * c), -1, 1)
    return cos if o["geometry"] == 4 else np.degrees(np.arccos(cos))


def triangles(vec):
    """Sides r_p, r_q, r_pq of every pair p < q of neighbour vectors, with the pair indices."""
    p, q = np.triu_indices(len(vec), 1)
    r = np.linalg.norm(vec, axis=1)
    return p, q, r[p], r[q], np.linalg.norm(vec[q] - vec[p], axis=1)


def structure_rows(z, pos, cell, o, cutoff):
    """Unnormalised rows of one structure: one (global) or one per atom (local), shaped (blocks, G)."""
    sp = {v: k for k, v in enumerate(o["species"])}
    n = len(o["species"])
    s_of = np.array([sp[v] for v in z], int)
    g = o["grid_n"]
    geometry, local = o["geometry"], o["local"]
    k2 = geometry in (1, 2)
    blocks = {(0, False): n, (0, True): n, (1, False): n * (n + 1) // 2, (1, True): n + 1,
              (3, False): n * n * (n + 1) // 2, (3, True): (n + 1) * (3 * n + 2) // 2}[(0 if geometry == 0 else
                                                                                      1 if k2 else 3, local)]
    rows = np.zeros((len(z) if local else 1, blocks, g))
    if geometry == 0:
        for row in rows:
            np.add.at(row, s_of, bins(z, np.ones(len(z)), o))
        return rows
    t = (n + 1) * (n + 2) // 2
    for i in range(len(z)):
        row = rows[i] if local else rows[0]
        j, vec = images_within(pos, cell, pos[i], cutoff)
        r = np.linalg.norm(vec, axis=1)
        if k2:
            x = r if geometry == 1 else 1 / r
            w = weight(o, r, 0 * r, 0 * r)
            if local:
                np.add.at(row, s_of[j] + 1, bins(x, w, o))
            else:
                a, b = np.minimum(s_of[i], s_of[j]), np.maximum(s_of[i], s_of[j])
                np.add.at(row, pair_index(a, b, n), bins(x, 0.5 * w, o))  # every directed pair at half weight
            continue
        p, q, rp, rq, rpq = triangles(vec)
        w = weight(o, rp, rq, rpq)
        vp, vq = s_of[j[p]], s_of[j[q]]
        if not local:
            blk = s_of[i] * n * (n + 1) // 2 + pair_index(np.minimum(vp, vq), np.maximum(vp, vq), n)
            np.add.at(row, blk, bins(angle_value(o, rp, rq, rpq), w, o))
            continue
        ep, eq = vp + 1, vq + 1
        np.add.at(row, pair_index(np.minimum(ep, eq), np.maximum(ep, eq), n + 1), bins(angle_value(o, rp, rq, rpq), w, o))
        np.add.at(row, t + vp * (n + 1) + eq, bins(angle_value(o, rp, rpq, rq), w, o))
        np.add.at(row, t + vq * (n + 1) + ep, bins(angle_value(o, rq, rpq, rp), w, o))
    return rows


def normalize(rows, z, cell, o):
    n = len(o["species"])
    rows = rows.copy()
    for row in rows:
        if o["normalization"] == 1 and np.linalg.norm(row) > 0:
            row /= np.linalg.norm(row)
        elif o["normalization"] == 2 and len(z) > 0:
            row /= len(z)
        elif o["normalization"] == 3 and not o["local"] and o["geometry"] != 0:
            counts = [np.count_nonzero(np.asarray(z) == s) for s in o["species"]]
            volume = abs(np.linalg.det(cell))
            pairs = n * (n + 1) // 2
            for c in range(n if o["geometry"] in (3, 4) else 1):
                for a in range(n):
                    for b in range(a, n):
                        if o["geometry"] in (1, 2):
                            d, f = (counts[a] ** 2 / 2 if a == b else counts[a] * counts[b]), 4 * math.pi
                        else:
                            d, f = counts[c] * counts[a] * counts[b], 1.0
                        if d > 0:
                            row[c * pairs + pair_index(a, b, n)] *= volume / (f * d)
    return rows


def mbtr_reference(structures, cutoff, **options):
    o = dict(DEFAULTS, **options)
    out = []
    for z, pos, cell in structures:
        rows = normalize(structure_rows(np.asarray(z), np.asarray(pos, float), np.asarray(cell, float), o, cutoff),
                         z, cell, o)
        out.extend(r.ravel() for r in rows)
    return np.array(out)
