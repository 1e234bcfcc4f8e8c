"""compute_mbtr: Gaussian bins, k1/k2/k3 terms against a direct formula, normalisations, modes, checks, control."""

import math
import os
import re

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from address_space import limit_address_space
from batch_helpers import diamond_silicon, make_batch, random_structure
from fork_helpers import run_in_child
from mbtr_reference import bins, mbtr_reference
from running_calls import cancel_growing

SPECIES = [1, 8]
CUBE = 3.0 * np.eye(3)


def mbtr(structures, **options):
    return kc.compute_mbtr(**make_batch(structures), **options)


def two_species(seed=0, sizes=(3, 4)):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, n, species=SPECIES, scale=4.0) for n in sizes]


GEOMETRY_GRIDS = {0: dict(grid_min=0.0, grid_max=10.0, grid_sigma=0.2), 1: dict(grid_min=0.0, grid_max=3.0),
                  2: dict(grid_min=0.0, grid_max=2.0, grid_sigma=0.05),
                  3: dict(grid_min=0.0, grid_max=180.0, grid_sigma=4.0),
                  4: dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.1)}


def cutoff_of(geometry=1, weighting=1, grid_max=6.0, scale=0.5, threshold=0.001, r_cut=6.0, **_):
    return kt.mbtr_neighbor_cutoff(geometry, weighting, grid_max, scale, threshold, r_cut)


# --- the Gaussian integrated over bins

@pytest.mark.parametrize("x, sigma, normalize", [(2.3, 0.1, True), (0.0, 0.3, True), (5.97, 0.05, False),
                                                 (-0.5, 0.1, True), (6.75, 0.1, True)])
def test_gaussian_bins_match_the_erf_formula(x, sigma, normalize):
    o = dict(grid_min=0.0, grid_max=6.0, grid_sigma=sigma, grid_n=61, normalize_gaussians=normalize)
    block = kt.broaden_mbtr_gaussian(x, 0.7, 0.0, 6.0, sigma, 61, normalize)
    assert np.allclose(block, bins([x], [0.7], o)[0], rtol=1e-12, atol=1e-15)


def test_full_weight_gaussian_sums_to_one_over_a_wide_grid():
    dx = 20.0 / 400
    assert math.isclose(sum(kt.broaden_mbtr_gaussian(3.1, 1.0, -10, 10, 0.2, 401, True)) * dx, 1.0, rel_tol=1e-13)
    area = sum(kt.broaden_mbtr_gaussian(3.1, 1.0, -10, 10, 0.2, 401, False)) * dx
    assert math.isclose(area, math.sqrt(2 * math.pi) * 0.2, rel_tol=1e-13)


def test_values_beyond_eight_sigma_add_nothing_and_nearby_ones_their_tail():
    assert not any(kt.broaden_mbtr_gaussian(6.81, 1.0, 0, 6, 0.1, 50, True))
    assert not any(kt.broaden_mbtr_gaussian(-0.81, 1.0, 0, 6, 0.1, 50, True))
    tail = kt.broaden_mbtr_gaussian(6.2, 1.0, 0, 6, 0.1, 50, True)
    edge = kt.broaden_mbtr_gaussian(6.0, 1.0, 0, 6, 0.1, 50, True)
    assert 0 < tail[-1] < edge[-1] / 2 and not any(tail[:-12])


def test_two_grid_points_give_two_bins_on_the_ends():
    block = kt.broaden_mbtr_gaussian(0.0, 1.0, 0.0, 1.0, 0.01, 2, True)
    assert np.allclose(block, [1.0, 0.0], atol=1e-14)


# --- neighbour radius

@pytest.mark.parametrize("args, radius", [
    (dict(geometry=1, weighting=1, r_cut=3.0), 13.815510557964274),
    (dict(geometry=2, weighting=1, r_cut=3.0), 13.815510557964274),
    (dict(geometry=3, weighting=1, r_cut=3.0), 13.815510557964274 / 2),
    (dict(geometry=4, weighting=1, r_cut=9.0), 9.0),
    (dict(geometry=1, weighting=1, r_cut=3.0, threshold=2.0), 3.0),
    (dict(geometry=1, weighting=1, r_cut=3.0, threshold=math.nan), 3.0),
    (dict(geometry=1, weighting=1, r_cut=3.0, scale=0.0), 3.0),
    (dict(geometry=1, weighting=0, r_cut=0.0, grid_max=7.5), 7.5),
    (dict(geometry=1, weighting=2, r_cut=-1.0, grid_max=7.5), 7.5),
    (dict(geometry=1, weighting=1, r_cut=0.0, threshold=2.0, grid_max=4.0), 4.0),
])
def test_neighbor_radius(args, radius):
    assert cutoff_of(**args) == radius


