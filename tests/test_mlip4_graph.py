"""The MLIP-4 evaluation graph: canonical form, splits, basic moments, product
nodes checked against full-tensor contractions, and refusals of hostile files."""

import itertools
import time

import numpy as np
import pytest

import _kelvane_testing as kt
from mlip4_helpers import contract, document, factor_count, free_rank, function, tensor_from_moments, text


def graph(functions, **kw):
    return kt.mlip4_graph(text(document(functions, **kw)))


def test_single_factor_of_rank_zero():
    g = graph([[0, 0]])
    assert g["basic_moments"] == [(0, 0, 0, 0)]
    assert g["nodes"] == [(0, 0, [], [])]
    assert g["candidates"] == [] and g["outputs"] == [0]


def test_rank_two_maps_onto_six_basic_moments():
    g = graph([[0, 2], [0, 0]])
    assert g["basic_moments"] == [(0, 0, 0, 0), (0, 2, 0, 0), (0, 1, 1, 0), (0, 1, 0, 1), (0, 0, 2, 0), (0, 0, 1, 1),
                                  (0, 0, 0, 2)]
    rank2 = [r for r in g["registry"] if r[0] == [0, 2]][0]
    assert rank2[3] == [1, 2, 3, 2, 4, 5, 3, 5, 6]
    assert g["nodes"][6] == (1, 0, [(0, 1.0), (1, -1.0), (4, -1.0)], [])
    assert g["outputs"] == [0]  # the rank-2 function has free rank 2: no column


def test_rank_two_without_its_rank_zero_partner_fails():
    with pytest.raises(IndexError, match=r"\(0, 0, 0, 2\) needs \(0, 0, 0, 0\)"):
        graph([[0, 2]])
    with pytest.raises(IndexError):
        graph([[0, 0, 2, 0, 0, 2]])  # the same need reached through a split


def test_two_vectors_contracted_once():
    g = graph([[0, 0, 1, 1, 1, 1]])
    assert g["basic_moments"] == [(0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)]
    top = [r for r in g["registry"] if r[0] == [0, 0, 1, 1, 1, 1]][0]
    assert top[4] == ([0, 1], [0, 1]) and top[1] == [0, 1] and top[2] == [0, 1]
    assert g["nodes"][3] == (2, -1, [], [(0, 0, 1), (1, 1, 1), (2, 2, 1)])
    assert g["candidates"] == [([0, 0, 1, 1, 1, 1], [])] and g["outputs"] == [3]


def test_factor_orders_register_apart_and_share_halves():
    a = function([0, 1], [[1, 1], [1, 1]])
    b = function([1, 0], [[1, 1], [1, 1]])
    g = graph([a, b])
    tops = {tuple(r[0]): r for r in g["registry"] if len(r[0]) == 6}
    assert set(tops) == {tuple(a), tuple(b)}
    assert sorted(tops[tuple(a)][4]) == sorted(tops[tuple(b)][4])
    assert [len(r[0]) for r in g["registry"]].count(2) == 2  # the two single factors, once each


def brute_canonical(entry):
    d = factor_count(entry)
    m = np.array(entry[d:]).reshape(d, d)
    best = None
    for s in itertools.permutations(range(d)):
        key = [entry[i] for i in s] + [int(m[j, k]) for j in s for k in s]
        if best is None or key < best[0]:
            best = (key, list(s))
    return best


def symmetric_function(rng, d, max_rank=3):
    m = np.zeros((d, d), int)
    for i in range(d):
        for j in range(i + 1, d):
            m[i, j] = m[j, i] = rng.integers(0, 2)
    for i in range(d):
        m[i, i] = m[i].sum() - m[i, i] + rng.integers(0, max_rank)
    return function(rng.integers(0, 2, d), m)


def test_canonical_form_is_the_smallest_key_over_all_orders():
    rng = np.random.default_rng(3)
    for _ in range(40):
        entry = symmetric_function(rng, int(rng.integers(1, 5)))
        key, perm = brute_canonical(entry)
        assert kt.mlip4_canonicalize(entry) == (key, perm)
        d = factor_count(entry)
        shuffled = list(rng.permutation(d))
        m = np.array(entry[d:]).reshape(d, d)
        permuted = [entry[i] for i in shuffled] + [int(m[j, k]) for j in shuffled for k in shuffled]
        assert kt.mlip4_canonicalize(permuted)[0] == key


def test_split_keeps_each_half_in_its_canonical_order():
    entry = function([1, 0, 0], [[2, 1, 1], [1, 1, 0], [1, 0, 1]])
    half0, half1, factor_map = kt.mlip4_split(entry, [0, 1, 1])
    assert half0 == [1, 2] and half1 == [0, 0, 1, 0, 0, 1] and factor_map == [0, 1, 2]
    half0, half1, factor_map = kt.mlip4_split(entry, [0, 1, 0])
    assert half0 == [0, 1, 1, 1, 1, 2] and half1 == [0, 1] and factor_map == [2, 0, 1]


