"""A batch whose last cell the neighbour search refuses is refused before any structure runs: the
structures before it are neither computed nor counted, on one thread or on all of them."""

import os

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from soap_turbo_helpers import turbo_calculator

# Entries whose structures are searched one by one as they run.
ENTRIES = {
    "soap_turbo": lambda b, threads, control: turbo_calculator(num_threads=threads).compute(**b, control=control),
    "featomic_sorted_distances": lambda b, threads, control: kc.compute_featomic_sorted_distances(
        **b, species=[14], cutoff=4.0, max_neighbors=8, num_threads=threads, control=control),
}
LAST_CELLS = {
    "cell matrix is singular": np.diag([5.431, 5.431, 0.0]),
    "neighbor search needs too many periodic images": np.eye(3) * 1e-3,
}
N_STRUCTURES = 12


def batch_ending_with(cell):
    numbers, positions, _ = diamond_silicon()
    return make_batch([diamond_silicon()] * (N_STRUCTURES - 1) + [(numbers, positions, cell)])


@pytest.mark.parametrize("threads", [1, os.process_cpu_count()])
@pytest.mark.parametrize("message", list(LAST_CELLS))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_refused_last_cell_leaves_every_structure_uncounted(entry, message, threads):
    control = kc.ComputeControl()
    ENTRIES[entry](batch_ending_with(np.eye(3) * 5.431), threads, control)
    assert control.completed() == N_STRUCTURES  # the same batch with a good last cell counts each structure
    with pytest.raises(ValueError, match=f"^{message}$"):
        ENTRIES[entry](batch_ending_with(LAST_CELLS[message]), threads, control)
    assert (control.completed(), control.total()) == (0, N_STRUCTURES)
