"""SOAPTurbo options, calculator surface, feature counts, checks in their
order and the progress protocol of compute."""

import itertools

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import diamond_silicon, make_batch
from running_calls import cancel_growing
from soap_turbo_helpers import turbo_calculator, turbo_options

FIELDS = ["species", "alpha_max", "central_species", "atom_sigma_r", "atom_sigma_r_scaling", "atom_sigma_t",
          "atom_sigma_t_scaling", "amplitude_scaling", "central_weight", "l_max", "rcut_hard", "rcut_soft", "nf",
          "radial_enhancement", "basis", "compression", "num_threads"]
DEFAULTS = [[], [], [], [], [], [], [], [], [], 6, 5.0, 5.0, 1.0, 0, 0, "", 0]
NAN, INF = float("nan"), float("inf")


def silicon():
    return make_batch([diamond_silicon()])


def test_options_fields_and_defaults():
    o = kc.SoapTurboOptions()
    assert [k for k in vars(kc.SoapTurboOptions) if not k.startswith("_")] == FIELDS
    assert [getattr(o, k) for k in FIELDS] == DEFAULTS


def test_calculator_surface_and_options_copy():
    o = turbo_options(species=[1, 8], alpha_max=[3, 3], l_max=2)
    calc = kc.SoapTurboCalculator(o)
    o.species = [5]
    o.l_max = 0
    assert calc.species == [1, 8]
    calc.species.append(3)
    assert calc.species == [1, 8]
    assert calc.feature_count == 63
    with pytest.raises(TypeError):
        kc.SoapTurboCalculator(options=o)
    assert not calc.closed()
    calc.close()
    assert calc.closed()


@pytest.mark.parametrize("compression, count", [
    ("", 63), ("trivial", 33), ("0_0", 3), ("2_2", 63), ("1_1", 18), ("2_0", 18), ("0_2", 9), ("1_0", 9),
    ("0_1", 6), ("1_2", 36), ("2_1", 54), ("none", 63), ("OFF", 63), ("NoNe", 63), ("TriVial", 33),
])
def test_feature_counts(compression, count):
    calc = turbo_calculator(species=[1, 8], alpha_max=[3, 3], l_max=2, compression=compression)
    assert calc.feature_count == count


def test_normalisation_of_the_compression_string():
    assert kt.normalize_soap_turbo_compression("OfF") == ""
    assert kt.normalize_soap_turbo_compression("2_1") == "2_1"
    assert kt.normalize_soap_turbo_compression("Trivial") == "trivial"
    assert kt.normalize_soap_turbo_compression(" none") == " none"


def brute_trivial(alpha_max, l_max):
    n = sum(alpha_max)
    starts = set(itertools.accumulate([0] + alpha_max[:-1]))
    return (l_max + 1) * sum(1 for i in range(n) for j in range(i, n) if i in starts or j in starts)


@pytest.mark.parametrize("alpha_max", [[3, 3], [5], [1, 1, 1], [2, 7, 1, 4], [3, 0, 2], [4, -2, 3], [-3], [0, 0]])
def test_trivial_count_in_closed_form(alpha_max):
    # Unchecked values (zero, negative) still follow the enumeration.
    calc = turbo_calculator(species=list(range(1, len(alpha_max) + 1)), alpha_max=alpha_max, l_max=3,
                            compression="trivial")
    assert calc.feature_count == brute_trivial(alpha_max, 3)


@pytest.mark.parametrize("compression", ["", "trivial", "2_2"])
def test_absurd_counts_are_refused_not_wrapped(compression):
    calc = turbo_calculator(species=[1, 2, 3], alpha_max=[2**31 - 1] * 3, compression=compression)
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        calc.feature_count
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        calc.compute(**silicon())


def test_unchecked_negative_width_fails_in_the_allocation():
    calc = turbo_calculator(l_max=-5)
    with pytest.raises(ValueError) as error:
        calc.compute(**silicon())
    assert "SOAPTurbo" not in str(error.value)


