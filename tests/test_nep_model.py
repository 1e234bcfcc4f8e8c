"""NEP model files: every format check with its message in order, number syntax, properties and
the calculator's surface."""

import locale
import os
import shutil
import subprocess
import threading

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import make_batch, random_structure
from fork_helpers import run_in_child
from nep_helpers import calculator, nep_text

BASE = dict(elements=("Si",), n_max=(2, 1), basis=(3, 2), l_max=(4, 2, 1), ann=(2, 0))


def base_lines(**kwargs):
    text, model = nep_text(**{**BASE, **kwargs})
    return text.splitlines(), model


def load(tmp_path, text, num_threads=0):
    path = tmp_path / "nep.txt"
    path.write_text(text)
    return calculator(path, num_threads)


def replaced(index, line, **kwargs):
    lines, _ = base_lines(**kwargs)
    lines[index] = line
    return "\n".join(lines) + "\n"


def fails(tmp_path, text, error, message):
    with pytest.raises(error) as info:
        load(tmp_path, text)
    assert str(info.value) == message


@pytest.mark.parametrize("index, line, message", [
    (0, "nep4 1", "invalid NEP model header"),
    (0, "xnep4 1 Si", "invalid NEP model header"),
    (0, "nep 1 Si", "invalid NEP version: "),
    (0, "nepx 1 Si", "invalid NEP version: x"),
    (0, "nep6 1 Si", "unsupported NEP model version"),
    (0, "nep2_dipole 1 Si", "unsupported NEP model version"),
    (0, "nep4_dipole 1 Si", "NepCalculator currently supports ordinary NEP descriptors only"),
    (0, "nep3_charge 1 Si", "NepCalculator currently supports ordinary NEP descriptors only"),
    (0, "nep5polar 1 Si", "NepCalculator currently supports ordinary NEP descriptors only"),
    (0, "nep4_spin 1 Si", "NepCalculator currently supports ordinary NEP descriptors only"),
    (0, "nep4 x Si", "invalid number of NEP atom types: x"),
    (0, "nep4 0 Si", "NEP model header has an invalid atom type list"),
    (0, "nep4 2 Si", "NEP model header has an invalid atom type list"),
    (0, "nep4 1 Si C", "NEP model header has an invalid atom type list"),
    (0, "nep4 1 si", "unknown element in NEP model: si"),
    (0, "nep4 1 Am", "unknown element in NEP model: Am"),
    (1, "spin_cutoff 5 4 1 1", "spin NEP descriptors are not supported by NepCalculator"),
    (1, "cutoffs 5 4 1 1", "NEP model is missing cutoff"),
    (1, "cutoff 5 4 1", "NEP cutoff line has an invalid number of values"),
    (1, "cutoff 5 4 1 1 1", "NEP cutoff line has an invalid number of values"),
    (1, "cutoff x 4 1 1", "invalid radial cutoff: x"),
    (1, "cutoff 5 y 1 1", "invalid angular cutoff: y"),
    (1, "cutoff 5,0 4 1 1", "invalid radial cutoff: 5,0"),
    (1, "cutoff 0 4 1 1", "NEP cutoffs must be positive"),
    (1, "cutoff 5 -4 1 1", "NEP cutoffs must be positive"),
    (2, "n_max 2", "invalid NEP n_max line"),
    (2, "nmax 2 1", "invalid NEP n_max line"),
    (2, "n_max 2.0 1", "invalid radial n_max: 2.0"),
    (2, "n_max 2 b", "invalid angular n_max: b"),
    (2, "n_max 2147483648 1", "invalid radial n_max: 2147483648"),
    (2, "n_max +-2 1", "invalid radial n_max: +-2"),
    (2, "n_max 0x2 1", "invalid radial n_max: 0x2"),
    (2, "n_max -2147483648 1", "invalid NEP descriptor dimensions"),
    (3, "basis_size 3 2 1", "invalid NEP basis_size line"),
    (3, "basis_size a 2", "invalid radial basis size: a"),
    (3, "basis_size 3 z", "invalid angular basis size: z"),
    (4, "l_max 4 2", "invalid NEP l_max line"),
    (4, "lmax 4 2 1", "invalid NEP l_max line"),
    (4, "l_max q 2 1", "invalid l_max: q"),
    (4, "l_max 9 0 0", "NEP l_max must be in [0, 8]"),
    (4, "l_max -1 x 0", "NEP l_max must be in [0, 8]"),
    (4, "l_max 4 2 x", "invalid NEP angular flag: x"),
    (4, "l_max 4 0 0 0 0 0 1.5", "invalid NEP angular flag: 1.5"),
    (2, "n_max -1 1", "invalid NEP descriptor dimensions"),
    (3, "basis_size 3 -1", "invalid NEP descriptor dimensions"),
    (2, "n_max 2 42", "invalid NEP descriptor dimensions"),
    # (n_max_angular + 1)·term_count is 2^32: it must not wrap into the accepted range
    (2, "n_max 2 1073741823", "invalid NEP descriptor dimensions"),
    (2, "n_max 2147483647 0", "invalid NEP descriptor dimensions"),
    (5, "ANN 2", "invalid NEP ANN line"),
    (5, "ann 2 0", "invalid NEP ANN line"),
    (5, "ANN x 0", "invalid NEP first hidden layer size: x"),
    (5, "ANN 2 y", "invalid NEP second hidden layer size: y"),
    (5, "ANN 0 0", "invalid NEP ANN sizes"),
    (5, "ANN 2 -1", "invalid NEP ANN sizes"),
    (6, "0.5 oops", "invalid NEP parameter: oops"),
    (-1, "1e400", "invalid NEP parameter: 1e400"),
    (-1, "nan", "invalid NEP parameter: nan"),
    (-1, "-inf", "invalid NEP parameter: -inf"),
    (-1, "1e-320", "invalid NEP parameter: 1e-320"),
    (-1, "1e-400", "invalid NEP parameter: 1e-400"),
    (-1, "1.0d0", "invalid NEP parameter: 1.0d0"),
    (-1, "+-1", "invalid NEP parameter: +-1"),
    (-1, "0x", "invalid NEP parameter: 0x"),
    (-1, "0x-1", "invalid NEP parameter: 0x-1"),
])
def test_format_errors(tmp_path, index, line, message):
    fails(tmp_path, replaced(index, line), ValueError, message)


