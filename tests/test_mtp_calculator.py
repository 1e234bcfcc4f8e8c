"""MtpCalculator and MtpOptions: fields, feature counts, the order of the
checks on the native and MLIP-2 paths, closing, and the progress protocol
(no reset; counts accumulate), with cancellation from another thread."""


import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import cpu_shares_seen_while, diamond_silicon, make_batch
from mlip4_helpers import document, level_functions, write
from mtp_helpers import EXAMPLE, Mlip2Potential, native_count, native_options, potential_calculator
from running_calls import cancel_growing

SI = make_batch([diamond_silicon()])
EMPTY = make_batch([])


@pytest.fixture
def example(tmp_path):
    path = tmp_path / "example.mtp"
    path.write_text(EXAMPLE)
    return path


def test_options_defaults_and_fields():
    o = kc.MtpOptions()
    assert (o.species, o.potential_path, o.min_dist, o.max_dist) == ([], "", 0.0, 5.0)
    assert (o.radial_basis_size, o.radial_funcs_count, o.max_rank, o.num_threads) == (4, 1, 2, 0)
    o.species = [14]
    calc = kc.MtpCalculator(o)
    o.species.append(8)
    o.max_rank = 0
    assert calc.species == [14] and calc.feature_count == 38  # its own copy of the options
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (False, False, "")
    assert calc.official_alpha_moment_mapping == [] and calc.official_radial_basis_type == ""
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 0.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (0, 0)


@pytest.mark.parametrize("n,B,R,G", [(1, 4, 1, 2), (2, 3, 2, 0), (2, 3, 2, 1), (3, 2, 2, 5), (1, 1, 1, 4)])
def test_native_feature_count(n, B, R, G):
    calc = kc.MtpCalculator(native_options(species=range(1, n + 1), radial_basis_size=B, radial_funcs_count=R,
                                           max_rank=G))
    assert calc.feature_count == native_count(n, B, R, G)


def test_feature_count_checked_before_options():
    # A count beyond int64 is refused; a negative one fails at the output allocation.
    huge = kc.MtpCalculator(native_options(species=(1, 2, 3), radial_basis_size=2**31 - 1,
                                           radial_funcs_count=2**31 - 1))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        huge.feature_count
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        huge.compute(**EMPTY)
    negative = kc.MtpCalculator(native_options(species=(14,), radial_basis_size=-1))
    assert negative.feature_count < 0
    with pytest.raises(ValueError, match="negative"):
        negative.compute(**SI)


@pytest.mark.parametrize("field,value", [("max_rank", 6), ("max_rank", -1), ("min_dist", 5.0), ("min_dist", -0.1),
                                         ("radial_basis_size", 0), ("radial_funcs_count", 0),
                                         ("max_dist", float("nan")), ("max_dist", float("inf")),
                                         ("num_threads", -1)])
def test_invalid_native_options_after_batch_and_species(example, field, value):
    o = native_options(species=(14,))
    setattr(o, field, value)
    calc = kc.MtpCalculator(o)
    bad_pbc = dict(SI, pbc=np.array([[1, 0, 1]], np.int32))
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(**bad_pbc)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**dict(SI, numbers=np.full(8, 6, np.int32)))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.compute(**SI)
    # With a potential loaded the native fields are ignored.
    o.potential_path = str(example)
    assert kc.MtpCalculator(o).compute(**SI).shape == (8, 3)


def test_mlip2_checks_in_order(example):
    calc = potential_calculator(example, [14, 6])
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(**dict(SI, numbers=np.full(8, 8, np.int32)))
    with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match calculator species$"):
        calc.compute(**SI)
    with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match calculator species$"):
        calc.compute(**EMPTY)


def test_empty_batches_and_atoms_outside_every_structure(example):
    for calc in (kc.MtpCalculator(native_options()), potential_calculator(example, [14])):
        assert calc.compute(**EMPTY).shape == (0, calc.feature_count)
        loose = dict(numbers=np.full(3, 14, np.int32), positions=np.ones((3, 3)), cells=np.zeros((0, 3, 3)),
                     pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
        np.testing.assert_array_equal(calc.compute(**loose), np.zeros((3, calc.feature_count)))


def test_closed_calculator(example):
    for calc in (kc.MtpCalculator(native_options()), potential_calculator(example, [14])):
        assert not calc.closed()
        calc.close()
        assert calc.closed()
        with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
            calc.compute(**SI)


def test_progress_accumulates_without_reset(example):
    batch = make_batch([diamond_silicon()] * 3 + [([], np.zeros((0, 3)), np.eye(3) * 5.43)])
    for calc in (kc.MtpCalculator(native_options()), potential_calculator(example, [14], num_threads=-1)):
        control = kc.ComputeControl()
        calc.compute(**batch, control=control)
        calc.compute(**batch, control=control)
        assert (control.completed(), control.total()) == (8, 0)  # the structure without atoms counts too
        control.reset(2)
        calc.compute(**SI, control=control)
        assert (control.completed(), control.total()) == (1, 2)
        control.cancel()  # a cancel before the call stays in force
        with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
            calc.compute(**batch, control=control)
        assert control.completed() == 1
        assert calc.compute(**EMPTY, control=control).shape == (0, calc.feature_count)


@pytest.mark.parametrize("path", ["native", "mlip2"])
def test_cancel_from_another_thread(tmp_path, path):
    structure, count = diamond_silicon((2, 2, 2)), 200
    if path == "native":
        calc = kc.MtpCalculator(native_options(max_dist=7.0, max_rank=5, num_threads=2))
    else:
        pot = Mlip2Potential(radial_basis_size=8, ranks=(0, 1, 2, 3), max_dist=5.0)
        calc = potential_calculator(pot.write(tmp_path / "p.mtp"), [14], num_threads=2)
        structure, count = diamond_silicon((4, 4, 4)), 100

    # Cancelled once a structure has started (the calculator counts each one it starts, without a reset); a
    # batch that ended first is tried larger.
    def call_on(scale):
        batch = make_batch([structure] * count * scale)
        return lambda control: calc.compute(**batch, control=control)

    outcome, scale = cancel_growing(call_on, started="completed", scales=(1, 4, 16))
    assert outcome.cancelled, outcome
    assert 0 < outcome.control.completed() < count * scale and outcome.control.total() == -1


def test_loading_lets_other_threads_run(tmp_path):
    """Building the basis of this potential (level 18, independence test on) takes a good part of a
    second: another Python thread runs while it is half done. A basis built before that thread came in
    is tried larger (level 20)."""
    for level in (18, 20):
        path = write(tmp_path, document(level_functions(level), is_orth=True))
        calc, shares = cpu_shares_seen_while(lambda: potential_calculator(path, [14]))
        if any(0.25 < share < 0.75 for share in shares):
            break
    assert calc.official_mlip4 and any(0.25 < share < 0.75 for share in shares), shares
