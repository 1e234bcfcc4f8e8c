"""MLIP-2 potential files: every format error with its message, accepted
syntax, bounds on counts taken from the file, and the loader's dispatch."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch
from mtp_helpers import EXAMPLE, potential_calculator


def load(tmp_path, text, name="p.mtp"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return potential_calculator(path, species=[14])


def error_of(tmp_path, text):
    path = tmp_path / "p.mtp"
    with pytest.raises(ValueError) as info:
        load(tmp_path, text)
    prefix = f"invalid MLIP-2 MTP potential '{path}': "
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix):]


def edit(old, new, text=EXAMPLE):
    assert old in text
    return text.replace(old, new, 1)


def upto(marker):
    """The example cut right after `marker`."""
    return EXAMPLE[:EXAMPLE.index(marker) + len(marker)]


BIG = "2000000000"

ERRORS = [
    ("", "file is not in MTP format"),
    (edit("MTP\n", "MTP \n"), "file is not in MTP format"),
    ("\n\n" + EXAMPLE, "file is not in MTP format"),
    ("MTP", "only MTP version 1.1.0 is supported"),
    (edit("1.1.0", "1.1.1"), "only MTP version 1.1.0 is supported"),
    (upto("1.1.0\n"), "missing potential header"),
    (upto("= example"), "missing species_count"),
    (edit("species_count = 1", "species_count= 1"), "expected species_count"),
    (edit("species_count = 1", "species_count = 0"), "species_count must be positive"),
    (edit("species_count = 1", "species_count = one"), "could not read species_count"),
    (edit("species_count = 1", "species_count = 4294967297"), "could not read species_count"),
    (upto("species_count = 1"), "missing radial_basis_type"),
    (upto("potential_tag = \n"), "missing radial_basis_type"),
    (edit("potential_tag = ", "potential_label = x"), "expected radial_basis_type"),
    (edit("= RBChebyshev", "= RBShapeev"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (upto("= RBChebyshev"), "missing radial basis parameters"),
    (edit("min_dist = 1.5", "mindist = 1.5"), "expected min_dist"),
    (upto("= RBChebyshev") + "\nscaling = 2", "missing min_dist"),
    (edit("min_dist = 1.5", "min_dist = 1.5 5"), "expected 'max_dist'"),
    (edit("max_dist = 5", "max_dist 5"), "expected '='"),
    (edit("max_dist = 5", "max_dist = inf"), "could not read max_dist"),
    (edit("max_dist = 5", "max_dist = 1e999"), "could not read max_dist"),
    (edit("max_dist = 5", "max_dist = 1.5"), "invalid radial basis parameters"),
    (edit("min_dist = 1.5", "min_dist = -0.5"), "invalid radial basis parameters"),
    (edit("radial_basis_size = 2", "radial_basis_size = 0"), "invalid radial basis parameters"),
    (edit("radial_funcs_count = 1", "radial_funcs_count = 0"), "radial_funcs_count must be positive"),
    (edit("radial_coeffs", "radial_coefs"), "expected 'radial_coeffs'"),
    (edit("0-0", "00"), "unexpected radial coefficient block 00"),
    # File bytes stand in a message as valid UTF-8, or else (and NUL) as \xNN.
    (edit("0-0", "0-\u00e9"), "unexpected radial coefficient block 0-\u00e9"),
    (EXAMPLE.encode().replace(b"0-0", b"0-\xff0"), "unexpected radial coefficient block 0-\\xff0"),
    (EXAMPLE.encode().replace(b"0-0", b"0-\xc3\x000"), "unexpected radial coefficient block 0-\\xc3\\x000"),
    (edit("{0.5, -0.25}", "(0.5, -0.25}"), "expected opening brace for radial coefficients"),
    (edit("{0.5, -0.25}", "{0.5, -0.25)"), "expected closing brace for radial coefficients"),
    (edit("{0.5, -0.25}", "{0.5, nan}"), "could not read radial coefficients value"),
    (upto("{0.5,"), "could not read radial coefficients value"),
    (edit("alpha_moments_count = 2", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (edit("alpha_index_basic_count = 1", "alpha_index_basic_count = 0"), "alpha counts must be positive"),
    (edit("{{0, 0, 0, 0}}", "{{0, 0, 0, 0)}"), "expected row closing brace for alpha_index_basic"),
    (edit("{{0, 0, 0, 0}}", "{{0, 0, 0, 0}]"), "expected closing brace for alpha_index_basic"),
    (edit("{{0, 0, 0, 0}}", "{{0, 0, 0}}"), "could not read alpha_index_basic value"),
    (edit("alpha_index_times_count = 1", "alpha_index_times_count = -1"),
     "alpha_index_times_count must not be negative"),
    (edit("alpha_scalar_moments = 2", "alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (upto("alpha_moment_mapping = {0,"), "could not read alpha_moment_mapping value"),
    (edit("alpha_moment_mapping = {0, 1}", "alpha_moment_mapping {0, 1}"), "expected '='"),
    (edit("alpha_index_basic_count = 1\nalpha_index_basic = {{0, 0, 0, 0}}",
          "alpha_index_basic_count = 3\nalpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}"),
     "alpha_index_basic_count exceeds alpha_moments_count"),
    (edit("{{0, 0, 0, 0}}", "{{1, 0, 0, 0}}"), "alpha_index_basic contains an out-of-range value"),
    (edit("{{0, 0, 0, 0}}", "{{0, 0, -1, 0}}"), "alpha_index_basic contains an out-of-range value"),
    (edit("{{0, 0, 0, 0}}", "{{0, 1000, 20, 5}}"), "alpha_index_basic contains an out-of-range value"),
    (edit("{{0, 0, 1, 1}}", "{{0, 0, 1, 2}}"), "alpha_index_times contains an out-of-range value"),
    (edit("{{0, 0, 1, 1}}", "{{-1, 0, 1, 1}}"), "alpha_index_times contains an out-of-range value"),
    (edit("{0, 1}", "{0, 2}"), "alpha_moment_mapping contains an out-of-range value"),
    (edit("species_count = 1", "scaling = 1e200\nspecies_count = 1",
          edit("min_dist", "scaling = 1e200\nmin_dist")), "scaling must be finite"),
    # Counts read from the file never size storage beyond what the rest of the file can hold.
    (edit("radial_funcs_count = 1", "radial_funcs_count = 2147483647",
          edit("radial_basis_size = 2", "radial_basis_size = 2147483647")),
     "radial_coeffs does not fit in the rest of the file"),
    (edit("species_count = 1", "species_count = 2147483647"), "radial_coeffs does not fit in the rest of the file"),
    (edit("alpha_moments_count = 2", f"alpha_moments_count = {BIG}"),
     "alpha_moments_count does not fit in the rest of the file"),
    (edit("alpha_index_basic_count = 1", f"alpha_index_basic_count = {BIG}"),
     "alpha_index_basic does not fit in the rest of the file"),
    (edit("alpha_index_times_count = 1", f"alpha_index_times_count = {BIG}"),
     "alpha_index_times does not fit in the rest of the file"),
    (edit("alpha_scalar_moments = 2", f"alpha_scalar_moments = {BIG}"),
     "alpha_moment_mapping does not fit in the rest of the file"),
]


@pytest.mark.parametrize("text,message", ERRORS)
def test_format_errors(tmp_path, text, message):
    assert error_of(tmp_path, text) == message


def test_radial_blocks_in_order(tmp_path):
    two = edit("species_count = 1", "species_count = 2",
               edit("0-0\n\t\t\t{0.5, -0.25}", "0-0 {1, 2} 1-0 {1, 2} 0-1 {1, 2} 1-1 {1, 2}"))
    assert error_of(tmp_path, two) == "unexpected radial coefficient block 1-0"


@pytest.mark.parametrize("text", [
    EXAMPLE.replace("\n", "\r\n"),
    EXAMPLE.replace("\n\t", " ").replace("alpha", "\n  alpha"),  # tokens, not lines, after line 2
    edit("potential_tag = ", "potential_tag = anything at all ="),
    edit("potential_tag = \n", ""),
    edit("potential_name = example\n", ""),
    edit("{0.5, -0.25}", "{+0.5;-25e-2}"),  # any separator character; stream number syntax
    edit("{{0, 0, 1, 1}}", "{ x {0 ,0 ,-3 ,1} }"),  # characters before a row's brace are passed over
    edit("alpha_index_times_count = 1\nalpha_index_times = {{0, 0, 1, 1}}",
         "alpha_index_times_count = 0\nalpha_index_times = {}"),
    EXAMPLE.split("species_coeffs")[0] + "anything after the mapping is not read {{{",
])
def test_accepted_variants(tmp_path, text):
    calc = load(tmp_path, text)
    assert calc.feature_count == 3
    assert calc.official_alpha_moment_mapping == [0, 1]


def test_values_and_properties(tmp_path):
    calc = load(tmp_path, edit("min_dist = 1.5", "min_dist = 4.9406564584124654e-324"))  # a subnormal
    assert calc.official_model and not calc.official_mlip4 and calc.official_format == "MLIP-2"
    assert calc.official_min_dist == 5e-324
    assert (calc.official_max_dist, calc.official_radial_basis_size, calc.official_radial_funcs_count) == (5.0, 2, 1)
    assert calc.official_radial_basis_type == "RBChebyshev"
    assert calc.species == [14] and calc.feature_count == 3


def comma_locale_env(tmp_path):
    """Environment under which LC_NUMERIC "de_DE.UTF-8" has a comma decimal point, or None."""
    env = dict(os.environ)
    probe = "import locale; locale.setlocale(locale.LC_NUMERIC, 'de_DE.UTF-8'); print(locale.localeconv()['decimal_point'])"
    if shutil.which("localedef"):
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                       capture_output=True, check=False)
        env["LOCPATH"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True)
    return env if done.returncode == 0 and done.stdout.strip() == "," else None


def test_comma_decimal_locale_does_not_change_numbers(tmp_path):
    env = comma_locale_env(tmp_path)
    if env is None:
        pytest.skip("no comma decimal locale on this machine")
    path = tmp_path / "p.mtp"
    path.write_text(edit("{0.5, -0.25}", "{0.5e0, -2.5E-1}", edit("min_dist = 1.5", "min_dist = 1.25")))
    script = f"""