def test_exponential_weighting_reaches_beyond_r_cut():
    # one atom in a cubic cell of edge 10: its six images at r = 10 lie beyond r_cut 3
    row = mbtr([([1], [[0, 0, 0]], 10 * np.eye(3))], species=[1], r_cut=3.0, grid_max=12.0, grid_n=121)[0]
    o = dict(grid_min=0.0, grid_max=12.0, grid_sigma=0.1, grid_n=121, normalize_gaussians=True)
    assert np.allclose(row, 3 * bins([10.0], [math.exp(-5.0)], o)[0], rtol=1e-12, atol=1e-16)


# --- terms against the direct formula

@pytest.mark.parametrize("one_atom_weighting, w", [(0, 1.0), (2, 1 / 9), (3, (1 + 2 * (3 / 3.5) ** 3 - 3 * (3 / 3.5) ** 2))])
def test_one_atom_in_a_simple_cubic_cell(one_atom_weighting, w):
    """Six images at r = L: half weight from each of the six directed entries in a global row."""
    options = dict(species=[1], weighting=one_atom_weighting, r_cut=3.5, grid_n=61)
    o = dict(grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=61, normalize_gaussians=True)
    gauss = bins([3.0], [w], o)[0]
    glob = mbtr([([1], [[0.2, 0.1, 0.0]], CUBE)], **options)
    loc = mbtr([([1], [[0.2, 0.1, 0.0]], CUBE)], local=True, **options)
    assert np.allclose(glob[0], 3 * gauss, rtol=1e-12, atol=1e-16)
    assert np.array_equal(loc[0, :61], np.zeros(61))
    assert np.allclose(loc[0, 61:], 6 * gauss, rtol=1e-12, atol=1e-16)


K2_OPTIONS = [dict(weighting=0, r_cut=3.0), dict(weighting=1, r_cut=2.5, threshold=0.05),
              dict(weighting=2, r_cut=3.0), dict(weighting=3, r_cut=3.0, sharpness=3.0)]


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry", [1, 2])
@pytest.mark.parametrize("options", K2_OPTIONS)
def test_k2_matches_direct_formula(options, geometry, local):
    structures = two_species()
    grid = dict(grid_min=0.2, grid_max=4.0, grid_sigma=0.15, grid_n=40) if geometry == 1 else \
        dict(grid_min=0.0, grid_max=1.5, grid_sigma=0.05, grid_n=40)
    kw = dict(species=SPECIES, geometry=geometry, local=local, **grid, **options)
    expected = mbtr_reference(structures, cutoff_of(**kw), **kw)
    assert np.allclose(mbtr(structures, **kw), expected, rtol=1e-10, atol=1e-12)


# The inverse-square weighting is refused for k3 (it would read one side only).
K3_OPTIONS = [dict(weighting=0, r_cut=2.5), dict(weighting=1, r_cut=2.0, threshold=0.02),
              dict(weighting=3, r_cut=2.5, sharpness=2.0)]


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry, grid", [(3, dict(grid_min=0.0, grid_max=180.0, grid_sigma=3.0, grid_n=45)),
                                            (4, dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, grid_n=41))])
