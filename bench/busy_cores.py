"""Keeps some cores busy with other processes for a bounded time, as another job on a shared node would."""

import contextlib
import subprocess
import sys

_SPIN = "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n    pass\n"


@contextlib.contextmanager
def busy_cores(count, seconds=120.0):
    """Runs `count` spinning processes while the block runs; each stops by itself after `seconds`."""
    procs = [subprocess.Popen([sys.executable, "-c", _SPIN.format(seconds=float(seconds))]) for _ in range(count)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
