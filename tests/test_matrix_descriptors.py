"""compute_coulomb_matrix and compute_matrix: entries, permutations, padding, checks and control."""

import os

import mpmath
import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, random_structure, memory_refusal, storage_failure
from running_calls import cancel_growing

PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]


def structures(seed=0, sizes=(3, 5, 1)):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, n, species=(1, 6, 8, 14), scale=5.0) for n in sizes]


def coulomb_reference(z, pos, exponent=2.4):
    z, pos = np.asarray(z, float), np.asarray(pos, float)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / np.linalg.norm(pos[:, None, :] - pos[None, :, :], axis=-1)
    np.fill_diagonal(m, 0.5 * z ** exponent)
    return m


def row_reference(m, n_max, permutation):
    n = len(m)
    if permutation == "eigenspectrum":
        values = np.linalg.eigvalsh(m)
        return np.concatenate([values[np.argsort(-np.abs(values), kind="stable")], np.zeros(n_max - n)])
    order = np.arange(n)
    if permutation == "sorted_l2":
        order = np.argsort(-np.linalg.norm(m, axis=1), kind="stable")
    padded = np.zeros((n_max, n_max))
    padded[:n, :n] = m[np.ix_(order, order)]
    return padded.ravel()


def coulomb_entry(fn):
    """Both functions reach the Coulomb matrix: compute_coulomb_matrix and compute_matrix kind 2."""
    if fn == "coulomb":
        return kc.compute_coulomb_matrix
    return lambda *args, **kw: kc.compute_matrix(*args, kind=2, **kw)


@pytest.mark.parametrize("fn", ["coulomb", "matrix"])
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_coulomb_rows_match_direct_formula(fn, permutation):
    batch = structures()
    out = coulomb_entry(fn)(**make_batch(batch), n_atoms_max=6, permutation=permutation, exponent=2.1)
    assert out.shape == (3, 6 if permutation == "eigenspectrum" else 36)
    for row, (z, pos, _) in zip(out, batch):
        assert np.allclose(row, row_reference(coulomb_reference(z, pos, 2.1), 6, permutation), rtol=1e-12, atol=1e-12)


def test_full_width_row_without_padding():
    z, pos, cell = structures(sizes=(4,))[0]
    out = kc.compute_coulomb_matrix(**make_batch([(z, pos, cell)]), n_atoms_max=4, permutation="none")
    assert np.array_equal(out.reshape(4, 4), coulomb_reference(z, pos))


def test_sorted_l2_keeps_equal_norms_in_input_order_and_stays_symmetric():
    cell = np.eye(3) * 10
    # atoms 0 and 2 have rows of equal norm, atom 1 (oxygen) the largest
    structure = ([1, 8, 1], [[0, 0, 0], [1, 0, 0], [2, 0, 0]], cell)
    out = kc.compute_coulomb_matrix(**make_batch([structure]), n_atoms_max=3, permutation="sorted_l2")
    m = coulomb_reference(*structure[:2])
    assert np.array_equal(out.reshape(3, 3), m[np.ix_([1, 0, 2], [1, 0, 2])])
    assert np.array_equal(out.reshape(3, 3), out.reshape(3, 3).T)


def test_sorted_l2_orders_rows_whose_squares_overflow_by_their_norms():
    # Three hydrogens 5e-155 and 1e-154 apart: entries near 2e154, whose squares overflow; by exact norms the
    # middle atom's row is the largest, then the first's.
    d = 5e-155
    structure = ([1, 1, 1], [[0, 0, 0], [d, 0, 0], [3 * d, 0, 0]], np.eye(3) * 10)
    b = make_batch([structure])
    m = kc.compute_coulomb_matrix(**b, n_atoms_max=3, permutation="none").reshape(3, 3)
    norms = [mpmath.sqrt(mpmath.fsum(mpmath.mpf(float(v)) ** 2 for v in row)) for row in m]
    assert max(norms) ** 2 > np.finfo(float).max
    order = sorted(range(3), key=lambda i: -norms[i])
    assert order == [1, 0, 2]
    out = kc.compute_coulomb_matrix(**b, n_atoms_max=3, permutation="sorted_l2")
    assert np.array_equal(out.reshape(3, 3), m[np.ix_(order, order)])