@pytest.mark.parametrize("options", K3_OPTIONS)
def test_k3_matches_direct_formula(options, geometry, grid, local):
    structures = two_species(1)
    kw = dict(species=SPECIES, geometry=geometry, local=local, **grid, **options)
    expected = mbtr_reference(structures, cutoff_of(**kw), **kw)
    assert np.allclose(mbtr(structures, **kw), expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry", range(5))
def test_a_structure_split_among_threads_matches_direct_formula(geometry, local):
    """40 atoms alone: the centres share the threads (global rows in three chunks of centres)."""
    structures = [random_structure(np.random.default_rng(15), 40, species=SPECIES, scale=6.0)]
    kw = dict(species=SPECIES, geometry=geometry, local=local, weighting=3, r_cut=2.5, grid_n=30,
              **GEOMETRY_GRIDS[geometry])
    expected = mbtr_reference(structures, cutoff_of(**kw), **kw)
    assert np.allclose(mbtr(structures, **kw), expected, rtol=1e-10, atol=1e-12)


def test_k1_rows_hold_one_gaussian_per_atom():
    structures = two_species(2, sizes=(3, 5))
    kw = dict(species=SPECIES, geometry=0, grid_min=0.0, grid_max=10.0, grid_n=41, grid_sigma=0.2)
    out = mbtr(structures, **kw)
    assert np.allclose(out, mbtr_reference(structures, 0.0, **kw), rtol=1e-12, atol=1e-15)
    # no neighbour list: r_cut, weighting, scale, threshold and sharpness do nothing
    same = mbtr(structures, **kw, r_cut=-1.0, weighting=3, scale=-5.0, threshold=0.0, sharpness=-2.0)
    assert np.array_equal(out, same)


def test_local_k1_gives_every_atom_its_structures_spectrum_also_with_empty_structures():
    a, b = two_species(3, sizes=(2, 3))
    empty = ([], np.zeros((0, 3)), CUBE)
    structures = [empty, a, empty, empty, b, empty, empty]
    kw = dict(species=SPECIES, geometry=0, grid_max=10.0, grid_n=21, normalization=1)
    out = mbtr(structures, local=True, **kw)
    glob = mbtr(structures, **kw)
    assert out.shape == (5, 2 * 21)
    assert np.array_equal(out, glob[[1, 1, 4, 4, 4]])


def test_local_k2_rows_sum_to_the_global_row():
    """Each directed entry of a local row is half of a global pair: unlike species sum once, like species twice."""
    structures = two_species(4, sizes=(5,))
    kw = dict(species=SPECIES, weighting=1, r_cut=3.0, grid_n=30)
    glob = mbtr(structures, **kw)[0].reshape(3, 30)  # blocks P(0,0), P(0,1), P(1,1)
    loc = mbtr(structures, local=True, **kw).reshape(5, 3, 30)  # blocks: centre, species 0, species 1
    z = np.asarray(structures[0][0])
    h, o = loc[z == 1].sum(axis=0), loc[z == 8].sum(axis=0)
    assert np.allclose(h[1], 2 * glob[0]) and np.allclose(o[2], 2 * glob[2])
    assert np.allclose(h[2], glob[1]) and np.allclose(o[1], glob[1])
    assert not loc[:, 0].any()


# --- normalisations

def supercell(structure, reps=(2, 1, 1)):
    z, pos, cell = structure
    shifts = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])]) @ cell
    return (np.tile(z, len(shifts)), (pos[None] + shifts[:, None]).reshape(-1, 3), cell * np.array(reps)[:, None])


@pytest.mark.parametrize("geometry, normalization, factor", [(1, 1, 1.0), (1, 2, 1.0), (1, 3, 1.0), (2, 3, 1.0),
                                                              (3, 1, 1.0), (3, 2, 1.0), (4, 2, 1.0),
                                                              (3, 3, 0.5), (1, 0, 2.0), (3, 0, 2.0)])
def test_supercell(geometry, normalization, factor):
    """Normalisations 1 to 3 make global k2 rows per-cell quantities; k3's volume density has no such
    invariance (counts and volume double, N_c N_a N_b grows eightfold)."""
    base = two_species(5, sizes=(4,))[0]
    grid = dict(grid_min=0.0, grid_max=180.0, grid_sigma=4.0, grid_n=30) if geometry == 3 else \
        dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.1, grid_n=30) if geometry == 4 else dict(grid_n=30)
    kw = dict(species=SPECIES, geometry=geometry, normalization=normalization, weighting=0, r_cut=2.5, **grid)
    one, two = mbtr([base], **kw), mbtr([supercell(base)], **kw)
    assert np.allclose(two, factor * one, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("geometry, normalization", [(1, 1), (1, 2), (1, 3), (3, 3), (4, 1)])
def test_normalisations_match_direct_formula(geometry, normalization):
    structures = two_species(6) + [([], np.zeros((0, 3)), CUBE)]
    grid = dict(grid_min=0.0, grid_max=180.0, grid_sigma=4.0, grid_n=30) if geometry == 3 else \
        dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.1, grid_n=30) if geometry == 4 else dict(grid_n=30)
    kw = dict(species=SPECIES, geometry=geometry, normalization=normalization, weighting=0, r_cut=2.5, **grid)
    out = mbtr(structures, **kw)
    assert np.allclose(out, mbtr_reference(structures, 2.5, **kw), rtol=1e-10, atol=1e-12)
    assert not out[-1].any()


