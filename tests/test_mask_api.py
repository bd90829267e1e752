"""The mask API geometry functions: merge, area, toBbox, iou, frBbox, frPoly,
frUncompressedRLE, frPyObjects and toBoundary."""

import numpy as np
import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel

# Two 4 x 4 masks: A covers rows/columns 0-1, B rows/columns 1-2.
A = {"size": [4, 4], "counts": [0, 2, 2, 2, 10]}
B = {"size": [4, 4], "counts": [5, 2, 2, 2, 5]}
WIDE = {"size": [4, 5], "counts": [0, 2, 2, 2, 14]}  # A's pixels in a 4 x 5 image


def compressed(counts, h=4, w=4):
    """The RLE dict our codec produces for uncompressed counts."""
    return _korrel.frUncompressedRLE([{"size": [h, w], "counts": counts}], h, w)[0]


EMPTY = {"size": [0, 0], "counts": b""}
# Pixels 1-2 set, written with empty runs in the middle (uncompressed counts allow it).
EMPTY_RUNS = {"size": [4, 4], "counts": [1, 0, 0, 2, 13]}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _korrel.merge([]), EMPTY),
        (lambda: _korrel.merge([A], intersect=True), compressed(A["counts"])),
        (lambda: _korrel.merge([A, B]), compressed([0, 2, 2, 3, 2, 2, 5])),
        (lambda: _korrel.merge([A, B], 1), compressed([5, 1, 10])),
        (
            lambda: _korrel.merge(rle_objs=[A, B], intersect=False),
            compressed([0, 2, 2, 3, 2, 2, 5]),
        ),
        (lambda: _korrel.merge([A, B], -7), compressed([5, 1, 10])),  # any non-zero intersects
        (lambda: _korrel.merge([A, WIDE]), EMPTY),
        (
            lambda: _korrel.merge([A, {"size": [4, 4], "counts": b""}]),
            {"size": [4, 4], "counts": b""},
        ),
        (lambda: _korrel.merge(iter([B, A])), compressed([0, 2, 2, 3, 2, 2, 5])),
        (
            lambda: _korrel.merge([EMPTY_RUNS, EMPTY_RUNS]),
            compressed([1, 0, 0, 2, 13]),
        ),  # not cut short
        (lambda: _korrel.frPyObjects([0, 0, 2, 2], 4, 4), compressed([0, 2, 2, 2, 10])),
        (lambda: _korrel.frPyObjects([[0, 0, 2, 2]], 4, 4), [compressed([0, 2, 2, 2, 10])]),
        (
            lambda: _korrel.frPyObjects([[0, 0, 4, 0, 4, 4]], 4, 4),
            [compressed([4, 1, 3, 2, 2, 3, 1])],
        ),
        (lambda: _korrel.frPyObjects([0, 0, 4, 0, 4, 4, 0, 4], 4, 4), compressed([0, 16])),
        (
            lambda: _korrel.frPyObjects({"size": [4, 4], "counts": [16]}, 4, 4),
            {"size": [4, 4], "counts": b"`0"},
        ),
        (
            lambda: _korrel.frPyObjects([{"size": [4, 4], "counts": [16]}], 9, 9),
            [{"size": [4, 4], "counts": b"`0"}],
        ),
        (lambda: _korrel.frPyObjects([], 4, 4), []),
        (
            lambda: _korrel.frPyObjects(np.array([[1.0, 1, 2, 2]]), 4, 4),
            [compressed([5, 2, 2, 2, 5])],
        ),
        (
            lambda: _korrel.frPyObjects(np.array([[1, 1, 2, 2]]), 4, 4),
            [compressed([5, 2, 2, 2, 5])],
        ),
        (lambda: _korrel.frPyObjects((0.5, 0.5, 1, 1), 4, 4), compressed([5, 1, 10])),
        (
            lambda: _korrel.frBbox([[0, 0, 2, 2], [1, 1, 0, 2]], 4, 4),
            [compressed([0, 2, 2, 2, 10]), compressed([16])],
        ),
        (lambda: _korrel.frBbox(np.zeros((0, 4)), 4, 4), []),
        (lambda: _korrel.frBbox([], 4, 4), []),
        (
            lambda: _korrel.frPoly([[0, 0, 4, 0, 4, 4, 0, 4], [], [1, 1]], 4, 4),
            [compressed([0, 16]), compressed([16]), compressed([16])],
        ),
        (lambda: _korrel.frPoly([], 4, 4), []),
        (
            lambda: _korrel.frUncompressedRLE([{"size": [4, 4, 9], "counts": [6, 10]}], 0, 0),
            [{"size": [4, 4], "counts": b"6:"}],
        ),
        (
            lambda: _korrel.toBoundary([{"size": [4, 4], "counts": [0, 16]}]),
            [compressed([0, 5, 2, 2, 2, 5])],
        ),
        (
            lambda: _korrel.toBoundary([{"size": [0, 3], "counts": [0, 5]}], dilation_ratio=0.5),
            [{"size": [0, 3], "counts": b"05"}],
        ),
        (lambda: _korrel.toBoundary([]), []),
    ],
)
def test_results(call, expected):
    assert call() == expected


