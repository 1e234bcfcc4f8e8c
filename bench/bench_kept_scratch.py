"""Memory a call leaves resident, family by family: what its threads keep for the next call.

Each family runs in a fresh process on 4 threads (OMP_NUM_THREADS=4, num_threads=4 where the entry takes
it): one small call first (its code and thread pool), then a call whose threads need large working storage;
the result is dropped and freed memory handed back to the system (malloc_trim) before the resident size is
read again. Columns: MiB resident after the large call beyond the small one, and the peak during it beyond
the same base. Set KEPT_SCRATCH_FAMILIES to a comma-separated subset of the names to run fewer.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASE = r"""
import ctypes, gc, json, resource, sys
import numpy as np
sys.path.insert(0, {tests!r})
import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure

def resident_mib():
    with open("/proc/self/status") as status:
        return int(next(l for l in status if l.startswith("VmRSS")).split()[1]) / 1024

def options(cls, **fields):
    o = cls()
    for k, v in fields.items():
        setattr(o, k, v)
    return o

def silicon(repeat, count=1, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        z, p, c = diamond_silicon(repeat)
        out.append((z, p + rng.normal(0.0, 0.05, p.shape), c))
    return make_batch(out)

def dense(n, count, seed=0):
    rng = np.random.default_rng(seed)
    edge = n ** (1 / 3) * 1.2
    return make_batch([random_structure(rng, n, species=(1,), scale=edge, skew=0.0) for _ in range(count)])

name = {name!r}
small, large = silicon((1, 1, 1)), None
if name == "lode":
    call = lambda b: kc.compute_featomic_spherical(**b, species=[14], kind=4, num_threads=4)
    large = silicon((10, 10, 10), 4)
elif name in ("coulomb", "sine", "ewald"):
    if name == "coulomb":
        call = lambda b: kc.compute_coulomb_matrix(**b, n_atoms_max=4000, permutation="sorted_l2")
    else:
        call = lambda b: kc.compute_matrix(**b, n_atoms_max=4000, permutation="sorted_l2",
                                           kind={{"sine": 0, "ewald": 1}}[name], a=0.5, r_cut=4.0, g_cut=2.0)
    large = dense(4000 if name != "ewald" else 3000, 4)
elif name in ("soap polynomial", "soap outer"):
    from soap_helpers import options as soap_options
    if name == "soap polynomial":
        o = soap_options(species=(14,), n_max=2, l_max=8, r_cut=3.0, basis="polynomial")
        grid = 300_000
        r = np.linspace(0.0, 3.0, grid)
        o.radial_grid, o.radial_weights = r.tolist(), [3.0 / grid] * grid
        o.radial_values = np.ones(2 * grid).tolist()
        flags = dict(inner_average=False)
    else:
        o = soap_options(species=tuple(range(1, 41)), n_max=8, l_max=4, r_cut=3.0)
        flags = dict(inner_average=False, outer_average=True)
    calc = kc.SoapCalculator(o)
    call = lambda b: calc.compute(**b, num_threads=4, **flags)
    large = silicon((1, 1, 1), 4)
elif name == "acsf":
    calc = kc.AcsfCalculator(options(kc.AcsfOptions, species=[14], r_cut=40.0, n_g4=1, g4_params=[0.0001, 1.0, 1.0],
                                     num_threads=4))
    call = lambda b: calc.compute(**b)
    large = silicon((2, 2, 2), 4)
elif name == "quelm-mlff":
    calc = kc.QUELMMlffCalculator(options(kc.QUELMMlffOptions, species=[14], r_cut=15.0, num_threads=4))
    call = lambda b: calc.compute(**b)
    large = silicon((2, 2, 2), 4)
elif name == "featomic expansion":
    call = lambda b: kc.compute_featomic_spherical(**b, species=[14], cutoff=40.0, max_radial=4, max_angular=3,
                                                   kind=1, num_threads=4)
    large = silicon((2, 2, 2), 4)
elif name == "sorted distances":
    call = lambda b: kc.compute_featomic_sorted_distances(**b, species=[14], cutoff=40.0, max_neighbors=10,
                                                          num_threads=4)
    large = silicon((2, 2, 2), 4)
elif name == "mbtr k3":
    call = lambda b: kc.compute_mbtr(**b, species=[14], geometry=3, weighting=0, r_cut=15.0, grid_min=0.0,
                                     grid_max=180.0, grid_sigma=2.0, grid_n=50)
    large = silicon((1, 1, 1), 4)
elif name == "soap turbo":
    from soap_turbo_helpers import turbo_fields
    calc = kc.SoapTurboCalculator(options(kc.SoapTurboOptions, **{{**turbo_fields(
        species=[14], alpha_max=[8], l_max=8, rcut_hard=15.0, rcut_soft=14.0), "num_threads": 4}}))
    call = lambda b: calc.compute(**b)
    large = silicon((2, 2, 2), 4)
else:
    raise SystemExit("unknown family " + name)

call(small)
gc.collect()
libc = ctypes.CDLL("libc.so.6")
libc.malloc_trim(0)
base = resident_mib()
peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
out = call(large)
del out
gc.collect()
libc.malloc_trim(0)
kept = resident_mib() - base
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - max(base, 0.0)
print(json.dumps({{"kept": kept, "peak": peak}}))
"""

FAMILIES = ["lode", "coulomb", "sine", "ewald", "soap polynomial", "soap outer", "acsf", "quelm-mlff",
            "featomic expansion", "sorted distances", "mbtr k3", "soap turbo"]


def run(name):
    code = CASE.format(tests=os.path.join(HERE, "..", "tests"), name=name)
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else str(out.returncode)}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    chosen = os.environ.get("KEPT_SCRATCH_FAMILIES")
    names = [n for n in FAMILIES if not chosen or n in chosen.split(",")]
    print(f"load average {os.getloadavg()[0]:.1f}, {os.process_cpu_count()} cores")
    print(f"{'family':<22}{'kept MiB':>10}{'peak MiB':>10}")
    for name in names:
        r = run(name)
        if "error" in r:
            print(f"{name:<22} failed: {r['error']}", flush=True)
            continue
        print(f"{name:<22}{r['kept']:>10.0f}{r['peak']:>10.0f}", flush=True)


if __name__ == "__main__":
    main()
