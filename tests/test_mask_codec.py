"""encode / decode and the RLE dict forms they share with the rest of the mask API."""

import numpy as np
import pytest

from tallyframe import _korrel


def column(counts):
    """A one-column mask (h = sum of counts, w = 1) with the given run lengths."""
    values = np.concatenate([np.full(c, i % 2, dtype=np.uint8) for i, c in enumerate(counts)])
    return values.reshape(-1, 1, 1)


@pytest.mark.parametrize(
    "counts, text",
    [([3, 2, 5], b"325"), ([0, 100], b"0T3"), ([10, 20, 30, 5], b":d0n0A"), ([6], b"6")],
)
def test_counts_string_examples(counts, text):
    (rle,) = _korrel.encode(column(counts))
    assert rle == {"size": [sum(counts), 1], "counts": text}
    assert list(rle) == ["size", "counts"]
    # the same counts given as text, as bytes and uncompressed decode alike
    for given in (text, text.decode(), counts):
        assert (
            _korrel.decode([{"size": [sum(counts), 1], "counts": given}]) == column(counts)
        ).all()


@pytest.mark.parametrize(
    "pixels, counts",
    [([0, 2, 1, 1], [1, 1, 2]), ([1, 1, 0], [0, 2, 1]), ([], [0])],
)
def test_encode_compares_bytes_by_value(pixels, counts):
    mask = np.array(pixels, dtype=np.uint8).reshape(-1, 1, 1)
    (rle,) = _korrel.encode(mask)
    (expected,) = (
        _korrel.encode(column(counts)) if counts != [0] else [{"size": [0, 1], "counts": b"0"}]
    )
    assert rle["counts"] == expected["counts"]


def test_encode_shapes_and_empty_masks():
    assert _korrel.encode(np.zeros((2, 3, 1), np.uint8)) == [{"size": [2, 3], "counts": b"6"}]
    assert _korrel.encode(np.zeros((4, 5, 0), np.uint8)) == []
    assert _korrel.encode(np.zeros((0, 5, 2), np.uint8)) == [{"size": [0, 5], "counts": b"0"}] * 2
    with pytest.raises(ValueError) as excinfo:
        _korrel.encode(np.zeros((2, 3), np.uint8))
    assert str(excinfo.value) == "mask must be a 3-D (h, w, n) uint8 array"


def random_masks(rng, h, w, n):
    masks = np.zeros((h, w, n), dtype=np.uint8)
    for k in range(n):
        for _ in range(rng.integers(0, 4)):
            y0, x0 = rng.integers(0, max(h, 1), 2) if h and w else (0, 0)
            masks[y0 : y0 + rng.integers(1, 80), x0 : x0 + rng.integers(1, 80), k] = 1
        if rng.random() < 0.3:
            masks[..., k] |= (rng.random((h, w)) < 0.05).astype(np.uint8)
    return masks


@pytest.mark.parametrize(
    "shape", [(1, 1, 1), (7, 3, 2), (480, 640, 3), (33, 65, 4), (0, 4, 2), (5, 0, 1), (6, 6, 0)]
)
def test_round_trip_in_every_memory_order(shape):
    rng = np.random.default_rng(sum(shape))
    masks = random_masks(rng, *shape)
    fortran = np.asfortranarray(masks)
    strided = np.zeros((shape[0] * 2, shape[1] * 3, shape[2]), np.uint8)[::2, ::3]
    strided[...] = masks
    expected = _korrel.encode(fortran)
    assert _korrel.encode(np.ascontiguousarray(masks)) == expected
    assert _korrel.encode(strided) == expected
    if shape[2] == 0:
        return
    back = _korrel.decode(expected)
    assert back.shape == shape and back.dtype == np.uint8 and back.flags.f_contiguous
    assert (back == masks).all()


def test_fast_path_agrees_on_long_runs_and_other_byte_values():
    rng = np.random.default_rng(3)
    values = np.repeat(rng.integers(0, 3, 200).astype(np.uint8), rng.integers(1, 90, 200))
    mask = values.reshape(-1, 1, 1)
    (rle,) = _korrel.encode(mask)
    # the bytewise reference: a new run wherever the byte value changes
    changes = np.flatnonzero(np.diff(np.concatenate([[0], values]).astype(np.int16)))
    runs = np.diff(np.concatenate([[0], changes, [values.size]]))
    (expected,) = _korrel.encode(column(list(runs)))
    assert rle["counts"] == expected["counts"]


def test_decode_lays_every_mask_into_the_first_size():
    big = {"size": [2, 2], "counts": [0, 10]}
    small = {"size": [1, 1], "counts": [1]}
    out = _korrel.decode([{"size": [2, 2], "counts": [4]}, big, small])
    assert out.shape == (2, 2, 3)
    assert out[..., 0].sum() == 0 and out[..., 1].sum() == 4 and out[..., 2].sum() == 0


