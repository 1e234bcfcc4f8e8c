"""The JSON reader of the MLIP-4 potential files and its typed accessors."""

import math
import subprocess
import sys

import pytest

import _kelvane_testing as kt

PREFIX = "invalid MLIP-4 JSON at byte "


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"{}", []),
        (b" \t\r\n[ \n ] \t", []),
        (b"{ \r\n }", []),
        (b"null", None),
        (b"true", True),
        (b" false ", False),
        (b"+5", 5.0),
        (b"007", 7.0),
        (b"1.", 1.0),
        (b"1.e5", 1e5),
        (b".5", 0.5),
        (b"-.5", -0.5),
        (b"1E-2", 0.01),
        (b"2.5e-320", 2.5e-320),  # subnormal kept
        (b"1e-400", 0.0),  # underflow to zero accepted
        (b"1.7976931348623157e308", 1.7976931348623157e308),
        (b'"a\\"\\/\\\\\\b\\f\\n\\r\\t"', b'a"/\\\b\f\n\r\t'),
        (b'"\\u00e9"', b"?"),
        (b'"\\u"}}}"', b"?"),  # the four bytes are not checked, not even for the quote
        (b'"\x01\xc3\xa9"', b"\x01\xc3\xa9"),  # control and non-ASCII bytes copied unchanged
        (b'{"a": 1, "a": 2}', [(b"a", 1.0)]),
        (b'{"a": 1, "a": {"deep": [true]}}', [(b"a", 1.0)]),
        (b'{"b": 1, "a": 2, "B": 3, "\xe9": 4}', [(b"B", 3.0), (b"a", 2.0), (b"b", 1.0), (b"\xe9", 4.0)]),
        (b'[1, [2, {"k": null}], "s"]', [1.0, [2.0, [(b"k", None)]], b"s"]),
        (b"[" * 512 + b"]" * 512, None),  # at the nesting limit: accepted
    ],
)
def test_valid_documents(text, expected):
    value = kt.mlip4_parse_json(text)
    if text.startswith(b"[" * 512):
        for _ in range(511):
            assert len(value) == 1
            value = value[0]
        assert value == []
    else:
        assert value == expected


def test_negative_zero_keeps_its_sign():
    assert math.copysign(1.0, kt.mlip4_parse_json(b"-0")) == -1.0
    assert math.copysign(1.0, kt.mlip4_parse_json(b"-1e-999")) == -1.0


@pytest.mark.parametrize(
    "text, position, message",
    [
        (b"", 0, "unexpected end of input"),
        (b"   ", 3, "unexpected end of input"),
        (b"[1 2]", 3, "expected ','"),
        (b"[1] x", 4, "trailing characters"),
        (b"nul", 0, "invalid literal"),
        (b" nulx", 1, "invalid literal"),
        (b"nulls", 4, "trailing characters"),
        (b"[truex]", 5, "expected ','"),
        (b"\x0c1", 0, "expected a number"),  # form feed is not a blank
        (b"\x0b1", 0, "expected a number"),
        (b"\xef\xbb\xbf{}", 0, "expected a number"),  # nor is a byte-order mark
        (b".", 1, "invalid number"),
        (b"-", 1, "invalid number"),
        (b"+", 1, "invalid number"),
        (b"e5", 2, "invalid number"),
        (b"1e", 2, "invalid number"),
        (b"[1e+]", 4, "invalid number"),
        (b"1e400", 5, "invalid number"),
        (b"-1e99999999999999999999", 23, "invalid number"),
        (b"Infinity", 0, "expected a number"),
        (b"NaN", 0, "expected a number"),
        (b"]", 0, "expected a number"),
        (b"[1,]", 3, "expected a number"),
        (b"[", 1, "unexpected end of input"),
        (b"[1", 2, "expected ','"),
        (b'{"a":1,}', 7, "expected '\"'"),
        (b"{a:1}", 1, "expected '\"'"),
        (b'{"a" 1}', 5, "expected ':'"),
        (b'{"a":1 "b":2}', 7, "expected ','"),
        (b'{"a":1, "a":}', 12, "expected a number"),  # a discarded duplicate must still be valid
        (b'"abc', 4, "unterminated string"),
        (b'"ab\\', 4, "unterminated string escape"),
        (b'"\\x"', 3, "invalid string escape"),
        (b'"\\u12', 3, "short unicode escape"),
        (b'"\\u1234', 7, "unterminated string"),
        (b"[" * 513, 512, "nesting deeper than 512 levels"),
        (b'{"a":' * 513, 512 * 5, "nesting deeper than 512 levels"),
    ],
)
def test_syntax_errors_name_their_byte(text, position, message):
    with pytest.raises(ValueError) as err:
        kt.mlip4_parse_json(text)
    assert str(err.value) == f"{PREFIX}{position}: {message}"