def test_three_factors_take_the_split_that_cuts_least():
    # A chain a-b-c: cutting between a and the rest, or c and the rest, costs one
    # contraction; the earliest such bipartition (0, 0, 1) wins.
    entry = function([0, 0, 0], [[1, 1, 0], [1, 2, 1], [0, 1, 1]])
    g = graph([entry, [0, 0]])
    top = [r for r in g["registry"] if r[0] == entry][0]
    assert top[1] == [0, 0, 1]


SAMPLE = [
    [0, 0], [1, 0], [0, 1], [1, 1], [0, 2], [1, 2], [0, 3],
    function([0, 0], [[1, 1], [1, 1]]),
    function([0, 1], [[2, 2], [2, 2]]),
    function([0, 1], [[2, 1], [1, 1]]),
    function([0, 0, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]]),
    function([0, 1, 1], [[1, 0, 1], [0, 2, 1], [1, 1, 2]]),
    function([0, 0, 0], [[3, 1, 1], [1, 1, 0], [1, 0, 1]]),
    function([1, 0, 0, 1], [[1, 1, 0, 0], [1, 2, 1, 0], [0, 1, 2, 1], [0, 0, 1, 1]]),
    function([0, 0], [[2, 1], [1, 3]]),
    function([0, 1], [[0, 0], [0, 2]]),
]


def test_every_component_equals_the_full_tensor_contraction():
    """Random free basic moments, the others derived by u_z² = 1 - u_x² - u_y²; every
    registered function's components against NumPy einsum over full tensors."""
    doc = text(document(SAMPLE))
    g = kt.mlip4_graph(doc)
    rng = np.random.default_rng(7)
    free = {m: rng.normal() for m in g["basic_moments"] if m[3] <= 1}
    values = kt.mlip4_node_values(doc, [free.get(m, 0.0) for m in g["basic_moments"]])

    def moment(mu, a, b, c):
        if c <= 1:
            return free[(mu, a, b, c)]
        return moment(mu, a, b, c - 2) - moment(mu, a + 2, b, c - 2) - moment(mu, a, b + 2, c - 2)

    checked = 0
    for indices, _, _, components, _ in g["registry"]:
        expected = np.ravel(contract(indices, lambda mu, k: tensor_from_moments(lambda a, b, c: moment(mu, a, b, c), k)))
        assert len(components) == 3 ** free_rank(indices)
        np.testing.assert_allclose([values[n] for n in components], expected, rtol=1e-12, atol=1e-12)
        checked += 1
    assert checked > len(SAMPLE)
    assert g["plan"] == sorted(g["plan"])


@pytest.mark.parametrize("entry, message", [
    ([0, 0, 1, 1, 0, 1], "MLIP-4 basis function has an asymmetric contraction matrix"),
    ([0, 0, 1, 2, 2, 2], "MLIP-4 basis function contracts more indices than a factor's rank"),
    ([0, 11], "MLIP-4 basis function has a free rank above 10"),
    (function([0, 0, 0], [[16, 8, 8], [8, 9, 1], [8, 1, 9]]), "MLIP-4 basis function has more than 16 contractions"),
])
def test_inconsistent_or_oversized_functions_are_refused(entry, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        graph([entry, [0, 0]])


def test_hostile_graphs_fail_fast():
    start = time.process_time()  # CPU time, which load does not stretch
    # 3^10 components of two rank-12 factors sharing 7 indices, 3^7 products each.
    with pytest.raises(ValueError, match="^MLIP-4 basis needs more than 8388608 graph products$"):
        graph([function([0, 0], [[12, 7], [7, 12]]), [0, 0]])
    with pytest.raises(ValueError, match="^MLIP-4 basis needs more than 1048576 graph nodes$"):
        graph([function([0, 1], [[12, 7], [7, 12]]), [0, 0]])  # two rank-12 halves
    with pytest.raises(ValueError, match="^MLIP-4 basis has more than 2048 candidates for the independence test$"):
        graph([function([0, 0], [[4, 0], [0, 4]]), [0, 0], [0, 4]], is_orth=True)
    # 1,458 candidates of one radial multiset: a factorisation of 5e8 quad-double updates.
    singles = [[0, k] for k in range(5)]
    with pytest.raises(ValueError, match="^MLIP-4 basis is too large for the independence test$"):
        graph([function([0, 0], [[3, 0], [0, 3]]), function([0, 0], [[4, 1], [1, 4]])] + singles, is_orth=True)
    assert time.process_time() - start < 5.0


def test_params_are_checked_before_the_graph_is_built():
    doc = document([function([0, 0], [[16, 16], [16, 16]])], params=[0.0])
    with pytest.raises(ValueError, match="^MLIP-4 MTP params is shorter than the parsed descriptor basis$"):
        kt.mlip4_graph(text(doc))
