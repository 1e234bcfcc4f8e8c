"""Runs every benchmark script in this folder (bench_*.py), one after another."""

import os

# Set before any benchmark imports NumPy: idle BLAS threads would compete with
# the OpenMP team for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib  # noqa: E402
import runpy  # noqa: E402
import sys  # noqa: E402

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
selected = sys.argv[1:]
for script in sorted(here.glob("bench_*.py")):
    if selected and not any(name in script.stem for name in selected):
        continue
    print(f"== {script.stem}", flush=True)
    runpy.run_path(str(script), run_name="__main__")
