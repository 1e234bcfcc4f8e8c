import importlib
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _kelvane_core as kc

REGISTRATION_ORDER = [
    "CancelledError", "ComputeControl", "build_neighbor_graph", "compute_coulomb_matrix", "compute_matrix",
    "compute_mbtr", "compute_ead", "compute_pyxtal", "compute_featomic_atomic_composition",
    "compute_featomic_sorted_distances", "compute_featomic_neighbor_list", "compute_featomic_spherical",
    "compute_featomic_spherical_by_pair", "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator",
    "QUELMMlffCalculator", "MtpCalculator", "NepCalculator", "SoapOptions", "QUELMMlffOptions",
    "SoapTurboOptions", "AcsfOptions", "MtpOptions", "NepOptions",
]


def test_docstring():
    assert kc.__doc__ == "Kelvane periodic SOAP and ACSF CPU descriptors"


def test_names_registered_in_order():
    registered = [name for name in vars(kc) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if name in registered]
    assert {"CancelledError", "ComputeControl", "build_neighbor_graph"} <= set(registered)
    extra = [n for n in vars(kc) if not n.startswith("__") and n not in REGISTRATION_ORDER]
    assert extra == []


def test_cancelled_error_class():
    assert issubclass(kc.CancelledError, Exception)
    assert not issubclass(kc.CancelledError, RuntimeError)
    assert kc.CancelledError.__module__ == "_kelvane_core"


def test_reimport_returns_the_same_classes():
    control_class = kc.ComputeControl
    del sys.modules["_kelvane_core"]
    again = importlib.import_module("_kelvane_core")
    assert again.ComputeControl is control_class
    assert again.CancelledError is kc.CancelledError


def python_313():
    """A CPython 3.13, which resolves every symbol the module needs and so reaches its version test."""
    candidates = [shutil.which("python3.13"), "/usr/bin/python3.13",
                  *sorted(str(p) for p in pathlib.Path.home().glob(".pyenv/versions/3.13*/bin/python3.13"))]
    for path in filter(None, candidates):
        try:
            ok = subprocess.run([path, "-c", "import sys; assert sys.version_info[:2] == (3, 13)"],
                                capture_output=True).returncode == 0
        except OSError:
            ok = False
        if ok:
            return path
    return None


def test_other_interpreter_version_is_refused(tmp_path):
    python = python_313()
    if python is None:
        pytest.skip("no CPython 3.13 on this machine")
    shutil.copy(kc.__file__, tmp_path / "_kelvane_core.so")
    result = subprocess.run([python, "-c", "import _kelvane_core"], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: Python version mismatch: module was compiled for Python 3.14, "
                           "but the interpreter version is incompatible: 3.13")
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout.strip()
    assert last.endswith(f"incompatible: {version}.")


LIST_ARGUMENTS = {
    "tuple": lambda: (6, 14),
    "range": lambda: range(6, 15, 8),
    "NumPy array": lambda: np.array([6, 14]),
    "generator": lambda: (z for z in (6, 14)),
    "map": lambda: map(int, ["6", "14"]),
    "dict keys": lambda: {6: "C", 14: "Si"}.keys(),
    "dict values": lambda: {"C": 6, "Si": 14}.values(),
}
NOT_LIST_ARGUMENTS = {
    "dict": lambda: {6: "C", 14: "Si"},
    "dict items": lambda: {6: "C", 14: "Si"}.items(),
    "zip": lambda: zip((6, 14)),
    "iterator": lambda: iter((6, 14)),
    "str": lambda: "614",
}


@pytest.mark.parametrize("make", LIST_ARGUMENTS.values(), ids=LIST_ARGUMENTS)
def test_list_fields_take_sequences_and_views(make):
    o = kc.AcsfOptions()
    o.species = make()
    assert o.species == [6, 14]


@pytest.mark.parametrize("make", NOT_LIST_ARGUMENTS.values(), ids=NOT_LIST_ARGUMENTS)
def test_list_fields_refuse_mappings_tuples_and_other_iterators(make):
    with pytest.raises(TypeError):
        kc.AcsfOptions().species = make()


def test_a_numpy_complex_for_a_float_gives_its_real_part_with_numpys_warning():
    o = kc.AcsfOptions()
    with pytest.warns(np.exceptions.ComplexWarning):
        o.r_cut = np.complex128(4.0 + 1.0j)
    assert o.r_cut == 4.0
    with pytest.raises(TypeError):
        o.r_cut = 4.0 + 0.0j
