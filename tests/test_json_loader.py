"""load_json, parse_json_only and read_file_only: values, keys, numbers, messages."""

import json
import math
import pathlib

import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel

VALUES = [
    ("[1, 2]\n\n  ", [1, 2]),
    ('{"a": 1, "a": 2, "b": 3}', {"a": 2, "b": 3}),
    ("18446744073709551615", 18446744073709551615),
    ("18446744073709551616", 1.8446744073709552e19),
    ("-9223372036854775808", -9223372036854775808),
    ("-9223372036854775809", -9.223372036854776e18),
    ("1e-400", 0.0),
    ("-1e-400", -0.0),
    ("0.1", 0.1),
    ("2.2250738585072011e-308", 2.2250738585072011e-308),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    (
        '"\\u00e9\\ud83d\\ude00 \\"q\\" \\\\ \\/ \\b\\f\\n\\r\\t"',
        '\u00e9\U0001f600 "q" \\ / \b\f\n\r\t',
    ),
    ('"\u00e9t\u00e9 \u4e2d"', "\u00e9t\u00e9 \u4e2d"),  # raw UTF-8 in the file
    ("null", None),
    (" true ", True),
    ('[false, {}, [], ""]', [False, {}, [], ""]),
    ('{"nested": {"k": [1.5, -2, {"k": null}]}}', {"nested": {"k": [1.5, -2, {"k": None}]}}),
]


@pytest.mark.parametrize("text, expected", VALUES)
def test_values(write, text, expected):
    value = _korrel.load_json(write(text))
    assert value == expected
    assert type(value) is type(expected)
    assert _korrel.parse_json_only(write(text)) == len(text.encode())


def test_number_types(write):
    value = _korrel.load_json(write("[18446744073709551615, -1, -0, 0, 1.0, 5e0, -0.0]"))
    assert [type(v) for v in value] == [int, int, float, int, float, float, float]
    assert math.copysign(1.0, value[2]) == -1.0 and math.copysign(1.0, value[6]) == -1.0


def test_repeated_key_keeps_first_position_and_last_value(write):
    value = _korrel.load_json(write('{"a": 1, "b": 2, "a": 3}'))
    assert list(value.items()) == [("a", 3), ("b", 2)]


def test_keys_share_one_str_per_file_but_values_do_not(write):
    value = _korrel.load_json(
        write('[{"id": 1, "x": "id"}, {"id": 2, "x": "id"}, {"i\\u0064": 3}]')
    )
    keys = [next(iter(d)) for d in value]
    assert keys[0] is keys[1] is keys[2]
    assert value[0]["x"] == value[1]["x"] and value[0]["x"] is not value[1]["x"]
    # A second call makes its own strs.
    again = _korrel.load_json(write('[{"id": 1}]', "other.json"))
    assert next(iter(again[0])) is not keys[0]


# (document, load_json message, parse_json_only message) without the label.
ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0", None),
    ("[1, 2] x", "trailing data: trailing characters at line 1 column 8", None),
    ("[1,]", "trailing comma at line 1 column 4", "expected value at line 1 column 4"),
    ('{"a": 1,}', "trailing comma at line 1 column 9", "key must be a string at line 1 column 9"),
    ("NaN", "expected value at line 1 column 1", None),
    ("[Infinity]", "expected value at line 1 column 2", None),
    ("[1] // comment", "trailing data: trailing characters at line 1 column 5", None),
    ("/* c */ [1]", "expected value at line 1 column 1", None),
    ("\ufeff[1]", "expected value at line 1 column 1", None),
    ("1e400", "number out of range at line 1 column 5", "ok"),
    ('"\xff"', "invalid unicode code point at line 1 column 3", "ok"),
    ('["\\ud800"]', "lone leading surrogate in hex escape at line 1 column 9", "ok"),
    ('["\\udc00"]', "lone leading surrogate in hex escape at line 1 column 8", "ok"),
    ('["\\ud800\\u0041"]', "lone leading surrogate in hex escape at line 1 column 14", "ok"),
    ('"\\x"', "invalid escape at line 1 column 3", None),
    ('"\\u00"', "EOF while parsing a string at line 1 column 6", None),
    (
        '"a\tb"',
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
        None,
    ),
    ('"abc', "EOF while parsing a string at line 1 column 4", None),
    ("[tru]", "expected ident at line 1 column 5", None),
    ("nul", "EOF while parsing a value at line 1 column 3", None),
    ("[1 2]", "expected `,` or `]` at line 1 column 4", None),
    ('{"a" 1}', "expected `:` at line 1 column 6", None),
    ('{"a": 1 "b": 2}', "expected `,` or `}` at line 1 column 9", None),
    ("{1: 2}", "key must be a string at line 1 column 2", None),
    ("[", "EOF while parsing a list at line 1 column 1", None),
    ('{"a": [1, {', "EOF while parsing an object at line 1 column 11", None),
    ("[01]", "invalid number at line 1 column 3", None),
    ("[-]", "invalid number at line 1 column 3", None),
    ("[1.]", "invalid number at line 1 column 4", None),
    ("1.", "EOF while parsing a value at line 1 column 2", "invalid number at line 1 column 2"),
    ("[\n  1,\n  x\n]", "expected value at line 3 column 3", None),
    ("[1,\r\n 2,\r\n ]", "trailing comma at line 3 column 2", "expected value at line 3 column 2"),
]


