"""compute_pyxtal as Python sees it: signature, widths, checks in their order and
the control's pre-check, reset, counting and cancellation."""

import inspect
import os

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from running_calls import cancel_growing

PARAMS = "invalid PyXtal descriptor parameters"
ILL_CONDITIONED = r"SO\(3\) radial basis is ill-conditioned: n_max must be at most 8"


def pair(numbers=(14, 14), pbc=1):
    b = make_batch([(list(numbers), [[0.0, 0.0, 0.0], [1.0, 0.5, 0.0]], np.eye(3) * 8.0)])
    b["pbc"][:] = pbc
    return b


def test_argument_order_and_defaults():
    text = kc.compute_pyxtal.__doc__
    names = ["numbers", "positions", "cells", "pbc", "offsets", "kind", "n_max", "l_max", "cutoff", "alpha",
             "weight_on", "normalize_u", "weight_scale", "twojmax", "diagonal", "control", "rfac0",
             "neighbor_weights", "rmin0", "rcutfac", "neighbor_radii"]
    positions = [text.index(f"{name}:") for name in names]
    assert positions == sorted(positions)
    for default in ["kind: typing.SupportsInt | typing.SupportsIndex = 0", "n_max: typing.SupportsInt | typing.SupportsIndex = 3",
                    "cutoff: typing.SupportsFloat | typing.SupportsIndex = 3.5", "weight_on: bool = False",
                    "control: _kelvane_core.ComputeControl | None = None", "rcutfac: typing.SupportsFloat | typing.SupportsIndex = 1.0"]:
        assert default in text
    # Positional: control sits between diagonal and rfac0.
    b = pair()
    args = [b[k] for k in ("numbers", "positions", "cells", "pbc", "offsets")]
    out = kc.compute_pyxtal(*args, 3, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3, None, 1.0, [], 0.0, 1.0, [])
    np.testing.assert_array_equal(out, kc.compute_pyxtal(**b, kind=3))


@pytest.mark.parametrize("kwargs, width", [
    ({}, 24), ({"kind": 1}, 30), ({"kind": 2}, 30), ({"kind": 3}, 8), ({"kind": 3, "diagonal": 2}, 4),
    ({"kind": 1, "diagonal": 2}, 30), ({"n_max": 5, "l_max": 6}, 105), ({"kind": 9, "l_max": 1}, 5),
])
def test_widths(kwargs, width):
    out = kc.compute_pyxtal(**pair(), **kwargs)
    assert out.shape == (2, width) and out.dtype == np.float64 and out.flags.c_contiguous


def test_negative_width_fails_in_the_allocation():
    with pytest.raises(ValueError, match="negative dimensions"):
        kc.compute_pyxtal(**pair(pbc=0), l_max=-2)


