"""The README's API overview against the built module: the names it writes in code spans exist, every
registered name is documented, and the defaults it gives are the module's own."""

import ast
import pathlib
import re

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
