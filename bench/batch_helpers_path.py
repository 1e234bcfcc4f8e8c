"""Makes the tests' structure builders available to the benchmarks."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from batch_helpers import diamond_silicon, few_large_silicon, make_batch, random_structure  # noqa: E402,F401
