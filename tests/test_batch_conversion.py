"""Conversion of the int32 batch arrays (numbers, pbc) from arrays of other types, and of
elements that are 0-d arrays in any batch array."""

import array
import sys
import threading

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, rattled_two_species_silicon
from fork_helpers import run_in_child

BATCH = make_batch(rattled_two_species_silicon(2, seed=11))
ONE = make_batch(rattled_two_species_silicon(1, seed=11))


def acsf(**arrays):
    o = kc.AcsfOptions()
    o.species, o.r_cut, o.n_g2, o.g2_params = [6, 14], 4.0, 1, [0.5, 0.0]
    return kc.AcsfCalculator(o).compute(**dict(BATCH, **arrays))


def ead(**arrays):
    return kc.compute_ead(**dict(BATCH, **arrays), max_degree=1, cutoff=4.0, eta=[1.0], rs=[0.0])


GRAPH = {"numbers": ONE["numbers"], "positions": ONE["positions"], "cells": ONE["cells"][0], "pbc": ONE["pbc"][0]}


def graph(**arrays):
    a = dict(GRAPH, **arrays)
    return kc.build_neighbor_graph(a["numbers"], a["positions"], a["cells"], a["pbc"], 3.0)[0]


ENTRIES = {"AcsfCalculator": acsf, "compute_ead": ead, "build_neighbor_graph": graph}


def wrapped(values, dtype):
    """Values that the unchecked cast to int32 would read as `values`."""
    return np.asarray(values).astype(dtype) + dtype(2 ** 32)


def one_field(values, dtype):
    """`values` in a structure of one field of `dtype`."""
    structured = np.zeros(np.shape(values), [("z", dtype)])
    structured["z"] = values
    return structured


def object_array_of(values, dtype, structured=False):
    """`values` as 0-d arrays of `dtype`, or of a structure of one such field, in an object array."""
    objects = np.empty(np.shape(values), object)
    for index, value in np.ndenumerate(values):
        objects[index] = one_field(value, dtype) if structured else np.array(value, dtype)
    return objects


def boxed(objects):
    """Each element of an object array inside a 0-d object array of its own."""
    out = np.empty(objects.shape, object)
    for index, element in np.ndenumerate(objects):
        out[index] = np.empty((), object)
        out[index][()] = element
    return out


def in_layout(values, layout):
    """`values` as int64 in another byte order, with a stride, unaligned, in a structure of one
    int64 or >u8 field, or as 0-d int64 or >u8 arrays in an object array."""
    values = np.asarray(values, np.int64)
    if layout == "byte-swapped":
        return values.astype(">i8")
    if layout == "strided":
        return np.repeat(values, 2, axis=0)[::2]
    if layout == "unaligned":
        unaligned = np.zeros(values.nbytes + 1, np.uint8)[1:].view(np.int64).reshape(values.shape)
        unaligned[...] = values
        return unaligned
    if layout == "structured":
        return one_field(values, "<i8")
    if layout == "structured >u8":
        return one_field(values, ">u8")
    if layout == "0-d >u8 arrays in an object array":
        return object_array_of(values, ">u8")
    return object_array_of(values, np.int64)


LAYOUTS = ["byte-swapped", "strided", "unaligned", "structured", "structured >u8", "0-d arrays in an object array",
           "0-d >u8 arrays in an object array"]
MASKED = ["byte-swapped", "strided", "unaligned"]


def masked(values, layout):
    """A masked int64 array in `layout` whose first value, 2**32 above the one the cast wraps it
    to, lies under the mask: NumPy's min and max skip it, the cast does not."""
    data = np.asarray(values, np.int64).copy()
    data.flat[0] += 2 ** 32
    mask = np.zeros(data.shape, bool)
    mask.flat[0] = True
    return np.ma.masked_array(in_layout(data, layout), mask=mask)


