"""The README's API overview against the built module: the names it writes in code spans exist, every
registered name is documented, the defaults it gives are the module's own, the entries it says ignore `pbc`
are those that do, and its EAD and SOAP examples run."""

import ast
import pathlib
import re
import sys
import textwrap

import numpy as np
import pytest

import _kelvane_core as kc

README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
API = README[README.index("## API overview"):README.index("\n## ", README.index("## API overview") + 1)]


def code_spans(text):
    return [span.replace("\n", " ") for span in re.findall(r"`([^`]+)`", text)]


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
def pbc_runners(tmp_path_factory):
    """Every entry on one diamond cell, as a function of the cell's three flags."""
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

    def on(flags):
        return {**batch, "pbc": np.array([flags], np.int32)}

    runners = {name: (lambda flags, c=c: c.compute(**on(flags))) for name, c in calculators.items()}
    runners |= {name: (lambda flags, f=getattr(kc, name), a=a: f(**on(flags), **a)) for name, a in functions.items()}
    runners["build_neighbor_graph"] = lambda flags: kc.build_neighbor_graph(numbers, positions, cell,
                                                                            np.array(flags, np.int32), 3.0)
    return runners


ENTRIES = sorted(n for n in public_names() if n.endswith("Calculator") or n.startswith(("compute_", "build_")))


@pytest.mark.parametrize("name", ENTRIES)
def test_pbc_is_read_by_exactly_the_entries_the_readme_says(pbc_runners, name):
    run = pbc_runners[name]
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
