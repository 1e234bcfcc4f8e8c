"""Small potential and model files for one element, written for the demo.

Their coefficients are arbitrary (drawn from a seeded generator): the files define descriptors, not
fitted potentials, and the descriptors read only the radial coefficients and the scale factors.
"""

import json
import math

import numpy as np


def _values(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


def _rows(rows):
    return "{" + ", ".join("{" + ", ".join(str(v) for v in row) + "}" for row in rows) + "}"


def write_mlip2(path, min_dist=1.5, max_dist=5.0, basis_size=4, seed=0):
    """An MLIP-2 `.mtp` potential for one species and one radial function with three scalar moments:
    the rank-0 moment m0, |m1|^2 (rank-1 moments dotted) and the full contraction of the rank-2
    moment with itself. Rows are (1, m0, |m1|^2, m2:m2)."""
    basic, rows, mapping = [(0, 0, 0, 0)], [], [0]
    contractions = []
    for rank in (1, 2):
        components = [(a, b, rank - a - b) for a in range(rank, -1, -1) for b in range(rank - a, -1, -1)]
        contractions.append((len(basic), components))
        basic += [(0,) + c for c in components]
    # Moments 0 .. len(basic) - 1 are the basic ones; each contraction is the next moment after them.
    count = len(basic)
    for first, components in contractions:
        for k, (a, b, c) in enumerate(components):
            mult = math.factorial(a + b + c) // (math.factorial(a) * math.factorial(b) * math.factorial(c))
            rows.append((first + k, first + k, mult, count))
        mapping.append(count)
        count += 1
    coeffs = np.random.default_rng(seed).uniform(-1.0, 1.0, basis_size)
    text = "\n".join([
        "MTP", "version = 1.1.0", "potential_name = demo", "species_count = 1", "potential_tag = ",
        "radial_basis_type = RBChebyshev", f"\tmin_dist = {min_dist!r}", f"\tmax_dist = {max_dist!r}",
        f"\tradial_basis_size = {basis_size}", "\tradial_funcs_count = 1", "\tradial_coeffs", "\t\t0-0",
        "\t\t\t" + _values(coeffs),
        f"alpha_moments_count = {count}", f"alpha_index_basic_count = {len(basic)}",
        f"alpha_index_basic = {_rows(basic)}", f"alpha_index_times_count = {len(rows)}",
        f"alpha_index_times = {_rows(rows)}", f"alpha_scalar_moments = {len(mapping)}",
        "alpha_moment_mapping = {" + ", ".join(map(str, mapping)) + "}", "species_coeffs = {0.0}",
        "moment_coeffs = " + _values([0.0] * len(mapping)), ""])
    path.write_text(text)
    return path


def _function(radial, matrix):
    # A basis function: the radial index of each factor, then the contraction matrix row by row
    # (ranks on the diagonal, contracted index counts off it).
    return list(radial) + [v for row in matrix for v in row]


def write_mlip4(path, min_dist=0.5, max_dist=5.0, basis_size=3, seed=0):
    """An MLIP-4 JSON potential for one species with two radial functions on the Chebyshev basis.
    Its scalar basis functions (rank-0 moments, dot products of rank-1 and rank-2 moments and one
    three-factor contraction) are the descriptor's columns; tensor-valued ones only feed them."""
    functions = [
        [0, 0], [1, 0], [0, 1], [1, 1], [0, 2], [1, 2],
        _function([0, 0], [[1, 1], [1, 1]]),
        _function([0, 1], [[1, 1], [1, 1]]),
        _function([0, 1], [[2, 2], [2, 2]]),
        _function([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]]),
    ]
    radial_count, species = 2, 1
    coeffs = np.random.default_rng(seed).uniform(-1.0, 1.0, species * species * radial_count * basis_size)
    doc = {
        "PairDescriptorPot": {
            "species_order": [0],
            "params": [float(v) for v in coeffs] + [0.0] * (len(functions) + species),
            "radial_basis": ["RadialBasisChebyshev",
                             {"basis_size": basis_size, "mindist": min_dist, "maxdist": max_dist}],
        },
        "mtp_basis": {"is_orth": False, "basis_functions": functions},
    }
    path.write_text(json.dumps(doc))
    return path


def write_nep(path, element="Si", cutoffs=(5.0, 4.0), n_max=(4, 4), basis=(6, 6), l_max=(4, 2, 1),
              hidden=3, seed=0):
    """A NEP4 model file (`nep.txt`) for one element: radial and angular cut-offs, n_max, basis sizes,
    l_max with the four- and five-body flags, and one hidden layer. The network weights are written
    only so that the file is complete; the descriptor skips them."""
    terms = l_max[0] + sum(1 for flag in l_max[1:] if flag)
    columns = (n_max[0] + 1) + (n_max[1] + 1) * terms
    network = hidden * (columns + 2) + 1  # one type: weights, biases, output bias
    radial = (n_max[0] + 1) * (basis[0] + 1)
    angular = (n_max[1] + 1) * (basis[1] + 1)
    rng = np.random.default_rng(seed)
    params = np.concatenate([rng.uniform(-1.0, 1.0, network + radial + angular), rng.uniform(0.5, 2.0, columns)])
    lines = [f"nep4 1 {element}", f"cutoff {cutoffs[0]!r} {cutoffs[1]!r} 100 100", f"n_max {n_max[0]} {n_max[1]}",
             f"basis_size {basis[0]} {basis[1]}", "l_max " + " ".join(map(str, l_max)), f"ANN {hidden} 0"]
    path.write_text("\n".join(lines + [repr(float(v)) for v in params]) + "\n")
    return path
