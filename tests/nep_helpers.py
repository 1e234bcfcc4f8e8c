"""NEP model files written by the tests and a slow NumPy transcription of the descriptor."""

import math

import numpy as np
from scipy.special import eval_legendre

import _kelvane_core as kc

ELEMENTS = {"H": 1, "C": 6, "O": 8, "Si": 14, "Ge": 32}


def nep_text(elements=("Si",), version=4, cutoffs=(5.0, 4.0), n_max=(4, 4), basis=(8, 8), l_max=(4, 2, 1),
             ann=(3, 0), seed=0, extra=0, header=None, zbl=False, scales=None):
    """Model text and the values the descriptor reads. `cutoffs` is one (radial, angular) pair for every
    type or a list of one pair per type."""
    rng = np.random.default_rng(seed)
    n = len(elements)
    lines = [header or f"nep{version} {n} " + " ".join(elements)]
    if zbl:
        lines.append("zbl 1.0 2.0")
    if isinstance(cutoffs[0], (tuple, list)):
        lines.append("cutoff " + " ".join(f"{r!r} {a!r}" for r, a in cutoffs) + " 100 100")
        per_type = [tuple(c) for c in cutoffs]
    else:
        lines.append(f"cutoff {cutoffs[0]!r} {cutoffs[1]!r} 100 100")
        per_type = [tuple(cutoffs)] * n
    lines.append(f"n_max {n_max[0]} {n_max[1]}")
    lines.append(f"basis_size {basis[0]} {basis[1]}")
    lines.append("l_max " + " ".join(str(v) for v in l_max))
    lines.append(f"ANN {ann[0]} {ann[1]}")
    L = l_max[0]
    flags = [bool(v) for v in l_max[1:7]]
    terms = L + sum(flags)
    n_r, n_a = n_max[0] + 1, n_max[1] + 1
    D = n_r + n_a * terms
    h1, h2 = ann
    if h2 == 0:
        A = h1 * (D + 2)
        A = A * n if version == 4 else (A + 1) * n if version == 5 else A
    else:
        A = n * (h1 * (D + 1) + h2 * (h1 + 2))
    K_r = n_r * (basis[0] + 1) * n * n
    K_a = n_a * (basis[1] + 1) * n * n
    radial = rng.uniform(-1.0, 1.0, K_r)
    angular = rng.uniform(-1.0, 1.0, K_a)
    scale = rng.uniform(0.5, 2.0, D) if scales is None else np.asarray(scales, float)
    params = np.concatenate([rng.uniform(-1, 1, A + 1), radial, angular, scale, rng.uniform(-1, 1, extra)])
    lines += [repr(float(v)) for v in params]
    model = dict(elements=list(elements), numbers=[ELEMENTS[e] for e in elements], cutoffs=per_type,
                 n_r=n_r, n_a=n_a, b_r=basis[0], b_a=basis[1], L=L, flags=flags, D=D,
                 radial=radial, angular=angular, scales=scale, size=len(params) - extra)
    return "\n".join(lines) + "\n", model


def write_model(path, **kwargs):
    text, model = nep_text(**kwargs)
    path.write_text(text)
    return model


def calculator(path, num_threads=0):
    o = kc.NepOptions()
    o.model_path = str(path)
    o.num_threads = num_threads
    return kc.NepCalculator(o)