@pytest.mark.parametrize("geometry", [0, 1, 3])
def test_volume_density_leaves_local_and_k1_rows_alone(geometry):
    structures = two_species(7)
    for local in ([False, True] if geometry == 0 else [True]):
        kw = dict(species=SPECIES, geometry=geometry, local=local, r_cut=2.5, grid_n=20)
        assert np.array_equal(mbtr(structures, normalization=3, **kw), mbtr(structures, **kw))


def test_codes_outside_their_lists_mean_no_weighting_and_no_normalisation():
    structures = two_species(8)
    kw = dict(species=SPECIES, r_cut=2.5, grid_n=20)
    assert np.array_equal(mbtr(structures, weighting=7, normalization=-3, **kw),
                          mbtr(structures, weighting=0, normalization=0, **kw))


# --- invariances

@pytest.mark.parametrize("geometry, local", [(1, False), (2, True), (3, False), (4, True)])
def test_rotation_translation_and_permutation_invariance(geometry, local):
    z, pos, cell = two_species(9, sizes=(6,))[0]
    q, _ = np.linalg.qr(np.random.default_rng(10).normal(size=(3, 3)))
    order = np.random.default_rng(11).permutation(6)
    moved = (z[order], (pos[order] + [0.3, -1.1, 2.0]) @ q.T, cell @ q.T)
    grid = dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.1) if geometry == 4 else \
        dict(grid_min=0.0, grid_max=180.0, grid_sigma=4.0) if geometry == 3 else {}
    kw = dict(species=SPECIES, geometry=geometry, local=local, r_cut=2.5, weighting=3, grid_n=30, **grid)
    a, b = mbtr([(z, pos, cell)], **kw), mbtr([moved], **kw)
    assert np.allclose(b, a[order] if local else a, rtol=1e-9, atol=1e-12)


def test_coincident_atoms_contribute_nothing():
    kw = dict(species=[1], r_cut=2.0, weighting=0)
    one = mbtr([([1], [[0, 0, 0]], 5 * np.eye(3))], **kw)
    two = mbtr([([1, 1], [[0, 0, 0], [0, 0, 0]], 5 * np.eye(3))], **kw)
    assert not one.any() and not two.any()


# --- checks and messages

def good_batch():
    return make_batch(two_species(12))


@pytest.mark.parametrize("changes, message", [
    (dict(species=[1, 8, 1], grid_n=1), "species must not contain duplicates"),
    (dict(species=[1], grid_n=1), "batch contains an atomic number outside calculator species"),
    (dict(species=[], grid_n=1), "batch contains an atomic number outside calculator species"),
    (dict(grid_n=1, geometry=7), "invalid MBTR grid"),
    (dict(grid_min=6.0), "invalid MBTR grid"),
    (dict(grid_sigma=0.0), "invalid MBTR grid"),
    (dict(grid_min=math.nan), "invalid MBTR grid"),
    (dict(grid_max=math.inf), "invalid MBTR grid"),
    (dict(grid_sigma=math.nan), "invalid MBTR grid"),
    (dict(grid_sigma=math.inf), "invalid MBTR grid"),
    (dict(grid_min=-1.7e308, grid_max=1.7e308), "invalid MBTR grid"),
    (dict(geometry=5, weighting=3, sharpness=-1.0), "invalid MBTR geometry"),
    (dict(geometry=-1), "invalid MBTR geometry"),
    (dict(species=[1], geometry=3, weighting=2), "batch contains an atomic number outside calculator species"),
    (dict(geometry=4, weighting=2, grid_sigma=0.0), "invalid MBTR grid"),
    (dict(geometry=3, weighting=2), "invalid MBTR weighting parameters"),
    (dict(geometry=4, weighting=2, local=True), "invalid MBTR weighting parameters"),
    (dict(geometry=4, weighting=2, r_cut=0.0, grid_min=-3.0, grid_max=-1.0), "invalid MBTR weighting parameters"),
    (dict(weighting=3, sharpness=-0.5), "invalid MBTR weighting parameters"),
    (dict(weighting=3, sharpness=math.nan), "invalid MBTR weighting parameters"),
    (dict(weighting=3, sharpness=math.inf, geometry=3), "invalid MBTR weighting parameters"),
    (dict(threshold=0.0), "neighbor cutoff must be finite and positive"),
    (dict(r_cut=0.0, weighting=2, grid_min=-3.0, grid_max=-1.0), "neighbor cutoff must be finite and positive"),
    (dict(scale=-1000.0), "MBTR values are not finite: the weighting or the grid overflows"),
])
def test_messages_in_order(changes, message):
    kw = {"species": SPECIES, **changes}
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_mbtr(**good_batch(), **kw)