MESSAGE_CASES = [
    # (arguments, message): each case also fails every later check.
    (dict(pbc=0, kind=1, l_max=21), PARAMS),  # absurd sizes are refused before anything is built
    (dict(pbc=0, kind=3, twojmax=41), PARAMS),
    (dict(pbc=0, cutoff=np.nan), "only fully periodic structures are supported"),
    (dict(numbers=(0, 14), cutoff=np.nan), "atomic numbers must be positive"),
    (dict(cutoff=np.inf, neighbor_weights=[1.0]), PARAMS),
    (dict(n_max=0, kind=2, neighbor_weights=[1.0]), PARAMS),
    (dict(neighbor_weights=[1.0], neighbor_radii=[1.0]), "neighbor_weights must contain one value per atom"),
    (dict(neighbor_weights=[np.nan, 1.0], neighbor_radii=[1.0]), "neighbor_radii must contain one value per atom"),
    (dict(neighbor_weights=[np.nan, 1.0], neighbor_radii=[1.0, np.inf], rmin0=9.0),
     "neighbor_radii must be finite and positive"),
    (dict(neighbor_weights=[np.nan, 1.0], neighbor_radii=[1.0, 2.0], rmin0=2.0, n_max=9),
     "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    (dict(neighbor_weights=[np.nan, 1.0], rmin0=3.5, n_max=9), "cutoff must be larger than rmin0"),
    (dict(neighbor_weights=[np.nan, 1.0], n_max=9), "neighbor_weights must be finite"),
    (dict(n_max=9), ILL_CONDITIONED),
]


@pytest.mark.parametrize("kwargs, message", MESSAGE_CASES)
def test_messages_in_order(kwargs, message):
    kwargs = dict(kwargs)
    b = pair(numbers=kwargs.pop("numbers", (14, 14)), pbc=kwargs.pop("pbc", 1))
    control = kc.ComputeControl()
    control.cancel()  # every check comes before the control's pre-check
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.compute_pyxtal(**b, **kwargs, control=control)
    assert control.cancelled() and control.total() == 0


@pytest.mark.parametrize("field, value", [
    ("cutoff", 0.0), ("cutoff", np.inf), ("alpha", np.nan), ("rfac0", np.inf), ("rmin0", -np.inf), ("rcutfac", np.nan),
    ("weight_scale", np.inf), ("l_max", -1), ("n_max", 0), ("alpha", 0.0), ("rfac0", 0.0), ("rmin0", -1e-300),
    ("rcutfac", 0.0),
])
@pytest.mark.parametrize("kind", [0, 1, 3])
def test_every_parameter_test_applies_to_every_kind(field, value, kind):
    with pytest.raises(ValueError, match=f"^{PARAMS}$"):
        kc.compute_pyxtal(**pair(), kind=kind, **{field: value})


def test_parameter_limits_accepted():
    kc.compute_pyxtal(**pair(), l_max=64, n_max=1, cutoff=1.5)
    kc.compute_pyxtal(**pair(), n_max=8)
    kc.compute_pyxtal(**pair(), kind=3, twojmax=0)
    kc.compute_pyxtal(**pair(), kind=3, l_max=10**6)  # kind 3 reads no l_max
    for kwargs in (dict(kind=3, twojmax=-1), dict(l_max=65), dict(kind=2, l_max=21)):
        with pytest.raises(ValueError, match=f"^{PARAMS}$"):
            kc.compute_pyxtal(**pair(), **kwargs)
    # With radii, rmin0 only has to stay below the smallest pair cut-off.
    kc.compute_pyxtal(**pair(), kind=3, rmin0=5.0, neighbor_radii=[3.0, 3.0])


@pytest.mark.parametrize("n_max", [9, 11, 16, 17, 2**20])
def test_ill_conditioned_radial_basis_is_refused(n_max):
    with pytest.raises(ValueError, match=f"^{ILL_CONDITIONED}$"):
        kc.compute_pyxtal(**make_batch([]), n_max=n_max, l_max=0)


def test_precheck_then_reset_and_count():
    b = make_batch([diamond_silicon()] * 3)
    control = kc.ComputeControl()
    control.cancel()
    with pytest.raises(kc.CancelledError, match="^descriptor computation cancelled$"):
        kc.compute_pyxtal(**b, control=control)
    assert control.cancelled() and control.completed() == 0 and control.total() == 0
    control.reset(99)
    kc.compute_pyxtal(**b, kind=1, control=control)
    assert not control.cancelled() and control.completed() == control.total() == 3


def test_cancel_from_another_thread_stops_a_long_call():
    # One structure of heavy atoms (twojmax 24), cancelled once the call has reset the control: a structure
    # that ended first is tried longer.
    def call_on(scale):
        b = make_batch([diamond_silicon((2, 2, 2 * scale))])
        return lambda control: kc.compute_pyxtal(**b, kind=3, twojmax=24, diagonal=0, cutoff=5.0, control=control)

    outcome, _ = cancel_growing(call_on)
    assert outcome.cancelled, outcome
    assert (outcome.control.completed(), outcome.control.total()) == (0, 1)
    # Generous, in CPU time, which load does not stretch: 30 s of every CPU.
    assert outcome.cpu_after_cancel < 30.0 * (os.process_cpu_count() or 1), outcome


def test_overflowing_weights_are_refused_not_returned():
    with pytest.raises(ValueError, match="^PyXtal descriptor values are not finite: weights or parameters overflow$"):
        kc.compute_pyxtal(**pair(), kind=2, neighbor_weights=[1e300, 1e300])