@pytest.mark.parametrize("header, message", [
    ("nep\u00e9 1 Si", "invalid NEP version: \u00e9"),
    ("nep4 1 \u00c5", "unknown element in NEP model: \u00c5"),
    (b"nep4 1 X\xff", "unknown element in NEP model: X\\xff"),
    (b"nep\xe9 1 Si", "invalid NEP version: \\xe9"),
])
def test_messages_name_tokens_of_any_encoding(tmp_path, header, message):
    lines, _ = base_lines()
    body = "\n".join(lines[1:]).encode()
    path = tmp_path / "nep.txt"
    path.write_bytes((header if isinstance(header, bytes) else header.encode()) + b"\n" + body)
    with pytest.raises(ValueError) as info:
        calculator(path)
    assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("text", ["", "# only a comment\n\n", "nep4 1 Si\n", "nep4 1 Si\nzbl 1 2\n",
                                  "nep4 1 Si\ncutoff 5 4 1 1\n", "nep4 1 Si\ncutoff 5 4 1 1\nn_max 2 1\n",
                                  "nep4 1 Si\ncutoff 5 4 1 1\nn_max 2 1\nbasis_size 3 2\nl_max 4 2 1\n"])
def test_unexpected_end(tmp_path, text):
    message = "invalid NEP model header" if "nep4" not in text else "unexpected end of NEP model"
    fails(tmp_path, text, ValueError, message)


@pytest.mark.parametrize("version", [3, 4, 5])
def test_parameter_block_exact_size(tmp_path, version):
    """One value short is truncated; one more is ignored."""
    lines, _ = base_lines(version=version)
    fails(tmp_path, "\n".join(lines[:-1]) + "\n", ValueError, "NEP model parameter block is truncated")
    assert load(tmp_path, "\n".join(lines + ["0.25"]) + "\n").feature_count == 3 + 2 * 6


