"""compute_ead: moments against a direct formula, closed forms, cut-off, invariances, checks and control."""

import math
import os

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch, random_structure
from mbtr_reference import images_within
from running_calls import cancel_growing

ETA, RS = [0.5, 1.3], [0.0, 1.0, 2.2]
BIG = 20.0 * np.eye(3)


def ead(structures, **kw):
    kw = {"eta": ETA, "rs": RS, **kw}
    return kc.compute_ead(**make_batch(structures), **kw)


def terms(max_degree):
    return [(lx, ly, l - lx - ly, l) for l in range(max_degree + 1) for lx in range(l + 1) for ly in range(l - lx + 1)]


def ead_reference(structures, max_degree=3, cutoff=6.0, eta=ETA, rs=RS):
    eta, rs = np.asarray(eta), np.asarray(rs)
    rows = []
    for z, pos, cell in structures:
        z, pos, cell = np.asarray(z), np.asarray(pos, float), np.asarray(cell, float)
        for i in range(len(z)):
            j, vec = images_within(pos, cell, pos[i], cutoff)
            r = np.linalg.norm(vec, axis=1)
            keep = r < cutoff
            j, vec, r = j[keep], vec[keep], r[keep]
            amp = z[j] * 0.5 * (np.cos(np.pi * r / cutoff) + 1)
            radial = np.exp(-eta[None, :, None] * (r[:, None, None] - rs[None, None, :]) ** 2) * amp[:, None, None]
            u = np.array([np.einsum("j,jes->es", vec[:, 0] ** lx * vec[:, 1] ** ly * vec[:, 2] ** lz, radial)
                          / math.sqrt(math.factorial(lx) * math.factorial(ly) * math.factorial(lz))
                          for lx, ly, lz, _ in terms(max_degree)])
            levels = np.array([t[3] for t in terms(max_degree)])
            rows.append(np.concatenate([
                (math.factorial(d) / cutoff ** (2 * d) * (u[levels <= d] ** 2).sum(axis=0)).ravel()
                for d in range(max_degree + 1)]))
    return np.array(rows)


def silicon_like(seed=0, sizes=(4, 6)):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, n, species=(1, 8, 14), scale=4.5) for n in sizes]


def test_term_list_order():
    assert [tuple(t) for t in kt.ead_terms(1)] == [(0, 0, 0, 0), (0, 0, 1, 1), (0, 1, 0, 1), (1, 0, 0, 1)]
    assert [tuple(t) for t in kt.ead_terms(4)] == terms(4)


@pytest.mark.parametrize("max_degree, cutoff", [(0, 3.0), (1, 3.5), (3, 3.0), (5, 2.5)])
def test_matches_direct_formula(max_degree, cutoff):
    structures = silicon_like()
    out = ead(structures, max_degree=max_degree, cutoff=cutoff)
    assert out.shape == (10, (max_degree + 1) * 6)
    assert np.allclose(out, ead_reference(structures, max_degree, cutoff), rtol=1e-10, atol=1e-14)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_single_neighbour_closed_form(axis):
    a, rc, z, eta, rs = 1.7, 4.0, 8, 0.9, 1.1
    other = np.zeros(3)
    other[axis] = a
    out = ead([([z, z], [np.zeros(3), other], BIG)], max_degree=2, cutoff=rc, eta=[eta], rs=[rs])
    c = z * 0.5 * (math.cos(math.pi * a / rc) + 1) * math.exp(-eta * (a - rs) ** 2)
    expected = [c * c, (c * c + c * c * a * a) / rc ** 2, 2 / rc ** 4 * (c * c + c * c * a * a + c * c * a ** 4 / 2)]
    assert np.allclose(out, [expected, expected], rtol=1e-13)


def test_degree_zero_column_does_not_depend_on_max_degree():
    structures = silicon_like(1)
    first = ead(structures, max_degree=0)
    for d in (1, 3, 6):
        assert np.array_equal(ead(structures, max_degree=d)[:, :6], first)


def test_periodic_self_images_count():
    """One atom in a cube of edge 3 with rc 3.5: its six images at r = 3, whose odd moments cancel."""
    rc, eta, rs = 3.5, 0.4, 2.0
    out = ead([([14], [[0.3, 0.2, 0.1]], 3.0 * np.eye(3))], max_degree=1, cutoff=rc, eta=[eta], rs=[rs])[0]
    c = 6 * 14 * 0.5 * (math.cos(math.pi * 3 / rc) + 1) * math.exp(-eta * (3 - rs) ** 2)
    assert np.allclose(out, [c * c, c * c / rc ** 2], rtol=1e-12)


def test_periodic_images_of_a_neighbour_beyond_half_the_cell():
    structures = [([6, 8], [[0, 0, 0], [1.0, 0.5, 0]], 2.5 * np.eye(3) + 0.2)]
    assert np.allclose(ead(structures, cutoff=4.0), ead_reference(structures, cutoff=4.0), rtol=1e-10)