def out_of_range(numbers):
    top = np.full(numbers.shape, 2 ** 64 - 1, np.uint64)
    return {
        **{f"int64 + 2**32, {layout}": in_layout(wrapped(numbers, np.int64), layout) for layout in LAYOUTS},
        **{f"masked int64, {layout}": masked(numbers, layout) for layout in MASKED},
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
        # NumPy's own cast reads these by their bits, as int64 -1.
        **{f"0-d {dtype} 2**64 - 1 in an object array": object_array_of(top, dtype) for dtype in ("uint64", ">u8")},
        "0-d uint64 2**64 - 1 in a 0-d object array in an object array": boxed(object_array_of(top, "uint64")),
        **{f"structured {dtype} 2**64 - 1": one_field(top, dtype) for dtype in ("<u8", ">u8")},
        **{f"0-d structured {dtype} 2**64 - 1 in an object array": object_array_of(top, dtype, structured=True)
           for dtype in ("<u8", ">u8")},
    }


CASES = [(entry, field, name) for entry in ENTRIES for field in ("numbers", "pbc")
         for name in out_of_range(np.zeros(1, np.int32))
         if not (field == "pbc" and name == "buffer of int64")]


def arrays_for(entry, field):
    return (GRAPH if entry == "build_neighbor_graph" else BATCH)[field]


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


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_values_within_int32_convert_from_any_layout(entry, layout):
    expected = ENTRIES[entry]()
    numbers, pbc = arrays_for(entry, "numbers"), arrays_for(entry, "pbc")
    got = ENTRIES[entry](numbers=in_layout(numbers, layout), pbc=in_layout(pbc, layout))
    np.testing.assert_array_equal(got, expected)


def test_masked_arrays_are_read_as_their_plain_data():
    expected = ead()
    masked_numbers = np.ma.masked_array(BATCH["numbers"].astype(">i8"), mask=BATCH["numbers"] == 6)
    np.testing.assert_array_equal(ead(numbers=masked_numbers), expected)


@pytest.mark.parametrize("field", ["numbers", "pbc"])
def test_a_value_written_by_another_thread_during_the_call_is_read_once(field):
    """Another thread keeps writing, into an int64 array being converted, an accepted value and
    one that int32 cannot hold: each call computes the rows of the accepted value or refuses
    the array, never what a second reading of the other value, wrapped, would give."""
    batch = make_batch([([14], [[0.0, 0.0, 0.0]], np.eye(3) * 3.0)] * 20000)
    accepted, beyond = {"numbers": (14, 2 ** 32 - 5), "pbc": (1, 2 ** 32 + 2)}[field]
    shared = batch[field].astype(np.int64)
    expected = kc.compute_coulomb_matrix(**batch, n_atoms_max=1, permutation="none")
    stop = threading.Event()

    def write():
        while not stop.is_set():
            shared.flat[-1] = beyond
            shared.flat[-1] = accepted

    writer = threading.Thread(target=write)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hands the interpreter lock over often, inside the conversion too
    writer.start()
    outcomes = set()
    try:
        for _ in range(200):
            try:
                got = kc.compute_coulomb_matrix(**dict(batch, **{field: shared}), n_atoms_max=1, permutation="none")
                outcomes.add("same rows" if np.array_equal(got, expected) else "other rows")
            except TypeError:
                outcomes.add("refused")
            except ValueError as e:
                outcomes.add(str(e))
    finally:
        stop.set()
        writer.join()
        sys.setswitchinterval(interval)
    assert outcomes <= {"same rows", "refused"}


