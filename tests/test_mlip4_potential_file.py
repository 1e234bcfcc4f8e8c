"""Reading MLIP-4 potentials stored as JSON: layout, checks in their order, the stored state."""

import json

import pytest

import _kelvane_testing as kt

CHEBYSHEV = ["RadialBasisChebyshev", {"basis_size": 2, "mindist": 1.0, "maxdist": 5.0}]


def potential(species=(0,), radial=CHEBYSHEV, functions=([0, 0],), params=None, **extra):
    """A small potential; params default to the radial coefficients plus S plus one per function."""
    s = len(species)
    r = 1 + max((f[i] for f in functions for i in range(_factors(f))), default=-1)
    b = radial[1].get("basis_size", 1) if isinstance(radial[1].get("basis_size"), int) else 1
    block = {
        "species_order": list(species),
        # One more entry per function covers the descriptor's columns.
        "params": params if params is not None else [0.5] * (len(functions) + s + r * b * s * s),
        "radial_basis": radial,
    }
    block.update(extra)
    return {"PairDescriptorPot": block, "mtp_basis": {"is_orth": False, "basis_functions": [list(f) for f in functions]}}


def _factors(entry):
    d = 0
    while (d + 1) * (d + 2) <= len(entry):
        d += 1
    return d


def text(doc):
    return json.dumps(doc).encode()


def read(doc):
    return kt.mlip4_read_text(doc if isinstance(doc, bytes) else text(doc))


def error(doc, kind=ValueError):
    with pytest.raises(kind) as err:
        read(doc)
    return str(err.value)


def test_state_of_a_small_potential():
    doc = potential(species=(3, 1), functions=([1, 0], [0, 2, 2, 1, 1, 2], [2, 0], [0, 0]), hypers=[2.0, 7])
    doc["mtp_basis"]["is_orth"] = True
    state = read(doc)
    assert state["species_count"] == 2 and state["species_order"] == [3, 1]
    assert state["scale"] == 2.0 and state["is_orth"] is True
    assert state["radial_funcs_count"] == 3
    assert state["params"] == doc["PairDescriptorPot"]["params"]
    assert state["basis_functions"] == [(1, [0, 0]), (1, [1, 0]), (1, [2, 0]), (2, [0, 2, 2, 1, 1, 2])]
    rb = state["radial_basis"]
    assert (rb["class_name"], rb["basis_size"], rb["mindist"], rb["maxdist"], rb["maxdist_sq"]) == (
        "RadialBasisChebyshev", 2, 1.0, 5.0, 25.0)
    assert rb["recurrence"] == [(0.0, 0.0, 0.0)] * 2 and rb["damping_params"] == []
    assert state["graph_built"] is True


def test_class_and_object_pair_reads_like_the_object():
    doc = potential()
    assert read(["AnyClassName", doc]) == read(doc)


@pytest.mark.parametrize("root", [[1, {}], ["a", {}, {}], ["a"], [], 5, "s", None, ["a", []]])
def test_top_level_must_be_an_object(root):
    if root == [1, {}]:
        root = [1, potential()]
    assert error(root) == "MLIP-4 potential JSON must be an object or [class, object]"


def test_potential_block_spellings():
    doc = potential(species=(0,))
    other = potential(species=(0, 1))["PairDescriptorPot"]
    doc["pair_descriptor_pot"] = other
    assert read(doc)["species_count"] == 1  # the first spelling wins
    doc = {"pair_descriptor_pot": other, "mtp_basis": doc["mtp_basis"]}
    assert read(doc)["species_count"] == 2
    del doc["pair_descriptor_pot"]
    assert error(doc) == "MLIP-4 JSON is missing key 'pair_descriptor_pot'"
    doc = potential()
    doc["PairDescriptorPot"]["mtp_basis"] = doc.pop("mtp_basis")
    assert error(doc) == "MLIP-4 JSON is missing key 'mtp_basis'"


