"""ACSF options, calculator surface, checks in their order, sizing and the
progress protocol."""

import threading
import time

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, long_silicon, make_batch, random_structure
from running_calls import cancel_growing, computing, start_running, waits_for_a_lock

FIELDS = ["species", "r_cut", "g2_params", "g3_params", "g4_params", "g5_params",
          "n_g2", "n_g3", "n_g4", "n_g5", "num_threads"]


def options(**fields):
    o = kc.AcsfOptions()
    o.species = [14]
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def silicon():
    return make_batch([diamond_silicon()])


def test_options_fields_and_defaults():
    o = kc.AcsfOptions()
    assert [k for k in vars(kc.AcsfOptions) if not k.startswith("_")] == FIELDS
    assert [getattr(o, k) for k in FIELDS] == [[], 6.0, [], [], [], [], 0, 0, 0, 0, 0]


def test_calculator_surface_and_options_copy():
    o = options(species=[1, 8, 6], n_g2=2, g2_params=[1, 0, 2, 0])
    calc = kc.AcsfCalculator(o)
    o.species = [1]
    o.n_g2 = 0
    assert calc.species == [1, 8, 6]
    assert calc.feature_count == 3 * 3
    calc.species.append(99)
    assert calc.species == [1, 8, 6]
    with pytest.raises(TypeError):
        kc.AcsfCalculator(options=o)
    assert not calc.closed()
    calc.close()
    assert calc.closed()


@pytest.mark.parametrize("n, counts, expect", [
    (0, (3, 2, 4, 1), 0),
    (1, (0, 0, 0, 0), 1),
    (3, (0, 0, 0, 0), 3),
    (2, (8, 1, 0, 0), 20),
    (3, (2, 1, 4, 4), 3 * 4 + 6 * 8),
    (4, (0, 0, 1, 0), 4 + 10),
])
def test_feature_count(n, counts, expect):
    o = options(species=list(range(1, n + 1)))
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    assert kc.AcsfCalculator(o).feature_count == expect


NAN, INF = float("nan"), float("inf")


def test_option_messages_in_order():
    # Every fault at once; each step mends the fault just reported.
    o = options(r_cut=NAN, num_threads=-1, n_g2=2, n_g3=2, n_g4=1, n_g5=1, g3_params=[0.5],
                g2_params=[1.0, INF, 0.0, 1.0], g4_params=[1.0, 0.0, NAN], g5_params=[-INF, 1.0, 1.0])
    steps = [
        ("invalid ACSF parameters", "r_cut", 6.0),
        ("invalid ACSF parameters", "num_threads", 0),
        ("invalid ACSF parameters", "g3_params", [NAN, 1.0]),
        ("ACSF parameters must be finite", "g2_params", [1.0, 0.0, 0.0, 1.0]),
        ("ACSF G2 eta parameters must be positive", "g2_params", [1.0, -2.0, 0.5, 1.0]),
        ("ACSF parameters must be finite", "g4_params", [1.0, 0.0, 3.0]),
        ("ACSF G4 eta and zeta parameters must be positive", "g4_params", [1.0, 2.0, 3.0]),
        ("ACSF parameters must be finite", "g3_params", [-0.5, 1.0]),
        ("ACSF parameters must be finite", "g5_params", [-1.0, 1.0, 1.0]),
        ("ACSF G5 eta and zeta parameters must be positive", "g5_params", [0.5, 1.0, -3.0]),
    ]
    for message, field, mended in steps:
        with pytest.raises(ValueError) as err:
            kc.AcsfCalculator(o).compute(**silicon())
        assert str(err.value) == message, field
        setattr(o, field, mended)
    # negative Rs, negative kappa and lambda 3 are accepted
    out = kc.AcsfCalculator(o).compute(**silicon())
    assert out.shape == (8, 1 + 2 + 2 + 2) and np.isfinite(out).all()


