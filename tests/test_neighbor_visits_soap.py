"""SOAP and SOAPTurbo rows from each atom's neighbours as they are visited: a 600-atom cell among
8-atom ones gives every structure the bits it has alone, at one thread and at eight, and each
structure counts once in the progress."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from soap_helpers import options as soap_options
from soap_turbo_helpers import turbo_calculator

SPECIES = (6, 14)


def rattled(repeat, seed):
    rng = np.random.default_rng(seed)
    _, pos, cell = diamond_silicon(repeat)
    return rng.choice(np.array(SPECIES, np.int32), len(pos)), pos + rng.normal(0.0, 0.1, pos.shape), cell


# The large cell sits between small ones, so its atoms' batch indices start far from zero.
STRUCTURES = [rattled((1, 1, 1), k) for k in range(4)] + [rattled((5, 5, 3), 9)] + \
    [rattled((1, 1, 1), k) for k in range(4, 9)]


def soap(average, **fields):
    calc = kc.SoapCalculator(soap_options(species=SPECIES, **fields))
    flags = dict(inner_average=average == "inner", outer_average=average == "outer")
    return lambda batch, threads, control: calc.compute(**batch, num_threads=threads, control=control, **flags)


def turbo(**fields):
    return lambda batch, threads, control: turbo_calculator(species=list(SPECIES), num_threads=threads,
                                                            **fields).compute(**batch, control=control)


ENTRIES = {
    "soap atoms": soap("none"),
    "soap inner average": soap("inner"),
    "soap outer average": soap("outer"),
    "soap polynomial inner average": soap("inner", basis="polynomial"),
    "soap merged species": soap("none", compression=1),
    "soap turbo": turbo(),
    "soap turbo central species": turbo(central_species=[14]),
}


def rows_of(rows, batch, k, averaged):
    if averaged:
        return rows[k:k + 1]
    offsets = batch["offsets"]
    return rows[offsets[k]:offsets[k + 1]]


@pytest.mark.parametrize("name", sorted(ENTRIES))
@pytest.mark.parametrize("threads", [1, 8])
def test_large_cell_among_small_ones_gives_each_structure_its_rows_alone(name, threads):
    compute = ENTRIES[name]
    batch = make_batch(STRUCTURES)
    control = kc.ComputeControl()
    rows = compute(batch, threads, control)
    assert control.completed() == len(STRUCTURES)
    averaged = len(rows) == len(STRUCTURES)
    for k, structure in enumerate(STRUCTURES):
        alone = compute(make_batch([structure]), threads, kc.ComputeControl())
        np.testing.assert_array_equal(rows_of(rows, batch, k, averaged), alone, err_msg=f"structure {k}")
    assert np.any(rows != 0.0)