def with_block(**changes):
    doc = potential()
    for key, value in changes.items():
        if value is None:
            del doc["PairDescriptorPot"][key]
        else:
            doc["PairDescriptorPot"][key] = value
    return doc


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"species_order": [6.5]}, "MLIP-4 JSON value is not an integer"),
        ({"species_order": ["6"]}, "MLIP-4 JSON value is not a finite number"),
        ({"species_order": None}, "MLIP-4 JSON is missing key 'species_order'"),
        ({"params": [0.5, "x"]}, "MLIP-4 JSON value is not a finite number"),
        ({"params": None}, "MLIP-4 JSON is missing key 'params'"),
        ({"hypers": ["x"]}, "MLIP-4 JSON value is not a finite number"),
        ({"radial_basis": None}, "MLIP-4 JSON is missing key 'radial_basis'"),
        ({"radial_basis": {"a": 1}}, "invalid MLIP-4 radial_basis JSON"),
        ({"radial_basis": CHEBYSHEV + [1]}, "invalid MLIP-4 radial_basis JSON"),
        ({"radial_basis": [1, CHEBYSHEV[1]]}, "MLIP-4 JSON value is not a string"),
        ({"radial_basis": ["RadialBasisChebyshev", []]}, "MLIP-4 JSON is missing key 'basis_size'"),
    ],
)
def test_potential_block_errors(changes, message):
    assert error(with_block(**changes)) == message


@pytest.mark.parametrize("species", [[6.0], [6], [-3], [60e-1]])
def test_species_order_takes_integral_numbers(species):
    assert read(with_block(species_order=species))["species_order"] == [int(species[0])]


@pytest.mark.parametrize("hypers, scale", [([], 1.0), ([2.0, 7], 2.0), ({"a": 3}, 1.0), (4, 1.0), ("x", 1.0)])
def test_hypers(hypers, scale):
    assert read(with_block(hypers=hypers))["scale"] == scale


def radial(cls, **p):
    return [cls, p]