def test_default_options_fail_first():
    with pytest.raises(ValueError, match="^SOAPTurbo species and alpha_max must have the same non-zero length$"):
        kc.SoapTurboCalculator(kc.SoapTurboOptions()).compute(**silicon())


def test_option_messages_in_order():
    # Every fault at once; each step mends the fault just reported.
    calc_fields = dict(alpha_max=[4, 4], l_max=21, rcut_soft=6.0, nf=0.0, basis=2, radial_enhancement=-1)
    o = turbo_options(species=[14, 6], **calc_fields)
    o.alpha_max = [4]
    o.atom_sigma_r, o.central_weight = [0.5], [NAN, 1.0]
    o.atom_sigma_t = [0.5, INF]
    o.amplitude_scaling = [-1.0, 0.0]
    o.atom_sigma_r_scaling = [0.0, -0.5]
    o.compression, o.central_species = "3_0", [7]
    alpha = ["alpha_max exceeds the upstream stable range"]
    steps = [
        ("SOAPTurbo species and alpha_max must have the same non-zero length", "alpha_max", [11, 4]),
        ("invalid SOAPTurbo parameters", "l_max", 20),
        ("invalid SOAPTurbo parameters", "rcut_soft", 4.0),
        ("invalid SOAPTurbo parameters", "nf", 2.0),
        ("invalid SOAPTurbo parameters", "basis", 0),
        ("invalid SOAPTurbo parameters", "radial_enhancement", 2),
        ("SOAPTurbo " + alpha[0], "basis", 1),
        ("SOAPTurbo atom_sigma_r must have one value per species", "atom_sigma_r", [0.5, 0.5]),
        ("SOAPTurbo atom_sigma_t must be finite", "atom_sigma_t", [0.5, 0.5]),
        ("SOAPTurbo central_weight must be finite", "central_weight", [0.0, -1.0]),
        ("SOAPTurbo species parameters must remain positive and finite", "amplitude_scaling", [0.0, 0.0]),
        ("SOAPTurbo species parameters must remain positive and finite", "atom_sigma_r_scaling", [0.0, 0.0]),
        ("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2", "compression", "1_1"),
        ("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max", "alpha_max", [4, 4]),
        ("SOAPTurbo central_species must be contained in species", "central_species", [6]),
    ]
    batch = make_batch([([14, 6], [[0, 0, 0], [1.2, 1.1, 1.0]], np.eye(3) * 6)])
    for message, field, mend in steps:
        with pytest.raises(ValueError) as error:
            kc.SoapTurboCalculator(o).compute(**batch)
        assert str(error.value) == message
        setattr(o, field, mend)
    assert kc.SoapTurboCalculator(o).compute(**batch).shape == (2, 21 * 2 * 4)