@pytest.mark.parametrize("fields, message", [
    (dict(n_g2=2, g2_params=[1.0, 0.0, 1.0]), "invalid ACSF parameters"),
    (dict(n_g2=2, g2_params=[0.0, 0.0, 1.0, 0.0]), "ACSF G2 eta parameters must be positive"),
    (dict(n_g2=2, g2_params=[1.0, 0.0, -1.0, 0.0]), "ACSF G2 eta parameters must be positive"),
    (dict(n_g3=1, g3_params=[float("nan")], n_g4=1, g4_params=[0.0, 1.0, 1.0]),
     "ACSF G4 eta and zeta parameters must be positive"),
    (dict(n_g4=1, g4_params=[1.0, -1.0, 1.0]), "ACSF G4 eta and zeta parameters must be positive"),
    (dict(n_g5=1, g5_params=[1.0, 0.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
    (dict(r_cut=0.0), "invalid ACSF parameters"),
    (dict(r_cut=float("inf")), "invalid ACSF parameters"),
    (dict(n_g3=-1), "invalid ACSF parameters"),       # F = 0: the count check refuses it
    (dict(n_g5=3, g5_params=[1.0] * 8), "invalid ACSF parameters"),
])
def test_option_checks(fields, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.AcsfCalculator(options(**fields)).compute(**silicon())


# 3 * n wraps to 2 in unchecked 64-bit arithmetic.
WRAPS_TO_TWO = (2**64 + 2) // 3


@pytest.mark.parametrize("fields", [
    dict(species=[], n_g4=WRAPS_TO_TWO, g4_params=[1.0, 1.0]),
    dict(species=[], n_g5=WRAPS_TO_TWO, g5_params=[1.0, 1.0]),
])
def test_absurd_counts_refused_not_wrapped(fields):
    calc = kc.AcsfCalculator(options(**fields))
    assert calc.feature_count == 0
    empty = make_batch([([], np.zeros((0, 3)), np.eye(3))])
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(**empty)


@pytest.mark.parametrize("fields", [
    dict(n_g4=WRAPS_TO_TWO, g4_params=[1.0, 1.0]),
    dict(n_g2=2**62, n_g3=2**62),
    dict(species=list(range(1, 5)), n_g4=2**61, n_g5=2**61),
])
def test_feature_count_overflow_refused(fields):
    calc = kc.AcsfCalculator(options(**fields))
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.feature_count
    calc.close()  # sizing comes before the closed test
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(**silicon())


def test_negative_width_fails_in_allocation_before_closed_test():
    calc = kc.AcsfCalculator(options(n_g2=-5))
    assert calc.feature_count == -4
    calc.close()
    with pytest.raises(ValueError, match="negative"):
        calc.compute(**silicon())


def test_check_order_closed_batch_species_options():
    bad_options = dict(r_cut=-1.0)
    b = silicon()
    calc = kc.AcsfCalculator(options(**bad_options))
    calc.close()
    wrong_shape = dict(b, positions=b["positions"][:, :2])
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(**wrong_shape)
    not_periodic = dict(b, pbc=np.array([[1, 1, 0]], np.int32))
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(**not_periodic)
    calc = kc.AcsfCalculator(options(**bad_options))
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(**dict(not_periodic, numbers=np.full(8, 7, np.int32)))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**dict(b, numbers=np.full(8, 7, np.int32)))
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(**dict(b, numbers=np.zeros(8, np.int32)))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        kc.AcsfCalculator(options(species=[14, 14], **bad_options)).compute(**b)
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(**b)


def test_empty_species_and_empty_batches():
    calc = kc.AcsfCalculator(kc.AcsfOptions())
    out = calc.compute(**make_batch([([], np.zeros((0, 3)), np.eye(3))]))
    assert out.shape == (0, 0)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**silicon())
    # Atoms that belong to no structure get rows of zeros.
    calc = kc.AcsfCalculator(options(n_g2=1, g2_params=[1.0, 0.0]))
    orphan = dict(numbers=np.full(3, 14, np.int32), positions=np.ones((3, 3)), cells=np.zeros((0, 3, 3)),
                  pbc=np.zeros((0, 3), np.int32), offsets=np.array([0], np.int64))
    out = calc.compute(**orphan)
    assert out.shape == (3, 2) and not out.any()


def test_default_options_give_one_g1_column_per_species():
    calc = kc.AcsfCalculator(options(species=[14, 6]))
    out = calc.compute(**silicon())
    assert out.shape == (8, 2) and (out[:, 0] > 0).all() and not out[:, 1].any()


@pytest.mark.parametrize("n_structures", [1, 3])
def test_control_reset_and_counted(n_structures):
    control = kc.ComputeControl()
    control.cancel()
    calc = kc.AcsfCalculator(options())
    calc.compute(**make_batch([diamond_silicon()] * n_structures), control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


def test_failed_check_leaves_control_alone():
    control = kc.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(ValueError):
        kc.AcsfCalculator(options(r_cut=0.0)).compute(**silicon(), control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


@pytest.mark.parametrize("single", [False, True])
def test_cancel_from_another_thread(single):
    # Cancelled once the call has reset the control (one structure) or finished a structure (a batch); a
    # call that ended first is tried larger.
    o = options(r_cut=5.0, n_g5=2, g5_params=[0.1, 1.0, 1.0, 0.2, 2.0, -1.0])
    if single:
        o.r_cut, o.n_g5, o.g5_params = 6.0, 6, [0.1, 1.0, 1.0, 0.2, 2.0, -1.0] * 3
    calc = kc.AcsfCalculator(o)
    outcome, _ = cancel_growing(lambda scale: computing(calc, long_silicon(single, 3000, scale)),
                                started="reset" if single else "completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert outcome.control.cancelled() and outcome.control.completed() < outcome.control.total()


def test_closed_test_after_waiting_for_the_mutex():
    # A second call waiting behind a running one sees a close() made meanwhile.
    rng = np.random.default_rng(6)
    structures = [random_structure(rng, 32, species=(14,), scale=7.0) for _ in range(1000)]
    for scale in (1, 4, 16, 64):  # a first call that ended before the close is tried longer
        calc = kc.AcsfCalculator(options(r_cut=5.0, n_g5=2, g5_params=[0.1, 1.0, 1.0, 0.2, 2.0, -1.0]))
        long_batch = make_batch(structures * scale)
        first = start_running(lambda control: calc.compute(**long_batch, control=control))
        results = []
        second = threading.Thread(target=lambda: results.append(compute_or_error(calc, silicon())))
        second.start()
        while not (waits_for_a_lock(second.native_id) or first.ended()):
            time.sleep(0.0002)
        calc.close()
        outcome = first.cancel()
        second.join()
        if outcome.ran_at_cancel and outcome.error is not None:
            break
    assert outcome.cancelled, outcome
    assert results == ["RuntimeError: ACSF calculator is closed"]


def compute_or_error(calc, batch):
    try:
        calc.compute(**batch)
        return "ok"
    except Exception as e:  # noqa: BLE001 - the test inspects the type
        return type(e).__name__ + ": " + str(e)


@pytest.mark.parametrize("field, triple", [("g4_params", [0.1, 2.5, 3.0]), ("g5_params", [0.1, 0.5, -1.5])])
def test_non_integer_zeta_with_lambda_beyond_one_is_refused(field, triple):
    # (1 + lambda cos)/2 < 0 for some angles, and its non-integer power would be NaN.
    o = options(**{field: triple, "n_g4" if field == "g4_params" else "n_g5": 1})
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        kc.AcsfCalculator(o).compute(**silicon())
    triple[1] = 3.0  # an integer power of a negative base is finite
    o = options(**{field: triple, "n_g4" if field == "g4_params" else "n_g5": 1})
    assert np.isfinite(kc.AcsfCalculator(o).compute(**silicon())).all()


def test_overflowing_parameters_are_refused_not_returned_as_nan():
    o = options(n_g3=1, g3_params=[1e308])
    with pytest.raises(ValueError, match="^ACSF features are not finite$"):
        kc.AcsfCalculator(o).compute(**silicon())
