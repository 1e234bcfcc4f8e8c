"""Cancelling a call known to be running, on any machine.

A cancel decides nothing unless the call has passed its start (a reset forgets an earlier cancel) and has not
yet ended. No sleep can tell either: the call runs on another thread and the cancel waits for a sign from the
call itself, one that only a running call gives:

- "reset": the control is pre-set to total -1 and the sign is the entry's reset (total() changes), made after
  its checks;
- "completed": the control is pre-set the same way and the sign is completed() moving from 0 (MtpCalculator
  counts each structure it starts, without a reset; an entry that resets counts the structures it finished);
- "cpu": the calling thread has used `cpu_seconds` of CPU time (NepCalculator neither resets nor counts), far
  more than the conversion and checks of a small batch take;
- or any function of the control that turns true only while the call runs.

A call that ended before the cancel could be made proves nothing; `cancel_growing` then retries on work a few
times larger, so that the test holds however fast the machine or however many its cores.
"""

import dataclasses
import os
import threading
import time

import _kelvane_core as kc

# Far beyond the few microseconds in which the interpreter converts and checks a small batch.
CPU_SECONDS = 0.05


@dataclasses.dataclass
class Outcome:
    """What a call did when cancelled. `error` is what it raised (None: it returned `result`); `ran_at_cancel`
    is true when the cancel was made after the call's sign and before its end; `latency` is the time in seconds
    from cancel() to the call's end and `cpu_after_cancel` the process's CPU time over it, which load does not
    stretch (both None when no cancel was made); `completed` and `total` are the control's fields read just
    before the cancel."""
    error: BaseException | None
    result: object
    ran_at_cancel: bool
    latency: float | None
    completed: int
    total: int
    control: kc.ComputeControl
    cpu_after_cancel: float | None = None

    @property
    def cancelled(self):
        """The call raised CancelledError with its message after a cancel made while it ran."""
        return (self.ran_at_cancel and type(self.error) is kc.CancelledError
                and str(self.error) == "descriptor computation cancelled")


def _sign(started, control, worker, cpu_seconds):
    if started == "reset":
        return lambda: control.total() != -1
    if started == "completed":
        return lambda: control.completed() != 0
    if started == "cpu":
        clock = time.pthread_getcpuclockid(worker.ident)
        return lambda: time.clock_gettime(clock) >= cpu_seconds
    if callable(started):
        return lambda: started(control)
    raise ValueError(f"unknown sign {started!r}")


class RunningCall:
    """call(control) on a thread of its own, from start_running."""

    def __init__(self, call, control):
        self.control, self._box, self._done = control, {}, threading.Event()

        def run():
            try:
                self._box["result"] = call(control)
            except BaseException as error:  # noqa: BLE001 - handed back to the test
                self._box["error"] = error
            self._box["end"], self._box["cpu"] = time.monotonic(), time.process_time()
            self._done.set()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        self.known_running = False

    def ended(self):
        return self._done.is_set()

    def cancel(self, timeout=900.0):
        """Cancels the control if the call is known to run and has not ended, waits for its end (at most
        `timeout` seconds, then AssertionError: the cancel did not end it) and returns the Outcome."""
        return self._end(True, timeout)

    def join(self, timeout=900.0):
        """Waits for the call's end without a cancel of its own and returns the Outcome."""
        return self._end(False, timeout)

    def _end(self, cancel, timeout):
        completed, total = self.control.completed(), self.control.total()
        ran_at_cancel = cancel and self.known_running and not self.ended()
        cancelled_at = cpu_at = None
        if ran_at_cancel:
            cancelled_at, cpu_at = time.monotonic(), time.process_time()
            self.control.cancel()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"the call did not end within {timeout} s"
        box = self._box
        return Outcome(box.get("error"), box.get("result"), ran_at_cancel,
                       None if cancelled_at is None else box["end"] - cancelled_at, completed, total, self.control,
                       None if cpu_at is None else box["cpu"] - cpu_at)


def start_running(call, *, started="reset", control=None, cpu_seconds=CPU_SECONDS):
    """Starts call(control) on another thread and returns, as a RunningCall, once the call shows its sign
    (`known_running` true) or has ended without it. With started "reset" or "completed" the control is first
    reset to -1, so a control passed in loses its fields."""
    control = kc.ComputeControl() if control is None else control
    if started in ("reset", "completed"):
        control.reset(-1)
    running = RunningCall(call, control)
    signed = _sign(started, control, running.thread, cpu_seconds)
    # A poll, not a wait for some duration: the call releases the interpreter lock while it runs.
    while not running.ended():
        try:
            if signed():
                running.known_running = not running.ended()
                break
        except OSError:  # the thread's CPU clock is gone with the thread
            break
        time.sleep(0.0002)
    return running


def cancel_while_running(call, *, timeout=900.0, **options):
    """Runs call(control) on another thread, cancels the control once the call is known to run (the options
    of start_running), waits for the call to end (at most `timeout` seconds) and returns the Outcome."""
    return start_running(call, **options).cancel(timeout)


def computing(calc, batch, **arguments):
    """The call(control) of calc.compute on `batch`."""
    return lambda control: calc.compute(**batch, control=control, **arguments)


def cancel_growing(make_call, *, scales=(1, 4, 16, 64, 256), **options):
    """cancel_while_running(make_call(scale), **options) for each scale in turn until the cancel came while
    the call ran and the call raised (a call that returned rows after the cancel is tried larger too, as its
    cancel may have come after its last test of the control). Returns the last Outcome and its scale."""
    for scale in scales:
        outcome = cancel_while_running(make_call(scale), **options)
        if outcome.ran_at_cancel and outcome.error is not None:
            break
    return outcome, scale


# The futex system call, by machine: a thread blocked on a calculator's mutex, at an OpenMP barrier or in
# Thread.join sleeps in an untimed FUTEX_WAIT or FUTEX_WAIT_BITSET, where the interpreter lock's waits are timed.
FUTEX = {"x86_64": 202, "aarch64": 98, "riscv64": 98}.get(os.uname().machine)
FUTEX_WAITS = (0, 9)


def waits_for_a_lock(native_id, address=None):
    """True while the thread of this native id sleeps in an untimed futex wait (on a machine whose futex number
    is unknown: while it sleeps at all), as a call waiting for a busy calculator does, an OpenMP worker at a
    barrier, or a thread in Thread.join; with `address`, a wait on the futex there, as sem_wait on a semaphore
    at that address."""
    try:
        with open(f"/proc/self/task/{native_id}/syscall") as f:
            fields = f.read().split()
        with open(f"/proc/self/task/{native_id}/stat") as f:
            sleeping = f.read().rsplit(")", 1)[1].split()[0] == "S"
    except (OSError, TypeError):  # the thread has not started or has ended
        return False
    if FUTEX is None:
        return sleeping
    # fields: number, then the arguments (address, operation, value, timeout, ...)
    return (sleeping and len(fields) > 4 and fields[0] == str(FUTEX) and int(fields[2], 16) & 0x7F in FUTEX_WAITS
            and int(fields[4], 16) == 0 and (address is None or int(fields[1], 16) == address))
