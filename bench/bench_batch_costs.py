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
Set BATCH_COSTS_FAMILIES to a comma-separated subset of the names to run fewer.
"""

import json
import os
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
    if name == "sorted distances":
        return lambda b, t: kc.compute_featomic_sorted_distances(**b, species=[14], cutoff=5.0, max_neighbors=50,
                                                                 num_threads=t)
    if name == "featomic pair list":
        return lambda b, t: kc.compute_featomic_neighbor_list(**b, cutoff=5.0)
    if name == "featomic by pair":
        return lambda b, t: kc.compute_featomic_spherical_by_pair(**b, species=[14], cutoff=4.0, max_radial=4,
                                                                  max_angular=3, num_threads=t)
    if name == "featomic power spectrum":
        return lambda b, t: kc.compute_featomic_spherical(**b, species=[14], cutoff=5.0, density_width=0.3,
                                                          max_radial=6, max_angular=4, kind=3, num_threads=t)
    if name == "pyxtal":
        return lambda b, t: kc.compute_pyxtal(**b, kind=1, cutoff=5.0)
    if name == "mbtr k2":
        return lambda b, t: kc.compute_mbtr(**b, species=[14], geometry=1, weighting=1, scale=1.5, r_cut=5.0,
                                            grid_n=50)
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
    if name == "soap":
        from soap_helpers import options as soap_options
        base = soap_options(species=(14,), n_max=6, l_max=4, r_cut=5.0)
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


def run(name, mode):
    threaded = name not in UNTHREADED
    code = CASE.format(tests=os.path.join(HERE, "..", "tests"), name=name, mode=mode, threaded=threaded)
    env = dict(os.environ)
    if not threaded and mode == "times":
        env["OMP_NUM_THREADS"] = "1"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else str(out.returncode)}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    chosen = os.environ.get("BATCH_COSTS_FAMILIES")
    names = [n for n in FAMILIES if not chosen or n in chosen.split(",")]
    print(f"load average {os.getloadavg()[0]:.1f}, {os.process_cpu_count()} cores")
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


if __name__ == "__main__":
    main()
