"""Quad-double arithmetic against mpmath, the Gram inner product against an
exact polynomial expansion, and the dependent candidates and outputs."""

from collections import Counter
from fractions import Fraction
from itertools import product

import mpmath
import numpy as np
import pytest

import _kelvane_testing as kt
from mlip4_helpers import document, factor_count, function, text

# mpmath's precision is global: every test of this file gets its own.
@pytest.fixture(autouse=True)
def _mpmath_digits():
    with mpmath.workdps(70):
        yield


def to_limbs(v):
    out = []
    for _ in range(4):
        x = float(v)
        out.append(x)
        v -= x
    return out


def value(limbs):
    return sum((mpmath.mpf(x) for x in limbs), mpmath.mpf(0))


def random_quad(rng):
    v = mpmath.mpf(rng.uniform(-1, 1)) * mpmath.mpf(10) ** int(rng.integers(-5, 6))
    v += mpmath.mpf(rng.uniform(-1, 1)) * mpmath.mpf(2) ** -60 * v + mpmath.mpf(rng.uniform(-1, 1)) * 2 ** -130 * v
    return to_limbs(v)


OPERATIONS = {"add": lambda a, b: a + b, "sub": lambda a, b: a - b, "mul": lambda a, b: a * b,
              "div": lambda a, b: a / b}


@pytest.mark.parametrize("op", OPERATIONS)
def test_quad_operations_hold_about_sixty_digits(op):
    rng = np.random.default_rng(11)
    for _ in range(300):
        a, b = random_quad(rng), random_quad(rng)
        got = kt.mlip4_quad(op, a, b)
        exact = OPERATIONS[op](value(a), value(b))
        scale = abs(value(a)) + abs(value(b)) if op in ("add", "sub") else abs(exact)
        assert abs(value(got) - exact) <= mpmath.mpf(10) ** -61 * scale
        # renormalised: every limb far below the one before
        for hi, lo in zip(got, got[1:]):
            assert abs(lo) <= abs(hi) * 2.0 ** -52


def test_error_free_products_and_sums_are_exact():
    rng = np.random.default_rng(5)
    for _ in range(300):
        a, b = rng.normal() * 10.0 ** rng.integers(-8, 8), rng.normal()
        assert value(kt.mlip4_quad("mul_double", [a], [b])) == mpmath.mpf(a) * mpmath.mpf(b)
        assert value(kt.mlip4_quad("add", [a], [b])) == mpmath.mpf(a) + mpmath.mpf(b)
        assert value(kt.mlip4_quad("mul", [a], [b])) == mpmath.mpf(a) * mpmath.mpf(b)


def test_quad_mul_double_and_renormalize():
    rng = np.random.default_rng(6)
    for _ in range(200):
        a, d = random_quad(rng), rng.normal()
        exact = value(a) * mpmath.mpf(d)
        assert abs(value(kt.mlip4_quad("mul_double", a, [d])) - exact) <= mpmath.mpf(10) ** -61 * abs(exact)
    parts = [1.0, 2.0 ** -30, 2.0 ** -60, 2.0 ** -90, 2.0 ** -120]
    assert value(kt.mlip4_quad("renormalize", parts, [])) == sum(mpmath.mpf(p) for p in parts)


def test_quad_compare_and_abs():
    assert kt.mlip4_quad_compare([1e-20, 0, 0, 0], [1e-20]) == 0
    assert kt.mlip4_quad_compare([1e-20, -1e-40], [1e-20]) == -1
    assert kt.mlip4_quad_compare([1e-20, 1e-40], [1e-20]) == 1
    assert kt.mlip4_quad("abs", [-2.0, 1e-17], []) == (2.0, -1e-17, 0.0, 0.0)


# Exact oracle: a candidate is a polynomial in basic moments (mu, a, b, c); moments
# with c >= 2 are rewritten by u_z² = 1 - u_x² - u_y²; the reduced moments are
# independent standard normals.

def reduce_moment(mu, a, b, c):
    if c <= 1:
        return {(mu, a, b, c): Fraction(1)}
    out = Counter()
    for sign, key in ((1, (a, b, c - 2)), (-1, (a + 2, b, c - 2)), (-1, (a, b + 2, c - 2))):
        for var, coef in reduce_moment(mu, *key).items():
            out[var] += sign * coef
    return dict(out)


def candidate_polynomial(indices, digits):
    d = factor_count(indices)
    m = np.array(indices[d:]).reshape(d, d)
    pairs = [(i, j) for i in range(d) for j in range(i + 1, d) for _ in range(m[i, j])]
    base = []
    cursor = 0
    for k in range(d):
        n = m[k, k] - (m[k].sum() - m[k, k])
        mono = [0, 0, 0]
        for v in digits[cursor:cursor + n]:
            mono[v] += 1
        cursor += n
        base.append(mono)
    poly = Counter()
    for assignment in product(range(3), repeat=len(pairs)):
        monos = [list(x) for x in base]
        for (i, j), v in zip(pairs, assignment):
            monos[i][v] += 1
            monos[j][v] += 1
        terms = {(): Fraction(1)}
        for k in range(d):
            new = Counter()
            for var, coef in reduce_moment(indices[k], *monos[k]).items():
                for key, c0 in terms.items():
                    new[tuple(sorted(key + (var,)))] += c0 * coef
            terms = new
        for key, coef in terms.items():
            poly[key] += coef
    return poly


def expectation(key):
    result = 1
    for k in Counter(key).values():
        if k % 2:
            return 0
        for j in range(k - 1, 0, -2):
            result *= j
    return result


def radial_multiset(indices):
    return sorted(indices[: factor_count(indices)])


