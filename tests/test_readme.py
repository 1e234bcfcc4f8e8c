"""The README against the built module. Its quick start runs as a script from an empty folder and prints
what it says, its basis is the demo's, and its commands make a CPython 3.14 environment that pip installs
into; the packaging facts it gives are the project's. The demo runs and prints its headline first. Its API
overview: the names it writes in code spans exist, every registered name is documented, the defaults it gives
are the module's own, the entries it says ignore `pbc` or accept NaN positions are those that do, the errors
and progress it describes for particular inputs are those that come, and its EAD and SOAP examples run. Its
DScribe averaging row gives the rows it says. Its section on computing beyond one process: shards give the
rows of one call whatever the thread count, what it says cannot be pickled cannot, a subclass that skips
the class's __init__ fails as it says, and its process pool example runs as written. Its forkserver-worker
case behaves as it says."""

import ast
import base64
import builtins
import copy
import hashlib
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import zipfile

import numpy as np
import pytest

import _kelvane_core as kc
import class_helpers
from class_helpers import fields

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
API = README[README.index("## API overview"):README.index("\n## ", README.index("## API overview") + 1)]


def code_spans(text):
    return [span.replace("\n", " ") for span in re.findall(r"`([^`]+)`", text)]


def one_line(text):
    """A quoted message as the module writes it, whatever the README's line breaks."""
    return " ".join(text.split())


SPANS = code_spans(README)
ENTRY = re.compile(r"^(compute_\w+|build_\w+|[A-Z]\w*(Calculator|Options)|ComputeControl|CancelledError)$")
BATCH = ("numbers", "positions", "cells", "pbc", "offsets")


def split_top_level(text):
    """Splits at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "([{"
        depth -= c in ")]}"
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def module_signature(function):
    """Parameter names with their default texts (None when required), from pybind11's signature line."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    params = {}
    for part in split_top_level(inner):
        name, _, rest = part.partition(":")
        params[name.strip()] = rest.rpartition(" = ")[2] if " = " in rest else None
    return params


def readme_signatures():
    """(function name, [(argument, default text or None)]) for every span of the API overview written as a
    call of an entry (elsewhere calls show mappings, with values in place of defaults)."""
    calls = []
    for span in code_spans(API):
        match = re.fullmatch(r"(\w+)\((.*)\)", span)
        if match and ENTRY.match(match.group(1)) and callable(getattr(kc, match.group(1), None)):
            args = []
            for part in split_top_level(match.group(2)):
                if part != "...":
                    name, _, default = part.partition("=")
                    args.append((name.strip(), default.strip() or None))
            calls.append((match.group(1), args))
    return calls


def options_tables():
    """(options class, [(field, default text)]) from the tables headed by an options class name."""
    tables = []
    for block in re.split(r"\n\s*\n", API):
        lines = [line for line in block.splitlines() if line.startswith("|")]
        header = re.match(r"\| `(\w+Options)` field \|", lines[0]) if lines else None
        if not header:
            continue
        rows = []
        for line in lines[2:]:
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            fields, defaults = re.findall(r"`([^`]+)`", cells[0]), re.findall(r"`([^`]+)`", cells[1])
            assert len(fields) == len(defaults), line
            rows += list(zip(fields, defaults))
            rows += [(name, None) for cell in cells[2:] for name in re.findall(r"`(\w+)`", cell)]
        tables.append((getattr(kc, header.group(1)), rows))
    return tables


def public_names():
    return [name for name in vars(kc) if not name.startswith("_")]


def test_entry_names_in_code_spans_exist():
    missing = [span for span in SPANS if ENTRY.match(span) and not hasattr(kc, span)]
    assert missing == []


@pytest.mark.parametrize("name", public_names())
def test_every_registered_name_is_documented(name):
    assert name in SPANS or any(span.startswith(name + "(") for span in SPANS)


@pytest.mark.parametrize("name", [n for n in public_names() if n.startswith(("compute_", "build_"))])
def test_each_function_has_a_documented_signature_with_its_arguments_and_defaults(name):
    calls = [args for function, args in readme_signatures() if function == name]
    assert calls, f"no signature of {name} in the README"
    params = module_signature(getattr(kc, name))
    for args in calls:
        written = {arg for arg, _ in args}
        assert written <= set(params)
        assert set(params) - written <= set(BATCH)
        for arg, default in args:
            assert (default is None) == (params[arg] is None), arg
            if default is not None:
                assert ast.literal_eval(default) == ast.literal_eval(params[arg]), arg


def test_calculator_compute_signatures_are_a_calculators_own():
    calculators = [getattr(kc, n) for n in public_names() if n.endswith("Calculator")]
    spans = [span for span in code_spans(API) if span.startswith("compute(")]
    assert spans
    for span in spans:
        args = [part.partition("=") for part in split_top_level(span[len("compute("):-1]) if part != "..."]
        assert any(all(arg in params and (params[arg] is None) == (not default)
                       and (not default or ast.literal_eval(default) == ast.literal_eval(params[arg]))
                       for arg, _, default in args)
                   for params in (module_signature(cls.compute) for cls in calculators)), span


def test_options_tables_give_every_field_with_its_default():
    tables = options_tables()
    assert {cls.__name__ for cls, _ in tables} == {n for n in public_names() if n.endswith("Options")}
    for cls, rows in tables:
        fields = {name for name in vars(cls) if not name.startswith("_")}
        assert fields <= {name for name, _ in rows}, cls.__name__
        instance = cls()
        for name, default in rows:
            if default is not None:
                assert getattr(instance, name) == ast.literal_eval(default), (cls.__name__, name)


