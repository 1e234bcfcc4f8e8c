import threading

import numpy as np
import pytest

import _kelvane_core as kc
import _kelvane_testing as kt
from batch_helpers import make_batch
from running_calls import cancel_growing


def tiny_batch(n_structures):
    return make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 3)] * n_structures)


def test_control_state_machine():
    c = kc.ComputeControl()
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)
    c.cancel()
    assert c.cancelled()
    c.reset(5)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 5)


def test_reset_takes_no_keyword():
    with pytest.raises(TypeError):
        kc.ComputeControl().reset(total=3)


@pytest.mark.parametrize("serial", [False, True])
def test_successful_call_counts_every_structure(serial):
    control = kc.ComputeControl()
    control.cancel()  # a reset forgets an earlier cancel
    out = kt.frame_probe(**tiny_batch(7), control=control, serial=serial)
    np.testing.assert_array_equal(out[:, 0], np.arange(7))
    assert (control.cancelled(), control.completed(), control.total()) == (False, 7, 7)


def test_none_control_runs():
    assert kt.frame_probe(**tiny_batch(3)).shape == (3, 1)


def test_shape_error_leaves_control_untouched():
    control = kc.ComputeControl()
    control.reset(9)
    batch = tiny_batch(2)
    batch["positions"] = np.zeros((1, 2))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        kt.frame_probe(**batch, control=control)
    assert (control.completed(), control.total()) == (0, 9)


def test_list_input_and_forced_cast():
    batch = tiny_batch(2)
    batch["positions"] = batch["positions"].tolist()
    batch["numbers"] = batch["numbers"].astype(np.int64)
    assert kt.frame_probe(**batch).shape == (2, 1)


def test_wrong_control_type():
    with pytest.raises(TypeError):
        kt.frame_probe(**tiny_batch(1), control=object())


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_first_failing_structure_is_reported(threads):
    with pytest.raises(ValueError, match="^probe failure at structure 2$"):
        kt.frame_probe(**tiny_batch(12), num_threads=threads, fail_at=[9, 2, 5])


@pytest.mark.parametrize("serial", [False, True])
def test_cancel_from_another_thread(serial):
    # Cancelled once four structures are done; a batch that ended first is tried larger.
    def call_on(scale):
        batch = tiny_batch(400 * scale)
        return lambda control: kt.frame_probe(**batch, control=control, num_threads=2, pause_ms=5.0, serial=serial)

    outcome, scale = cancel_growing(call_on, started=lambda control: control.completed() >= 4, scales=(1, 4))
    assert outcome.cancelled, outcome
    assert 4 <= outcome.control.completed() < 400 * scale
    assert outcome.control.cancelled()


def test_shared_control_between_concurrent_calls():
    control = kc.ComputeControl()
    results = []
    threads = [threading.Thread(target=lambda: results.append(kt.frame_probe(**tiny_batch(20), control=control, pause_ms=1.0)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 2
    assert 20 <= control.completed() <= 40 and control.total() == 20


@pytest.mark.parametrize("threads", [2**31 - 1, 100000])
def test_absurd_thread_count_does_not_bring_the_interpreter_down(threads):
    out = kt.frame_probe(**tiny_batch(5), num_threads=threads)
    np.testing.assert_array_equal(out[:, 0], np.arange(5))


@pytest.mark.parametrize("kind, python_type, message", [
    ("invalid_argument", ValueError, "message kept"),
    ("domain_error", ValueError, "message kept"),
    ("length_error", ValueError, "message kept"),
    ("range_error", ValueError, "message kept"),
    ("out_of_range", IndexError, "message kept"),
    ("overflow_error", OverflowError, "message kept"),
    ("bad_alloc", MemoryError, None),
    ("runtime_error", RuntimeError, "message kept"),
    ("logic_error", RuntimeError, "message kept"),
    ("cancelled", kc.CancelledError, "descriptor computation cancelled"),
    ("other", RuntimeError, "Caught an unknown exception!"),
])
def test_exception_translation(kind, python_type, message):
    with pytest.raises(python_type) as raised:
        kt.raise_in_frame(**tiny_batch(1), kind=kind)
    assert type(raised.value) is python_type
    if message is not None:
        assert str(raised.value) == message