def test_area_and_bbox_arrays():
    areas = _korrel.area([A, B, {"size": [4, 4], "counts": [16]}])
    assert areas.dtype == np.uint32 and areas.tolist() == [4, 4, 0]
    assert _korrel.area([]).dtype == np.uint32 and _korrel.area([]).shape == (0,)
    boxes = _korrel.toBbox([A, B, {"size": [4, 4], "counts": [3, 6, 7]}])
    assert boxes.dtype == np.float64 and boxes.flags.c_contiguous and boxes.flags.writeable
    assert boxes.tolist() == [[0, 0, 2, 2], [1, 1, 2, 2], [0, 0, 3, 4]]
    assert _korrel.toBbox([]).shape == (0, 4)


# area reads compressed counts in place; every form gives the area of the decoded mask
# and every bad form the error of the decoding conversion.
@pytest.mark.parametrize(
    "counts", [b"0T3", "0T3", [0, 100], b"", "", [], b"\xb01", "\ud800", 5, [1, -1], (0, 100)]
)
def test_area_agrees_with_decoding_for_every_counts_form(counts):
    rle = {"size": [10, 10], "counts": counts}
    try:
        expected = int(_korrel.decode([rle]).sum())
    except Exception as error:
        with pytest.raises(type(error)) as excinfo:
            _korrel.area([rle])
        assert str(excinfo.value) == str(error)
    else:
        assert _korrel.area([rle]).tolist() == [expected]


@pytest.mark.parametrize(
    "dt, gt, iscrowd, expected",
    [
        ([[0, 0, 10, 10]], [[5, 5, 10, 10]], [1], [[0.25]]),
        ([[0, 0, 10, 10]], [[5, 5, 10, 10]], [0], [[25 / 175]]),
        ([[0, 0, 10, 10]], [[5, 5, 10, 10]], [255], [[0.25]]),  # any non-zero flag
        ([[0, 0, 10, 10]], [[5, 5, 10, 10]], [True], [[0.25]]),
        (
            [[0, 0, 10, 10]],
            [[5, 5, 10, 10], [5, 5, 10, 10]],
            [1, 0],
            [[0.25, 25 / 175]],
        ),
        ([[0, 0, 10, 10], [10, 0, 5, 5]], [[0, 0, 10, 10]], [0], [[1.0], [0.0]]),  # touching: 0
        (np.array([[0, 0, 10, 10.0]]), np.array([[5, 5, 10, 10.0]])[:, ::1], (1,), [[0.25]]),
        ([A], [B], [0], [[1 / 7]]),
        ([A], [B], [1], [[0.25]]),
        ([B], [A], [1], [[0.25]]),
        ([A, B], [A, B, WIDE], [0, 0, 0], [[1, 1 / 7, -1], [1 / 7, 1, -1]]),  # sizes differ: -1
        ([{"size": [4, 5], "counts": [18, 2]}], [A], [0], [[0.0]]),  # disjoint boxes: 0
        ([{"size": [4, 4], "counts": b""}], [A], [0], [[0.0]]),
        ([EMPTY_RUNS], [EMPTY_RUNS], [0], [[1.0]]),
    ],
)
def test_iou(dt, gt, iscrowd, expected):
    result = _korrel.iou(dt, gt, iscrowd)
    assert result.dtype == np.float64 and result.flags.c_contiguous
    assert result.shape == np.shape(expected)
    np.testing.assert_array_equal(result, expected)