def pbc_blind_entries():
    """The entries the README says do not read `pbc` (a span ending in `_*` stands for every public name with
    that prefix)."""
    sentence = re.search(r"([^.]*) do not read `pbc`", API).group(1)
    names = set()
    for span in code_spans(sentence):
        names |= {n for n in public_names() if n.startswith(span[:-1])} if span.endswith("_*") else {span}
    return names


@pytest.fixture(scope="module")
def entry_runners(tmp_path_factory):
    """Every entry on one diamond cell, as a function of the cell's three flags and, when given, positions
    other than the cell's own."""
    tmp_path = tmp_path_factory.mktemp("nep")
    from batch_helpers import diamond_silicon, make_batch
    from mtp_helpers import native_options
    from nep_helpers import calculator as nep_calculator, write_model
    from soap_helpers import options as soap_options
    from soap_turbo_helpers import turbo_calculator

    write_model(tmp_path / "nep.txt")
    acsf, quelm = kc.AcsfOptions(), kc.QUELMMlffOptions()
    acsf.species = quelm.species = [14]
    calculators = {"SoapCalculator": kc.SoapCalculator(soap_options()), "SoapTurboCalculator": turbo_calculator(),
                   "AcsfCalculator": kc.AcsfCalculator(acsf), "QUELMMlffCalculator": kc.QUELMMlffCalculator(quelm),
                   "MtpCalculator": kc.MtpCalculator(native_options()),
                   "NepCalculator": nep_calculator(tmp_path / "nep.txt")}
    functions = {
        "compute_coulomb_matrix": dict(n_atoms_max=8, permutation="none"),
        "compute_matrix": dict(n_atoms_max=8, permutation="none"),
        "compute_mbtr": dict(species=[14]),
        "compute_ead": dict(eta=[1.0], rs=[0.0]),
        "compute_pyxtal": {},
        "compute_featomic_atomic_composition": dict(species=[14]),
        "compute_featomic_sorted_distances": dict(species=[14], cutoff=4.0, max_neighbors=4),
        "compute_featomic_neighbor_list": dict(cutoff=3.0),
        "compute_featomic_spherical": dict(species=[14], max_radial=2, max_angular=2),
        "compute_featomic_spherical_by_pair": dict(species=[14], max_radial=2, max_angular=2),
    }
    numbers, positions, cell = diamond_silicon()
    batch = make_batch([(numbers, positions, cell)])

    def on(flags, moved):
        return {**batch, "pbc": np.array([flags], np.int32), "positions": positions if moved is None else moved}

    runners = {name: (lambda flags, moved=None, c=c: c.compute(**on(flags, moved))) for name, c in calculators.items()}
    runners |= {name: (lambda flags, moved=None, f=getattr(kc, name), a=a: f(**on(flags, moved), **a))
                for name, a in functions.items()}
    runners["build_neighbor_graph"] = lambda flags, moved=None: kc.build_neighbor_graph(
        numbers, positions if moved is None else moved, cell, np.array(flags, np.int32), 3.0)
    return runners


ENTRIES = sorted(n for n in public_names() if n.endswith("Calculator") or n.startswith(("compute_", "build_")))


@pytest.mark.parametrize("name", ENTRIES)
def test_pbc_is_read_by_exactly_the_entries_the_readme_says(entry_runners, name):
    run = entry_runners[name]
    periodic = run([1, 1, 1])
    if name in pbc_blind_entries():
        for flags in ([0, 0, 0], [2, 1, 1]):
            same = run(flags)
            for a, b in zip(*(x if isinstance(x, tuple) else (x,) for x in (periodic, same))):
                assert np.array_equal(a, b)
    else:
        for flags in ([0, 0, 0], [1, 0, 1], [2, 1, 1]):
            with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
                run(flags)


def test_readme_names_only_entries_among_those_blind_to_pbc():
    assert pbc_blind_entries() and pbc_blind_entries() <= set(ENTRIES)


NAN_POSITIONS = re.search(r"((?:`\w+` and )*`\w+`) are the only entries that accept NaN\s+positions; the others "
                          r"raise `ValueError` \(\"([^\"]+)\"\)", API)


@pytest.mark.parametrize("name", ENTRIES)
def test_nan_positions_are_accepted_by_exactly_the_entries_the_readme_says(entry_runners, name):
    """An atom with a NaN coordinate: the composition does not read positions, and the neighbour graph
    lists nothing for that atom, which is nobody's neighbour."""
    accepting = set(code_spans(NAN_POSITIONS.group(1)))
    assert accepting <= set(ENTRIES)
    from batch_helpers import diamond_silicon
    moved = diamond_silicon()[1].copy()
    moved[0, 1] = np.nan
    run = entry_runners[name]
    if name not in accepting:
        with pytest.raises(ValueError, match=f"^{re.escape(one_line(NAN_POSITIONS.group(2)))}$"):
            run([1, 1, 1], moved)
    elif name == "build_neighbor_graph":
        offsets, neighbors = run([1, 1, 1], moved)[:2]
        assert offsets[1] == offsets[0] and 0 not in neighbors and offsets[-1] > 0
    else:
        np.testing.assert_array_equal(run([1, 1, 1], moved), run([1, 1, 1]))


def test_ead_example_gives_eta_and_rs_by_keyword():
    params = module_signature(kc.compute_ead)
    names = list(params)
    assert params["eta"] is None and params["rs"] is None
    assert any(params[n] is not None for n in names[:names.index("eta")])  # so they cannot be left out positionally
    calls = re.findall(r"^ +kc\.compute_ead\(numbers, positions, cells, pbc, offsets, (.*)\)$", README, re.M)
    assert calls
    from batch_helpers import diamond_silicon, make_batch
    batch = make_batch([diamond_silicon()])
    for call in calls:
        keywords = {k.arg: ast.literal_eval(k.value) for k in ast.parse(f"f({call})").body[0].value.keywords}
        assert {"eta", "rs"} <= set(keywords)
        rows = kc.compute_ead(*(batch[k] for k in BATCH), **keywords)
        assert rows.shape == (8, (keywords.get("max_degree", 3) + 1) * len(keywords["eta"]) * len(keywords["rs"]))