def test_batch_checks_come_first():
    b = good_batch()
    b["pbc"][0, 1] = 0
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        kc.compute_mbtr(**b, species=[1, 1], grid_n=1)


@pytest.mark.parametrize("species, message", [([], "species must not be empty"),
                                              ([3, 0], "species must contain unique positive atomic numbers")])
def test_species_list_of_a_batch_without_atoms(species, message):
    b = make_batch([([], np.zeros((0, 3)), CUBE)])
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_mbtr(**b, species=species)


def test_negative_sharpness_is_accepted_where_it_is_not_read():
    kc.compute_mbtr(**good_batch(), species=SPECIES, weighting=1, sharpness=-1.0)


def test_negative_grid_n_fails_in_the_allocation():
    with pytest.raises(ValueError, match="negative"):
        kc.compute_mbtr(**good_batch(), species=SPECIES, grid_n=-2)


def test_shapes_of_every_layout():
    b = good_batch()
    n, g = 2, 7
    for geometry, local, blocks in [(0, False, n), (0, True, n), (1, False, 3), (2, True, n + 1),
                                    (3, False, n * 3), (4, True, (n + 1) * (3 * n + 2) // 2)]:
        out = kc.compute_mbtr(**b, species=SPECIES, geometry=geometry, local=local, grid_n=g, r_cut=2.0,
                              grid_min=-1.0, grid_max=1.0)
        assert out.shape == (7 if local else 2, blocks * g)


# --- control

def test_control_precheck_and_counting():
    b = good_batch()
    control = kc.ComputeControl()
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        kc.compute_mbtr(**b, species=SPECIES, control=control)
    assert control.cancelled() and control.total() == 0
    with pytest.raises(ValueError, match="^invalid MBTR grid$"):
        kc.compute_mbtr(**b, species=SPECIES, grid_n=1, control=control)
    control = kc.ComputeControl()
    kc.compute_mbtr(**b, species=SPECIES, geometry=3, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)


@pytest.mark.parametrize("local", [False, True])
def test_cancel_inside_one_long_structure(local):
    # k3 work in a single structure, cancelled once the call has reset the control; a structure that ended
    # first is tried longer.
    def call_on(scale):
        batch = make_batch([diamond_silicon((2, 2, 2 * scale))])
        return lambda control: kc.compute_mbtr(**batch, species=[14], geometry=3, weighting=0, r_cut=14.0,
                                               grid_max=180.0, grid_sigma=2.0, local=local, control=control)

    outcome, _ = cancel_growing(call_on)
    assert outcome.cancelled, outcome
    assert (outcome.control.completed(), outcome.control.total()) == (0, 1)
    # Generous, in CPU time, which load does not stretch: 5 s of every CPU.
    assert outcome.cpu_after_cancel < 5.0 * (os.process_cpu_count() or 1), outcome


def test_unusable_neighbor_radius_is_refused_also_without_structures():
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        kc.compute_mbtr(**make_batch([]), species=SPECIES, threshold=0.0)


@pytest.mark.parametrize("local", [False, True])
def test_simple_cubic_angles(local):
    """Six images at r = 3: twelve right angles and three straight ones at the centre, unit weight each
    (acos near -1 amplifies rounding, hence the tolerance); locally each neighbour also sees 45-degree angles
    (twelve pairs at 90, two sides each) and zero ones."""
    kw = dict(species=[1], geometry=3, weighting=0, r_cut=3.5, grid_min=0.0, grid_max=180.0, grid_sigma=3.0,
              grid_n=61, local=local)
    out = mbtr([([1], [[0.1, 0.2, 0.3]], CUBE)], **kw)[0]
    o = dict(grid_min=0.0, grid_max=180.0, grid_sigma=3.0, grid_n=61, normalize_gaussians=True)
    centre = bins([90.0, 180.0], [12, 3], o).sum(axis=0)
    if not local:
        assert np.allclose(out, centre, rtol=1e-5, atol=1e-9)
        return
    blocks = out.reshape(-1, 61)  # Q(0,0), Q(0,1), Q(1,1), then T + 0 * 2 + (0, 1)
    assert not blocks[[0, 1, 3]].any()
    assert np.allclose(blocks[2], centre, rtol=1e-5, atol=1e-9)
    assert np.allclose(blocks[4], bins([45.0, 0.0], [24, 6], o).sum(axis=0), rtol=1e-5, atol=1e-9)


# O at the vertex, its H neighbours at 1.5 and 2.5: an inverse-square weight of the triple would read
# only whichever side the atom order puts first (1/1.5^2 for (O, H, H'), 1/2.5^2 for (O, H', H)).
WATER_LIKE = [(8, [5.0, 5.0, 5.0]), (1, [6.5, 5.0, 5.0]), (1, [5.0, 7.5, 5.0])]


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry, grid", [(3, dict(grid_min=0.0, grid_max=180.0, grid_sigma=2.0)),
                                            (4, dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05))])