def test_neighbours_at_exactly_the_cutoff_and_coincident_atoms_add_nothing():
    at_cutoff = ead([([1, 1], [[0, 0, 0], [3.0, 0, 0]], BIG)], cutoff=3.0)
    coincident = ead([([1, 1], [[1, 1, 1], [1, 1, 1]], BIG)], cutoff=3.0)
    assert not at_cutoff.any() and not coincident.any()


def test_rotation_translation_and_permutation_invariance():
    z, pos, cell = silicon_like(2, sizes=(7,))[0]
    q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
    order = np.random.default_rng(4).permutation(7)
    a = ead([(z, pos, cell)], max_degree=4, cutoff=4.0)
    b = ead([(z[order], (pos[order] + [2.0, -0.4, 9.0]) @ q.T, cell @ q.T)], max_degree=4, cutoff=4.0)
    assert np.allclose(b, a[order], rtol=1e-9, atol=1e-13)


def test_empty_structures_and_atom_rows_in_batch_order():
    structures = silicon_like(5, sizes=(3, 2))
    empty = ([], np.zeros((0, 3)), BIG)
    together = ead([empty, structures[0], empty, structures[1]], cutoff=3.0)
    assert np.array_equal(together, np.vstack([ead([s], cutoff=3.0) for s in structures]))


# --- checks and messages

@pytest.mark.parametrize("changes, message", [
    (dict(max_degree=-1), "invalid EAD parameters"),
    (dict(cutoff=0.0), "invalid EAD parameters"),
    (dict(cutoff=-2.0), "invalid EAD parameters"),
    (dict(eta=[]), "invalid EAD parameters"),
    (dict(rs=[]), "invalid EAD parameters"),
    (dict(max_degree=171), "invalid EAD parameters"),
    (dict(eta=[0.5, math.nan]), "invalid EAD parameters"),
    (dict(rs=[math.inf]), "invalid EAD parameters"),
    (dict(max_degree=60, eta=[0.1] * 100, rs=[0.5] * 10), "invalid EAD parameters"),
    (dict(cutoff=math.nan), "neighbor cutoff must be finite and positive"),
    (dict(cutoff=math.inf), "neighbor cutoff must be finite and positive"),
    (dict(eta=[-1000.0]), "EAD values are not finite: eta, rs or the cut-off overflow"),
    (dict(max_degree=60, cutoff=1e-3, eta=[0.5], rs=[0.0]), "EAD values are not finite: eta, rs or the cut-off overflow"),
])
def test_messages(changes, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ead(silicon_like(), **changes)


def test_batch_checks_come_first():
    b = make_batch(silicon_like())
    b["numbers"][2] = 0
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        kc.compute_ead(**b, max_degree=-1, eta=[], rs=[])


def test_width_is_sized_before_the_checks():
    with pytest.raises(ValueError, match="negative"):
        ead(silicon_like(), max_degree=-2)


@pytest.mark.parametrize("missing", ["eta", "rs"])
def test_eta_and_rs_are_required(missing):
    kw = dict(eta=ETA, rs=RS)
    del kw[missing]
    with pytest.raises(TypeError):
        kc.compute_ead(**make_batch(silicon_like()), **kw)
    positional = kc.compute_ead(*make_batch(silicon_like()).values(), 2, 3.0, ETA, RS)
    assert np.array_equal(positional, ead(silicon_like(), max_degree=2, cutoff=3.0))


# --- control

@pytest.mark.parametrize("sizes", [(4, 6), (5,)])
def test_control_precheck_and_counting(sizes):
    structures = silicon_like(6, sizes=sizes)
    control = kc.ComputeControl()
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        ead(structures, control=control)
    assert control.cancelled() and control.total() == 0
    with pytest.raises(ValueError, match="^invalid EAD parameters$"):
        ead(structures, eta=[], control=control)
    control = kc.ComputeControl()
    ead(structures, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (len(sizes), len(sizes), False)


def test_cancel_during_a_long_single_structure():
    # Cancelled once the call has reset the control; a structure that ended first is tried longer.
    def call_on(scale):
        batch = make_batch([diamond_silicon((5, 5, 5 * scale))])
        return lambda control: kc.compute_ead(**batch, max_degree=20, cutoff=10.0, eta=[0.1] * 8, rs=[1.0] * 8,
                                              control=control)

    outcome, _ = cancel_growing(call_on)
    assert outcome.cancelled, outcome
    assert (outcome.control.completed(), outcome.control.total()) == (0, 1)
    # Generous, in CPU time, which load does not stretch: 5 s of every CPU.
    assert outcome.cpu_after_cancel < 5.0 * (os.process_cpu_count() or 1), outcome


def test_unusable_cutoff_is_refused_also_without_structures():
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        kc.compute_ead(**make_batch([]), cutoff=math.nan, eta=ETA, rs=RS)