def test_two_layer_network_only_for_version_4(tmp_path):
    for version in (3, 5):
        fails(tmp_path, replaced(5, "ANN 2 3", version=version), ValueError, "unsupported two-layer NEP model")
    text, _ = nep_text(**{**BASE, "ann": (2, 3)})
    assert load(tmp_path, text).feature_count == 15


@pytest.mark.parametrize("n_max, basis, l_max, ann, message", [
    ("127 127", "2147483646 2147483646", "1 0 0", "1 0", "NEP parameter block is too large"),
    ("255 0", "2147483647 0", "0 0 0", "1 0", "NEP radial coefficients is too large"),
    ("0 254", "0 2147483647", "1 0 0", "1 0", "NEP angular coefficients is too large"),
    ("255 0", "0 0", "0 0 0", "2147483647 2147483647", "NEP network block is too large"),
])
def test_block_sizes_that_do_not_fit_64_bits(tmp_path, n_max, basis, l_max, ann, message):
    types = 6000
    text = (f"nep4 {types} " + " ".join(["H"] * types) + "\ncutoff 5 4 1 1\n"
            f"n_max {n_max}\nbasis_size {basis}\nl_max {l_max}\nANN {ann}\n1.0\n")
    fails(tmp_path, text, OverflowError, message)


def test_bad_parameter_wins_over_size_checks(tmp_path):
    lines, _ = base_lines()
    fails(tmp_path, "\n".join(lines[:7] + ["junk"]) + "\n", ValueError, "invalid NEP parameter: junk")


def rows(calc, seed=3):
    rng = np.random.default_rng(seed)
    return calc.compute(**make_batch([random_structure(rng, 5, species=(14,), scale=4.5)]))


def test_comments_blank_lines_and_layout_do_not_matter(tmp_path):
    lines, _ = base_lines()
    plain = rows(load(tmp_path, "\n".join(lines) + "\n"))
    header, cutoff, *rest = lines
    noisy = ([header + "   # header comment", "", "# a comment-only line", "\t \r", cutoff.replace(" ", "\t") + "#"]
             + [line + "\r" for line in rest[:4]] + [" ".join(rest[4:])])
    assert np.array_equal(rows(load(tmp_path, "\n".join(noisy))), plain)