def test_deep_nesting_does_not_overflow_the_stack():
    # A separate interpreter: an overflow would kill it rather than the test run.
    code = (
        "import _kelvane_testing as kt\n"
        "for text in (b'[' * 100000, b'{\"a\":' * 100000, b'[' * 100000 + b']' * 100000):\n"
        "    try:\n"
        "        kt.mlip4_parse_json(text)\n"
        "    except ValueError as e:\n"
        "        assert str(e).endswith('nesting deeper than 512 levels'), e\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_comma_decimal_locale_does_not_change_numbers():
    code = (
        "import locale, sys, _kelvane_testing as kt\n"
        "for name in ('de_DE.UTF-8', 'fr_FR.UTF-8', 'de_DE', 'fr_FR'):\n"
        "    try:\n"
        "        locale.setlocale(locale.LC_ALL, name)\n"
        "        break\n"
        "    except locale.Error:\n"
        "        pass\n"
        "else:\n"
        "    sys.exit(77)\n"
        "assert locale.localeconv()['decimal_point'] == ','\n"
        "assert kt.mlip4_parse_json(b'[1.25, 3e-1, 1.5e2]') == [1.25, 0.3, 150.0]\n"
    )
    result = subprocess.run([sys.executable, "-c", code], timeout=60)
    if result.returncode == 77:
        pytest.skip("no comma-decimal locale installed")
    assert result.returncode == 0


@pytest.mark.parametrize(
    "text, name, arg, expected",
    [
        (b'{"k": [1]}', "member", "k", [1.0]),
        (b'{"k": 1}', "contains", "k", True),
        (b'{"k": 1}', "contains", "K", False),
        (b"[1]", "contains", "k", False),
        (b"[1, true]", "element", 1, True),
        (b"2.5", "number", None, 2.5),
        (b"3", "integer", None, 3),
        (b"3.0", "integer", None, 3),
        (b"3e0", "integer", None, 3),
        (b"300e-2", "integer", None, 3),
        (b"-0", "integer", None, 0),
        (b"2147483647", "integer", None, 2147483647),
        (b"-2147483648", "integer", None, -2147483648),
        (b'"s"', "string", None, b"s"),
        (b"false", "boolean", None, False),
    ],
)
def test_accessors(text, name, arg, expected):
    value = kt.mlip4_json_accessor(text, name, arg)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "text, name, arg, message",
    [
        (b'{"k": 1}', "member", "x", "MLIP-4 JSON is missing key 'x'"),
        (b'[["k", 1]]', "member", "k", "MLIP-4 JSON is missing key 'k'"),
        (b"1", "member", "k", "MLIP-4 JSON is missing key 'k'"),
        (b"[1]", "element", 1, "MLIP-4 JSON array index is out of range"),
        (b'{"0": 1}', "element", 0, "MLIP-4 JSON array index is out of range"),
        (b'"1"', "number", None, "MLIP-4 JSON value is not a finite number"),
        (b"null", "number", None, "MLIP-4 JSON value is not a finite number"),
        (b"true", "integer", None, "MLIP-4 JSON value is not a finite number"),
        (b"2.5", "integer", None, "MLIP-4 JSON value is not an integer"),
        (b"2147483648", "integer", None, "MLIP-4 JSON value is not an integer"),
        (b"-2147483649", "integer", None, "MLIP-4 JSON value is not an integer"),
        (b"1", "string", None, "MLIP-4 JSON value is not a string"),
        (b"0", "boolean", None, "MLIP-4 JSON value is not a boolean"),
    ],
)
def test_accessor_errors(text, name, arg, message):
    with pytest.raises(ValueError) as err:
        kt.mlip4_json_accessor(text, name, arg)
    assert str(err.value) == message