@pytest.mark.parametrize("permutation", ["sorted_l2", "eigenspectrum"])
def test_invariant_under_rotation_and_permutation(permutation):
    z, pos, cell = structures(1, sizes=(7,))[0]
    q, _ = np.linalg.qr(np.random.default_rng(2).normal(size=(3, 3)))
    order = np.random.default_rng(3).permutation(7)
    a = kc.compute_coulomb_matrix(**make_batch([(z, pos, cell)]), n_atoms_max=8, permutation=permutation)
    b = kc.compute_coulomb_matrix(**make_batch([(z[order], pos[order] @ q.T, cell @ q.T)]), n_atoms_max=8,
                                  permutation=permutation)
    assert np.allclose(a, b, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("call", [
    lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=2, permutation="none"),
    lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=2, permutation="eigenspectrum"),
    lambda b: kc.compute_matrix(**b, n_atoms_max=2, permutation="none", kind=2),
])
def test_coincident_atoms_are_refused(call):
    structure = ([1, 2], [[1, 1, 1], [1, 1, 1]], np.eye(3) * 4)
    with pytest.raises(ValueError, match="^matrix entries are not finite: atoms coincide or the exponent overflows$"):
        call(make_batch([structure]))


@pytest.mark.parametrize("exponent", [-1.0, 0.0])
def test_exponent_sign_accepted_by_coulomb_only(exponent):
    b = make_batch(structures(sizes=(2,)))
    out = kc.compute_coulomb_matrix(**b, n_atoms_max=2, permutation="none", exponent=exponent)
    z = b["numbers"].astype(float)
    assert out[0, [0, 3]].tolist() == (0.5 * z ** exponent).tolist()
    with pytest.raises(ValueError, match="^invalid matrix descriptor parameters$"):
        kc.compute_matrix(**b, n_atoms_max=2, permutation="none", exponent=exponent)


def test_empty_structure():
    cell = np.eye(3) * 4
    b = make_batch([([1], [[0, 0, 0]], cell), ([], np.zeros((0, 3)), cell)])
    with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
        kc.compute_coulomb_matrix(**b, n_atoms_max=2, permutation="none")
    for kind in (0, 2):
        assert not kc.compute_matrix(**b, n_atoms_max=2, permutation="none", kind=kind)[1].any()
    for kind in (1, 3):
        with pytest.raises(ValueError, match="^r_cut and g_cut must be provided together$"):
            kc.compute_matrix(**b, n_atoms_max=2, permutation="none", kind=kind)
        out = kc.compute_matrix(**b, n_atoms_max=2, permutation="eigenspectrum", kind=kind, r_cut=5.0, g_cut=5.0)
        assert out[1].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("fn", [kc.compute_coulomb_matrix, kc.compute_matrix])
@pytest.mark.parametrize("permutation, width", [("eigenspectrum", 3), ("none", 9), ("anything", 9)])
def test_batch_without_structures(fn, permutation, width):
    b = make_batch([])
    if fn is kc.compute_coulomb_matrix and permutation == "anything":
        with pytest.raises(ValueError, match="^invalid Coulomb matrix parameters$"):
            fn(**b, n_atoms_max=3, permutation=permutation)
    else:
        assert fn(**b, n_atoms_max=3, permutation=permutation).shape == (0, width)


def bad_pbc(b):
    b["pbc"][0, 1] = 0
    return b


def call(fn, b, **kw):
    kw.setdefault("n_atoms_max", 6)
    kw.setdefault("permutation", "none")
    return fn(**b, **kw)


# Each case also holds the faults of the later checks, so it shows which check comes first.
COULOMB_ERRORS = [
    (dict(positions=np.zeros((9, 2))), dict(n_atoms_max=0), "invalid StructureBatch array shapes"),
    ({}, dict(n_atoms_max=0), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=-3), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=2 ** 32), "n_atoms_max must be a positive value"),
    ("pbc", dict(exponent=np.nan), "only fully periodic structures are supported"),
    ({}, dict(exponent=np.inf, permutation="bad"), "invalid Coulomb matrix parameters"),
    ({}, dict(permutation="Sorted_l2"), "invalid Coulomb matrix parameters"),
    ({}, dict(n_atoms_max=4), "structure exceeds n_atoms_max"),
]

