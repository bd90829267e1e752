"""What long-running and hostile callers need: odd inputs refused instead of
silently misread, out-of-memory as MemoryError, calls that a signal can stop,
files read without the interpreter lock, and the module's interpreter slots."""

import array
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tallyframe import _korrel

BOX = [[0, 0, 2, 2]]
RLE = {"size": [4, 4], "counts": b"05;"}  # pixels 0-4 of a 4 x 4 mask

SIDES = "mask height and width must be below 2**32"
PIXELS = "mask height times width must be below 2**32"
COMPRESSED = "uncompressed RLE 'counts' must be a list of ints, not a counts string"


# ---- sizes an Rle cannot hold


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _korrel.decode([{"size": [2**32 + 2, 3], "counts": [6]}]), SIDES),
        (lambda: _korrel.area([{"size": (3, 2**32), "counts": b"6"}]), SIDES),
        (lambda: _korrel.toBbox([{"size": np.array([2, 2**33]), "counts": [6]}]), SIDES),
        (lambda: _korrel.decode([{"size": [65536, 65536], "counts": [1]}]), PIXELS),
        (lambda: _korrel.merge([{"size": [2**31, 2], "counts": b""}]), PIXELS),
        (lambda: _korrel.toBoundary([{"size": [2**32 - 1, 2**32 - 1], "counts": [5]}]), PIXELS),
        (lambda: _korrel.frBbox(BOX, 100000, 100000), PIXELS),
        (lambda: _korrel.frPoly([[0, 0, 1, 0, 1, 1]], 65536, 65536), PIXELS),
        (lambda: _korrel.frPyObjects([0, 0, 2, 2], 2**16, 2**16), PIXELS),
        (lambda: _korrel.frPyObjects(BOX, 2**16, 2**16), PIXELS),
        (lambda: _korrel.frUncompressedRLE([{"size": [2**32 + 2, 1], "counts": [2]}], 0, 0), SIDES),
        (lambda: _korrel.frPyObjects({"size": [2**17, 2**17], "counts": [2]}, 4, 4), PIXELS),
    ],
)
def test_sizes_beyond_32_bit_runs_are_refused(call, message):
    with pytest.raises(OverflowError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_encode_refuses_more_pixels_than_a_run_holds():
    # A zero-byte view of 2**16 x 2**16 pixels: nothing to allocate, but no u32 run fits it.
    mask = np.lib.stride_tricks.as_strided(
        np.zeros(1, np.uint8), shape=(2**16, 2**16, 1), strides=(0, 0, 0)
    )
    with pytest.raises(OverflowError) as excinfo:
        _korrel.encode(mask)
    assert str(excinfo.value) == PIXELS


def test_largest_sizes_that_fit_are_kept():
    assert _korrel.frBbox(BOX, 65535, 65537)[0]["size"] == [65535, 65537]
    assert _korrel.area([{"size": [2**32 - 1, 1], "counts": [1, 2]}]).tolist() == [2]


def test_evaluator_refuses_mask_images_beyond_32_bit_runs():
    gt = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2], "area": 4, "iscrowd": 0}]
    args = ([1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True, "segm", [])
    with pytest.raises(OverflowError) as excinfo:
        _korrel.Evaluator(gt, [], {1: (100000, 100000)}, *args)
    assert str(excinfo.value) == PIXELS
    _korrel.Evaluator(gt, [], {1: (100000, 100000)}, *args[:7], "bbox", [])  # no masks: fine


# ---- compressed and uncompressed counts


@pytest.mark.parametrize("counts", [b"05;", "05;", bytearray(b"05;"), memoryview(b"05;")])
def test_uncompressed_paths_refuse_counts_strings(counts):
    item = {"size": [4, 4], "counts": counts}
    for call in (
        lambda: _korrel.frUncompressedRLE([item], 4, 4),
        lambda: _korrel.frPyObjects(item, 4, 4),
        lambda: _korrel.frPyObjects([item], 4, 4),
    ):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == COMPRESSED


@pytest.mark.parametrize(
    "counts",
    [
        bytearray(b"05;"),
        memoryview(b"05;"),
        memoryview(b"0x5y;z")[::2],  # not contiguous
        memoryview(bytearray(b"05;")).cast("c"),
    ],
)
def test_bytes_like_counts_are_compressed(counts):
    rle = {"size": [4, 4], "counts": counts}
    assert _korrel.merge([rle]) == RLE
    assert _korrel.area([rle]).tolist() == [5]
    gt = {"id": 1, "image_id": 1, "category_id": 1, "area": 5, "iscrowd": 0}
    dt = dict(gt, score=1.0, segmentation={"size": [4, 4], "counts": [0, 4, 12]})
    args = ({1: (4, 4)}, [1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True, "segm", [])
    detections, _ = _korrel.Evaluator([dict(gt, segmentation=rle)], [dt], *args).per_instance()
    assert detections["iou"].tolist() == [0.8]


def test_wider_memoryviews_stay_run_lengths():
    runs = memoryview(array.array("I", [0, 5, 11]))
    assert _korrel.merge([{"size": [4, 4], "counts": runs}]) == RLE


# ---- iou crowd flags


@pytest.mark.parametrize(
    "gt, iscrowd, error, message",
    [
        (BOX, [], ValueError, "iou(iscrowd=) must have the same length as gt"),
        (BOX, [0, 1], ValueError, "iou(iscrowd=) must have the same length as gt"),
        ([RLE, RLE], [1], ValueError, "iou(iscrowd=) must have the same length as gt"),
        (BOX, [256], OverflowError, "Python integer 256 out of bounds for uint8"),
        (BOX, [-1], OverflowError, "Python integer -1 out of bounds for uint8"),
    ],
)
def test_iou_crowd_flags_must_match_the_ground_truth(gt, iscrowd, error, message):
    dt = BOX if gt is BOX else [RLE]
    with pytest.raises(error) as excinfo:
        _korrel.iou(dt, gt, iscrowd)
    assert str(excinfo.value) == message


# ---- out of memory


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout, stderr)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


def under_address_sanitizer():
    # The sanitizer runtime is preloaded into the interpreter for such builds.
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(under_address_sanitizer(), reason="AddressSanitizer reserves far more")
def test_out_of_memory_is_a_memory_error_across_the_mask_worker():
    # A 65535 x 65535 boundary needs 4 GiB of pixels; the address space allows 2 GiB.
    code = """
        import resource
        from tallyframe import _korrel
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
        gt = [{"id": i, "image_id": 1, "category_id": 1, "bbox": [0, 0, 9, 9], "area": 81,
               "iscrowd": 0} for i in range(1, 65)]
        args = ({1: (65535, 65535)}, [1], [1], [0.5], [0.0, 1.0], [100], [[0, 1e10]], True)
        for call in (
            lambda: _korrel.toBoundary([{"size": [65535, 65535], "counts": [0, 5]}]),
            lambda: _korrel.Evaluator(gt[:1], [], *args, "boundary", []),
            lambda: _korrel.Evaluator(gt, [], *args, "boundary", []),  # on the pool
        ):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        print(_korrel.area([{"size": [4, 4], "counts": [1, 2]}]))
    """
    assert run_child(code)[:2] == (0, "MemoryError\n" * 3 + "[2]\n")


# ---- interpreters


def test_importing_in_a_sub_interpreter_fails_cleanly():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter helper in this build")
    # The extension alone, by its file: the package would import NumPy, which has its
    # own opinion of sub-interpreters.
    code = f"""
        import _testcapi
        sub = '''
        import importlib.util
        spec = importlib.util.spec_from_file_location("tallyframe._korrel", {_korrel.__file__!r})
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as error:
            print("ImportError", "subinterpreters" in str(error))
        '''
        print(_testcapi.run_in_subinterp(sub))
        from tallyframe import _korrel
        print(_korrel.area([{{"size": [4, 4], "counts": [1, 2]}}]))
    """
    assert run_child(code)[:2] == (0, "ImportError True\n0\n[2]\n")
