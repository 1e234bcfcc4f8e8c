"""NEP descriptor: atoms per second, parallel efficiency and peak memory.

NEP4 models with one species (Si) and with two (C, Si): n_max 4 4, basis_size 8 8, l_max 4 2 1,
cut-offs 5 and 4 (35 columns), on a 1,000-atom bulk silicon supercell and on a batch of 100
rattled structures of 64 atoms, with one thread, with all threads, and with 2 and 4 threads (which
show the scaling when the machine is shared). Each case runs in a fresh process so its peak resident
memory is its own.
"""

import json
import os
import subprocess
import sys
import tempfile

CASE = r"""
import json, pathlib, resource, sys, time
sys.path.insert(0, {tests!r})
from batch_helpers import diamond_silicon, make_batch, rattled_two_species_silicon
from nep_helpers import calculator, write_model

elements = {elements!r}
path = pathlib.Path({folder!r}) / "model.txt"
write_model(path, elements=elements, cutoffs=(5.0, 4.0), n_max=(4, 4), basis=(8, 8), l_max=(4, 2, 1), ann=(30, 0))
species = (6, 14) if len(elements) == 2 else (14,)
if {system!r} == "silicon":
    batch = make_batch([diamond_silicon((5, 5, 5))])
else:
    batch = make_batch(rattled_two_species_silicon(species=species))
calc = calculator(path, {threads})
calc.compute(**batch)  # warm the thread pool and the neighbour search's storage
times = []
out = None
for _ in range(20):
    out = None  # one output alive at a time, so the peak is one call's
    start = time.perf_counter()
    out = calc.compute(**batch)
    times.append(time.perf_counter() - start)
print(json.dumps(dict(atoms=len(batch["numbers"]), seconds=min(times), width=out.shape[1],
                      peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(folder, elements, system, threads):
    here = os.path.dirname(os.path.abspath(__file__))
    code = CASE.format(tests=os.path.join(here, "..", "tests"), folder=folder, elements=elements,
                       system=system, threads=threads)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    all_threads = int(os.environ.get("OMP_NUM_THREADS", os.process_cpu_count() or 1))
    print(f"{'model':<10}{'system':<26}{'threads':>8}{'atoms/s':>12}{'seconds':>10}{'efficiency':>12}"
          f"{'peak MiB':>10}")
    with tempfile.TemporaryDirectory() as folder:
        for elements, model in ((("Si",), "Si"), (("C", "Si"), "C, Si")):
            for system, label in (("silicon", "Si 1000 atoms"), ("batch", "100 x 64 atoms")):
                one = None
                for threads in (1, 2, 4, 0):
                    r = run(folder, elements, system, threads)
                    rate = r["atoms"] / r["seconds"]
                    one = rate if threads == 1 else one
                    shown = threads or all_threads
                    efficiency = rate / one / shown
                    print(f"{model:<10}{label:<26}{shown:>8}{rate:>12.0f}{r['seconds']:>10.4f}"
                          f"{efficiency:>12.1%}{r['peak_mib']:>10.0f}", flush=True)


if __name__ == "__main__":
    main()
