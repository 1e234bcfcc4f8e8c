"""SoapOptions and SoapCalculator: fields, defaults, feature counts, checks and call arguments."""

import math

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from soap_helpers import options

DEFAULTS = [
    ("species", []), ("r_cut", 6.0), ("n_max", 8), ("l_max", 6), ("sigma", 1.0), ("radial_basis", 0),
    ("alphas", []), ("betas", []), ("radial_grid", []), ("radial_weights", []), ("radial_values", []),
    ("weighting_function", 0), ("weighting_has_w0", False), ("weighting_has_function", False),
    ("weighting_r0", 1.0), ("weighting_c", 1.0), ("weighting_d", 0.0), ("weighting_m", 1.0),
    ("weighting_threshold", 0.01), ("weighting_w0", 1.0), ("species_weights", []), ("compression", 0),
    ("inner_average", True), ("outer_average", False), ("num_threads", 0),
]


@pytest.fixture
def silicon():
    return make_batch([diamond_silicon()])


def test_defaults_and_field_order():
    o = kc.SoapOptions()
    assert [(name, getattr(o, name)) for name, _ in DEFAULTS] == DEFAULTS
    fields = [k for k in kc.SoapOptions.__dict__ if not k.startswith("_")]
    assert fields == [name for name, _ in DEFAULTS]


def test_list_fields_are_copies_and_calculator_copies_options():
    o = kc.SoapOptions()
    o.species = [14]
    o.species.append(8)  # changes the returned list only
    assert o.species == [14]
    calc = kc.SoapCalculator(o)
    o.species = [1, 2]
    assert calc.species == [14]
    with pytest.raises(TypeError):
        kc.SoapCalculator(options=o)


@pytest.mark.parametrize("compression, expected", [(0, 20), (1, 6), (2, 16), (3, 12), (7, 20)])
def test_feature_count_two_species(compression, expected):
    o = kc.SoapOptions()
    o.species, o.n_max, o.l_max, o.compression = [1, 8], 2, 1, compression
    assert kc.SoapCalculator(o).feature_count == expected


def test_default_options_need_a_basis(silicon):
    o = kc.SoapOptions()
    o.species = [14]
    calc = kc.SoapCalculator(o)
    assert calc.feature_count == 252
    with pytest.raises(ValueError, match="^invalid SOAP radial basis size$"):
        calc.compute(**silicon)
    o.alphas, o.betas = [1.0] * 56, [0.1] * 448
    assert kc.SoapCalculator(o).compute(**silicon).shape == (1, 252)


def test_feature_count_overflow_is_refused():
    o = kc.SoapOptions()
    o.species, o.n_max, o.l_max = [1, 2, 3], 2**31 - 1, 20
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        kc.SoapCalculator(o).feature_count


def test_basis_lengths_use_64_bit_sizes():
    # n_max^2 (l_max + 1) = 2^32 wraps to 0 in 32 bits; no rows, so no real allocation.
    o = kc.SoapOptions()
    o.species, o.n_max, o.l_max, o.alphas, o.betas = [14], 65536, 0, [1.0] * 65536, []
    b = make_batch([])
    with pytest.raises(ValueError, match="^invalid SOAP radial basis size$"):
        kc.SoapCalculator(o).compute(**b)


NAN = math.nan
# (fields changed from a valid Gaussian-type options record, expected message)
FAILURES = [
    (dict(r_cut=NAN), "invalid SOAP parameters"),
    (dict(sigma=math.inf), "invalid SOAP parameters"),
    (dict(r_cut=0.0), "invalid SOAP parameters"),
    (dict(sigma=-1.0), "invalid SOAP parameters"),
    (dict(sigma=1e-160), "invalid SOAP parameters"),  # 1/(2 sigma^2) overflows
    (dict(n_max=0), "invalid SOAP parameters"),
    (dict(l_max=-1), "invalid SOAP parameters"),
    (dict(l_max=21), "invalid SOAP parameters"),
    (dict(num_threads=-1), "invalid SOAP parameters"),
    (dict(radial_basis=2), "invalid SOAP parameters"),
    (dict(compression=4), "invalid SOAP parameters"),
    (dict(species_weights=[1.0, 2.0]), "invalid SOAP parameters"),
    (dict(alphas=[1.0]), "invalid SOAP radial basis size"),
    (dict(betas=[1.0]), "invalid SOAP radial basis size"),
    (dict(alphas=[NAN] * 12), "SOAP radial basis must be finite"),
    (dict(betas=[math.inf] * 36), "SOAP radial basis must be finite"),
    (dict(alphas=[-2.0] * 12), "SOAP radial basis must be finite"),  # alpha + c = 0: no finite overlap
    (dict(alphas=[-3.0] * 12), "SOAP radial basis must be finite"),  # alpha + c < 0
    (dict(radial_grid=[-1.0, 1.0]), "SOAP polynomial radial grid must be finite and in range"),
    (dict(radial_grid=[1.0, 3.6]), "SOAP polynomial radial grid must be finite and in range"),
    (dict(radial_weights=[0.0]), "SOAP polynomial radial weights must be positive and finite"),
    (dict(radial_values=[NAN]), "SOAP polynomial radial basis must be finite"),
    (dict(species_weights=[NAN]), "SOAP species weights must be finite"),
    (dict(weighting_has_function=True, weighting_function=9), "invalid SOAP weighting parameters"),
    (dict(weighting_has_function=True, weighting_function=1, weighting_r0=0.0), "invalid SOAP weighting parameters"),
    (dict(weighting_has_function=True, weighting_function=1, weighting_c=-1.0), "invalid SOAP weighting parameters"),
    (dict(weighting_has_function=True, weighting_function=3, weighting_m=NAN), "invalid SOAP weighting parameters"),
    # power law with d = 0 is infinite on the centre's own entry unless w0 replaces it
    (dict(weighting_has_function=True, weighting_function=2, weighting_d=0.0), "invalid SOAP weighting parameters"),
    (dict(weighting_has_w0=True, weighting_w0=-0.5), "invalid SOAP w0 weighting"),
    (dict(weighting_has_w0=True, weighting_w0=NAN), "invalid SOAP w0 weighting"),
    # first failure wins: the range check before the basis size, the size before the values
    (dict(n_max=0, alphas=[NAN]), "invalid SOAP parameters"),
    (dict(alphas=[NAN], radial_grid=[-1.0]), "invalid SOAP radial basis size"),
    (dict(radial_grid=[-1.0], species_weights=[NAN]), "SOAP polynomial radial grid must be finite and in range"),
    (dict(species_weights=[NAN], weighting_has_w0=True, weighting_w0=-1.0), "SOAP species weights must be finite"),
]