def chebyshev_basis(b, rc, r):
    fc = 0.5 * math.cos(math.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    return np.array([fc] + [0.5 * (math.cos(k * math.acos(x)) + 1.0) * fc for k in range(1, b + 1)])


def z_poly(l, m, z):
    """Z_{l,m} as the m-th derivative of the Legendre polynomial P_l (up to the table's integer factor)."""
    table = {
        (1, 0): [0, 1], (1, 1): [1],
        (2, 0): [-1, 0, 3], (2, 1): [0, 1], (2, 2): [1],
        (3, 0): [0, -3, 0, 5], (3, 1): [-1, 0, 5], (3, 2): [0, 1], (3, 3): [1],
        (4, 0): [3, 0, -30, 0, 35], (4, 1): [0, -3, 0, 7], (4, 2): [-1, 0, 7], (4, 3): [0, 1], (4, 4): [1],
    }
    return sum(c * z ** k for k, c in enumerate(table[(l, m)]))


def angular_sums(amplitudes, units):
    """The 24 sums of orders 1 … 4 of one angular function from per-neighbour amplitudes and unit vectors."""
    s = np.zeros(24)
    for a, (x, y, z) in zip(amplitudes, units):
        w = complex(x, y)
        for l in range(1, 5):
            s[l * l - 1] += z_poly(l, 0, z) * a
            for m in range(1, l + 1):
                v = z_poly(l, m, z) * a * w ** m
                s[l * l - 2 + 2 * m] += v.real
                s[l * l - 1 + 2 * m] += v.imag
    return s


def four_body(s):
    return (-0.007499480826664 * s[3] ** 3 - 0.134990654879954 * s[3] * (s[4] ** 2 + s[5] ** 2)
            + 0.067495327439977 * s[3] * (s[6] ** 2 + s[7] ** 2) + 0.404971964639861 * s[6] * (s[5] ** 2 - s[4] ** 2)
            - 0.809943929279723 * s[4] * s[5] * s[7])


def five_body(s):
    A, B = s[0] ** 2, s[1] ** 2 + s[2] ** 2
    return 0.053193621412227 * A * B + 0.026596810706114 * (A * A + B * B)


def neighbours(positions, cell, i, r_max):
    """Every periodic image within r_max of atom i except the atom itself: (index, vector)."""
    frac = positions @ np.linalg.inv(cell)
    spread = frac.max(0) - frac.min(0)
    reach = np.ceil(r_max * np.linalg.norm(np.linalg.inv(cell), axis=0) + spread).astype(int) + 1
    out = []
    for na in range(-reach[0], reach[0] + 1):
        for nb in range(-reach[1], reach[1] + 1):
            for nc in range(-reach[2], reach[2] + 1):
                shift = np.array([na, nb, nc]) @ cell
                for j in range(len(positions)):
                    v = positions[j] + shift - positions[i]
                    d = np.linalg.norm(v)
                    if 0.0 < d <= r_max:
                        out.append((j, v))
    return out


def nep_oracle(model, numbers, positions, cell):
    """Rows of a model with l_max ≤ 4 and only flags 0 and 1; the order-l terms by the addition theorem,
    (2l + 1)/(4π) Σ_jk a_j a_k P_l(cos θ_jk)."""
    assert model["L"] <= 4 and not any(model["flags"][2:])
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    N = len(model["numbers"])
    type_of = {}
    for t, z in enumerate(model["numbers"]):
        type_of.setdefault(z, t)
    types = [type_of[z] for z in numbers]
    n_r, n_a, b_r, b_a, L = model["n_r"], model["n_a"], model["b_r"], model["b_a"], model["L"]
    c_r = model["radial"].reshape(n_r, b_r + 1, N * N)
    c_a = model["angular"].reshape(n_a, b_a + 1, N * N)
    rc = np.array([c[0] for c in model["cutoffs"]])
    ra = np.array([c[1] for c in model["cutoffs"]])
    r_max = max(rc.max(), ra.max())
    rows = []
    for i in range(len(positions)):
        t1 = types[i]
        q = np.zeros(n_r)
        amps, units = [[] for _ in range(n_a)], []
        for j, v in neighbours(positions, cell, i, r_max):
            t2 = types[j]
            p = t1 * N + t2
            r = np.linalg.norm(v)
            rc_p, ra_p = 0.5 * (rc[t1] + rc[t2]), 0.5 * (ra[t1] + ra[t2])
            if r < rc_p:
                q += c_r[:, :, p] @ chebyshev_basis(b_r, rc_p, r)
            if L > 0 and r < ra_p:
                f = chebyshev_basis(b_a, ra_p, r)
                units.append(v / r)
                for n in range(n_a):
                    amps[n].append(c_a[n, :, p] @ f)
        units = np.array(units).reshape(-1, 3)
        cos = units @ units.T
        terms = []
        for l in range(1, L + 1):
            terms.append([(2 * l + 1) / (4 * math.pi) * (np.outer(amps[n], amps[n]) * eval_legendre(l, cos)).sum()
                          for n in range(n_a)])
        sums = [angular_sums(amps[n], units) for n in range(n_a)]
        if model["flags"][0]:
            terms.append([four_body(s) for s in sums])
        if model["flags"][1]:
            terms.append([five_body(s) for s in sums])
        row = np.concatenate([q] + [np.array(t) for t in terms])
        rows.append(row * model["scales"])
    return np.array(rows).reshape(len(positions), model["D"])