@pytest.mark.parametrize("text, message, skip_message", ERRORS)
def test_errors(write, text, message, skip_message):
    path = write(text.encode("latin-1") if "\xff" in text else text.encode())
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_json(path)
    assert str(excinfo.value) == "JSON snapshot: " + message
    if skip_message == "ok":
        assert _korrel.parse_json_only(path) == len(pathlib.Path(path).read_bytes())
        return
    with pytest.raises(ValueError) as excinfo:
        _korrel.parse_json_only(path)
    assert str(excinfo.value) == f"{path}: " + (skip_message or message)


def test_nesting_limit_of_load_json_only(write):
    assert _korrel.load_json(write("[" * 127 + "]" * 127)) is not None
    assert _korrel.load_json(write('{"a":' * 127 + "1" + "}" * 127)) is not None
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_json(write("[" * 128 + "]" * 128))
    assert str(excinfo.value) == "JSON snapshot: recursion limit exceeded at line 1 column 128"
    deep = "[" * 200_000 + "]" * 200_000
    assert _korrel.parse_json_only(write(deep)) == len(deep)


def test_file_errors(write, tmp_path):
    for function in (_korrel.load_json, _korrel.parse_json_only, _korrel.read_file_only):
        with pytest.raises(TypeError) as excinfo:
            function(pathlib.Path(write("[]")))
        assert notes_of(excinfo.value) == conversion_notes("path")
        with pytest.raises(TypeError):
            function(write("[]").encode())
        with pytest.raises(OSError) as excinfo:
            function(str(tmp_path / "missing.json"))
        assert str(excinfo.value) == "No such file or directory (os error 2)"
        assert excinfo.value.errno is None and excinfo.value.filename is None
        with pytest.raises(OSError) as excinfo:
            function(str(tmp_path))
        assert str(excinfo.value) == "Is a directory (os error 21)"
        with pytest.raises(OSError):
            function("bad\0path")
    assert _korrel.load_json(path=write("[7]")) == [7]


def test_read_file_only_counts_bytes(write):
    assert _korrel.read_file_only(write("")) == 0
    assert _korrel.read_file_only(write("x" * 5_000_000)) == 5_000_000
    big = json.dumps([{"k": i, "v": [i * 0.5] * 3} for i in range(100_000)])
    path = write(big)
    assert _korrel.read_file_only(path) == _korrel.parse_json_only(path) == len(big)
    assert _korrel.load_json(path) == json.loads(big)


def test_failed_load_leaves_gc_enabled(write):
    import gc

    assert gc.isenabled()
    with pytest.raises(ValueError):
        _korrel.load_json(write('[{"a": [1, 2, 3]}, x]'))
    assert gc.isenabled()
    gc.disable()
    try:
        _korrel.load_json(write("[[1]]"))
        assert not gc.isenabled()
    finally:
        gc.enable()
