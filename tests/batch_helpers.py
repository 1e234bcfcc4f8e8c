"""Small builders of structure batches shared by the tests."""

import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import numpy as np


def make_batch(structures):
    """structures: iterable of (numbers, positions, cell). Returns the five arrays."""
    numbers, positions, cells, offsets = [], [], [], [0]
    for z, pos, cell in structures:
        z = np.asarray(z, dtype=np.int32).reshape(-1)
        pos = np.asarray(pos, dtype=np.float64).reshape(-1, 3)
        numbers.append(z)
        positions.append(pos)
        cells.append(np.asarray(cell, dtype=np.float64).reshape(3, 3))
        offsets.append(offsets[-1] + len(z))
    n_structures = len(cells)
    return dict(
        numbers=np.concatenate(numbers) if numbers else np.zeros(0, np.int32),
        positions=np.concatenate(positions) if positions else np.zeros((0, 3)),
        cells=np.array(cells) if cells else np.zeros((0, 3, 3)),
        pbc=np.ones((n_structures, 3), dtype=np.int32),
        offsets=np.array(offsets, dtype=np.int64),
    )


def random_structure(rng, n_atoms, species=(1,), scale=6.0, skew=0.3):
    """A random triclinic cell with atoms at random fractional coordinates."""
    cell = np.eye(3) * scale + rng.uniform(-skew, skew, (3, 3)) * scale
    frac = rng.uniform(0.0, 1.0, (n_atoms, 3))
    numbers = rng.choice(np.asarray(species), n_atoms)
    return numbers, frac @ cell, cell


def diamond_silicon(repeat=(1, 1, 1), a=5.431):
    """Conventional 8-atom diamond cell of silicon repeated along each axis."""
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                      [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    reps = np.array(repeat)
    frac = np.array([(b + np.array([i, j, k])) / reps for i in range(reps[0]) for j in range(reps[1])
                     for k in range(reps[2]) for b in basis])
    cell = np.diag(reps * a).astype(float)
    return np.full(len(frac), 14, np.int32), frac @ cell, cell


def rattled_two_species_silicon(n_structures=100, sigma=0.1, species=(6, 14), seed=0):
    """64-atom diamond cells whose sites take random species, with rattled positions."""
    rng = np.random.default_rng(seed)
    structures = []
    for _ in range(n_structures):
        z, pos, cell = diamond_silicon((2, 2, 2))
        z = rng.choice(np.array(species, np.int32), len(z))
        structures.append((z, pos + rng.normal(0.0, sigma, pos.shape), cell))
    return structures


def long_silicon(single, n_structures, scale=1):
    """One silicon supercell of 1,728 atoms times `scale`, or `n_structures` times `scale` random cells of 32
    silicon atoms: long work to cancel."""
    rng = np.random.default_rng(5)
    return make_batch([diamond_silicon((6, 6, 6 * scale))] if single else
                      [random_structure(rng, 32, species=(14,), scale=7.0) for _ in range(n_structures * scale)])


def cpu_shares_seen_while(work):
    """Runs work() on this thread while another Python thread reads this thread's CPU clock about once a
    millisecond. Returns work's value and, for each reading made while work ran, the share of work's CPU
    time spent by then: work that held the interpreter lock throughout lets the reader in at its ends only
    (shares near 0 and 1), work that released it lets it in midway too."""
    clock = time.pthread_getcpuclockid(threading.get_ident())
    running, stop, seen = threading.Event(), threading.Event(), []

    def read():
        while not stop.is_set():
            if running.is_set():
                seen.append(time.clock_gettime(clock))
            time.sleep(0.001)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        start = time.clock_gettime(clock)
        running.set()
        value = work()
        running.clear()
        spent = time.clock_gettime(clock) - start
    finally:
        stop.set()
        reader.join()
    return value, [(c - start) / spent for c in seen]


def few_large_silicon(n_structures=2, repeat=(5, 5, 5), sigma=0.05, seed=0):
    """Rattled silicon supercells (1,000 atoms by default): a batch of fewer structures than threads."""
    rng = np.random.default_rng(seed)
    structures = []
    for _ in range(n_structures):
        z, pos, cell = diamond_silicon(repeat)
        structures.append((z, pos + rng.normal(0.0, sigma, pos.shape), cell))
    return structures


def script_output(script, *arguments, environment=(), timeout=120):
    """Runs `script` in a fresh interpreter with tests/ on the path and returns what it printed."""
    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, **dict(environment), PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    run = subprocess.run([sys.executable, "-c", script, *arguments], env=env, capture_output=True, text=True,
                         timeout=timeout)
    assert run.returncode == 0, run.stderr
    return run.stdout


def memory_refusal(script, what, *arguments, environment=()):
    """Runs `script` in a fresh interpreter with tests/ on the path; it prints the message of the MemoryError
    it met and a figure. Returns the size in GB that the message gives for `what`, and that figure."""
    stdout = script_output(script, *arguments, environment=environment)
    found = re.fullmatch(rf"not enough memory for {re.escape(what)} \((\S+) GB\) (\S+)\n", stdout)
    assert found, stdout
    return float(found.group(1)), float(found.group(2))