def test_soap_example_runs_from_the_repository_root(monkeypatch):
    """As written: its batch is the diamond cell of the tests, and the default rows are per structure."""
    block = re.search(r"From the repository's root, for a batch of one\nstructure, .*:\n\n((?: {4}.*\n|\n)+)",
                      README).group(1)
    monkeypatch.chdir(pathlib.Path(__file__).resolve().parent.parent)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, "demo", raising=False)
    scope = {}
    exec(textwrap.dedent(block), scope)
    from batch_helpers import diamond_silicon, make_batch
    for name, array in make_batch([diamond_silicon()]).items():
        np.testing.assert_allclose(scope[name], array)
    width = scope["calc"].feature_count
    assert scope["per_structure"].shape == (1, width)
    assert scope["per_atom"].shape == (8, width)


def two_structures_one_without_atoms():
    from batch_helpers import diamond_silicon, make_batch
    return make_batch([diamond_silicon(), ([], np.zeros((0, 3)), 5.431 * np.eye(3))])


@pytest.mark.parametrize("source, counts", [("native", False), ("MLIP-2", False), ("MLIP-4", True)])
def test_mtp_progress_of_a_batch_without_atoms(tmp_path, source, counts):
    """The native and MLIP-2 paths leave completed() as it was; an MLIP-4 potential counts the structures.
    None of them resets."""
    from batch_helpers import make_batch
    from mlip4_helpers import document, write
    from mtp_helpers import EXAMPLE, native_options, potential_calculator
    if source == "native":
        calc = kc.MtpCalculator(native_options())
    elif source == "MLIP-2":
        (tmp_path / "p.mtp").write_text(EXAMPLE)
        calc = potential_calculator(tmp_path / "p.mtp", [14])
    else:
        calc = potential_calculator(write(tmp_path, document([[0, 0]])), [14])
    empty = ([], np.zeros((0, 3)), 5.431 * np.eye(3))
    control = kc.ComputeControl()
    control.reset(5)
    calc.compute(**make_batch([empty, empty]), control=control)
    assert (control.completed(), control.total()) == (2 if counts else 0, 5)


def mlip4_species_order_cases():
    """(JSON text of a species_order entry, the message it raises or None) as the README gives them."""
    accepted = re.search(r"`species_order` must hold integral\s+numbers within int32 \(((?:`[^`]+`(?:,\s+|\s+and\s+)?)+)"
                         r"\s+alike\)", API)
    refused = re.findall(r'"(MLIP-4 JSON value is not [^"]+)"\s+\(((?:`[^`]+`(?:,\s+)?)+)\)', API)
    assert accepted and len(refused) == 2
    return ([(value, None) for value in code_spans(accepted.group(1))]
            + [(value, one_line(message)) for message, values in refused for value in code_spans(values)])


@pytest.mark.parametrize("value, message", mlip4_species_order_cases())
def test_mlip4_species_order_values(tmp_path, value, message):
    from mlip4_helpers import document
    path = tmp_path / "p.json"
    path.write_text(json.dumps(document([[0, 0]], species=["@"])).replace('"@"', value), encoding="utf-8")
    options = fields(kc.MtpOptions, species=[14], potential_path=str(path))
    if message is None:
        assert kc.MtpCalculator(options).feature_count == 1
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            kc.MtpCalculator(options)


@pytest.mark.parametrize("arguments, zeros", [
    (dict(kind=0), True), (dict(kind=2), True), (dict(kind=1, r_cut=5.0, g_cut=3.0), True), (dict(kind=1, a=0.5), True),
    (dict(kind=7, r_cut=5.0, g_cut=3.0), True), (dict(kind=1), False), (dict(kind=7), False)])
def test_matrix_row_of_a_structure_without_atoms(arguments, zeros):
    batch = two_structures_one_without_atoms()
    if zeros:
        rows = kc.compute_matrix(**batch, n_atoms_max=8, permutation="none", **arguments)
        assert rows.shape == (2, 64) and rows[0].any() and not rows[1].any()
    else:
        with pytest.raises(ValueError, match="^r_cut and g_cut must be provided together$"):
            kc.compute_matrix(**batch, n_atoms_max=8, permutation="none", **arguments)
    with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
        kc.compute_coulomb_matrix(**batch, n_atoms_max=8, permutation="none")


def test_acsf_counts_come_from_n_g_fields_not_the_lists():
    from batch_helpers import diamond_silicon, make_batch
    message = one_line(re.search(r'options with only `g2_params` set raise `ValueError` \("([^"]+)"\) when computing',
                                 API).group(1))
    batch = make_batch([diamond_silicon()])
    calc = kc.AcsfCalculator(fields(kc.AcsfOptions, species=[14], g2_params=[0.5, 0.0, 1.0, 2.0]))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        calc.compute(**batch)
    counted = kc.AcsfCalculator(fields(kc.AcsfOptions, species=[14], n_g2=2, g2_params=[0.5, 0.0, 1.0, 2.0]))
    assert counted.compute(**batch).shape == (8, 3)