MATRIX_ERRORS = [
    (dict(positions=np.zeros((9, 2))), dict(n_atoms_max=2 ** 32), "invalid StructureBatch array shapes"),
    ({}, dict(n_atoms_max=2 ** 32, exponent=0.0), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=-2 ** 32), "n_atoms_max must be a positive value"),
    ("pbc", dict(n_atoms_max=0), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=0, kind=1, accuracy=2.0), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=-2), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=-2 ** 31 - 1), "n_atoms_max must be a positive value"),
    ({}, dict(n_atoms_max=-1, permutation="eigenspectrum"), "n_atoms_max must be a positive value"),
    ("pbc", dict(exponent=0.0), "only fully periodic structures are supported"),
    ({}, dict(exponent=0.0, kind=1, accuracy=2.0), "invalid matrix descriptor parameters"),
    ({}, dict(exponent=np.nan), "invalid matrix descriptor parameters"),
    ({}, dict(exponent=np.inf), "invalid matrix descriptor parameters"),
    ({}, dict(kind=1, accuracy=1.0, w=0.0), "accuracy must be between zero and one"),
    ({}, dict(kind=1, accuracy=0.0), "accuracy must be between zero and one"),
    ({}, dict(kind=1, accuracy=np.nan), "accuracy must be between zero and one"),
    ({}, dict(kind=1, w=0.0), "w must be finite and positive"),
    ({}, dict(kind=3, w=-1.0, r_cut=5.0), "w must be finite and positive"),
    ({}, dict(kind=7, w=np.nan), "w must be finite and positive"),
    ({}, dict(kind=1, w=np.inf, a=0.5), "w must be finite and positive"),
    ({}, dict(kind=1, r_cut=5.0), "r_cut and g_cut must be provided together"),
    ({}, dict(n_atoms_max=2, permutation="bad"), "structure exceeds n_atoms_max"),
    ({}, dict(permutation="bad", kind=1), "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"),
]


