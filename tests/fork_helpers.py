"""Forked children under a time limit, the threads a computation starts, calculators busy in
another thread, and parallel regions of another library."""

import ctypes
import os
import select
import signal
import threading
import time

from batch_helpers import start_compute_in_thread

IN_USE_AT_FORK = "calculator was in use by another thread when the process forked; build a new calculator in the child"


def run_in_child(work, seconds=30):
    """Forks; the child runs work() and sends back its text. Kills a child that hangs."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = work()
        except BaseException as e:  # anything unexpected is reported, not raised in the child
            text = f"child failed: {type(e).__name__}: {e}"
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], seconds)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError("the forked child hung")
        chunks = []
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)


def threads_started(call):
    """call()'s value and the threads that started while it ran. OpenMP keeps a team's
    workers alive after the region, so a computation that started a team of n threads
    adds n - 1, unless an earlier one in this process already had. The threads are the
    task ids new after the call: a thread that leaves meanwhile takes nothing off the
    count, as one joined or given back just before still can."""
    before = task_ids()
    value = call()
    return value, len(task_ids() - before)


class ConversionSignal:
    """An array whose conversion sets `event`: given as `offsets`, the last batch array
    converted, it tells that the call is about to release the interpreter lock and lock
    the calculator."""

    def __init__(self, values, event):
        self.values, self.event = values, event

    def __array__(self, dtype=None, copy=None):
        self.event.set()
        return self.values


def keep_busy(calc, batch, **arguments):
    """Starts calc.compute(**batch, **arguments) in another thread and returns once the call
    has, all but surely, locked the calculator: the thread, the list that receives its
    CancelledError, and the control that cancels it."""
    import _kelvane_core as kc  # here, so that importing this file does not import the module

    entered, control = threading.Event(), kc.ComputeControl()
    batch = dict(batch, offsets=ConversionSignal(batch["offsets"], entered))
    worker, errors = start_compute_in_thread(calc, batch, control, **arguments)
    entered.wait()
    time.sleep(0.1)
    return worker, errors, control


# The process's OpenMP runtime, as another library compiled with -fopenmp calls it.
GOMP = ctypes.CDLL("libgomp.so.1")
GOMP.GOMP_parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
GOMP.GOMP_parallel.restype = None
LIBC = ctypes.CDLL(None)
REGION_BODY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def foreign_region(threads, sleep_microseconds=0, body=None):
    """Runs a parallel region of `threads` threads outside this module: each thread calls
    free(NULL), or usleep(sleep_microseconds), or body(thread number) in Python."""
    if body is not None:
        callback = REGION_BODY(lambda _: body(GOMP.omp_get_thread_num()))
        GOMP.GOMP_parallel(ctypes.cast(callback, ctypes.c_void_p), None, threads, 0)
    elif sleep_microseconds:
        GOMP.GOMP_parallel(ctypes.cast(LIBC.usleep, ctypes.c_void_p), sleep_microseconds, threads, 0)
    else:
        GOMP.GOMP_parallel(ctypes.cast(LIBC.free, ctypes.c_void_p), None, threads, 0)


def task_ids():
    return set(os.listdir("/proc/self/task"))


def task_count():
    return len(task_ids())


class ForeignRegionInThread:
    """A thread that spends `seconds` inside a foreign region of `threads` threads; started,
    it returns once the region's workers run."""

    def __init__(self, threads, seconds):
        self.before = task_ids()
        self.thread = threading.Thread(target=foreign_region, args=(threads, int(seconds * 1e6)))
        self.thread.start()
        deadline = time.monotonic() + seconds / 2
        while len(task_ids() - self.before) < threads and time.monotonic() < deadline:
            time.sleep(0.01)

    def join(self):
        """Also waits for the region's workers, which leave after their thread."""
        self.thread.join()
        deadline = time.monotonic() + 10
        while task_ids() - self.before and time.monotonic() < deadline:
            time.sleep(0.01)