def test_dscribe_averaging_row_gives_per_atom_inner_and_outer_rows():
    """off: a row per atom; the default: the inner average, one row per structure; outer: the mean of the
    atoms' rows."""
    from batch_helpers import make_batch, rattled_two_species_silicon
    from soap_helpers import options as soap_options
    row = re.search(r"^\| average off \(DScribe's default\) / inner / outer \|.*$", README, re.M).group(0)
    calls = re.findall(r"`compute\((.*?)\)`", row)
    assert len(calls) == 3
    structures = rattled_two_species_silicon(2, seed=3)
    batch = make_batch(structures)
    calc = kc.SoapCalculator(soap_options(species=[6, 14], r_cut=4.0))
    off, inner, outer = (calc.compute(**batch, **{k.arg: ast.literal_eval(k.value) for k in
                                                   ast.parse(f"f({c.replace('...', '*a')})").body[0].value.keywords})
                         for c in calls)
    assert off.shape == (len(batch["numbers"]), calc.feature_count)
    np.testing.assert_array_equal(inner, calc.compute(**batch, inner_average=True, outer_average=False))
    assert inner.shape == outer.shape == (2, calc.feature_count)
    bounds = batch["offsets"]
    np.testing.assert_allclose(outer, [off[a:b].mean(axis=0) for a, b in zip(bounds, bounds[1:])], rtol=1e-12)
    assert not np.allclose(inner, outer)


def unit_table():
    """(entry names, parameter names written as code) per row of the table of powers of length; values
    read from potential and model files ("in an … file") are not arguments and are left out."""
    block = API[API.index("| entry | × L | ÷ L | ÷ L² |"):]
    rows = []
    for line in block.splitlines()[2:]:
        if not line.startswith("|"):
            break
        entry, *powers = [cell.strip() for cell in line.strip("|").split("|")]
        names = [n for p in powers for n in re.findall(r"`(\w+)`", re.split(r"\bin an\b", p)[0])]
        rows.append((re.findall(r"`(\w+\*?)`", entry), names))
    return rows


def test_unit_table_names_arguments_and_fields_of_its_entries():
    rows = unit_table()
    assert rows
    for entries, names in rows:
        params = set()
        for entry in entries:
            matching = [n for n in public_names() if n == entry or (entry.endswith("*") and n.startswith(entry[:-1]))]
            assert matching, entry
            for name in matching:
                if name.endswith("Calculator"):
                    params |= set(vars(getattr(kc, name.replace("Calculator", "Options"))))
                else:
                    params |= set(module_signature(getattr(kc, name)))
        assert set(names) <= params, (entries, set(names) - params)


# Computing beyond one process.
BEYOND_START = README.index("## Computing beyond one process")
BEYOND = README[BEYOND_START:README.index("\n## ", BEYOND_START + 1)]


def code_block_after(lead_in, text=BEYOND):
    """The indented code block that follows the paragraph ending in `lead_in` (however its lines wrap),
    dedented."""
    words = r"\s+".join(map(re.escape, lead_in.split()))
    block = re.search(words + r"\n\n((?: {4}.*\n|\n)+)", text).group(1)
    return textwrap.dedent(block).strip("\n") + "\n"


POOL_EXAMPLE = code_block_after("True, the rows being those of one call:")
OTHER_ENGINES = code_block_after("their workers must be able to import `_kelvane_core`.")