@pytest.mark.parametrize("fields, message", [
    (dict(alpha_max=[10], atom_sigma_r=[]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (dict(alpha_max=[11]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (dict(alpha_max=[0]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (dict(alpha_max=[12], basis=1), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (dict(rcut_soft=5.5, rcut_hard=5.0), "invalid SOAPTurbo parameters"),
    (dict(l_max=-1), "invalid SOAPTurbo parameters"),
    (dict(rcut_hard=NAN), "invalid SOAPTurbo parameters"),
    (dict(rcut_soft=0.0), "invalid SOAPTurbo parameters"),
    (dict(atom_sigma_r_scaling=[-0.5], rcut_hard=1.0, rcut_soft=1.0),
     "SOAPTurbo species parameters must remain positive and finite"),
    (dict(atom_sigma_t_scaling=[1e308], rcut_hard=10.0, rcut_soft=10.0),
     "SOAPTurbo species parameters must remain positive and finite"),
    (dict(atom_sigma_t=[0.0]), "SOAPTurbo species parameters must remain positive and finite"),
    (dict(species=[14, 6], alpha_max=[8, 6], compression="2_2"),
     "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"),
    (dict(compression="1-1"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (dict(compression="3_0"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (dict(compression="1_1 "), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (dict(species=[14, 14], alpha_max=[2, 2]), "species must not contain duplicates"),
])
def test_single_faults(fields, message):
    with pytest.raises(ValueError) as error:
        turbo_calculator(**fields).compute(**silicon())
    assert str(error.value) == message


@pytest.mark.parametrize("fields", [
    dict(alpha_max=[11], basis=1), dict(species=[14, 6], alpha_max=[8, 6], compression="trivial"),
    dict(compression="nOnE"), dict(central_weight=[-2.0]), dict(central_weight=[0.0]), dict(num_threads=-3),
])
def test_accepted_options(fields):
    rows = turbo_calculator(**fields).compute(**silicon())
    assert np.isfinite(rows).all()


def test_closed_calculator_fails_before_any_check():
    calc = kc.SoapTurboCalculator(kc.SoapTurboOptions())
    calc.close()
    with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
        calc.compute(**silicon())


def test_batch_checks_follow_the_option_checks():
    batch = silicon()
    batch["offsets"] = np.array([0, 9], np.int64)
    with pytest.raises(ValueError, match="^SOAPTurbo species and alpha_max"):
        kc.SoapTurboCalculator(kc.SoapTurboOptions()).compute(**batch)
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        turbo_calculator().compute(**batch)
    batch = silicon()
    batch["pbc"][:] = 0  # not read
    batch["numbers"][3] = 8
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        turbo_calculator().compute(**batch)
    batch["positions"][5, 1] = NAN
    with pytest.raises(ValueError, match="^positions must be finite$"):
        turbo_calculator().compute(**batch)
    batch = silicon()
    batch["cells"][0] = 0.0
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        turbo_calculator().compute(**batch)


def test_batch_without_atoms_leaves_the_control_alone():
    control = kc.ComputeControl()
    control.reset(7)
    control.cancel()
    calc = turbo_calculator(species=[1, 8], alpha_max=[3, 3], l_max=2, compression="trivial")
    empty = make_batch([([], np.zeros((0, 3)), np.eye(3))])
    out = calc.compute(**empty, control=control)
    assert out.shape == (0, 33)
    assert control.cancelled() and control.total() == 7
    assert calc.compute(**make_batch([])).shape == (0, 33)


def test_cancel_before_the_call_is_forgotten():
    control = kc.ComputeControl()
    control.cancel()
    batch = make_batch([diamond_silicon(), ([], np.zeros((0, 3)), np.eye(3)), diamond_silicon()])
    out = turbo_calculator().compute(**batch, control=control)
    assert not control.cancelled()
    assert control.completed() == control.total() == 3
    assert np.allclose(np.linalg.norm(out, axis=1), 1.0)


def test_cancel_from_another_thread():
    # Cancelled once the call has reset the control; a batch that ended first is tried larger.
    calc = turbo_calculator(alpha_max=[8], l_max=10, rcut_hard=8.0, rcut_soft=8.0, num_threads=2, compression="0_0")

    def call_on(scale):
        batch = make_batch([diamond_silicon((2, 2, 2))] * 400 * scale)
        return lambda control: calc.compute(**batch, control=control)

    outcome, scale = cancel_growing(call_on, scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert outcome.control.completed() < outcome.control.total() == 400 * scale


def test_storage_beyond_any_machine_is_refused():
    # "0_0" keeps the output small while the full spectrum of 12,000 radial
    # functions would need gigabytes per thread.
    n = 1200
    calc = turbo_calculator(species=list(range(1, n + 1)), alpha_max=[10] * n, l_max=6, compression="0_0")
    assert calc.feature_count == 7
    batch = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 5)])
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        calc.compute(**batch)


def test_overflowing_finite_options_are_refused():
    with pytest.raises(ValueError, match="^SOAPTurbo features are not finite$"):
        turbo_calculator(atom_sigma_t=[1e-160]).compute(**silicon())
