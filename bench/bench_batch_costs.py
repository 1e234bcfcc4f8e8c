"""What a batched call costs beside the work it does, family by family.

Rattled diamond silicon (sigma 0.1 Å), cut-off 5 Å unless a family needs its
own (MBTR: global k2 with exponential weighting, scale 1.5, r_cut 5; local k3
unweighted within 4 Å). Columns:
- batch/loop: one call on 500 x 64 and on 64 x 1,000 atoms against a Python
  loop of one-structure calls on the same structures, one thread (1.00: a batch
  costs no more than its structures);
- 27k/1.7k: time per atom of one 27,000-atom cell against one 1,728-atom cell,
  one thread (1.00: a large cell costs no more per atom);
- few: speed-up of all threads over one on 2 x 1,000 atoms, as a fraction of
  the speed-up on one 1,728-atom cell;
- MiB: peak memory of one call on a million atoms (125 cells of 8,000), all
  threads, beyond the batch and the returned arrays.
Each family runs in a fresh process so its peak resident memory is its own.

A second table gives what small calls cost, for every entry (also those
without a neighbour search), on one thread (OMP_NUM_THREADS=1) pinned to one of
the process's CPUs, each call leaving its thread count at the default:
microseconds per call of a Python loop of 2,000 calls on one rattled 8-atom
diamond cell, and per structure of one call on 2,000 such cells (the best of
three in a process). The matrices are sorted by row norm (n_atoms_max 8), MBTR
k1 spans atomic numbers 10 to 18 unweighted and k3 is weighted as k2. With
BATCH_COSTS_AGAINST set to the folder of another build of the module, both are
also given against that build: the two builds run in turn in fresh processes,
five pairs, and each ratio is the median of the pairs' ratios with the smallest
and largest beside it.
`python bench_batch_costs.py small FAMILY loop|batch REPEATS [COUNT]` runs one
case (COUNT calls or structures, 2,000 by default) in this process, REPEATS
times after a warm-up, for a profiler or a system-call counter: two runs with
different REPEATS give what one more repeat costs.

Set BATCH_COSTS_FAMILIES to a comma-separated subset of the names to run fewer,
BATCH_COSTS_TABLES to "sizes" or "small" to run one of the two tables.
"""

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASE = r"""
import json, pathlib, resource, sys, tempfile, time
import numpy as np
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch

tmp = pathlib.Path(tempfile.mkdtemp())

def options(cls, **fields):
    o = cls()
    for k, v in fields.items():
        setattr(o, k, v)
    return o

def make(name):
    matrices = {{"coulomb matrix": None, "sine matrix": 0, "ewald matrix": 1}}
    if name in matrices:
        kind = matrices[name]
        if kind is None:
            return lambda b, t: kc.compute_coulomb_matrix(**b, n_atoms_max=8, permutation="sorted_l2")
        return lambda b, t: kc.compute_matrix(**b, n_atoms_max=8, permutation="sorted_l2", kind=kind)
    mbtr = {{"k1": dict(geometry=0, weighting=0, grid_min=10.0, grid_max=18.0, grid_sigma=0.5),
             "k2": dict(geometry=1, weighting=1, scale=1.5, r_cut=5.0),
             "k3": dict(geometry=3, weighting=1, scale=1.5, r_cut=5.0, grid_min=0.0, grid_max=180.0, grid_sigma=2.0)}}
    if name.startswith("mbtr ") and name != "mbtr local k3":
        local, fields = name.startswith("mbtr local "), mbtr[name.split()[-1]]
        return lambda b, t: kc.compute_mbtr(**b, species=[14], local=local, grid_n=50, **fields)
    spherical = {{"featomic expansion": 0, "featomic radial spectrum": 2, "featomic power spectrum": 3, "lode": 4}}
    if name in spherical:
        return lambda b, t: kc.compute_featomic_spherical(**b, species=[14], cutoff=5.0, density_width=0.3,
                                                          max_radial=6, max_angular=4, kind=spherical[name],
                                                          num_threads=t)
    if name == "atomic composition":
        return lambda b, t: kc.compute_featomic_atomic_composition(**b, species=[14])
    if name == "pyxtal power spectrum":
        return lambda b, t: kc.compute_pyxtal(**b, kind=0, cutoff=5.0)
    if name == "sorted distances":
        return lambda b, t: kc.compute_featomic_sorted_distances(**b, species=[14], cutoff=5.0, max_neighbors=50,
                                                                 num_threads=t)
    if name == "featomic pair list":
        return lambda b, t: kc.compute_featomic_neighbor_list(**b, cutoff=5.0)
    if name == "featomic by pair":
        return lambda b, t: kc.compute_featomic_spherical_by_pair(**b, species=[14], cutoff=4.0, max_radial=4,
                                                                  max_angular=3, num_threads=t)
    if name == "pyxtal":
        return lambda b, t: kc.compute_pyxtal(**b, kind=1, cutoff=5.0)
    if name == "mbtr local k3":
        return lambda b, t: kc.compute_mbtr(**b, species=[14], geometry=3, local=True, weighting=0, r_cut=4.0,
                                            grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=50)
    if name == "ead":
        return lambda b, t: kc.compute_ead(**b, max_degree=3, cutoff=5.0, eta=[0.05, 0.2, 0.8, 3.2],
                                           rs=[0.0, 1.5, 3.0, 4.5])
    def with_threads(cls, **fields):
        cache = {{}}
        def run(b, t):
            if t not in cache:
                cache[t] = cls(options(opts_cls[cls], num_threads=t, **fields))
            return cache[t].compute(**b)
        return run
    opts_cls = {{kc.SoapCalculator: kc.SoapOptions, kc.SoapTurboCalculator: kc.SoapTurboOptions,
                 kc.AcsfCalculator: kc.AcsfOptions, kc.QUELMMlffCalculator: kc.QUELMMlffOptions,
                 kc.MtpCalculator: kc.MtpOptions, kc.NepCalculator: kc.NepOptions}}
    if name in ("soap", "soap polynomial"):
        from soap_helpers import options as soap_options
        base = soap_options(species=(14,), n_max=6, l_max=4, r_cut=5.0,
                            basis="polynomial" if name == "soap polynomial" else "gaussian")
        calc = kc.SoapCalculator(base)
        return lambda b, t: calc.compute(**b, num_threads=t)
    if name == "soap turbo":
        from soap_turbo_helpers import turbo_fields
        return with_threads(kc.SoapTurboCalculator, **{{k: v for k, v in turbo_fields(
            species=[14], alpha_max=[6], l_max=4, rcut_hard=5.0, rcut_soft=4.5).items() if k != "num_threads"}})
    if name == "acsf":
        return with_threads(kc.AcsfCalculator, species=[14], r_cut=5.0, n_g2=2, g2_params=[0.01, 0.0, 0.3, 0.0],
                            n_g4=2, g4_params=[0.005, 1.0, 1.0, 0.005, 1.0, -1.0])
    if name == "quelm-mlff":
        return with_threads(kc.QUELMMlffCalculator, species=[14])
    if name == "mtp native":
        return with_threads(kc.MtpCalculator, species=[14], max_dist=5.0)
    if name == "nep":
        from nep_helpers import write_model
        path = tmp / "nep.txt"
        write_model(path)
        return with_threads(kc.NepCalculator, model_path=str(path))
    raise SystemExit("unknown family " + name)

def silicon(repeat, count, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        z, p, c = diamond_silicon(repeat)
        out.append((z, p + rng.normal(0.0, 0.1, p.shape), c))
    return out

def best(f, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)

call = make({name!r})
mode = {mode!r}
result = {{}}
if mode == "memory":
    batch = make_batch(silicon((10, 10, 10), 125))
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out = call(batch, 0)
    arrays = out if isinstance(out, (tuple, list)) else [out]
    size = sum(a.nbytes for a in arrays if hasattr(a, "nbytes")) / 2**20
    result["mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - base - size
elif mode == "small":
    structures = silicon((1, 1, 1), {count})
    one, many = make_batch(structures[:1]), make_batch(structures)
    case = (lambda: [call(one, 0) for _ in range({count})]) if {part!r} == "loop" else (lambda: call(many, 0))
    case()
    result["us"] = best(case, {repeats}) / {count} * 1e6
else:
    for n, repeat, count in ((64, (2, 2, 2), 500), (1000, (5, 5, 5), 64)):
        structures = silicon(repeat, count)
        batch = make_batch(structures)
        singles = [make_batch([s]) for s in structures]
        call(batch, 1)
        result[f"ratio {{count}}x{{n}}"] = best(lambda: call(batch, 1), 3) / best(lambda: [call(b, 1) for b in singles], 3)
    per_atom = {{}}
    for n, repeat in ((1728, (6, 6, 6)), (27000, (15, 15, 15))):
        batch = make_batch(silicon(repeat, 1))
        call(batch, 1)
        per_atom[n] = best(lambda: call(batch, 1), 2) / n
    result["size"] = per_atom[27000] / per_atom[1728]
if mode == "times" and {threaded!r}:
    two, one = make_batch(silicon((5, 5, 5), 2)), make_batch(silicon((6, 6, 6), 1))
    call(two, 0), call(one, 0)
    speed_two = best(lambda: call(two, 1), 3) / best(lambda: call(two, 0), 5)
    speed_one = best(lambda: call(one, 1), 3) / best(lambda: call(one, 0), 5)
    result["few"] = speed_two / speed_one
print(json.dumps(result))
"""