def run_as_script(code, folder, cwd=ROOT, path=None):
    """Saved as a script in `folder` and run from `cwd` (the repository's root) with the folders of `path`
    (this process's) as PYTHONPATH: its output."""
    script = folder / "example.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path if path is None else path))
    try:
        run = subprocess.run([sys.executable, str(script)], cwd=cwd, env=env, capture_output=True, text=True,
                             timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the example hung")
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_process_pool_example_runs_as_written_on_two_workers(tmp_path):
    """Saved as a script and run from the repository's root with the default start method, it prints True:
    the rows its two worker processes computed are those of one call."""
    assert re.search(r"^WORKERS = 2$", POOL_EXAMPLE, re.M) and "ProcessPoolExecutor(WORKERS," in POOL_EXAMPLE
    assert run_as_script(POOL_EXAMPLE, tmp_path) == "True\n"


QUICK_START = re.search(r"rows,\s+one per atom: `([^`]+)`\.\n\n((?: {4}.*\n|\n)+)", README)
MODULE_FOLDER = pathlib.Path(kc.__file__).resolve().parent


def test_quick_start_comes_before_the_api_overview_and_prints_what_it_says(tmp_path):
    """Run as a script from an empty folder with only the built module's folder on PYTHONPATH (nothing of the
    checkout importable), it prints the shapes the README gives; its batch holds one structure of eight atoms."""
    assert QUICK_START.start() < README.index("## API overview")
    code = textwrap.dedent(QUICK_START.group(2))
    assert "batch = dict(numbers=" in code and "offsets=np.array([0, 8])" in code
    empty = tmp_path / "empty"
    empty.mkdir()
    assert run_as_script(code, tmp_path, cwd=empty, path=[str(MODULE_FOLDER)]) == QUICK_START.group(1) + "\n"
    assert list(empty.iterdir()) == []


@pytest.mark.parametrize("n_max, l_max, r_cut", [(4, 3, 5.0), (8, 6, 6.0), (1, 0, 2.5)])
def test_quick_start_basis_is_that_of_the_demo(monkeypatch, n_max, l_max, r_cut):
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    import demo
    scope = {}
    code = textwrap.dedent(QUICK_START.group(2))
    exec(code[:code.index("\na = ")], scope)  # its imports and the basis, not the computation
    quick = scope["gaussian_type_basis"](n_max, l_max, r_cut)
    for ours, demos in zip(quick, demo.gaussian_type_basis(n_max, l_max, r_cut), strict=True):
        np.testing.assert_allclose(ours, demos, rtol=1e-13, atol=0)


SOAP_AVERAGING_FIELDS = "`SoapOptions.inner_average` and `outer_average` are kept, not used"


@pytest.mark.parametrize("inner, outer", [(False, False), (False, True), (True, True)])
def test_soap_options_averaging_fields_change_no_row(inner, outer):
    """As the quick start and the DScribe averaging row say: options set as for DScribe's average off still
    give the averaged rows; the call's flags decide."""
    dscribe_row = re.search(r"^\| average off \(DScribe's default\).*$", README, re.M).group(0)
    assert SOAP_AVERAGING_FIELDS in dscribe_row
    assert one_line(SOAP_AVERAGING_FIELDS.replace("`", "")) in one_line(QUICK_START.group(2).replace("#", ""))
    from batch_helpers import make_batch, rattled_two_species_silicon
    from soap_helpers import options as soap_options
    batch = make_batch(rattled_two_species_silicon(2, seed=5))
    default = kc.SoapCalculator(soap_options(species=[6, 14], r_cut=4.0))
    changed = kc.SoapCalculator(soap_options(species=[6, 14], r_cut=4.0, inner_average=inner, outer_average=outer))
    for flags in ({}, dict(inner_average=False), dict(inner_average=False, outer_average=True)):
        np.testing.assert_array_equal(changed.compute(**batch, **flags), default.compute(**batch, **flags))
    assert changed.compute(**batch).shape == (2, default.feature_count)


PIP_COMMANDS = re.search(r"install pip and the module into it and run a script there:\n\n((?: {4}.*\n)+)", README)


def probe_wheel(folder):
    """A wheel of one pure module, `kelvane_readme_probe`, to install without the network."""
    info = "kelvane_readme_probe-1.0.dist-info"
    files = {"kelvane_readme_probe.py": b"VALUE = 14\n",
             f"{info}/METADATA": b"Metadata-Version: 2.1\nName: kelvane-readme-probe\nVersion: 1.0\n",
             f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test_readme\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}

    def digest(data):
        return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()

    record = "".join(f"{name},sha256={digest(data)},{len(data)}\n" for name, data in files.items())
    files[f"{info}/RECORD"] = f"{record}{info}/RECORD,,\n".encode()
    wheel = folder / "kelvane_readme_probe-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return wheel


def test_pip_commands_make_a_cpython_314_environment_that_pip_installs_into(tmp_path):
    """The README's commands as written, but for what needs the network: the environment comes from the
    bootstrap interpreter without ensurepip, and its `pip --python` line installs into it (here a local
    wheel in place of pip and the module, whose build fetches scikit-build-core); the script line runs the
    environment's CPython 3.14. The bootstrap environment itself is left as it was."""
    lines = PIP_COMMANDS.group(1).strip("\n").splitlines()
    commands = [line.strip().replace("~/kelvane-env", str(tmp_path / "env")) for line in lines]
    assert len(commands) == 4 and commands[0] == "python=$(scripts/bootstrap)"
    assert "-m venv --without-pip" in commands[1] and commands[2].endswith(" install pip .")
    assert commands[3].endswith(" my_script.py")
    (tmp_path / "my_script.py").write_text(
        "import json, sys\nimport kelvane_readme_probe\n"
        "print(json.dumps([sys.version_info[:2], sys.prefix, kelvane_readme_probe.VALUE]))\n", encoding="utf-8")
    offline = commands[2].removesuffix("pip .") + f"--no-index --no-deps -q {probe_wheel(tmp_path)}"
    script = "\n".join(["set -e", *commands[:2], f"{offline} >&2",
                        f"cd {tmp_path}", commands[3], 'echo "$python"'])
    run = subprocess.run(["bash", "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    report, bootstrap_python = run.stdout.splitlines()
    assert json.loads(report) == [[3, 14], str(tmp_path / "env"), 14]
    untouched = subprocess.run([bootstrap_python, "-c", "import kelvane_readme_probe"], capture_output=True)
    assert untouched.returncode != 0


def test_packaging_facts_are_the_projects():
    """The NumPy requirement and pin, and the folder `pip install .` builds in (ignored by git, removed by
    `make clean`)."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    text = one_line(README)
    numpy_requirement, numpy_pin = re.search(r"the newest NumPy that `pyproject.toml` allows \(`([^`]+)`\), which "
                                             r"may be newer than the `([^`]+)` that `requirements.txt` pins",
                                             text).groups()
    assert numpy_requirement in project["project"]["dependencies"]
    assert numpy_pin in (ROOT / "requirements.txt").read_text(encoding="utf-8").split()
    folder = re.search(r"The build stays in the checkout, in `([^`]+)`", text).group(1)
    build = project["tool"]["scikit-build"]
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheel_tag = f"{tag}-{tag}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}"
    assert folder == build["build-dir"].format(wheel_tag=wheel_tag, build_type=build["cmake"]["build-type"])
    assert "build/" in (ROOT / ".gitignore").read_text(encoding="utf-8").split()
    assert re.search(r"^clean:\n\trm -rf build$", (ROOT / "Makefile").read_text(encoding="utf-8"), re.M)


def test_pip_install_asks_for_the_python_the_readme_names():
    assert re.search(r"`pip install \.` installs the module into an environment instead, which must be one of\s+"
                     r"CPython 3\.14\.", README)
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert project["requires-python"] == ">=3.14,<3.15"


DEMO = ROOT / "examples" / "demo.py"


def test_demo_uses_every_entry_prints_its_headline_first_and_leaves_no_file(tmp_path):
    """Run by its path from an empty folder, as `make demo` runs it, with only the built module's folder on
    PYTHONPATH: it calls every entry (the Coulomb matrix as `compute_matrix` kind 2), its first line says what
    the README's `make demo` line says (not the module's docstring, which names two families), and its
    potential and model files are gone from the temporary folder when it ends."""
    tree = ast.parse(DEMO.read_text(encoding="utf-8"))
    used = {node.attr for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "kc"}
    assert set(ENTRIES) - used == {"compute_coulomb_matrix"}
    folder, temporary = tmp_path / "empty", tmp_path / "tmp"
    folder.mkdir()
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary), PYTHONPATH=str(MODULE_FOLDER))
    run = subprocess.run([sys.executable, str(DEMO)], cwd=folder, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    headline = run.stdout.splitlines()[0]
    said = re.search(r"^ +make demo +# builds a small periodic structure and prints (what every descriptor family "
                     r"computes for) it$", README, re.M).group(1)
    assert headline != kc.__doc__ and said in headline
    assert list(folder.iterdir()) == [] and list(temporary.iterdir()) == []


def bindings(tree):
    """The names a parsed block binds: assignments, definitions, arguments and imports."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.arguments):
            names |= {a.arg for a in node.args}
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names |= {(a.asname or a.name).split(".")[0] for a in node.names}
    return names


def test_dask_and_ray_patterns_read_only_what_the_example_defines():
    """They are not run (neither engine is a dependency), but they parse, and every name they read without
    binding it is a builtin or one the tested example binds."""
    patterns = ast.parse(OTHER_ENGINES)
    read = {n.id for n in ast.walk(patterns) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)}
    assert {"calculator_from", "shards", "FIELDS", "batch"} <= read
    assert read - bindings(patterns) - set(dir(builtins)) <= bindings(ast.parse(POOL_EXAMPLE))


@pytest.fixture(scope="module")
def one_of_each(tmp_path_factory):
    return class_helpers.one_of_each(tmp_path_factory.mktemp("pickle"))


@pytest.mark.parametrize("name", [n for n in public_names() if n.endswith(("Options", "Calculator"))
                                  or n == "ComputeControl"])
def test_options_calculators_and_controls_cannot_be_pickled_or_copied(one_of_each, name):
    quoted = re.search(r"`TypeError: (cannot pickle '_kelvane_core\.SoapOptions' object)`", BEYOND).group(1)
    message = "^" + re.escape(quoted.replace("SoapOptions", name)) + "$"
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match=message):
            attempt(one_of_each[name])


