"""MLIP-4 test material: potentials written here and NumPy oracles of the
basis functions over full symmetric tensors."""

import json
import string
from itertools import product

import numpy as np

CHEBYSHEV = ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 0.5, "maxdist": 4.0}]


def factor_count(entry):
    d = 0
    while (d + 1) * (d + 2) <= len(entry):
        d += 1
    return d


def function(radial, matrix):
    """A basis-function entry from radial indices and a contraction matrix."""
    return list(radial) + [int(v) for row in matrix for v in row]


def radial_count(functions):
    return 1 + max((f[i] for f in functions for i in range(factor_count(f))), default=-1)


def document(functions, species=(0,), radial=CHEBYSHEV, is_orth=False, params=None, seed=1):
    """A potential; params default to random radial coefficients plus one entry per function and species."""
    s, r, b = len(species), radial_count(functions), radial[1].get("basis_size", 1)
    if params is None:
        rng = np.random.default_rng(seed)
        params = list(rng.uniform(-1.0, 1.0, s * s * r * b)) + [0.0] * (len(functions) + s)
    return {"PairDescriptorPot": {"species_order": list(species), "params": list(params), "radial_basis": radial},
            "mtp_basis": {"is_orth": is_orth, "basis_functions": [list(f) for f in functions]}}


def text(doc):
    return json.dumps(doc).encode()


def write(tmp_path, doc, name="p.json"):
    path = tmp_path / name
    path.write_bytes(text(doc))
    return path


def free_rank(entry):
    d = factor_count(entry)
    m = np.array(entry[d:]).reshape(d, d)
    return int(np.trace(m) - 2 * np.triu(m, 1).sum())


def contract(entry, tensor_of):
    """The basis function as a full tensor: tensor_of(mu, rank) gives each
    factor's symmetric tensor; free indices factor by factor."""
    d = factor_count(entry)
    m = np.array(entry[d:]).reshape(d, d)
    letters = iter(string.ascii_letters)
    subscripts = [[] for _ in range(d)]
    for i in range(d):
        for j in range(i + 1, d):
            for _ in range(m[i, j]):
                c = next(letters)
                subscripts[i].append(c)
                subscripts[j].append(c)
    free = []
    for k in range(d):
        extra = [next(letters) for _ in range(m[k, k] - len(subscripts[k]))]
        free += extra
        subscripts[k] = extra + subscripts[k]
    operands = [tensor_of(entry[k], m[k, k]) for k in range(d)]
    spec = ",".join("".join(s) for s in subscripts) + "->" + "".join(free)
    return np.einsum(spec, *operands) if d > 1 or m[0, 0] > 0 else np.asarray(operands[0])


def tensor_from_moments(moment, rank):
    """Symmetric rank-k tensor whose component (i_1..i_k) is moment(a, b, c), the counts of 0, 1, 2."""
    t = np.zeros((3,) * rank)
    for idx in product(range(3), repeat=rank):
        t[idx] = moment(idx.count(0), idx.count(1), idx.count(2))
    return t


def geometric_tensor(radial_values, units, rank):
    """sum_j R(r_j) u_j^{⊗rank}."""
    t = np.asarray(radial_values, float)
    subs = "".join(string.ascii_letters[: rank])
    out = np.einsum("n," + ",".join("n" + c for c in subs) + "->" + subs, t, *([units] * rank)) if rank else t.sum()
    return out