def test_zbl_line_and_header_suffix(tmp_path):
    lines, _ = base_lines()
    plain = rows(load(tmp_path, "\n".join(lines) + "\n"))
    text, _ = nep_text(**BASE, header="nep4_zbl 1 Si", zbl=True)
    assert np.array_equal(rows(load(tmp_path, text)), plain)


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A German locale, whose decimal separator is a comma, compiled into a private folder."""
    folder = tmp_path_factory.mktemp("locales")
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not available")
    done = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                          capture_output=True)
    if not (folder / "de_DE.UTF-8").exists():
        pytest.skip("could not compile a comma-decimal locale: " + done.stderr.decode(errors="replace"))
    return folder


def test_number_syntax(tmp_path):
    """Signs, exponents and hexadecimal floats read as the C conversions read them."""
    lines, _ = base_lines()
    reference = rows(load(tmp_path, "\n".join(lines) + "\n"))
    lines[1] = "cutoff +0x1.4p2 4.0E0 1 1"
    lines[2] = "n_max +2 01"
    assert np.array_equal(rows(load(tmp_path, "\n".join(lines) + "\n")), reference)


def test_numbers_do_not_depend_on_the_locale(tmp_path, comma_locale, monkeypatch):
    lines, _ = base_lines()
    text = "\n".join(lines) + "\n"
    reference = rows(load(tmp_path, text))
    monkeypatch.setenv("LOCPATH", str(comma_locale))
    previous = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        calc = load(tmp_path, text)
        assert calc.radial_cutoff == 5.0
        assert np.array_equal(rows(calc), reference)
        fails(tmp_path, replaced(1, "cutoff 5,5 4 1 1"), ValueError, "invalid radial cutoff: 5,5")
    finally:
        locale.setlocale(locale.LC_ALL, previous)


def test_properties(tmp_path):
    text, _ = nep_text(elements=("Si", "C", "Si"), cutoffs=[(4.0, 3.0), (6.0, 3.5), (5.0, 2.5)],
                       n_max=(4, 4), basis=(8, 8), l_max=(4, 2, 1))
    calc = load(tmp_path, text)
    assert calc.feature_count == 35
    assert calc.species == [14, 6, 14]
    assert calc.model_path == str(tmp_path / "nep.txt")
    assert (calc.radial_cutoff, calc.angular_cutoff) == (6.0, 3.5)
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (4, 4, 4)
    for name in ("feature_count", "species", "model_path", "radial_cutoff", "angular_cutoff",
                 "n_max_radial", "n_max_angular", "l_max"):
        with pytest.raises(AttributeError):
            setattr(calc, name, 1)


@pytest.mark.parametrize("l_max, terms", [((4, 2, 1), 6), ((4, 0, 1), 5), ((4, 0, 0), 4), ((2, 0, 0, 3), 3),
                                          ((0, 1, 0), 1), ((4, 1, 1, 1, 1, 1, 1), 10)])
def test_flags_and_term_count(tmp_path, l_max, terms):
    text, _ = nep_text(**{**BASE, "l_max": l_max})
    assert load(tmp_path, text).feature_count == 3 + 2 * terms
    if len(l_max) == 7:  # tokens after the eighth are not read
        text = text.replace("l_max 4 1 1 1 1 1 1", "l_max 4 1 1 1 1 1 1 7 x")
        assert load(tmp_path, text).feature_count == 3 + 2 * terms


def test_options_and_constructor(tmp_path):
    o = kc.NepOptions()
    assert (o.model_path, o.num_threads) == ("", 0)
    missing = tmp_path / "missing.txt"
    with pytest.raises(RuntimeError, match="^could not open NEP model: " + str(missing) + "$"):
        calculator(missing, num_threads=-1)
    text, _ = nep_text(**BASE)
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        load(tmp_path, text, num_threads=-1)
    with pytest.raises(RuntimeError, match="^could not open NEP model: " + str(tmp_path) + "$"):
        calculator(tmp_path)
    with pytest.raises(TypeError):
        kc.NepCalculator(options=o)


@pytest.mark.parametrize("form", [bytes, os.fsdecode])
@pytest.mark.parametrize("name, shown", [(b"\xffnep.txt", "\\xffnep.txt"), (b"nep.txt\0x", "nep.txt\\x00x")])
def test_paths_in_messages(tmp_path, name, shown, form):
    """A path that is not UTF-8, as bytes or as the str os.listdir gives, is named with its bytes
    escaped; one with a NUL byte is refused, not cut to the existing shorter name."""
    text, _ = nep_text(**BASE)
    load(tmp_path, text)
    o = kc.NepOptions()
    o.model_path = form(os.fsencode(tmp_path) + b"/" + name)
    with pytest.raises(RuntimeError) as info:
        kc.NepCalculator(o)
    assert str(info.value) == f"could not open NEP model: {tmp_path}/{shown}"


def test_loading_lets_other_threads_run(tmp_path):
    """The model comes through a pipe that a Python thread fills once the constructor has opened it: the
    constructor, waiting for the model, lets that thread run (in a child, which a constructor that kept the
    interpreter lock would leave hung)."""
    text, _ = nep_text(**BASE)
    pipe = tmp_path / "nep.fifo"
    os.mkfifo(pipe)
    expected = load(tmp_path, text).feature_count

    def loaded_beside_the_writer():
        def fill():
            with open(pipe, "w") as f:  # opens once the constructor opens the pipe to read
                f.write(text)

        writer = threading.Thread(target=fill)
        writer.start()
        calc = calculator(pipe)
        writer.join()
        return str(calc.feature_count)

    assert run_in_child(loaded_beside_the_writer, seconds=300) == str(expected)


def test_oversized_file_is_refused_before_reading(tmp_path):
    path = tmp_path / "huge.txt"
    with open(path, "wb") as f:
        f.truncate(513 << 20)  # sparse: no disk space used
    with pytest.raises(OverflowError, match="^NEP model file is too large$"):
        calculator(path)


def test_closed_calculator(tmp_path):
    text, _ = nep_text(**BASE)
    calc = load(tmp_path, text)
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
        rows(calc)