SKIPPED_INIT = re.search(r"Calling a subclass `Sub` whose `__init__` does not call the class's raises pybind11's "
                         r"`TypeError: ([^`]+)`", one_line(BEYOND)).group(1)
UNINITIALISED = re.search(r"An instance made by `cls\.__new__\(cls\)` refuses every method and property with "
                          r"`TypeError: ([^`]+)`", one_line(BEYOND)).group(1)


# A use of each kind of class that an uninitialised instance refuses.
FIRST_USE = {"SoapOptions": lambda o: o.r_cut, "NepOptions": lambda o: o.model_path,
             "AcsfCalculator": lambda c: c.feature_count, "ComputeControl": lambda c: c.cancelled()}


@pytest.mark.parametrize("name", FIRST_USE)
def test_subclass_that_skips_the_class_init_cannot_be_made(name):
    """Calling it raises pybind11's error once its __init__ returns; inside that __init__ the instance is
    refused as uninitialised. Both name the module's class."""
    refusals = []

    def skipping_init(self):
        try:
            FIRST_USE[name](self)
        except TypeError as error:
            refusals.append(str(error))

    sub = type("Sub", (getattr(kc, name),), {"__init__": skipping_init})
    with pytest.raises(TypeError, match=f"^{re.escape(SKIPPED_INIT.replace('SoapOptions', name))}$"):
        sub()
    assert refusals == [UNINITIALISED.replace("SoapOptions", name)]


def shard_structures():
    """Two cells of 64 atoms of two species, triclinic cells of 5, 9 and 3 atoms and a cell of 8 silicon atoms."""
    from batch_helpers import diamond_silicon, random_structure, rattled_two_species_silicon
    rng = np.random.default_rng(11)
    z, pos, cell = diamond_silicon()
    small = [random_structure(rng, n, species=(6, 14), scale=5.0) for n in (5, 9, 3)]
    two = rattled_two_species_silicon(2, seed=12)
    return [two[0], small[0], small[1], (z, pos + rng.normal(0.0, 0.05, pos.shape), cell), small[2], two[1]]


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


