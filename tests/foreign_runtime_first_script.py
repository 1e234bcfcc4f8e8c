"""A script that runs another library's OpenMP region before it imports the module, run in a
fresh interpreter by test_fork.py: `python foreign_runtime_first_script.py MODE`.

"forked_before_import": after the region the process forks; the child imports the module,
forks a grandchild that computes, and maps pure-Python tasks on a fork pool. The process
itself then imports the module and computes the reference rows.
"imported_after_region": after the region the process imports the module, computes, and
forks a child that computes; "imported_after_region_forks_first": the same, but the child is
forked before the process computes.
"foreign_region_then_fork" and "neighbor_graph_then_fork": the runtime is loaded first but runs
nothing before the import; then the main thread runs a foreign region of 8 threads, or
build_neighbor_graph on a 1,000-atom cell, and forks a child that runs a foreign region of 8
threads and computes. "forked_before_import_neighbor_graph_then_fork": the process forks first,
before it imports the module, and the child does what "neighbor_graph_then_fork" does.

Prints a JSON report: the digests of the rows and the threads each computation started."""

import ctypes
import hashlib
import json
import multiprocessing
import sys

# The runtime this module uses, loaded and run here before the module is.
GOMP = ctypes.CDLL("libgomp.so.1")
LIBC = ctypes.CDLL(None)
GOMP.GOMP_parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
GOMP.GOMP_parallel.restype = None


def foreign_region(threads):
    GOMP.GOMP_parallel(ctypes.cast(LIBC.free, ctypes.c_void_p), None, threads, 0)


if not sys.argv[1].endswith("_then_fork"):
    foreign_region(4)


def report_of_child(work, seconds=60):
    """Forks; the child's work() report. fork_helpers does not import the module."""
    from fork_helpers import run_in_child

    return json.loads(run_in_child(lambda: json.dumps(work()), seconds=seconds))


def compute():
    from batch_helpers import make_batch, rattled_two_species_silicon
    from fork_helpers import threads_started
    from soap_turbo_helpers import turbo_calculator

    batch = make_batch(rattled_two_species_silicon(64, species=(14,), seed=5))
    calc = turbo_calculator(species=(14,), alpha_max=[2], l_max=2, rcut_hard=5.0, rcut_soft=5.0, num_threads=0)
    rows, threads = threads_started(lambda: calc.compute(**batch))
    return {"rows": hashlib.sha256(rows.tobytes()).hexdigest(), "threads": threads}


def foreign_region_and_compute():
    from fork_helpers import threads_started

    _, threads = threads_started(lambda: foreign_region(8))
    return {"foreign region threads": threads, **compute()}


def in_child_forked_before_import():
    import _kelvane_core  # noqa: F401  (the child imports the module, then forks)
    from fork_helpers import run_in_child

    report = {"grandchild": json.loads(run_in_child(lambda: json.dumps(compute()), seconds=30))}
    with multiprocessing.get_context("fork").Pool(2) as pool:
        report["pool"] = pool.map_async(abs, range(-3, 3)).get(timeout=30)
    return report


def then_fork(mode):
    import _kelvane_core
    from fork_helpers import run_in_child

    if mode == "foreign_region_then_fork":
        foreign_region(8)
    else:
        from batch_helpers import diamond_silicon

        z, positions, cell = diamond_silicon((5, 5, 5))
        _kelvane_core.build_neighbor_graph(z, positions, cell, [1, 1, 1], 5.0)
    return {"child": json.loads(run_in_child(lambda: json.dumps(foreign_region_and_compute()), seconds=30)),
            "parent": compute()}


if __name__ == "__main__":
    (mode,) = sys.argv[1:]
    report = {}
    if mode == "forked_before_import":
        report["child"] = report_of_child(in_child_forked_before_import)
        report["parent"] = compute()
    elif mode.startswith("forked_before_import_"):
        report = report_of_child(lambda: then_fork(mode.removeprefix("forked_before_import_")))
    elif mode.endswith("_then_fork"):
        report = then_fork(mode)
    else:
        import _kelvane_core  # noqa: F401  (imported before the child is forked)
        from fork_helpers import run_in_child

        if mode == "imported_after_region":
            report["parent"] = compute()
        report["child"] = json.loads(run_in_child(lambda: json.dumps(compute()), seconds=30))
        if mode != "imported_after_region":
            report["parent"] = compute()
    print(json.dumps(report))