def test_iou_of_nothing_is_an_empty_list_without_reading_iscrowd():
    assert _korrel.iou([], [A], 5) == []
    assert _korrel.iou([[0, 0, 1, 1]], [], None) == []
    assert _korrel.iou([[0, 0, 1, 1]], np.zeros((0, 4)), 5) == []


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: _korrel.frBbox([{"size": [1, 1], "counts": b"1"}], 4, 4),
            TypeError,
            "expected bounding boxes",
        ),
        (
            lambda: _korrel.frBbox([[0, 0, 2]], 4, 4),
            ValueError,
            "list input can be bounding box (Nx4) or RLEs ([RLE])",
        ),
        (
            lambda: _korrel.frBbox([[0, 0, 2, 2], "abcd"], 4, 4),
            ValueError,
            "list input can be bounding box (Nx4) or RLEs ([RLE])",
        ),
        (
            lambda: _korrel.frBbox([5], 4, 4),
            ValueError,
            "list input can be bounding box (Nx4) or RLEs ([RLE])",
        ),
        (
            lambda: _korrel.frBbox(np.zeros((2, 3)), 4, 4),
            ValueError,
            "numpy ndarray input is only for *bounding boxes* and should have Nx4 dimension",
        ),
        (
            lambda: _korrel.frPyObjects(np.zeros(4), 4, 4),
            ValueError,
            "numpy ndarray input is only for *bounding boxes* and should have Nx4 dimension",
        ),
        (
            lambda: _korrel.iou([[0, 0, 1, 1]], [A], [0]),
            TypeError,
            "The dt and gt should have the same data type, either RLEs, list or np.ndarray",
        ),
        (
            lambda: _korrel.iou([A], np.zeros((1, 4)), [0]),
            TypeError,
            "The dt and gt should have the same data type, either RLEs, list or np.ndarray",
        ),
        (
            lambda: _korrel.iou([[0, 0, 1, 1]], [[0, 0, 1, 1]], [0.5]),
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        (lambda: _korrel.iou([A], [B], 3), TypeError, "'int' object is not iterable"),
        (
            lambda: _korrel.iou([A, 5], [B], [0]),
            TypeError,
            "expected an RLE dict with 'size' and 'counts'",
        ),
        (
            lambda: _korrel.frPyObjects({"size": [4, 4]}, 4, 4),
            TypeError,
            "input type is not supported.",
        ),
        (
            lambda: _korrel.frPyObjects({"counts": [16]}, 4, 4),
            TypeError,
            "input type is not supported.",
        ),
        (
            lambda: _korrel.frPyObjects("x", 4, 4),
            TypeError,
            "a str is not accepted where a sequence is required",
        ),
        (lambda: _korrel.frPyObjects(5, 4, 4), TypeError, "'int' object is not iterable"),
        (
            lambda: _korrel.frPyObjects([object()], 4, 4),
            TypeError,
            "object of type 'object' has no len()",
        ),
        (
            lambda: _korrel.frPyObjects({"size": [4], "counts": [16]}, 4, 4),
            ValueError,
            "RLE 'size' must be [h, w]",
        ),
        (
            lambda: _korrel.frUncompressedRLE([{"size": [4], "counts": [4]}], 0, 0),
            ValueError,
            "RLE 'size' must be [h, w]",
        ),
        (
            lambda: _korrel.frUncompressedRLE([[16]], 0, 0),
            TypeError,
            "expected uncompressed RLE dicts",
        ),
        (
            lambda: _korrel.frUncompressedRLE([{"counts": [4]}], 0, 0),
            ValueError,
            "RLE dict is missing 'size'",
        ),
        (
            lambda: _korrel.frUncompressedRLE([{"size": [2, 2]}], 0, 0),
            ValueError,
            "RLE dict is missing 'counts'",
        ),
        (
            lambda: _korrel.frUncompressedRLE([{"size": [2, 2], "counts": "4"}], 0, 0),
            ValueError,
            "uncompressed RLE 'counts' must be a list of ints, not a counts string",
        ),
        (
            lambda: _korrel.frPoly([[0, 0, 1, 1], "0011"], 4, 4),
            TypeError,
            "a str is not accepted where a sequence is required",
        ),
        (lambda: _korrel.merge([5]), TypeError, "expected an RLE dict with 'size' and 'counts'"),
        (lambda: _korrel.area([{"counts": b""}]), ValueError, "RLE dict is missing 'size'"),
        (
            lambda: _korrel.toBbox([{"size": [1, 1], "counts": 5}]),
            TypeError,
            "RLE 'counts' must be bytes, str, or a list of ints",
        ),
        (
            lambda: _korrel.toBoundary([{"size": [1, 2, 3], "counts": b""}]),
            ValueError,
            "RLE 'size' must be [h, w]",
        ),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    assert type(excinfo.value) is error
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "call, error, parameter",
    [
        (lambda: _korrel.frBbox([[0, 0, 1, 1]], -1, 4), OverflowError, "h"),
        (lambda: _korrel.frBbox([[0, 0, 1, 1]], 4, "4"), TypeError, "w"),
        (lambda: _korrel.frPoly([], 2**32, 4), OverflowError, "h"),
        (lambda: _korrel.frUncompressedRLE([], 0, 1.0), TypeError, "_w"),
        (lambda: _korrel.frPyObjects([], None, 4), TypeError, "h"),
        (lambda: _korrel.merge([A], intersect=1.5), TypeError, "intersect"),
        (lambda: _korrel.toBoundary([A], dilation_ratio="0.1"), TypeError, "dilation_ratio"),
    ],
)
def test_scalar_conversions_carry_the_parameter_note(call, error, parameter):
    with pytest.raises(error) as excinfo:
        call()
    assert notes_of(excinfo.value) == conversion_notes(parameter)