@pytest.mark.parametrize("order", [(0, 1, 2), (0, 2, 1)])
def test_inverse_square_weight_is_refused_for_angles(order, geometry, grid, local):
    z, pos = zip(*(WATER_LIKE[k] for k in order))
    structure = (list(z), np.array(pos), 30 * np.eye(3))
    kw = dict(species=[1, 8], weighting=2, r_cut=3.0, grid_n=100, local=local)
    with pytest.raises(ValueError, match="^invalid MBTR weighting parameters$"):
        mbtr([structure], geometry=geometry, **grid, **kw)
    # distances keep it: one side, no order to depend on
    assert mbtr([structure], geometry=1, **kw).any()


ALLOWED = [(g, w) for g in range(5) for w in range(4) if not (g in (3, 4) and w == 2)]


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("geometry, weighting", ALLOWED)
def test_relabelling_permutes_local_rows_and_keeps_global_ones(geometry, weighting, local):
    z, pos, cell = two_species(13, sizes=(7,))[0]
    order = np.random.default_rng(14).permutation(7)
    kw = dict(species=SPECIES, geometry=geometry, weighting=weighting, local=local, r_cut=2.5, threshold=0.01,
              grid_n=30, **GEOMETRY_GRIDS[geometry])
    a, b = mbtr([(z, pos, cell)], **kw), mbtr([(z[order], pos[order], cell)], **kw)
    assert a.any()
    assert np.allclose(b, a[order] if local else a, rtol=1e-12, atol=1e-14)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves the address space")
def test_global_rows_and_their_partial_sums_that_cannot_both_be_stored_are_refused_first():
    """One global k2 row of about half the machine's memory fits alone, but its chunk sums are as wide again:
    refused with their size before a byte of the row is written, so no process is killed filling it."""
    batch = make_batch([diamond_silicon()])
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    call = dict(species=[14], geometry=1, weighting=1, scale=0.5, r_cut=4.0)
    grid_n = int(0.51 * physical / 8)
    if grid_n > 2**31 - 1:
        pytest.skip("needs a machine of at most 33 GB, where one row of int32 grid_n can hold half of it")

    def work():
        limit_address_space(8 * grid_n + 2**28)
        try:
            kc.compute_mbtr(**batch, **call, grid_n=grid_n)
            return "computed"
        except MemoryError as e:
            return str(e)

    message = run_in_child(work, seconds=120)
    size = re.fullmatch(r"not enough memory for the MBTR rows and their partial sums \((\S+) GB\)", message)
    assert size, message
    assert float(size.group(1)) == pytest.approx(2 * 8 * grid_n / 1e9, rel=2e-3)
    assert kc.compute_mbtr(**batch, **call, grid_n=50).shape == (1, 50)
