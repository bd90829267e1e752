"""load_json, parse_json_only and read_file_only: values, keys, numbers, messages."""

import errno
import json
import math
import os
import pathlib
import sys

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


# (document, message without the label): load_json and parse_json_only agree.
ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[1, 2] x", "trailing data: trailing characters at line 1 column 8"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a": 1,}', "trailing comma at line 1 column 9"),
    ("NaN", "expected value at line 1 column 1"),
    ("[Infinity]", "expected value at line 1 column 2"),
    ("[1] // comment", "trailing data: trailing characters at line 1 column 5"),
    ("/* c */ [1]", "expected value at line 1 column 1"),
    ("\ufeff[1]", "expected value at line 1 column 1"),
    ("1e400", "number out of range at line 1 column 5"),
    ('"\xff"', "invalid unicode code point at line 1 column 3"),
    ('["\\ud800"]', "lone leading surrogate in hex escape at line 1 column 9"),
    ('["\\udc00"]', "lone trailing surrogate in hex escape at line 1 column 8"),
    ('["\\ud800\\u0041"]', "lone leading surrogate in hex escape at line 1 column 14"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u00"', "EOF while parsing a string at line 1 column 6"),
    (
        '"a\tb"',
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
    ),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("[tru]", "expected ident at line 1 column 5"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ('{"a": 1 "b": 2}', "expected `,` or `}` at line 1 column 9"),
    ("{1: 2}", "key must be a string at line 1 column 2"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ('{"a": [1, {', "EOF while parsing an object at line 1 column 11"),
    ("[01]", "invalid number at line 1 column 3"),
    ("[-]", "invalid number at line 1 column 3"),
    ("[1.]", "invalid number at line 1 column 4"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("[\n  1,\n  x\n]", "expected value at line 3 column 3"),
    ("[1,\r\n 2,\r\n ]", "trailing comma at line 3 column 2"),
]


@pytest.mark.parametrize("text, message", ERRORS)
def test_errors(write, text, message):
    path = write(text.encode("latin-1") if "\xff" in text else text.encode())
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_json(path)
    assert str(excinfo.value) == "JSON snapshot: " + message
    with pytest.raises(ValueError) as excinfo:
        _korrel.parse_json_only(path)
    assert str(excinfo.value) == f"{path}: " + message


def test_nesting_limit_of_both_readers(write):
    assert _korrel.load_json(write("[" * 127 + "]" * 127)) is not None
    assert _korrel.load_json(write('{"a":' * 127 + "1" + "}" * 127)) is not None
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_json(write("[" * 128 + "]" * 128))
    assert str(excinfo.value) == "JSON snapshot: recursion limit exceeded at line 1 column 128"
    assert _korrel.parse_json_only(write("[" * 127 + "]" * 127)) == 254
    deep = write("[" * 200_000 + "]" * 200_000)
    with pytest.raises(ValueError) as excinfo:
        _korrel.parse_json_only(deep)
    assert str(excinfo.value) == f"{deep}: recursion limit exceeded at line 1 column 128"


def test_file_errors(write, tmp_path):
    for function in (_korrel.load_json, _korrel.parse_json_only, _korrel.read_file_only):
        with pytest.raises(TypeError) as excinfo:
            function(pathlib.Path(write("[]")))
        assert notes_of(excinfo.value) == conversion_notes("path")
        with pytest.raises(TypeError):
            function(write("[]").encode())
        # The errno's own class, with errno, strerror and filename, as open() gives.
        for path, kind, number in [
            (str(tmp_path / "missing.json"), FileNotFoundError, errno.ENOENT),
            (str(tmp_path), IsADirectoryError, errno.EISDIR),
        ]:
            with pytest.raises(kind) as excinfo:
                function(path)
            assert (excinfo.value.errno, excinfo.value.filename) == (number, path)
            assert str(excinfo.value) == f"[Errno {number}] {os.strerror(number)}: {path!r}"
        with pytest.raises(OSError) as excinfo:
            function("bad\0path")
        assert (excinfo.value.errno, excinfo.value.filename) == (errno.EINVAL, "bad\0path")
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


# Lists are made at their closing bracket from a stack of items shared by the
# nested arrays, and dicts as large as the previous object at their depth.
SHAPES = [
    '[{"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7}, {"a": 1}, {},'
    ' {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9}]',
    "[[[], [1, [2, [3, []]], 4], []], [[[[[]]]]], [5, 6, 7, 8, 9, 10, 11, 12, 13]]",
    '{"x": [{"k": [1, {"a": [2, 3], "b": {"c": [4]}}]}, {"k": []}], "y": [[{}]]}',
]


@pytest.mark.parametrize("text", SHAPES)
def test_nested_shapes_as_json_reads_them(write, text):
    assert _korrel.load_json(write(text)) == json.loads(text)


@pytest.mark.parametrize("fault", ["x", "]", '{"a": 1,}', "1e999999"])
def test_failed_arrays_release_their_items(write, fault):
    # 237 is one of the interpreter's cached small ints: each item is a reference
    # to it, so an item left behind by a failed load shows in its count.
    text = "[[" + ", ".join(["237"] * 500) + ", [237, [237, 237, " + fault
    path = write(text)
    failures = 0
    before = sys.getrefcount(237)
    for _ in range(5):
        try:
            _korrel.load_json(path)
        except ValueError:
            failures += 1
    after = sys.getrefcount(237)  # outside the assert, which keeps its operands
    assert (after, failures) == (before, 5)