def test_scalars_convert_before_the_lists():
    # h fails before bb is looked at; intersect before rle_objs; the ratio before the list.
    with pytest.raises(OverflowError):
        _korrel.frBbox("not boxes", -1, 4)
    with pytest.raises(TypeError) as excinfo:
        _korrel.merge([5], intersect="x")
    assert notes_of(excinfo.value) == conversion_notes("intersect")
    with pytest.raises(TypeError) as excinfo:
        _korrel.toBoundary([5], dilation_ratio=None)
    assert notes_of(excinfo.value) == conversion_notes("dilation_ratio")


def test_boundary_ratio_decides_the_passes():
    # A 5 x 5 square in a 9 x 9 image: ratio 0.02 keeps its outer ring, 0.2 all of it.
    mask = np.zeros((9, 9, 1), dtype=np.uint8, order="F")
    mask[2:7, 2:7] = 1
    (square,) = _korrel.encode(mask)
    ring = compressed([20, 5, 4, 1, 3, 1, 4, 1, 3, 1, 4, 1, 3, 1, 4, 5, 20], 9, 9)
    assert _korrel.toBoundary([square]) == [ring]
    assert _korrel.toBoundary([square], 0.0) == [ring]
    assert _korrel.toBoundary([square], dilation_ratio=float("nan")) == [ring]
    assert _korrel.toBoundary([square], 0.2) == [square]


def test_arguments_are_left_unchanged():
    polygons = [[0.0, 0.0, 4.0, 0.0, 4.0, 4.0]]
    uncompressed = [{"size": [4, 4], "counts": [0, 16]}]
    boxes = np.array([[0.0, 0.0, 2.0, 2.0]])
    _korrel.frPyObjects(polygons, 4, 4)
    _korrel.frPyObjects(uncompressed, 4, 4)
    _korrel.iou(boxes, boxes, [0])
    assert polygons == [[0.0, 0.0, 4.0, 0.0, 4.0, 4.0]]
    assert uncompressed == [{"size": [4, 4], "counts": [0, 16]}]
    assert boxes.tolist() == [[0.0, 0.0, 2.0, 2.0]]


class ClaimsHugeLength:
    """A sequence of six numbers whose __len__ claims 2**61 of them."""

    def __len__(self):
        return 2**61

    def __getitem__(self, i):
        return [0, 0, 1, 0, 1, 1][i]


@pytest.mark.parametrize(
    "call",
    [
        lambda: _korrel.frPoly([ClaimsHugeLength()], 4, 4),
    ],
)
def test_sizes_too_large_to_allocate_are_memory_errors(call):
    # as list() reports them, not as an internal fault
    with pytest.raises(MemoryError):
        call()