# Entries without a thread count run on OMP_NUM_THREADS; their one-thread
# figures are taken with it set to 1.
UNTHREADED = {"featomic pair list", "pyxtal", "mbtr k2", "mbtr local k3", "ead"}

FAMILIES = ["sorted distances", "featomic pair list", "featomic by pair", "featomic power spectrum", "pyxtal",
            "mbtr k2", "mbtr local k3", "ead", "soap", "soap turbo", "acsf", "quelm-mlff", "mtp native", "nep"]

SMALL_FAMILIES = ["coulomb matrix", "sine matrix", "ewald matrix", "soap", "soap polynomial", "soap turbo", "acsf",
                  "quelm-mlff", "ead", "mbtr k1", "mbtr k2", "mbtr k3", "mbtr local k1", "mbtr local k2",
                  "mbtr local k3", "atomic composition", "sorted distances", "featomic pair list",
                  "featomic expansion", "featomic radial spectrum", "featomic power spectrum", "lode",
                  "featomic by pair", "pyxtal", "pyxtal power spectrum", "mtp native", "nep"]


def case_code(name, mode, part="loop", repeats=3, count=2000):
    return CASE.format(tests=os.path.join(HERE, "..", "tests"), name=name, mode=mode,
                       threaded=name not in UNTHREADED, part=part, repeats=repeats, count=count)