@pytest.mark.parametrize("fields, message", FAILURES)
def test_option_checks(silicon, fields, message):
    o = options(n_max=3, l_max=3)
    for name, value in fields.items():
        setattr(o, name, value)
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.SoapCalculator(o).compute(**silicon)


ACCEPTED = [
    dict(radial_grid=[0.0, 3.5], radial_weights=[1.0, 1.0], radial_values=[1.0] * 6),  # grid ends included
    dict(weighting_has_w0=True, weighting_w0=0.0),
    dict(weighting_has_function=False, weighting_function=9),
    dict(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_has_w0=True),
    dict(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_m=0.0),
    dict(weighting_threshold=NAN),
    dict(species_weights=[-2.0]),
    dict(l_max=20),
]


@pytest.mark.parametrize("fields", ACCEPTED)
def test_accepted_options(silicon, fields):
    rows = kc.SoapCalculator(options(**{"n_max": 3, "l_max": 3, **fields})).compute(**silicon)
    assert np.isfinite(rows).all()


def test_polynomial_basis_ignores_gaussian_lists_but_checks_them(silicon):
    o = options(basis="polynomial")
    o.alphas = [1.0]  # wrong length, unused
    assert kc.SoapCalculator(o).compute(**silicon).shape[0] == 1
    o.alphas = [NAN]
    with pytest.raises(ValueError, match="^SOAP radial basis must be finite$"):
        kc.SoapCalculator(o).compute(**silicon)


def test_closed_calculator_comes_before_batch_and_option_checks(silicon):
    calc = kc.SoapCalculator(options(n_max=0))
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(**silicon)
    bad = dict(silicon, positions=np.zeros((3, 2)))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(**bad)


def test_batch_and_species_checks_come_before_options(silicon):
    calc = kc.SoapCalculator(options(species=(6,), n_max=0))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**silicon)
    calc = kc.SoapCalculator(options(species=(14, 14), n_max=0))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calc.compute(**silicon)


def test_negative_feature_count_fails_at_allocation(silicon):
    o = options()
    o.l_max = -2
    with pytest.raises(ValueError, match="negative dimensions"):
        kc.SoapCalculator(o).compute(**silicon)


@pytest.mark.parametrize("opt_inner, opt_outer", [(True, False), (False, True), (False, False)])
def test_call_flags_decide_rows_and_averaging(opt_inner, opt_outer):
    rng = np.random.default_rng(3)
    structures = [diamond_silicon()]
    s = structures[0]
    structures.append((s[0][:5], s[1][:5] + rng.normal(0, 0.1, (5, 3)), s[2]))
    b = make_batch(structures)
    calc = kc.SoapCalculator(options(inner_average=opt_inner, outer_average=opt_outer))
    per_atom = calc.compute(**b, inner_average=False, outer_average=False)
    inner = calc.compute(**b, inner_average=True, outer_average=False)
    outer = calc.compute(**b, inner_average=False, outer_average=True)
    both = calc.compute(**b, inner_average=True, outer_average=True)
    assert per_atom.shape == (13, calc.feature_count) and inner.shape == outer.shape == (2, calc.feature_count)
    np.testing.assert_allclose(outer[0], per_atom[:8].mean(0), rtol=1e-12)
    np.testing.assert_allclose(outer[1], per_atom[8:].mean(0), rtol=1e-12)
    np.testing.assert_array_equal(both, inner)
    reference = kc.SoapCalculator(options(inner_average=False))
    np.testing.assert_array_equal(per_atom, reference.compute(**b, inner_average=False))
    assert not np.allclose(inner, outer)


def test_control_is_reset_and_counts_structures(silicon):
    control = kc.ComputeControl()
    control.cancel()
    calc = kc.SoapCalculator(options())
    calc.compute(**silicon, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 1, 1)
    b = make_batch([diamond_silicon()] * 3)
    calc.compute(**b, control=control)
    assert (control.completed(), control.total()) == (3, 3)


def test_overflowing_rows_are_refused(silicon):
    # finite, accepted factors whose products leave the double range
    calc = kc.SoapCalculator(options(species_weights=[1e200]))
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        calc.compute(**silicon)
    with pytest.raises(ValueError, match="^SOAP features are not finite$"):
        calc.compute(**silicon, inner_average=False)
