"""Forked children under a time limit, the threads a computation starts, calculators busy in
another thread, and parallel regions of another library."""

import ctypes
import os
import select
import signal
import threading
import time

IN_USE_AT_FORK = "calculator was in use by another thread when the process forked; build a new calculator in the child"


def run_in_child(work, seconds=30):
    """Forks; the child runs work() and sends back its text. Kills a child that hangs."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        # Whatever happens, the child never returns into the caller's code (a test runner would go on in it).
        try:
            os.close(read_end)
            try:
                text = str(work())
            except BaseException as e:  # anything unexpected is reported, not raised in the child
                text = f"child failed: {type(e).__name__}: {e}"
            os.write(write_end, text.encode())
        finally:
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


def while_busy(calc, batch_of, action, *, started="reset", scales=(1, 4, 16), **arguments):
    """Runs action() while calc.compute(**batch_of(scale), **arguments) runs on another thread, known to have
    locked the calculator (it showed its sign, the `started` of running_calls.start_running), then cancels
    that call. A call that ended before the cancel is tried on the next scale. Returns action's value and the
    call's Outcome, whose `cancelled` tells that the call still ran after the action."""
    from running_calls import start_running  # here, so that importing this file does not import the module

    for scale in scales:
        batch = batch_of(scale)
        running = start_running(lambda control: calc.compute(**batch, control=control, **arguments),
                                started=started)
        try:
            value = action() if running.known_running else None
        finally:
            outcome = running.cancel()
        if outcome.cancelled:
            break
    return value, outcome


# The process's OpenMP runtime, as another library compiled with -fopenmp calls it.
GOMP = ctypes.CDLL("libgomp.so.1")
GOMP.GOMP_parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
GOMP.GOMP_parallel.restype = None
LIBC = ctypes.CDLL(None)
REGION_BODY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def foreign_region(threads, semaphore=None, body=None):
    """Runs a parallel region of `threads` threads outside this module: each thread calls
    free(NULL), or sem_wait(semaphore), or body(thread number) in Python."""
    if body is not None:
        callback = REGION_BODY(lambda _: body(GOMP.omp_get_thread_num()))
        GOMP.GOMP_parallel(ctypes.cast(callback, ctypes.c_void_p), None, threads, 0)
    elif semaphore is not None:
        GOMP.GOMP_parallel(ctypes.cast(LIBC.sem_wait, ctypes.c_void_p), ctypes.addressof(semaphore), threads, 0)
    else:
        GOMP.GOMP_parallel(ctypes.cast(LIBC.free, ctypes.c_void_p), None, threads, 0)


def task_ids():
    return set(os.listdir("/proc/self/task"))


def task_count():
    return len(task_ids())


class ForeignRegionInThread:
    """A thread inside a foreign region of `threads` threads, each waiting on a semaphore until join();
    started, it returns once the region's workers run."""

    def __init__(self, threads):
        self.before, self.threads = task_ids(), threads
        self.semaphore = ctypes.create_string_buffer(64)  # a sem_t, with room to spare
        if LIBC.sem_init(self.semaphore, 0, 0) != 0:
            raise OSError("sem_init failed")
        self.thread = threading.Thread(target=foreign_region, args=(threads, self.semaphore))
        self.thread.start()
        from running_calls import waits_for_a_lock  # here, so that importing this file does not import the module
        # Until every thread of the region sleeps on the semaphore: one still starting may hold an allocator's
        # lock, which a fork would take into the child locked (a sanitizer's allocator has no fork handler).
        address = ctypes.addressof(self.semaphore)
        deadline = time.monotonic() + 60  # only a guard: the runtime may give fewer threads
        while time.monotonic() < deadline:
            if sum(waits_for_a_lock(int(task), address) for task in task_ids() - self.before) >= threads:
                break
            time.sleep(0.001)

    def join(self):
        """Lets the region end; also waits for its workers, which leave after their thread."""
        for _ in range(self.threads):
            LIBC.sem_post(self.semaphore)
        self.thread.join()
        deadline = time.monotonic() + 60
        while task_ids() - self.before and time.monotonic() < deadline:
            time.sleep(0.001)
