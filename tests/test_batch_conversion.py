"""Conversion of the int32 batch arrays (numbers, pbc) from arrays of other types."""

import array

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon

BATCH = make_batch(rattled_two_species_silicon(2, seed=11))
ONE = make_batch(rattled_two_species_silicon(1, seed=11))


def acsf(**arrays):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.n_g2, o.g2_params = [6, 14], 4.0, 1, [0.5, 0.0]
    return kc.AcsfCalculator(o).compute(**dict(BATCH, **arrays))


def ead(**arrays):
    return kc.compute_ead(**dict(BATCH, **arrays), max_degree=1, cutoff=4.0, eta=[1.0], rs=[0.0])


def graph(numbers=ONE["numbers"], pbc=ONE["pbc"][0]):
    return kc.build_neighbor_graph(numbers, ONE["positions"], ONE["cells"][0], pbc, 3.0)[0]


ENTRIES = {"AcsfCalculator": acsf, "compute_ead": ead, "build_neighbor_graph": graph}


def wrapped(values, dtype):
    """Values that the unchecked cast to int32 would read as `values`."""
    return np.asarray(values).astype(dtype) + dtype(2 ** 32)


def out_of_range(numbers):
    return {
        "int64 + 2**32": wrapped(numbers, np.int64),
        "uint64 + 2**32": wrapped(numbers, np.uint64),
        "int64 - 2**32": numbers.astype(np.int64) - 2 ** 32,
        "uint32 above int32": np.full(numbers.shape, 2 ** 32 - 2, np.uint32),
        "float64 + 2**32": numbers.astype(np.float64) + 2.0 ** 32,
        "float64 NaN": np.full(numbers.shape, np.nan),
        "float64 inf": np.full(numbers.shape, np.inf),
        "timedelta64 + 2**32": numbers.astype("m8[s]") + np.timedelta64(2 ** 32, "s"),
        "complex128 + 2**32": numbers.astype(np.complex128) + 2.0 ** 32,
        "buffer of int64": array.array("q", wrapped(numbers, np.int64).ravel().tolist()),
        "list of int64": list(wrapped(numbers, np.int64)),
    }


CASES = [(entry, field, name) for entry in ENTRIES for field in ("numbers", "pbc")
         for name in out_of_range(np.zeros(1, np.int32))
         if not (field == "pbc" and name == "buffer of int64")]


def arrays_for(entry, field):
    if entry == "build_neighbor_graph":
        return {"numbers": ONE["numbers"], "pbc": ONE["pbc"][0]}[field]
    return BATCH[field]


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("entry, field, name", CASES)
def test_values_beyond_int32_are_refused_as_a_type_error(entry, field, name):
    bad = out_of_range(arrays_for(entry, field))[name]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ENTRIES[entry](**{field: bad})


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.uint32, np.int16, np.uint8, np.float64])
def test_values_within_int32_convert_from_any_numeric_type(entry, dtype):
    expected = ENTRIES[entry]()
    numbers, pbc = arrays_for(entry, "numbers"), arrays_for(entry, "pbc")
    got = ENTRIES[entry](numbers=numbers.astype(dtype), pbc=pbc.astype(dtype))
    np.testing.assert_array_equal(got, expected)


def test_fractions_are_truncated_and_booleans_read_as_integers():
    expected = ead()
    np.testing.assert_array_equal(ead(numbers=BATCH["numbers"] + 0.75, pbc=BATCH["pbc"].astype(bool)), expected)
    np.testing.assert_array_equal(ead(numbers=BATCH["numbers"].astype(np.float64)[::-1][::-1]), expected)


@pytest.mark.parametrize("value", [2 ** 31 - 1, -2 ** 31])
def test_the_int32_ends_are_accepted(value):
    numbers = BATCH["numbers"].astype(np.int64)
    numbers[0] = value
    message = "atomic numbers must be positive" if value < 0 else "batch contains an atomic number outside"
    with pytest.raises(ValueError, match=message):
        acsf(numbers=numbers)
