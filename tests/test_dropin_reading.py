"""How the drop-ins read their files: once, with the errors a pycocotools user
catches, and with a bounded decompression of ``.gz`` files."""

import contextlib
import errno
import gzip
import io
import json
import os
import subprocess
import sys
import tracemalloc
import zlib

import pytest

import tallyframe.coco as tc
from tallyframe import _korrel
from tallyframe.lvis import LVIS, LVISResults

GT = {
    "images": [{"id": 1, "width": 10, "height": 10}, {"id": 2, "width": 10, "height": 10}],
    "categories": [{"id": 1, "name": "a", "frequency": "f"}],
    "annotations": [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "area": 4, "iscrowd": 0},
        {"id": 2, "image_id": 2, "category_id": 1, "bbox": [2, 2, 3, 3], "area": 9, "iscrowd": 0},
    ],
}
RESULTS = [{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.5}]
MALFORMED = '{"images": [1,\n 2,, 3]}'


def coco(path):
    with contextlib.redirect_stdout(io.StringIO()):
        return tc.COCO(path)


def coco_results(path):
    return coco(_gt_path(path)).loadRes(path)


def _gt_path(results_path):
    path = os.path.join(os.path.dirname(results_path), "gt-for-results.json")
    with open(path, "w") as handle:
        json.dump(GT, handle)
    return path


def lvis_results(path):
    return LVISResults(LVIS(_gt_path(path)), path)


READERS = {"COCO": coco, "LVIS": LVIS, "read_json": tc.read_json}


def dataset_of(loaded):
    return loaded if isinstance(loaded, dict) else loaded.dataset


# ---- Errors, as pycocotools' users catch them


@pytest.mark.parametrize("read", [coco, LVIS, tc.read_json, coco_results, lvis_results])
@pytest.mark.parametrize("name", ["bad.json", "bad.json.gz"])
def test_malformed_json_is_a_json_decode_error_with_its_position(write, read, name):
    content = MALFORMED.encode()
    path = write(gzip.compress(content) if name.endswith(".gz") else content, name)
    with pytest.raises(json.JSONDecodeError, match="^expected value at line 2 column 4$") as caught:
        read(path)
    assert (caught.value.lineno, caught.value.colno, caught.value.filename) == (2, 4, path)
    assert isinstance(caught.value, tc.JSONError)


@pytest.mark.parametrize("read", [coco, LVIS])
def test_results_list_as_ground_truth_says_the_files_look_swapped(write, read):
    path = write(json.dumps(RESULTS))
    wanted = "a JSON object" if read is coco else "an LVIS dataset object"
    with pytest.raises(AssertionError) as caught:  # what pycocotools and lvis-api raise
        read(path)
    assert str(caught.value) == (
        f"annotation file does not have correct format: expected {wanted}, got a list, "
        "which is what results files hold: are the ground truth and the results swapped?"
    )
    assert isinstance(caught.value, TypeError)


@pytest.mark.parametrize("read", READERS.values(), ids=READERS)
@pytest.mark.parametrize(
    ("name", "error", "code"),
    [
        ("missing.json", FileNotFoundError, errno.ENOENT),
        ("missing.json.gz", FileNotFoundError, errno.ENOENT),
        ("folder", IsADirectoryError, errno.EISDIR),
        ("folder.gz", IsADirectoryError, errno.EISDIR),
    ],
)
def test_unreadable_files_raise_the_class_of_their_errno(tmp_path, read, name, error, code):
    path = str(tmp_path / name)
    if name.startswith("folder"):
        os.mkdir(path)
    with pytest.raises(error) as caught:
        read(path)
    assert (caught.value.errno, caught.value.filename) == (code, path)


def test_deep_nesting_is_the_readers_value_error_not_a_recursion_error(write):
    path = write("[" * 100_000 + "]" * 100_000)
    for read in READERS.values():
        with pytest.raises(ValueError, match="^recursion limit exceeded at line 1 column 128$"):
            read(path)


@pytest.mark.parametrize("read", READERS.values(), ids=READERS)
@pytest.mark.parametrize(
    ("name", "text"),
    [
        ("plain.json", json.dumps(GT)),
        ("nan.json", json.dumps(GT).replace('"area": 4', '"area": NaN')),
        ("string-ids.json", json.dumps(GT).replace('"image_id": 1', '"image_id": "one"')),
        ("deep.json", json.dumps(dict(GT, nested=[[[[[[[[[]]]]]]]]] * 30))),
    ],
)
def test_documents_load_as_json_loads_them(write, read, name, text):
    path = write(text, name)
    expected = json.loads(text)
    for source in (path, path.encode()):  # a bytes path, as pycocotools takes it
        loaded = dataset_of(read(source))
        assert json.dumps(loaded, sort_keys=True) == json.dumps(expected, sort_keys=True)


