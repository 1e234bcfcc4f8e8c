"""Model file paths in the options: the forms Python's file functions take (str with surrogate
escapes, bytes, bytearray, os.PathLike) name the same file, and the field reads back as the str
that os.listdir gives for it, which can be set again."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from mtp_helpers import EXAMPLE
from nep_helpers import nep_text


def mtp_options(path):
    o = kc.MtpOptions()
    o.species, o.potential_path = [14], path
    return o


def nep_options(path):
    o = kc.NepOptions()
    o.model_path = path
    return o


# (options from a path, its path field, calculator, file text)
KINDS = {
    "mtp": (mtp_options, "potential_path", kc.MtpCalculator, EXAMPLE),
    "nep": (nep_options, "model_path", kc.NepCalculator, nep_text(elements=("Si",))[0]),
}


def rows(calculator):
    return calculator.compute(**make_batch([diamond_silicon()]))


@pytest.mark.parametrize("kind", KINDS)
def test_a_name_that_is_not_utf8_round_trips(tmp_path, kind):
    make, field, calculator, text = KINDS[kind]
    with open(os.fsencode(tmp_path) + b"/\xffmodel", "wb") as f:  # not valid UTF-8
        f.write(text.encode())
    (tmp_path / "model").write_text(text)
    expected = rows(calculator(make(str(tmp_path / "model"))))
    name = os.fsdecode(b"\xffmodel")  # "\udcffmodel" under the UTF-8 file-system encoding
    assert sorted(os.listdir(tmp_path)) == sorted(["model", name])
    path = os.path.join(tmp_path, name)
    for given in (path, os.fsencode(path), bytearray(os.fsencode(path)), pathlib.Path(path)):
        o = make(given)
        assert getattr(o, field) == path
        setattr(o, field, getattr(o, field))
        assert getattr(o, field) == path
        calc = calculator(o)
        assert np.array_equal(rows(calc), expected)
        if kind == "nep":
            assert calc.model_path == path


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value", [5, None, ["p.mtp"], "\ud800"])
def test_other_types_are_refused(kind, value):
    make, field, _, _ = KINDS[kind]
    o = make("kept")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(o, field, value)
    assert getattr(o, field) == "kept"


@pytest.mark.parametrize("kind", KINDS)
def test_a_calculator_is_built_on_a_thread_with_a_small_stack(tmp_path, kind):
    # A separate interpreter: an overflow would kill it rather than the test run.
    (tmp_path / "model").write_text(KINDS[kind][3])
    code = (
        "import sys, threading\n"
        "import numpy as np\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from test_model_paths import KINDS, rows\n"
        "make, _, calculator, _ = KINDS[sys.argv[2]]\n"
        "expected = rows(calculator(make(sys.argv[3])))\n"
        "threading.stack_size(64 * 1024)\n"
        "got = []\n"
        "worker = threading.Thread(target=lambda: got.append(rows(calculator(make(sys.argv[3])))))\n"
        "worker.start()\n"
        "worker.join()\n"
        "assert np.array_equal(got[0], expected)\n"
    )
    args = [sys.executable, "-c", code, os.path.dirname(__file__), kind, str(tmp_path / "model")]
    subprocess.run(args, check=True, timeout=60)