def exact_gram(pa, pb, fa=None, fb=None):
    """E[p_a p_b]; 0 for candidates of different radial multisets, which the test treats as orthogonal."""
    if fa is not None and radial_multiset(fa) != radial_multiset(fb):
        return 0
    return sum(ca * cb * expectation(ka + kb) for ka, ca in pa.items() for kb, cb in pb.items())


def exact_value(limbs):
    return sum((Fraction(x) for x in limbs), Fraction(0))


FUNCTIONS = [
    [0, 0], [1, 0], [0, 1], [0, 2], [1, 2], [1, 1],
    function([0, 0], [[1, 1], [1, 1]]),
    function([0, 0], [[2, 2], [2, 2]]),
    function([0, 1], [[1, 1], [1, 1]]),
    function([0, 1], [[2, 1], [1, 1]]),
    function([0, 0, 1], [[1, 1, 0], [1, 2, 1], [0, 1, 1]]),
    function([0, 0], [[2, 0], [0, 0]]),
]


def test_gram_entries_equal_the_exact_expectation():
    g = kt.mlip4_graph(text(document(FUNCTIONS)))
    candidates = g["candidates"]
    polys = [candidate_polynomial(*c) for c in candidates]
    nonzero = 0
    for t in range(len(candidates)):
        for p in range(t + 1):
            got = exact_value(kt.mlip4_gram_entry(candidates[t][0], candidates[t][1],
                                                  candidates[p][0], candidates[p][1]))
            assert got == exact_gram(polys[t], polys[p], candidates[t][0], candidates[p][0]), (candidates[t], candidates[p])
            nonzero += got != 0
    assert nonzero > len(candidates)


def test_different_radial_multisets_are_orthogonal():
    a = function([0, 0], [[1, 1], [1, 1]])
    b = function([0, 1], [[1, 1], [1, 1]])
    assert kt.mlip4_gram_entry(a, [], b, []) == (0.0, 0.0, 0.0, 0.0)
    # Even where the expectation is not 0: E[m0² · m0⁴] = 15.
    two = function([0, 0], [[0, 0], [0, 0]])
    four = function([0, 0, 0, 0], [[0] * 4] * 4)
    assert kt.mlip4_gram_entry(two, [], four, []) == (0.0, 0.0, 0.0, 0.0)
    assert kt.mlip4_gram_entry(four, [], four, []) == (105.0, 0.0, 0.0, 0.0)
    assert kt.mlip4_gram_entry(a, [], a, []) == (15.0, 0.0, 0.0, 0.0)  # E[(x² + y² + z²)²]


def test_reduced_monomials():
    assert kt.mlip4_reduce_monomial(1, 0, 2) == [((1, 0, 0), (1.0, 0, 0, 0)), ((1, 2, 0), (-1.0, 0, 0, 0)),
                                                   ((3, 0, 0), (-1.0, 0, 0, 0))]
    assert kt.mlip4_reduce_monomial(0, 1, 1) == [((0, 1, 1), (1.0, 0, 0, 0))]


def exact_dependent(candidates):
    """Pivots of the exact L·D·Lᵀ without pivoting, zero pivots marking dependence."""
    polys = [candidate_polynomial(*c) for c in candidates]
    w = len(polys)
    lower = [[Fraction(0)] * w for _ in range(w)]
    pivots = [Fraction(0)] * w
    for t in range(w):
        for p in range(t + 1):
            g = Fraction(exact_gram(polys[t], polys[p], candidates[t][0], candidates[p][0]))
            for k in range(p):
                g -= lower[t][k] * lower[p][k] * pivots[k]
            if p == t:
                pivots[t] = g
            else:
                lower[t][p] = g / pivots[p] if pivots[p] != 0 else Fraction(0)
    return [x == 0 for x in pivots]


def test_dependent_flags_match_exact_arithmetic():
    g = kt.mlip4_graph(text(document(FUNCTIONS, is_orth=True)))
    assert g["dependent"] == exact_dependent(g["candidates"])
    assert any(g["dependent"])


def test_same_function_in_two_factor_orders():
    a = function([0, 1], [[1, 1], [1, 1]])
    b = function([1, 0], [[1, 1], [1, 1]])
    functions = [a, b, [0, 0], [1, 0]]
    g = kt.mlip4_graph(text(document(functions, is_orth=True)))
    assert g["dependent"] == [False, True]
    assert g["outputs"] == [0, 4, 8]
    g = kt.mlip4_graph(text(document(functions, is_orth=False)))
    assert g["dependent"] == [False, False] and g["outputs"] == [0, 4, 8, 9]


def test_a_tensor_function_can_make_a_later_scalar_dependent():
    # The rank-2 moment times m0 times m1 has trace m0·m0·m1, the scalar listed later.
    tensor = function([0, 0, 1], [[2, 0, 0], [0, 0, 0], [0, 0, 0]])
    scalar = function([1, 0, 0], [[0, 0, 0], [0, 0, 0], [0, 0, 0]])
    functions = [tensor, scalar, [0, 0], [1, 0]]
    orth = kt.mlip4_graph(text(document(functions, is_orth=True)))
    plain = kt.mlip4_graph(text(document(functions, is_orth=False)))
    scalar_node = [r for r in plain["registry"] if r[0] == scalar][0][3][0]
    assert scalar_node in plain["outputs"] and scalar_node not in orth["outputs"]
    assert orth["dependent"] == exact_dependent(orth["candidates"])
    assert len(orth["outputs"]) == len(plain["outputs"]) - 1


def test_single_factors_only_have_no_candidates():
    g = kt.mlip4_graph(text(document([[0, 0], [1, 0], [0, 1], [0, 2]], is_orth=True)))
    assert g["candidates"] == [] and g["dependent"] == [] and g["outputs"] == [0, 10]