def run(name, mode, part="loop", module_dir=None):
    env = dict(os.environ)
    if mode == "small" or (name in UNTHREADED and mode == "times"):
        env["OMP_NUM_THREADS"] = "1"
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    # Small calls run on one CPU, the same for both builds.
    cpu = min(os.sched_getaffinity(0))
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if mode == "small" else None
    out = subprocess.run([sys.executable, "-c", case_code(name, mode, part)], capture_output=True, text=True, env=env,
                         preexec_fn=pin)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else str(out.returncode)}
    return json.loads(out.stdout.strip().splitlines()[-1])


def sizes_table(names):
    print(f"{'family':<26}{'500x64':>8}{'64x1000':>9}{'27k/1.7k':>9}{'few':>6}{'MiB':>7}")
    for name in names:
        r = run(name, "times")
        m = run(name, "memory")
        if "error" in r or "error" in m:
            print(f"{name:<26} failed: {r.get('error') or m.get('error')}", flush=True)
            continue
        few = f"{r['few']:>6.2f}" if "few" in r else f"{'-':>6}"
        print(f"{name:<26}{r['ratio 500x64']:>8.2f}{r['ratio 64x1000']:>9.2f}{r['size']:>9.2f}{few}"
              f"{m['mib']:>7.0f}", flush=True)


def small_figure(name, part, against):
    """Microseconds per call (per structure in the batch) and, against another build, the median, smallest and
    largest ratio of five interleaved process pairs."""
    if not against:
        r = run(name, "small", part)
        return r if "error" in r else f"{r['us']:>9.2f}"
    ours, ratios = [], []
    for _ in range(5):
        a, b = run(name, "small", part), run(name, "small", part, against)
        if "error" in a or "error" in b:
            return a if "error" in a else b
        ours.append(a["us"])
        ratios.append(a["us"] / b["us"])
    return (f"{statistics.median(ours):>9.2f}{statistics.median(ratios):>7.3f}"
            f" {min(ratios):.2f}-{max(ratios):.2f}")


def small_table(names):
    against = os.environ.get("BATCH_COSTS_AGAINST")
    print("small calls, one thread: us per call of a loop of 2,000 on one 8-atom cell; us per structure of one call"
          " on 2,000" + (f"; ratio to {against}, median and range of 5 pairs" if against else ""))
    ratio = f"{'ratio':>7} {'range':<9}" if against else ""
    print(f"{'family':<26}{'loop':>9}{ratio}{'batch':>9}{ratio}")
    for name in names:
        figures = [small_figure(name, part, against) for part in ("loop", "batch")]
        failed = [f for f in figures if isinstance(f, dict)]
        print(f"{name:<26}" + (f" failed: {failed[0]['error']}" if failed else "".join(figures)), flush=True)


def main():
    if sys.argv[1:2] == ["small"]:
        name, part, repeats = sys.argv[2], sys.argv[3], int(sys.argv[4])
        count = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
        os.environ["OMP_NUM_THREADS"] = "1"
        exec(case_code(name, "small", part, repeats, count), {})
        return
    chosen = os.environ.get("BATCH_COSTS_FAMILIES")
    tables = os.environ.get("BATCH_COSTS_TABLES", "sizes,small").split(",")
    print(f"load average {os.getloadavg()[0]:.1f}, {os.process_cpu_count()} cores")
    if "sizes" in tables:
        sizes_table([n for n in FAMILIES if not chosen or n in chosen.split(",")])
    if "small" in tables:
        small_table([n for n in SMALL_FAMILIES if not chosen or n in chosen.split(",")])
        print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
