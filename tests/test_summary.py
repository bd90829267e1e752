"""summary_values: the valid entries of one slice of a precision or recall array."""

import numpy as np
import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel

rng = np.random.default_rng(0)
PRECISION = rng.random((3, 4, 2, 2, 3))
PRECISION[0, :, 1] = -1
RECALL = rng.random((3, 2, 2, 3))
RECALL[1, 0, 0, 0] = np.nan


def reference(array, thresholds, categories, area, max_det):
    if array.ndim == 5:
        picked = [
            array[t, r, k, area, max_det]
            for t in thresholds
            for r in range(array.shape[1])
            for k in categories
        ]
    else:
        picked = [array[t, k, area, max_det] for t in thresholds for k in categories]
    return np.array([v for v in picked if v > -1])


@pytest.mark.parametrize(
    "array, thresholds, categories, area, max_det",
    [
        (PRECISION, [0, 1, 2], [0, 1], 0, 2),
        (PRECISION, [2, 0, 2], [1], 1, 0),  # any order, repeats count twice
        (PRECISION, [0], [1], 0, 0),  # all -1: empty
        (PRECISION, [], [0], 0, 0),
        (PRECISION, [0], [], 0, 0),
        (PRECISION[:, ::2], [0, 1], [0, 1], 1, 1),  # strided, aligned
        (np.asfortranarray(PRECISION), [1], [0, 1], 0, 2),
        (RECALL, [0, 1, 2], [0, 1], 0, 0),  # NaN is dropped
        (np.zeros((1, 0, 1, 1, 1)), [0], [0], 0, 0),
    ],
)
def test_selection_matches_reference(array, thresholds, categories, area, max_det):
    out = _korrel.summary_values(array, thresholds, categories, area, max_det)
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, reference(array, thresholds, categories, area, max_det))


def test_errors():
    with pytest.raises(TypeError) as excinfo:
        _korrel.summary_values(PRECISION.astype(np.float32), [0], [0], 0, 0)
    assert notes_of(excinfo.value) == conversion_notes("array")
    with pytest.raises(TypeError) as excinfo:
        _korrel.summary_values(PRECISION, "0", [0], 0, 0)
    assert notes_of(excinfo.value) == conversion_notes("thresholds")
    cases = [
        (np.zeros((2, 2, 2)), [0], [0], 0, 0, "summary array must have four or five axes"),
        (PRECISION, [0], [0], 2, 0, "summary selection is outside the array"),
        (PRECISION, [3], [0], 0, 0, "summary selection is outside the array"),
        (PRECISION, [0], [2], 0, 0, "summary selection is outside the array"),
        (RECALL, [0], [0], 0, 3, "summary selection is outside the array"),
    ]
    for *arguments, message in cases:
        with pytest.raises(ValueError) as excinfo:
            _korrel.summary_values(*arguments)
        assert str(excinfo.value) == message


def test_unaligned_array_is_refused():
    raw = np.zeros(8 * 16 + 1, dtype=np.uint8)[1:].view(np.float64).reshape(1, 1, 1, 16)
    assert not raw.flags.aligned
    with pytest.raises(ValueError) as excinfo:
        _korrel.summary_values(raw, [0], [0], 0, 0)
    assert str(excinfo.value) == "summary array must be aligned"
