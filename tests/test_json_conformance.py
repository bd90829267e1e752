"""The JSONTestSuite parsing corpus against load_json and parse_json_only."""

import json
import re

import pytest

from tallyframe import _korrel

POSITION = re.compile(r" at line \d+ column \d+$")

OVERFLOW = "the nearest double is infinite: number out of range (Python gives inf)"
SURROGATE = "a \\u surrogate escape must be part of a valid pair"
UTF8 = "string bytes must be valid UTF-8"
ENCODING = "input is UTF-8 without a byte-order mark; whitespace is only space, tab, LF, CR"
NESTING = "load_json and parse_json_only nest at most 127 levels of arrays and objects"

# Implementation-defined files that load_json and parse_json_only refuse: file -> reason.
REFUSED = {
    "i_number_huge_exp.json": OVERFLOW,
    "i_number_neg_int_huge_exp.json": OVERFLOW,
    "i_number_pos_double_huge_exp.json": OVERFLOW,
    "i_number_real_neg_overflow.json": OVERFLOW,
    "i_number_real_pos_overflow.json": OVERFLOW,
    "i_object_key_lone_2nd_surrogate.json": SURROGATE,
    "i_string_1st_surrogate_but_2nd_missing.json": SURROGATE,
    "i_string_1st_valid_surrogate_2nd_invalid.json": SURROGATE,
    "i_string_incomplete_surrogate_and_escape_valid.json": SURROGATE,
    "i_string_incomplete_surrogate_pair.json": SURROGATE,
    "i_string_incomplete_surrogates_escape_valid.json": SURROGATE,
    "i_string_invalid_lonely_surrogate.json": SURROGATE,
    "i_string_invalid_surrogate.json": SURROGATE,
    "i_string_inverted_surrogates_U+1D11E.json": SURROGATE,
    "i_string_lone_second_surrogate.json": SURROGATE,
    "i_string_UTF8_surrogate_U+D800.json": UTF8,
    "i_string_UTF-8_invalid_sequence.json": UTF8,
    "i_string_invalid_utf-8.json": UTF8,
    "i_string_iso_latin_1.json": UTF8,
    "i_string_lone_utf8_continuation_byte.json": UTF8,
    "i_string_not_in_unicode_range.json": UTF8,
    "i_string_overlong_sequence_2_bytes.json": UTF8,
    "i_string_overlong_sequence_6_bytes.json": UTF8,
    "i_string_overlong_sequence_6_bytes_null.json": UTF8,
    "i_string_truncated-utf-8.json": UTF8,
    "i_string_UTF-16LE_with_BOM.json": ENCODING,
    "i_string_utf16BE_no_BOM.json": ENCODING,
    "i_string_utf16LE_no_BOM.json": ENCODING,
    "i_structure_UTF-8_BOM_empty_object.json": ENCODING,
    "i_structure_500_nested_arrays.json": NESTING,
}

# Implementation-defined files that load with another value than Python's.
BIG_INTEGER = "integers beyond the 64-bit ranges become the nearest double (Python keeps an int)"
DIFFERENT_VALUE = {
    "i_number_too_big_neg_int.json": BIG_INTEGER,
    "i_number_too_big_pos_int.json": BIG_INTEGER,
    "i_number_very_big_negative_int.json": BIG_INTEGER,
}


@pytest.fixture
def corpus(third_party):
    directory = third_party / "JSONTestSuite" / "test_parsing"
    if not directory.is_dir():
        pytest.skip("JSONTestSuite corpus is not available")
    return sorted(directory.iterdir())


def python_value(data):
    try:
        return True, json.loads(data)
    except ValueError:
        return False, None


def refused(function, path):
    with pytest.raises(ValueError) as excinfo:
        function(str(path))
    assert POSITION.search(str(excinfo.value)), str(excinfo.value)


def test_accepted_files_load_like_python(corpus):
    files = [f for f in corpus if f.name.startswith("y_")]
    assert len(files) == 95
    for path in files:
        value = _korrel.load_json(str(path))
        accepted, expected = python_value(path.read_bytes())
        if path.name in DIFFERENT_VALUE:
            assert value == [float(expected[0])] and type(value[0]) is float, path.name
        elif accepted:
            assert value == expected, path.name
        assert _korrel.parse_json_only(str(path)) == path.stat().st_size, path.name


def test_invalid_files_raise_value_error(corpus):
    files = [f for f in corpus if f.name.startswith("n_")]
    assert len(files) == 188
    for path in files:
        refused(_korrel.load_json, path)
        refused(_korrel.parse_json_only, path)


def test_implementation_defined_files(corpus):
    files = [f for f in corpus if f.name.startswith("i_")]
    assert len(files) == 35
    assert set(REFUSED) <= {f.name for f in files}
    for path in files:
        if path.name in REFUSED:
            refused(_korrel.load_json, path)
            refused(_korrel.parse_json_only, path)
            continue
        value = _korrel.load_json(str(path))
        accepted, expected = python_value(path.read_bytes())
        if path.name in DIFFERENT_VALUE:
            assert value == [float(expected[0])] and type(value[0]) is float, path.name
        elif accepted:
            assert value == expected, path.name