import locale, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
from batch_helpers import diamond_silicon, make_batch
from mtp_helpers import potential_calculator
calc = potential_calculator({str(path)!r}, [14])
print(repr(calc.official_min_dist), repr(calc.compute(**make_batch([diamond_silicon()]))[0, 1]))
"""
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    here = potential_calculator(path, [14]).compute(**make_batch([diamond_silicon()]))[0, 1]
    assert done.stdout.split() == ["1.25", repr(here)]


def test_file_errors(tmp_path):
    missing = tmp_path / "missing.mtp"
    with pytest.raises(ValueError, match=re.escape(f"invalid MLIP-2 MTP potential '{missing}': cannot open file")):
        potential_calculator(missing, species=[14])
    load(tmp_path, EXAMPLE)
    with pytest.raises(ValueError):  # not the shorter name before the NUL byte
        potential_calculator(str(tmp_path / "p.mtp") + "\0x", species=[14])
    with pytest.raises(ValueError, match=re.escape(f"invalid MLIP-2 MTP potential '{tmp_path}': cannot read file")):
        potential_calculator(tmp_path, species=[14])  # a directory opens but cannot be read


@pytest.mark.parametrize("form", [bytes, os.fsdecode])
@pytest.mark.parametrize("name, shown", [(b"\xffp.mtp", "\\xffp.mtp"), (b"p.mtp\0x", "p.mtp\\x00x")])
def test_paths_in_messages(tmp_path, name, shown, form):
    """A path that is not UTF-8, as bytes or as the str os.listdir gives, is named with its bytes
    escaped; one with a NUL byte is refused, not cut to the existing shorter name."""
    load(tmp_path, EXAMPLE)
    o = kc.MtpOptions()
    o.species, o.potential_path = [14], form(os.fsencode(tmp_path) + b"/" + name)
    with pytest.raises(ValueError) as info:
        kc.MtpCalculator(o)
    assert str(info.value) == f"invalid MLIP-2 MTP potential '{tmp_path}/{shown}': cannot open file"


@pytest.mark.parametrize("text, message", [
    ('{"mtp_basis": []}', "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    ("\n \t[1, 2]", "MLIP-4 potential JSON must be an object or [class, object]"),
])
def test_json_potentials_take_the_mlip4_road(tmp_path, text, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        load(tmp_path, text, name="p.json")


def test_an_mlip4_potential_loads_and_its_summary_is_copied(tmp_path):
    from test_mlip4_potential_file import potential
    import json
    doc = potential(species=(0, 1), functions=([0, 0], [1, 0]),
                    radial=["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.5, "maxdist": 4.5}])
    path = tmp_path / "p.json"
    path.write_text(json.dumps(doc))
    calc = potential_calculator(path, species=[14, 6])
    assert calc.official_mlip4
    assert (calc.official_min_dist, calc.official_max_dist) == (1.5, 4.5)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RadialBasisChebyshev"
    from batch_helpers import diamond_silicon, make_batch
    numbers, positions, cell = diamond_silicon()
    rows = calc.compute(**make_batch([(numbers, positions, cell)]))
    assert rows.shape == (len(numbers), calc.feature_count) and np.all(np.isfinite(rows))