def run_error_case(fn, arrays, kwargs, message):
    b = make_batch(structures())
    if arrays == "pbc":
        b = bad_pbc(b)
    else:
        b.update(arrays)
    control = kc.ComputeControl()
    control.reset(42)
    with pytest.raises(ValueError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        call(fn, b, control=control, **kwargs)
    return control


@pytest.mark.parametrize("arrays, kwargs, message", COULOMB_ERRORS)
def test_coulomb_matrix_errors_in_order(arrays, kwargs, message):
    control = run_error_case(kc.compute_coulomb_matrix, arrays, kwargs, message)
    if message == "invalid StructureBatch array shapes":
        assert control.total() == 42


@pytest.mark.parametrize("arrays, kwargs, message", MATRIX_ERRORS)
def test_matrix_errors_in_order(arrays, kwargs, message):
    run_error_case(kc.compute_matrix, arrays, kwargs, message)


def test_accuracy_is_checked_for_kind_one_only():
    b = make_batch(structures())
    with pytest.raises(ValueError, match="^accuracy must be between zero and one$"):
        kc.compute_matrix(**b, n_atoms_max=6, permutation="none", kind=1, accuracy=2.0)
    assert np.all(np.isfinite(kc.compute_matrix(**b, n_atoms_max=6, permutation="none", kind=3, accuracy=2.0)))
    # w enters only the Ewald-sum kinds
    kc.compute_matrix(**b, n_atoms_max=6, permutation="none", kind=0, w=-1.0)


def failing_batch(first_fault):
    """Twenty structures: one too large for n_atoms_max 3 and one empty (Ewald error with the defaults)."""
    rng = np.random.default_rng(5)
    cell = np.eye(3) * 5
    batch = [random_structure(rng, 2, species=(1, 8), scale=5.0) for _ in range(20)]
    big, empty = (7, 13) if first_fault == "big" else (13, 7)
    batch[big] = random_structure(rng, 4, scale=5.0)
    batch[empty] = ([], np.zeros((0, 3)), cell)
    return make_batch(batch)


@pytest.mark.parametrize("kind", [1, 3])
@pytest.mark.parametrize("first_fault, message", [("big", "structure exceeds n_atoms_max"),
                                                  ("empty", "r_cut and g_cut must be provided together")])
def test_first_failing_structure_wins(kind, first_fault, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_matrix(**failing_batch(first_fault), n_atoms_max=3, permutation="none", kind=kind)


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_parallel_and_serial_ewald_agree_and_count(kind):
    b = make_batch(structures(4, sizes=(3, 5, 1, 6, 2, 4, 4, 6)))
    control = kc.ComputeControl()
    control.cancel()
    out = kc.compute_matrix(**b, n_atoms_max=6, permutation="sorted_l2", kind=kind, accuracy=1e-6,
                            control=kc.ComputeControl())
    if kind == 1:
        assert np.array_equal(out, kc.compute_matrix(**b, n_atoms_max=6, permutation="sorted_l2", kind=3,
                                                     accuracy=1e-6))
    with pytest.raises(kc.CancelledError):
        kc.compute_matrix(**b, n_atoms_max=6, permutation="sorted_l2", kind=kind, control=control)
    assert control.cancelled() and control.total() == 0
    control = kc.ComputeControl()
    kc.compute_matrix(**b, n_atoms_max=6, permutation="sorted_l2", kind=kind, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (8, 8, False)


def test_coulomb_matrix_resets_a_cancelled_control():
    b = make_batch(structures())
    control = kc.ComputeControl()
    control.cancel()
    expected = kc.compute_coulomb_matrix(**b, n_atoms_max=6, permutation="none")
    assert np.array_equal(kc.compute_coulomb_matrix(**b, n_atoms_max=6, permutation="none", control=control),
                          expected)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)


def test_parameter_errors_come_before_the_cancellation_precheck():
    control = kc.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^invalid matrix descriptor parameters$"):
        kc.compute_matrix(**make_batch(structures()), n_atoms_max=6, permutation="none", exponent=0.0,
                          control=control)


@pytest.mark.parametrize("kind", [1, 3])
def test_cancel_from_another_thread(kind):
    # Cancelled once a structure is done; a batch that ended first is tried larger.
    def call_on(scale):
        rng = np.random.default_rng(6)
        b = make_batch([random_structure(rng, 24, species=(1, 8), scale=7.0) for _ in range(3000 * scale)])
        return lambda control: kc.compute_matrix(**b, n_atoms_max=24, permutation="eigenspectrum", kind=kind,
                                                 control=control)

    outcome, scale = cancel_growing(call_on, started="completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert 0 < outcome.control.completed() < outcome.control.total() == 3000 * scale


@pytest.mark.parametrize("entry", ["coulomb", "sine", "matrix-coulomb"])
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_large_batch_rows_equal_each_structure_alone(entry, permutation):
    # Enough work for the structures to run on a team; one structure alone runs serially.
    rng = np.random.default_rng(9)
    structures = [random_structure(rng, n, species=(1, 6, 8), scale=6.0) for n in [24, 20, 30] * 40]
    call = {"coulomb": lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=30, permutation=permutation),
            "sine": lambda b: kc.compute_matrix(**b, n_atoms_max=30, permutation=permutation, kind=0),
            "matrix-coulomb": lambda b: kc.compute_matrix(**b, n_atoms_max=30, permutation=permutation, kind=2)}[entry]
    control = kc.ComputeControl()
    batch_rows = kc.compute_coulomb_matrix(**make_batch(structures), n_atoms_max=30, permutation=permutation,
                                           control=control) if entry == "coulomb" else call(make_batch(structures))
    assert np.array_equal(batch_rows, call(make_batch(structures)))
    for s in (0, 1, 2, 119):
        assert np.array_equal(batch_rows[s], call(make_batch([structures[s]]))[0])
    if entry == "coulomb":
        assert (control.completed(), control.total()) == (120, 120)


@pytest.mark.parametrize("kind", [None, 0, 2])
def test_large_batch_reports_its_first_failing_structure(kind):
    rng = np.random.default_rng(10)
    structures = [random_structure(rng, 24, species=(1, 8), scale=6.0) for _ in range(120)]
    structures[90] = random_structure(rng, 30, scale=6.0)
    structures[100] = ([], np.zeros((0, 3)), np.eye(3) * 5)
    b = make_batch(structures)
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        if kind is None:
            kc.compute_coulomb_matrix(**b, n_atoms_max=24, permutation="none")
        else:
            kc.compute_matrix(**b, n_atoms_max=24, permutation="none", kind=kind)
    structures[90], structures[100] = structures[100], structures[90]
    if kind is None:
        with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
            kc.compute_coulomb_matrix(**make_batch(structures), n_atoms_max=24, permutation="none")


# Computed in a fresh process under an address-space limit a little above what it holds, where every
# allocation alone would pass: structures whose n x n matrices each take about half the machine, on two
# threads ("ewald": one structure, whose sum keeps its real-space part beside its matrix; "coulomb": two
# structures built at once); and one-atom cells whose reciprocal-space terms each take about a third of the
# machine, on as many threads as OMP_NUM_THREADS gives ("terms").
MACHINE_MATRICES = """
import math, os, sys
import numpy as np
import _kelvane_core as kc
from address_space import limit_address_space
from batch_helpers import make_batch
physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
n = int((0.51 * physical / 8) ** 0.5)
edge = n ** (1 / 3)
structure = (np.ones(n, np.int32), np.random.default_rng(0).random((n, 3)) * edge, edge * np.eye(3))
# every candidate term p b_0 + q b_1 + u b_2 with |p|, |q|, |u| <= m + 1 is reserved, 32 bytes each
m = int(((0.3 * physical / 32) ** (1 / 3) - 3) / 2)
threads = int(os.environ["OMP_NUM_THREADS"])
calls = {
    "ewald": (lambda: kc.compute_matrix(**make_batch([structure]), n_atoms_max=n, permutation="eigenspectrum",
                                        kind=1, a=0.8, r_cut=1.0, g_cut=1.0), n),
    "coulomb": (lambda: kc.compute_coulomb_matrix(**make_batch([structure] * 2), n_atoms_max=n,
                                                  permutation="eigenspectrum"), n),
    "terms": (lambda: kc.compute_matrix(**make_batch([([1], [[0.0] * 3], 10 * np.eye(3))] * 4), n_atoms_max=1,
                                        permutation="none", kind=1, a=0.8, r_cut=1.0,
                                        g_cut=2 * math.pi * (m - 0.5) / 10), threads * 32 * (2 * m + 3) ** 3),
}
call, figure = calls[sys.argv[1]]
limit_address_space(2**28)
try:
    call()
    print("computed", figure)
except MemoryError as e:
    print(e, figure)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
@pytest.mark.parametrize("call", ["ewald", "coulomb"])
def test_matrices_that_cannot_all_be_stored_are_refused_before_one_is_built(call):
    """An Ewald sum builds its real-space part beside the matrix, and two threads build two matrices at once:
    together they exceed the machine, so the call is refused with their size instead of being killed."""
    size, n = memory_refusal(MACHINE_MATRICES, "the matrix rows and the structures' matrices", call,
                             environment={"OMP_NUM_THREADS": "2"})
    assert size == pytest.approx(2 * 8 * n * n / 1e9, rel=2e-3)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_ewald_terms_that_the_threads_cannot_hold_together_are_refused_and_one_threads_are_not():
    """Four threads each reserve the terms of their cell: refused with their size. On one thread the cells
    reuse one reservation, which passes the check and then fails to be allocated under the limit."""
    size, terms = memory_refusal(MACHINE_MATRICES, "the matrix rows and the structures' matrices", "terms",
                                 environment={"OMP_NUM_THREADS": "4"})
    assert size == pytest.approx(terms / 1e9, rel=2e-3)
    assert (storage_failure(MACHINE_MATRICES, "terms", environment={"OMP_NUM_THREADS": "1"}) ==
            "could not allocate the working storage of structure 0")