def shard_cases(folder):
    """Every entry but build_neighbor_graph (one structure a call), some in several modes, as functions of a
    batch, the slice of its atoms in the whole batch (for per-atom arguments) and a thread count (0: the
    entry's default; entries without one run on all OpenMP threads), returning a tuple of arrays. The NEP
    model file is written into `folder` at the first call that needs it."""
    from mtp_helpers import native_options
    from nep_helpers import write_model
    from soap_helpers import options as soap_options
    from soap_turbo_helpers import turbo_options

    def nep_model():
        model = folder / "nep.txt"
        if not model.exists():
            write_model(model, elements=("C", "Si"), cutoffs=(5.0, 4.0))
        return str(model)

    species = [6, 14]
    options = {
        "SoapCalculator": lambda t: soap_options(species=species, r_cut=4.0, num_threads=t),
        "SoapTurboCalculator": lambda t: turbo_options(species=species, alpha_max=[3, 3], l_max=3, rcut_hard=4.5,
                                                       rcut_soft=4.0, num_threads=t),
        "AcsfCalculator": lambda t: fields(kc.AcsfOptions, species=species, r_cut=4.5, n_g2=1, g2_params=[0.5, 0.0],
                                           n_g3=1, g3_params=[1.0], n_g4=1, g4_params=[0.01, 1.0, 1.0], n_g5=1,
                                           g5_params=[0.01, 2.0, -1.0], num_threads=t),
        "QUELMMlffCalculator": lambda t: fields(kc.QUELMMlffOptions, species=species, r_cut=4.5, n_radial=3,
                                                l_max=3, num_threads=t),
        "MtpCalculator": lambda t: native_options(species=species, max_dist=4.5, radial_basis_size=3, max_rank=3,
                                                  num_threads=t),
        "NepCalculator": lambda t: fields(kc.NepOptions, model_path=nep_model(), num_threads=t),
    }
    cases = {name: (lambda b, atoms, t, name=name, make=make: (getattr(kc, name)(make(t)).compute(**b),))
             for name, make in options.items()}
    cases["SoapCalculator-per-atom"] = lambda b, atoms, t: (
        kc.SoapCalculator(options["SoapCalculator"](t)).compute(**b, inner_average=False),)
    cases["SoapCalculator-outer-average"] = lambda b, atoms, t: (
        kc.SoapCalculator(options["SoapCalculator"](0)).compute(**b, num_threads=t, inner_average=False,
                                                                outer_average=True),)
    functions = {
        "compute_coulomb_matrix": dict(n_atoms_max=64, permutation="sorted_l2"),
        "compute_matrix-sine": dict(n_atoms_max=64, permutation="eigenspectrum", kind=0),
        "compute_matrix-ewald": dict(n_atoms_max=64, permutation="none", kind=1),
        "compute_mbtr-k2": dict(species=species, geometry=1, r_cut=4.0, normalization=3),
        "compute_mbtr-k3-local": dict(species=species, geometry=4, weighting=3, grid_min=-1.0, grid_max=1.0,
                                      grid_sigma=0.05, r_cut=4.0, local=True),
        "compute_ead": dict(eta=[0.5, 1.0], rs=[0.0, 2.35]),
        "compute_pyxtal": dict(kind=1),
        "compute_featomic_atomic_composition": dict(species=species),
        "compute_featomic_sorted_distances": dict(species=species, cutoff=4.0, max_neighbors=6),
        "compute_featomic_neighbor_list": dict(cutoff=4.0),
        "compute_featomic_spherical": dict(species=species, cutoff=4.0, max_radial=3, max_angular=3, kind=3),
        "compute_featomic_spherical-lode": dict(species=species, cutoff=4.0, max_radial=2, max_angular=2, kind=4),
        "compute_featomic_spherical_by_pair": dict(species=species, cutoff=4.0, max_radial=2, max_angular=2),
    }
    for case, arguments in functions.items():
        function = getattr(kc, case.partition("-")[0])
        threaded = "num_threads" in module_signature(function)
        cases[case] = lambda b, atoms, t, f=function, a=arguments, threaded=threaded: as_tuple(
            f(**b, **a, **({"num_threads": t} if threaded else {})))
    numbers = np.concatenate([np.asarray(z, np.int32) for z, _, _ in shard_structures()])
    weights, radii = np.where(numbers == 6, 0.7, 1.0), np.where(numbers == 6, 1.1, 1.3)
    cases["compute_pyxtal-weights-radii"] = lambda b, atoms, t: (kc.compute_pyxtal(
        **b, kind=3, rcutfac=1.5, neighbor_weights=weights[atoms], neighbor_radii=radii[atoms]),)
    return cases


CASES = sorted(shard_cases(pathlib.Path("unused")))

# The outputs of the two entries that count pairs and atoms from the batch's first.
PAIR_OUTPUTS = {"compute_featomic_neighbor_list": ("pairs", "pair_offsets"),
                "compute_featomic_spherical_by_pair": ("values", "pair_offsets", "pairs")}


def joined(case, outputs, first_atoms):
    """The shards' outputs joined as the README says: rows in order; i and j of the pairs plus the shard's first
    atom, and pair offsets plus the pairs of the shards before, with each shard's first (0) left out after the
    first shard."""
    roles = PAIR_OUTPUTS.get(case.partition("-")[0], ("rows",))
    parts = []
    for k, role in enumerate(roles):
        pieces = [output[k] for output in outputs]
        if role == "pairs":
            pieces = [np.concatenate([p[:, :2] + first, p[:, 2:]], axis=1) for p, first in zip(pieces, first_atoms)]
        elif role == "pair_offsets":
            before = np.cumsum([p[-1] for p in pieces])
            pieces = [pieces[0]] + [p[1:] + b for p, b in zip(pieces[1:], before)]
        parts.append(np.concatenate(pieces))
    return tuple(parts)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    return shard_cases(tmp_path_factory.mktemp("shards"))


@pytest.mark.parametrize("case", CASES)
def test_shards_joined_give_the_rows_of_one_call(cases, case):
    """Each structure alone, and shards of one, two and three structures in two ways, bit for bit: a structure
    is first, second or third in its shard."""
    from batch_helpers import make_batch
    structures = shard_structures()
    whole = make_batch(structures)
    offsets = whole["offsets"]
    expected = cases[case](whole, slice(None), 0)
    for cuts in (range(len(structures) + 1), (0, 1, 3, 6), (0, 3, 5, 6)):
        outputs = [cases[case](make_batch(structures[a:b]), slice(offsets[a], offsets[b]), 0)
                   for a, b in zip(cuts, cuts[1:])]
        got = joined(case, outputs, [offsets[a] for a in cuts[:-1]])
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype and np.array_equal(a, b), cuts


def case_digests(folder, threads):
    """Each case on the whole batch: a digest of its arrays."""
    from batch_helpers import make_batch
    whole = make_batch(shard_structures())
    return {case: hashlib.sha256(b"".join(a.tobytes() for a in run(whole, slice(None), threads))).hexdigest()
            for case, run in shard_cases(folder).items()}