# ---- One read per file


@pytest.mark.parametrize("reader", ["tc.COCO", "LVIS", "tc.read_json"])
@pytest.mark.parametrize(
    "text",
    [
        json.dumps(GT),
        json.dumps(GT).replace('"image_id": 1', '"image_id": "one"'),
        json.dumps(GT).replace('"area": 4', '"area": NaN'),
    ],
    ids=["store", "objects", "json"],
)
def test_standard_input_is_read_once(reader, text):
    script = (
        "import json, tallyframe.coco as tc\n"
        "from tallyframe.lvis import LVIS\n"
        f"loaded = {reader}('/dev/stdin')\n"
        "data = loaded if isinstance(loaded, dict) else loaded.dataset\n"
        "print(json.dumps(data, sort_keys=True))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], input=text, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == json.dumps(json.loads(text), sort_keys=True)


def test_a_malformed_file_is_not_copied_into_python(write):
    # The reader refuses it from its own buffer; neither the bytes nor a str of
    # them, nor objects for the part before the fault, reach Python's allocator.
    annotation = json.dumps(GT["annotations"][0])
    text = '{"annotations": [' + ",".join([annotation] * 100_000) + ",,]}"
    path = write(text)
    tracemalloc.start()
    try:
        with pytest.raises(json.JSONDecodeError):
            coco(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < len(text) / 4


def test_load_document_returns_what_it_could_read():
    assert _korrel.load_document(b'{"a": [1]}', None) == ({"a": [1]}, None)
    dataset, store = _korrel.load_document(json.dumps(GT).encode())
    assert (dataset["annotations"], store.annotation_count) == (None, 2)
    text, refusal = _korrel.load_document(bytearray(b'{"a": NaN}'), None)
    assert (text, type(refusal), str(refusal)) == (
        '{"a": NaN}',
        ValueError,
        "expected value at line 1 column 7",
    )
    with pytest.raises(ValueError, match="^expected value at line 1 column 10$"):
        _korrel.load_document(b'{"a": [1,,2]}', None)
    with pytest.raises(TypeError):
        _korrel.load_document(1)


# ---- .gz files


def test_gzip_limit_defaults_to_two_gib():
    assert tc.GZIP_MAX_BYTES == 2 * 1024**3


@pytest.mark.parametrize("read", [coco, LVIS])
def test_gzip_reads_as_the_plain_file(write, read):
    text = json.dumps(GT)
    plain = read(write(text, "gt.json"))
    for name, content in [
        ("gt.json.gz", gzip.compress(text.encode())),
        ("members.json.gz", gzip.compress(text[:50].encode()) + gzip.compress(text[50:].encode())),
        ("not-compressed.json.gz", text.encode()),  # pycocotools reads it as it is
    ]:
        loaded = read(write(content, name))
        assert dataset_of(loaded) == dataset_of(plain)


def bomb(size):
    """A .gz of valid JSON that decompresses to about `size` bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    body = b"0," * (size // 2)
    return packer.compress(b"[" + body + b"0]") + packer.flush()


@pytest.mark.parametrize("read", [coco, LVIS, tc.read_json, coco_results, lvis_results])
def test_gzip_beyond_the_limit_is_refused_as_a_stream(write, monkeypatch, read):
    monkeypatch.setattr(tc, "GZIP_MAX_BYTES", 1 << 20)
    path = write(bomb(64 << 20), "bomb.json.gz")
    tracemalloc.start()
    try:
        with pytest.raises(tc.DecompressionError) as caught:
            read(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(caught.value) == (
        "decompresses to more than 1048576 bytes, the limit for .gz files "
        "(tallyframe.coco.GZIP_MAX_BYTES)"
    )
    assert caught.value.filename == path
    assert isinstance(caught.value, ValueError)
    assert peak < 8 << 20


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (
            gzip.compress(json.dumps(GT).encode())[:-12],
            "the gzip data ends before its end marker: the file is truncated",
        ),
        (
            gzip.compress(json.dumps(GT).encode())[:10] + b"\xff" * 40,
            "not valid gzip data (Error -3 while decompressing data: invalid block type)",
        ),
    ],
    ids=["truncated", "corrupt"],
)
def test_broken_gzip_is_one_decompression_error(write, content, message):
    path = write(content, "gt.json.gz")
    for read in READERS.values():
        with pytest.raises(tc.DecompressionError) as caught:
            read(path)
        assert (str(caught.value), caught.value.filename) == (message, path)
