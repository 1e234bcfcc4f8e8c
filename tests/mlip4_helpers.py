"""MLIP-4 test material: potentials written here and NumPy oracles of the
basis functions over full symmetric tensors."""

import json
import string
from itertools import combinations_with_replacement, permutations, product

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


def canonical(radial, matrix):
    d = len(radial)
    return min(tuple(radial[i] for i in s) + tuple(matrix[j][k] for j in s for k in s)
               for s in permutations(range(d)))


def level_functions(level, radial_count=4, max_factors=4):
    """Fully contracted products of up to four moment tensors, the tensor of radial
    function mu and rank nu counting 2 + 4 mu + nu towards the level."""
    found = set()
    for d in range(1, max_factors + 1):
        pairs = [(i, j) for i in range(d) for j in range(i + 1, d)]
        for radial in combinations_with_replacement(range(radial_count), d):
            base = sum(2 + 4 * mu for mu in radial)
            if base > level:
                continue
            budget = (level - base) // 2  # each contraction adds two to the ranks
            for counts in product(range(budget + 1), repeat=len(pairs)):
                if sum(counts) > budget:
                    continue
                m = [[0] * d for _ in range(d)]
                for (i, j), c in zip(pairs, counts):
                    m[i][j] = m[j][i] = c
                for i in range(d):
                    m[i][i] = sum(m[i])
                found.add(canonical(radial, m))
    functions = sorted(found)
    # The lower-rank single factors the z-reduction of every rank needs.
    top = {}
    for f in functions:
        d = factor_count(f)
        for k in range(d):
            top[f[k]] = max(top.get(f[k], 0), f[d + k * d + k])
    singles = {(mu, k) for mu, r in top.items() for k in range(r + 1)}
    return [list(f) for f in functions] + [list(s) for s in sorted(singles - set(functions))]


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