def test_rows_do_not_depend_on_the_thread_count(tmp_path):
    """num_threads 1 and 3 where an entry takes it, and OMP_NUM_THREADS 1 and 3 in a fresh process for all."""
    expected = case_digests(tmp_path, 0)
    assert case_digests(tmp_path, 1) == expected and case_digests(tmp_path, 3) == expected
    here = pathlib.Path(__file__).resolve().parent
    child = (f"import json, pathlib, test_readme; "
             f"print(json.dumps(test_readme.case_digests(pathlib.Path({str(tmp_path)!r}), 0)))")
    for threads in (1, 3):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
                   PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
        run = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        assert json.loads(run.stdout) == expected, threads


# What it does not do: the forkserver worker that loaded the runtime through another library.
FORKSERVER_SCRIPT = '''
import json, multiprocessing, os, sys

os.environ.pop("OMP_NUM_THREADS", None)
os.environ["OPENBLAS_NUM_THREADS"] = "1"  # no threads of NumPy's that leave while a child counts
sys.path.insert(0, "tests")
ORDERS = ["imported after the region", "never imported", "imported first", "computed after the region"]
HANGS = ORDERS[:2]


def task(order):
    if order == "imported first":
        import _kelvane_core  # noqa: F401
    from fork_helpers import foreign_region, run_in_child, task_count  # the other library, on libgomp
    foreign_region(4)
    if order != "never imported":
        import _kelvane_core as kc
    if order == "computed after the region":
        from batch_helpers import diamond_silicon, make_batch
        options = kc.AcsfOptions()
        options.species, options.num_threads = [14], 2  # more than one thread, whatever the CPUs
        kc.AcsfCalculator(options).compute(**make_batch([diamond_silicon()] * 8))

    def child():
        before = task_count()
        foreign_region(4)
        return str(task_count() - before)

    try:  # a hang is waited for briefly, a region that returns for long
        return run_in_child(child, seconds=5 if order in HANGS else 60)
    except AssertionError:
        return "hung"


if __name__ == "__main__":
    with multiprocessing.Pool(len(ORDERS), maxtasksperchild=1) as pool:  # a fresh worker for each order
        print(json.dumps([multiprocessing.get_start_method(), dict(zip(ORDERS, pool.map(task, ORDERS)))]))
'''


def test_forkserver_worker_that_ran_another_librarys_region_before_the_import(tmp_path):
    """The default pool's worker, forked by the server, runs another library's region and forks: its child
    hangs in that library's next region whether the worker then imported the module or not, and returns with
    the region's threads where the worker imported the module first or computed with it before the fork."""
    assert re.search(r"a worker of a forkserver pool \(CPython 3\.14's default start method on\s+Linux\)", README)
    method, children = json.loads(run_as_script(FORKSERVER_SCRIPT, tmp_path))
    assert method == "forkserver"
    assert children == {"imported after the region": "hung", "never imported": "hung", "imported first": "3",
                        "computed after the region": "3"}


@pytest.mark.parametrize("change", ["byte-order mark", "species_order", "basis_functions"])
def test_mlip4_file_kind_and_members_that_are_not_arrays(tmp_path, change):
    from batch_helpers import diamond_silicon, make_batch
    from mlip4_helpers import document
    doc = document([[0, 0]], species=[0])
    if change == "species_order":
        doc["PairDescriptorPot"]["species_order"] = 5
    if change == "basis_functions":
        doc["mtp_basis"]["basis_functions"] = 5
    path = tmp_path / "p.json"
    path.write_bytes((b"\xef\xbb\xbf" if change == "byte-order mark" else b"") + json.dumps(doc).encode())
    options = fields(kc.MtpOptions, species=[14], potential_path=str(path))
    if change == "byte-order mark":
        message = one_line(re.search(r'byte-order mark is refused \("… ([^"]+)"\)', API).group(1))
        with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '.*': {re.escape(message)}$"):
            kc.MtpCalculator(options)
        return
    calc = kc.MtpCalculator(options)
    batch = make_batch([diamond_silicon()])
    if change == "species_order":
        with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match calculator species$"):
            calc.compute(**batch)
    else:
        assert calc.compute(**batch).shape == (8, 0)


def test_ctrl_c_pattern_cancels_the_call_on_its_thread(tmp_path):
    """The Control section's pattern, run as a script: a SIGINT sent once the worker has finished its first
    structure (of 2,000) and the main thread waits in its join reaches that join, whose cancel() stops the
    call: no rows."""
    block = re.search(r"`cancel\(\)` its control on `KeyboardInterrupt`:\n\n((?: {4}.*\n|\n)+)", README).group(1)
    code = textwrap.dedent("""\
        import os, signal, sys, threading
        sys.path.insert(0, {tests!r})
        import _kelvane_core as kc
        from batch_helpers import diamond_silicon, make_batch
        from running_calls import waits_for_a_lock
        signal.signal(signal.SIGINT, signal.default_int_handler)  # also in a job started with SIGINT ignored
        main = threading.get_native_id()
        batch = make_batch([diamond_silicon((3, 3, 3))] * 2000)
        options = kc.AcsfOptions()
        options.species, options.r_cut, options.num_threads = [14], 8.0, 1
        calc = kc.AcsfCalculator(options)

        def interrupt_once_started():
            while control.completed() == 0 or not waits_for_a_lock(main):
                threading.Event().wait(0.001)
            os.kill(os.getpid(), signal.SIGINT)

        """).format(tests=str(ROOT / "tests"))
    # The signal is sent once the worker is counting structures and the main thread is in its join, so the
    # README's block runs unchanged.
    block = textwrap.dedent(block).replace("worker.start()\n", "worker.start()\n"
                                           "threading.Thread(target=interrupt_once_started).start()\n")
    code += block + "print(rows == [], control.cancelled(), control.completed() < 2000)\n"
    assert run_as_script(code, tmp_path) == "True True True\n"