class FailingArray:
    """An array-like whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


# A conversion out of memory or interrupted by Ctrl-C raises its own error, not the TypeError of an
# argument the binding cannot take (the float64 and int64 arrays once gave that TypeError).
@pytest.mark.parametrize("error, raised, message", [
    (KeyboardInterrupt, KeyboardInterrupt, "^while converting$"),
    (MemoryError, MemoryError, "^while converting$"),
    (RuntimeError, TypeError, "incompatible function arguments"),
])
@pytest.mark.parametrize("entry, field", [(entry, field) for entry in ENTRIES
                                          for field in ("numbers", "positions", "cells", "pbc", "offsets")
                                          if (entry, field) != ("build_neighbor_graph", "offsets")])
def test_a_conversion_out_of_memory_or_interrupted_raises_its_own_error(entry, field, error, raised, message):
    with pytest.raises(raised, match=message) as caught:
        ENTRIES[entry](**{field: FailingArray(error("while converting"))})
    assert type(caught.value) is raised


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


def boxed_in(value, levels):
    """`value` inside `levels` 0-d object arrays, each holding the next."""
    for _ in range(levels):
        box = np.empty((), object)
        box[()] = value
        value = box
    return value


def holding_itself():
    box = np.empty((), object)
    box[()] = box
    return box


def holding_each_other():
    first, second = np.empty((), object), np.empty((), object)
    first[()], second[()] = second, first
    return first


def with_first_element(values, element, container):
    """`values` as an object array, or as nested lists, whose first value is `element`."""
    objects = np.asarray(values).astype(object)
    objects.flat[0] = element
    return objects if container == "object array" else objects.tolist()


def refusal(entry, field, element, container):
    """The TypeError of the call with `element` in `field`, up to the arguments it repeats."""
    try:
        ENTRIES[entry](**{field: with_first_element(arrays_for(entry, field), element, container)})
    except TypeError as e:
        return str(e).split("\n\nInvoked with: ")[0]
    return "no error"


FIELDS = {"AcsfCalculator": ["numbers", "positions", "cells", "pbc", "offsets"],
          "build_neighbor_graph": ["numbers", "positions", "cells", "pbc"]}
CYCLES = {"holding itself": holding_itself, "holding each other": holding_each_other}
CONTAINERS = ["object array", "list"]


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("cycle", CYCLES)
@pytest.mark.parametrize("entry, field", [(entry, field) for entry in FIELDS for field in FIELDS[entry]])
def test_a_0d_element_that_holds_itself_is_refused_as_an_unconvertible_one(entry, field, cycle, container):
    """An element holding itself, directly or through another, is never done unwrapping, so each
    call runs in a forked child that a hang or a crash fails; the refusal is that of an element
    no cast can read, a dict."""
    unconvertible = refusal(entry, field, {}, container)
    assert "(): incompatible function arguments. The following argument types are supported:" in unconvertible
    assert run_in_child(lambda: refusal(entry, field, CYCLES[cycle](), container)) == unconvertible


def nested_values(values, levels):
    """Each value as a 0-d array of its own type inside `levels` 0-d object arrays."""
    objects = object_array_of(values, values.dtype)
    for _ in range(levels):
        objects = boxed(objects)
    return objects


@pytest.mark.parametrize("levels", [1, 3, 8])
@pytest.mark.parametrize("entry", FIELDS)
def test_values_in_nested_0d_arrays_are_read(entry, levels):
    expected = ENTRIES[entry]()
    got = ENTRIES[entry](**{field: nested_values(arrays_for(entry, field), levels) for field in FIELDS[entry]})
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("inner", ["Python value", "0-d array"])
@pytest.mark.parametrize("field", FIELDS["AcsfCalculator"])
def test_a_value_is_read_through_32_nested_0d_arrays_and_refused_through_33(field, inner):
    """The bound on unwrapping, the same for every field: 32 0-d object arrays around a value, a
    Python one or a 0-d array (int64 or float64) of its own, are read; one more is refused as an
    unconvertible element is."""
    values = arrays_for("AcsfCalculator", field)
    first = values.flat[0].item()
    if inner == "0-d array":
        first = np.asarray(first)
    np.testing.assert_array_equal(acsf(**{field: with_first_element(values, boxed_in(first, 32), "object array")}),
                                  acsf())
    assert refusal("AcsfCalculator", field, boxed_in(first, 33), "object array") == \
        refusal("AcsfCalculator", field, {}, "object array")


class CountingArray:
    """An array-like whose __array__ gives `values` and counts its calls."""

    def __init__(self, values):
        self.values, self.calls = values, 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        return self.values


OTHER_TYPES = {"numbers": np.int64, "positions": np.float32, "cells": np.float32, "pbc": np.uint8,
               "offsets": np.int32}


@pytest.mark.parametrize("other_type", [False, True])
@pytest.mark.parametrize("field", FIELDS["AcsfCalculator"])
def test_an_array_like_is_asked_for_its_values_once(field, other_type):
    """Also when its values are of another type than the array's: they are cast as given."""
    values = arrays_for("AcsfCalculator", field)
    if other_type:
        values = values.astype(OTHER_TYPES[field])
    source = CountingArray(values)
    np.testing.assert_array_equal(acsf(**{field: source}), acsf(**{field: values}))
    assert source.calls == 1