class SizeList(list):
    """A list subclass: "size" read through the generic sequence conversion."""


@pytest.mark.parametrize(
    "size",
    [
        [2, 3],
        (2, 3),
        [True, 3],
        [np.int64(2), 3],
        np.array([2, 3]),
    ],
)
def test_size_forms_agree(size):
    h, w = (int(v) for v in size)
    expected = _korrel.decode([{"size": SizeList([h, w]), "counts": [h * w]}])
    assert _korrel.decode([{"size": size, "counts": [h * w]}]).shape == expected.shape == (h, w, 1)


@pytest.mark.parametrize(
    "size",
    [
        [-1, 2],
        [2, -1],
        [2**64, 2],
        [2, 2**64],
        [2, 2.0],
        (2.5, 2),
        [2, None],
        [4294967298, 3],
        (4294967298, 4294967299),
        [65536, 65536],
    ],
)
def test_size_errors_agree_across_forms(size):
    def error_of(value):
        with pytest.raises(Exception) as excinfo:
            _korrel.decode([{"size": value, "counts": [4]}])
        return type(excinfo.value), str(excinfo.value)

    assert error_of(size) == error_of(SizeList(size))


class NoGetItem(dict):
    def __getitem__(self, key):
        raise AssertionError("the dict's own lookup must be used")


@pytest.mark.parametrize(
    "item, error, message",
    [
        ([1, 2], TypeError, "expected an RLE dict with 'size' and 'counts'"),
        ({"counts": b"0"}, ValueError, "RLE dict is missing 'size'"),
        ({"size": [2, 3, 4], "counts": b"0"}, ValueError, "RLE 'size' must be [h, w]"),
        ({"size": [2, 2]}, ValueError, "RLE dict is missing 'counts'"),
        (
            {"size": [2, 2], "counts": 5},
            TypeError,
            "RLE 'counts' must be bytes, str, or a list of ints",
        ),
        (
            {"size": [2, 2], "counts": [1, -1]},
            TypeError,
            "RLE 'counts' must be bytes, str, or a list of ints",
        ),
        ({"size": "22", "counts": b"4"}, TypeError, None),
        ({"size": [-1, 2], "counts": b"4"}, OverflowError, None),
    ],
)
def test_bad_rle_dicts(item, error, message):
    with pytest.raises(error) as excinfo:
        _korrel.decode([item])
    if message is not None:
        assert str(excinfo.value) == message


def test_dict_subclass_and_iterables_are_accepted():
    item = NoGetItem(size=[2, 2], counts=b"4")
    assert _korrel.decode(iter([item])).shape == (2, 2, 1)
    assert _korrel.decode((item,)).shape == (2, 2, 1)


def test_decode_errors():
    with pytest.raises(IndexError) as excinfo:
        _korrel.decode([])
    assert str(excinfo.value) == "decode() needs at least one RLE"
    with pytest.raises(TypeError):
        _korrel.decode(5)


@pytest.mark.skipif(
    "asan" in __import__("os").environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reports requests beyond its heap itself",
)
def test_decode_of_more_bytes_than_memory_holds_is_a_memory_error():
    # h * w * n is far beyond any memory; in a child process, as a fault here crashes
    import subprocess
    import sys

    code = (
        "from tallyframe import _korrel\n"
        "try:\n"
        "    _korrel.decode([{'size': [65535, 65535], 'counts': [1]}] * 2**20)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "MemoryError\n")


def test_a_size_dropped_from_its_dict_while_being_read_stays_alive():
    # __len__ deletes the dict's reference to the very object being converted; in a
    # child process, as reading a freed object crashes
    import subprocess
    import sys

    code = (
        "from tallyframe import _korrel\n"
        "class Size:\n"
        "    def __init__(self, owner): self.owner = owner\n"
        "    def __getitem__(self, i): return [4, 4][i]\n"
        "    def __len__(self):\n"
        "        del self.owner['size']\n"
        "        self.owner = None\n"
        "        return 2\n"
        "    def __iter__(self): return iter([4, 4])\n"
        "for call in (_korrel.area, lambda items: _korrel.frUncompressedRLE(items, 0, 0)):\n"
        "    d = {'counts': [16]}\n"
        "    d['size'] = Size(d)\n"
        "    print(call([d]))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[0]\n[{'size': [4, 4], 'counts': b'`0'}]\n")


def test_dimensions_beyond_32_bits_are_refused():
    # A zero-size view, so nothing is allocated: the size itself cannot be an RLE size.
    mask = np.lib.stride_tricks.as_strided(
        np.zeros(1, np.uint8), shape=(2**32 + 1, 0, 1), strides=(0, 0, 0)
    )
    with pytest.raises(OverflowError) as excinfo:
        _korrel.encode(mask)
    assert str(excinfo.value) == "mask height and width must be below 2**32"