@pytest.mark.parametrize(
    "basis, message",
    [
        (radial("RadialBasisChebyshev", basis_size=22, mindist=1.0, maxdist=5.0), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisChebyshev", basis_size=0, mindist=1.0, maxdist=5.0), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisChebyshev", basis_size=2, mindist=5.0, maxdist=5.0), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisCinf", basis_size=2, mindist=-1.0, maxdist=5.0), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisChebyshev", basis_size=2, mindist=1.0, maxdist=1e200), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisChebyshev", basis_size=2.5, mindist=1.0, maxdist=5.0), "MLIP-4 JSON value is not an integer"),
        (radial("RadialBasisChebyshev", basis_size=2, maxdist=5.0), "MLIP-4 JSON is missing key 'mindist'"),
        (radial("RadialBasisChebyshev", basis_size=2, mindist=1.0), "MLIP-4 JSON is missing key 'maxdist'"),
        (radial("RadialBasisChebyshev", mindist=1.0, maxdist=5.0), "MLIP-4 JSON is missing key 'basis_size'"),
        (radial("RadialBasisVdw", basis_size=2, mindist=0.0, maxdist=5.0), "RadialBasisVdw requires mindist > 0"),
        (radial("RadialBasisCinf", basis_size=2, mindist=4.01, maxdist=5.0), "RadialBasisCinf requires mindist/maxdist <= 0.8"),
        (radial("radialbasischebyshev", basis_size=2, mindist=1.0, maxdist=5.0), "unsupported native MLIP-4 radial basis JSON class"),
        # An unknown class reports missing or invalid distances first.
        (radial("Unknown", basis_size=2, maxdist=5.0), "MLIP-4 JSON is missing key 'mindist'"),
        (radial("Unknown", basis_size=2, mindist=6.0, maxdist=5.0), "invalid MLIP-4 radial basis parameters"),
        (radial("RadialBasisVdwDamped", basis_size=3, cutoff=5.0), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
        (radial("RadialBasisVdwDamped", basis_size=0, cutoff=5.0), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
        (radial("RadialBasisVdwDamped", basis_size=1, cutoff=0.0), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
        (radial("RadialBasisVdwDamped", basis_size=1, cutoff=5.0, params=[1.0]), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
        (radial("RadialBasisVdwDamped", basis_size=1, cutoff=5.0, params={"a": 1.0}), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
        (radial("RadialBasisVdwDamped", basis_size=1, cutoff=5.0, params=[1.0, "x"]), "MLIP-4 JSON value is not a finite number"),
        (radial("RadialBasisVdwDamped", basis_size=1, mindist=1.0, maxdist=5.0), "MLIP-4 JSON is missing key 'cutoff'"),
    ],
)
def test_radial_basis_errors(basis, message):
    assert error(potential(radial=basis)) == message


@pytest.mark.parametrize(
    "basis, fields",
    [
        (radial("RadialBasisChebyshev", basis_size=21, mindist=0.0, maxdist=5.0), {"mindist": 0.0, "maxdist_sq": 25.0}),
        (radial("RadialBasisCinf", basis_size=1, mindist=0.0, maxdist=2.0), {"limit_sq": 49 * 4.0 / 50, "exponent": -2.0}),
        (radial("RadialBasisCinf", basis_size=1, mindist=4.0, maxdist=5.0), {"limit_sq": 49.8 * 25.0 / 50}),
        (radial("RadialBasisVdw", basis_size=3, mindist=1.5, maxdist=5.0), {"limit_sq": 1.5 * 1.5 * 1.02}),
        (radial("RadialBasisVdwDamped", basis_size=2, cutoff=6.0),
         {"mindist": 0.0, "maxdist": 6.0, "maxdist_sq": 0.0, "recurrence": [],
          "damping_params": [-0.33528, 2.86229, 1.001, 1.452]}),
        (radial("RadialBasisVdwDamped", basis_size=1, cutoff=6.0, params=[1, 2]), {"damping_params": [1.0, 2.0]}),
    ],
)
def test_radial_basis_records(basis, fields):
    rb = read(potential(radial=basis))["radial_basis"]
    for key, value in fields.items():
        assert rb[key] == value, key


def with_functions(*entries, functions=None):
    doc = potential(functions=([0, 0],), params=[0.5] * 100)
    doc["mtp_basis"]["basis_functions"] = list(entries) if functions is None else functions
    return doc


@pytest.mark.parametrize(
    "entries, message",
    [
        ([0, 0, 0, 0, 0], "MLIP-4 basis function has a nonsquare tensor matrix"),
        ([], "MLIP-4 basis function has a nonsquare tensor matrix"),
        ([0, -1], "MLIP-4 basis function contains a negative index"),
        ([0, 2.5], "MLIP-4 JSON value is not an integer"),
        ([0, "2"], "MLIP-4 JSON value is not a finite number"),
        (5, "MLIP-4 mtp_basis entry must be an integer array"),
        ({"a": [0, 0]}, "MLIP-4 mtp_basis entry must be an integer array"),
        # Beyond what any potential needs: refused before the graph is built.
        ([0] * 9 + [0] * 81, "MLIP-4 basis function has more than 8 factors"),
        ([0, 17], "MLIP-4 basis function has a rank or contraction count above 16"),
        ([0, 0, 1, 17, 17, 1], "MLIP-4 basis function has a rank or contraction count above 16"),
        ([4096, 0], "MLIP-4 basis function has a radial index above 4095"),
    ],
)
def test_basis_function_errors(entries, message):
    assert error(with_functions([0, 0], entries)) == message


def test_basis_functions_sorted_and_unique():
    state = read(with_functions([1, 1, 1, 0, 0, 1], [0, 2.0], [2, 0], [0, 2], [0, 0, 1, 1, 1, 1], [1, 1, 1, 0, 0, 1],
                                [0, 0]))
    assert state["basis_functions"] == [(1, [0, 0]), (1, [0, 2]), (1, [2, 0]), (2, [0, 0, 1, 1, 1, 1]),
                                        (2, [1, 1, 1, 0, 0, 1])]
    assert state["radial_funcs_count"] == 3


@pytest.mark.parametrize("functions", [[], {"a": 1}, 3])
def test_no_basis_functions(functions):
    # R = 0: only the S species entries are needed.
    state = read(with_functions(functions=functions))
    assert state["basis_functions"] == [] and state["radial_funcs_count"] == 0
    doc = with_functions(functions=functions)
    doc["PairDescriptorPot"]["params"] = [1.0]
    assert read(doc)["params"] == [1.0]
    doc["PairDescriptorPot"]["params"] = []
    assert error(doc) == "MLIP-4 MTP params is shorter than the parsed descriptor basis"


@pytest.mark.parametrize("count, ok", [(100, True), (99, False)])
def test_params_must_hold_the_radial_coefficients(count, ok):
    # S = 2, R = 3, B = 8: 2 + 3·8·4 = 98 entries after the descriptor's 2 columns.
    doc = potential(species=(0, 1), radial=radial("RadialBasisChebyshev", basis_size=8, mindist=1.0, maxdist=5.0),
                    functions=([2, 0], [0, 0]), params=[0.1] * count)
    if ok:
        assert len(read(doc)["params"]) == count
    else:
        assert error(doc) == "MLIP-4 MTP params is shorter than the parsed descriptor basis"


def test_absurd_sizes_are_refused_before_any_graph_work():
    # 128 species, radial index 4095 and B = 21 ask for 1.4e9 coefficients.
    doc = potential(species=tuple(range(128)), radial=radial("RadialBasisChebyshev", basis_size=21, mindist=0.0, maxdist=5.0),
                    functions=([4095, 0], [0, 0, 16, 16, 16, 16]), params=[0.0] * 10)
    assert error(doc) == "MLIP-4 MTP params is shorter than the parsed descriptor basis"
    doc["PairDescriptorPot"]["species_order"] = list(range(129))
    assert error(doc) == "MLIP-4 species_order has more than 128 species"
    doc = with_functions(functions=[[0, 0]] * 65537)
    assert error(doc) == "MLIP-4 mtp_basis has more than 65536 basis functions"
    doc["mtp_basis"]["basis_functions"].pop()
    assert read(doc)["basis_functions"] == [(1, [0, 0])]


def test_messages_come_in_their_order():
    # Every fault at once; mending them one by one reveals each next message.
    doc = potential(species=(0, 1), functions=([0, 0],), params=[0.5] * 10)
    block = doc["PairDescriptorPot"]
    mends = [
        ("MLIP-4 JSON is missing key 'pair_descriptor_pot'", lambda d: d.__setitem__("PairDescriptorPot", block)),
        ("MLIP-4 JSON is missing key 'mtp_basis'", lambda d: d.__setitem__("mtp_basis", {"is_orth": 1, "basis_functions": [[0, -1]]})),
        ("MLIP-4 JSON value is not an integer", lambda d: block.__setitem__("species_order", [0, 1])),
        ("MLIP-4 JSON value is not a finite number", lambda d: block.__setitem__("params", [0.5] * 5)),
        ("MLIP-4 JSON value is not a finite number", lambda d: block.__setitem__("hypers", [3.0])),
        ("invalid MLIP-4 radial_basis JSON", lambda d: block.__setitem__("radial_basis", ["Nope", {"basis_size": 2, "mindist": 1.0, "maxdist": 2.0}])),
        ("unsupported native MLIP-4 radial basis JSON class", lambda d: block["radial_basis"].__setitem__(0, "RadialBasisCinf")),
        ("MLIP-4 JSON value is not a boolean", lambda d: d["mtp_basis"].__setitem__("is_orth", False)),
        ("MLIP-4 basis function contains a negative index", lambda d: d["mtp_basis"].__setitem__("basis_functions", [[0, 0]])),
        ("MLIP-4 MTP params is shorter than the parsed descriptor basis", lambda d: block["params"].extend([0.0] * 6)),
    ]
    current = {"other": 1}
    block["species_order"] = [0, 1.5]
    block["params"] = [0.5] * 4 + ["x"]
    block["hypers"] = ["y"]
    block["radial_basis"] = "Chebyshev"
    for message, mend in mends:
        assert error(current) == message
        mend(current)
    assert read(current)["scale"] == 3.0


def test_read_from_a_path(tmp_path):
    doc = potential(species=(0, 1))
    path = tmp_path / "pot.json"
    path.write_bytes(b"\n  " + text(["PairDescriptorPot", doc]))
    assert kt.mlip4_read_path(str(path)) == read(doc)
    missing = str(tmp_path / "missing.json")
    with pytest.raises(ValueError) as err:
        kt.mlip4_read_path(missing)
    assert str(err.value) == f"cannot open MLIP-4 JSON potential '{missing}'"
    # Syntax errors count bytes as the file holds them.
    path.write_bytes(b"\n\n{ ,")
    with pytest.raises(ValueError, match=r"^invalid MLIP-4 JSON at byte 4: expected '\"'$"):
        kt.mlip4_read_path(str(path))


def test_oversized_file_is_refused(tmp_path):
    path = tmp_path / "big.json"
    with open(path, "wb") as f:
        f.write(text(potential()))
        f.truncate((16 << 20) + 1)
    with pytest.raises(ValueError) as err:
        kt.mlip4_read_path(str(path))
    assert str(err.value) == f"MLIP-4 JSON potential '{path}' is larger than 16 MiB"
    with pytest.raises(ValueError, match="^MLIP-4 JSON potential is larger than 16 MiB$"):
        kt.mlip4_read_text(path.read_bytes())
    # At the limit the text is read (trailing blanks only).
    path.write_bytes(text(potential()).ljust(16 << 20))
    assert kt.mlip4_read_path(str(path))["species_count"] == 1
