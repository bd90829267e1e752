"""Input the native layers used to take wrongly: results without a score, unsorted
caps, ground truth without an area read from a file, malformed counts strings,
indices and sizes out of range, file errors, and a signal pending at the first
NumPy array."""

import errno
import json
import os
import subprocess
import sys

import pytest

import tallyframe.mask as mask_utils
from tallyframe import COCO, COCOeval, _korrel
from tallyframe.distributed import DistributedEvaluation
from tallyframe.lvis import LVIS, LVISEval, LVISResults

IMAGES = [{"id": i, "width": 100, "height": 100} for i in (1, 2)]
CATEGORIES = [{"id": 1, "name": "thing"}]


def box(image_id, bbox, **extra):
    return {"image_id": image_id, "category_id": 1, "bbox": bbox, **extra}


def evaluator(gt, dt, **overrides):
    args = dict(
        img_sizes={1: (100, 100), 2: (100, 100)},
        img_ids=[1, 2],
        cat_ids=[1],
        iou_thrs=[0.5],
        rec_thrs=[0.0, 1.0],
        max_dets=[1, 100],
        area_rng=[[0, 1e10]],
        use_cats=True,
        iou_type="bbox",
        kpt_sigmas=[],
    )
    args.update(overrides)
    return _korrel.Evaluator(gt, dt, **args)


def write_json(write, value, name):
    return write(json.dumps(value), name)


# ---- a result without "score"

GROUND_TRUTH = [
    box(1, [0, 0, 10, 10], id=1, area=100.0, iscrowd=0),
    box(2, [20, 20, 10, 10], id=2, area=100.0, iscrowd=0),
]
# The result without a score is the second one, on the first image: a road that
# numbered the results in image order would call it result 0.
RESULTS = [box(2, [20, 20, 10, 10], score=0.9), box(1, [0, 0, 10, 10])]
MISSING = 'result 1 has no "score"'


@pytest.fixture
def score_files(write):
    gt = {"images": IMAGES, "categories": CATEGORIES, "annotations": GROUND_TRUTH}
    lvis_images = [dict(i, neg_category_ids=[], not_exhaustive_category_ids=[]) for i in IMAGES]
    lvis_categories = [dict(CATEGORIES[0], frequency="f", image_count=2, instance_count=2)]
    lvis_gt = {"images": lvis_images, "categories": lvis_categories, "annotations": GROUND_TRUTH}
    return {
        "gt": write_json(write, gt, "gt.json"),
        "dt": write_json(write, RESULTS, "dt.json"),
        "lvis_gt": write_json(write, lvis_gt, "lvis_gt.json"),
    }


def coco_list(files):
    gt = COCO(files["gt"])
    COCOeval(gt, gt.loadRes([dict(r) for r in RESULTS]), "bbox").evaluate()


def coco_file(files):
    gt = COCO(files["gt"])
    COCOeval(gt, gt.loadRes(files["dt"]), "bbox").evaluate()


def lvis_file(files):
    gt = LVIS(files["lvis_gt"])
    LVISEval(gt, LVISResults(gt, files["dt"]), "bbox").evaluate()


def lvis_list(files):
    gt = LVIS(files["lvis_gt"])
    LVISResults(gt, [dict(r) for r in RESULTS])


def evaluator_dicts(files):
    evaluator(list(GROUND_TRUTH), [dict(r) for r in RESULTS])


def evaluator_store(files):
    _, gt = _korrel.load_compact_bbox(files["gt"])
    _, dt = _korrel.load_compact_bbox(files["dt"], results=True)
    evaluator(gt, dt)


def distributed_update(files):
    DistributedEvaluation(files["gt"], "bbox").update([dict(r) for r in RESULTS])


@pytest.mark.parametrize(
    "road",
    [
        coco_list,
        coco_file,
        lvis_file,
        lvis_list,
        evaluator_dicts,
        evaluator_store,
        distributed_update,
    ],
)
def test_a_result_without_score_is_refused_when_evaluation_starts(score_files, road):
    with pytest.raises(KeyError) as exc_info:
        road(score_files)
    assert exc_info.value.args == (MISSING,)


def test_a_result_without_score_still_loads(score_files):
    # As pycocotools' loadRes: loading accepts it, only evaluation refuses.
    gt = COCO(score_files["gt"])
    assert len(gt.loadRes(score_files["dt"]).anns) == 2
    assert len(gt.loadRes([dict(r) for r in RESULTS]).anns) == 2
    _, store = _korrel.load_compact_bbox(score_files["dt"], results=True)
    assert store.annotation_count == 2


# ---- parameters the engine refuses


@pytest.mark.parametrize(
    "overrides, exc, message",
    [
        (
            {"max_dets": [100, 1]},
            ValueError,
            "max_dets must be in increasing order (COCOeval sorts maxDets), got [100, 1]",
        ),
        (
            {"max_dets": [1, 100, 10]},
            ValueError,
            "max_dets must be in increasing order (COCOeval sorts maxDets), got [1, 100, 10]",
        ),
        (
            {
                "iou_thrs": [0.5] * 2**16,
                "rec_thrs": [0.0] * 2**16,
                "cat_ids": list(range(2**16)),
                "area_rng": [[0, 1e10]] * 2**16,
                "max_dets": [100],
            },
            OverflowError,
            "iou_thrs, rec_thrs, cat_ids, area_rng and max_dets give "
            "65536 x 65536 x 65536 x 65536 x 1 result cells, which is 2**64 or more",
        ),
    ],
)
def test_parameters_refused(overrides, exc, message):
    with pytest.raises(exc) as exc_info:
        evaluator(list(GROUND_TRUTH), [dict(r, score=0.5) for r in RESULTS], **overrides)
    assert str(exc_info.value) == message


def test_sorted_and_repeated_caps_are_taken():
    # The recall at cap 1 of two images with one hit each is 1: the M axis follows
    # the caps as given.
    dt = [dict(r, score=0.5) for r in RESULTS]
    for caps in ([1, 100], [10, 10]):
        recall = evaluator(list(GROUND_TRUTH), dt, max_dets=caps).run()["recall"]
        assert recall.ravel().tolist() == [1.0, 1.0]


def test_sigma_count_is_checked_on_the_store_road(write):
    points = [1, 1, 2, 5, 5, 2, 9, 9, 2]
    gt = {
        "images": IMAGES,
        "categories": CATEGORIES,
        "annotations": [
            box(1, [0, 0, 10, 10], id=1, area=100.0, keypoints=points, num_keypoints=3)
        ],
    }
    _, gt_store = _korrel.load_compact_bbox(write_json(write, gt, "gt.json"))
    dt = [{"image_id": 1, "category_id": 1, "keypoints": points, "score": 0.9}]
    _, dt_store = _korrel.load_compact_bbox(write_json(write, dt, "dt.json"), results=True)
    for sides in ((gt_store, dt_store), (gt_store, [])):
        with pytest.raises(ValueError) as exc_info:
            evaluator(*sides, iou_type="keypoints", kpt_sigmas=[0.1, 0.1])
        assert str(exc_info.value) == "kpt_sigmas has 2 values but the keypoints have 3 points"


# ---- ground truth without "area" read from a file

TRIANGLE = [[10, 10, 50, 10, 10, 50]]  # box 40 x 40 (medium), mask about 800 (small)


@pytest.mark.parametrize("iou_type", ["segm", "boundary"])
def test_ground_truth_without_area_takes_its_mask_area_on_both_roads(write, iou_type):
    anns = [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 40, 40], "iscrowd": 0,
         "segmentation": TRIANGLE},
        # No detection on image 2: its ground truth is never matched, its area still counts.
        {"id": 2, "image_id": 2, "category_id": 1, "bbox": [10, 10, 40, 40], "iscrowd": 0,
         "segmentation": TRIANGLE},
    ]  # fmt: skip
    dataset = {"images": IMAGES, "categories": CATEGORIES, "annotations": anns}
    rle = mask_utils.merge(mask_utils.frPyObjects(TRIANGLE, 100, 100))
    results = [{"image_id": 1, "category_id": 1, "segmentation": rle, "score": 0.9}]

    def stats(gt):
        dt = gt.loadRes([dict(r) for r in results])
        e = COCOeval(gt, dt, iou_type)
        e.evaluate()
        e.accumulate()
        e.summarize()
        return e.stats.tolist()

    from_dicts = COCO()
    from_dicts.dataset = json.loads(json.dumps(dataset))
    from_dicts.createIndex()
    from_file = stats(COCO(write_json(write, dataset, "gt.json")))
    assert from_file == stats(from_dicts)
    # AP small: both ground truths are small (as masks), one is found first.
    assert from_file[3] == pytest.approx(51 / 101)


# ---- malformed counts strings

BAD_COUNTS = [
    ({"size": [5, 6], "counts": b"\x00\x00"}, "RLE counts string has byte 0x00 at position 0, outside '0'..'o'"),
    ({"size": [5, 6], "counts": "12p"}, "RLE counts string has byte 0x70 at position 2, outside '0'..'o'"),
    ({"size": [5, 6], "counts": "@"}, "RLE counts cover 4294967280 pixels, more than the 30 of size [5, 6]"),
    ({"size": [3, 6], "counts": b"<7"}, "RLE counts cover 19 pixels, more than the 18 of size [3, 6]"),
]  # fmt: skip
GOOD = {"size": [5, 6], "counts": b"<2"}  # 12 zeros, 2 ones: short of 30, as files have it
GOOD_3X6 = {"size": [3, 6], "counts": b"<2"}

MASK_CALLS = [
    ("area", lambda rle, good: mask_utils.area([rle])),
    ("decode", lambda rle, good: mask_utils.decode([rle])),
    ("toBbox", lambda rle, good: mask_utils.toBbox([rle])),
    ("iou", lambda rle, good: mask_utils.iou([good], [rle], [0])),
    ("merge of two", lambda rle, good: mask_utils.merge([good, rle])),
    ("merge of two, bad first", lambda rle, good: mask_utils.merge([rle, good])),
    ("merge of three", lambda rle, good: mask_utils.merge([good, good, rle])),
    ("toBoundary", lambda rle, good: _korrel.toBoundary([rle])),
]


@pytest.mark.parametrize("rle, message", BAD_COUNTS)
@pytest.mark.parametrize("name, call", MASK_CALLS)
def test_mask_api_refuses_malformed_counts(rle, message, name, call):
    good = GOOD_3X6 if rle["size"] == [3, 6] else GOOD
    with pytest.raises(ValueError) as exc_info:
        call(rle, good)
    assert str(exc_info.value) == message


def test_counts_short_of_the_size_decode_as_before():
    assert mask_utils.area([GOOD]).tolist() == [2]
    assert mask_utils.toBbox([GOOD]).tolist() == [[2.0, 2.0, 1.0, 2.0]]
    assert mask_utils.decode([GOOD]).sum() == 2


@pytest.mark.parametrize("rle, message", BAD_COUNTS)
def test_store_refuses_malformed_counts(write, rle, message):
    # A result without a box takes area and box from its mask when the file loads.
    segmentation = (
        dict(rle, counts=rle["counts"].decode("latin-1"))
        if isinstance(rle["counts"], bytes)
        else rle
    )
    record = {"image_id": 1, "category_id": 1, "score": 0.5, "segmentation": segmentation}
    text = json.dumps([record])
    with pytest.raises(ValueError) as exc_info:
        _korrel.load_compact_bbox(write(text, "dt.json"), results=True)
    assert str(exc_info.value) == f"{message} at line 1 column {len(text) - 2}"  # the RLE's end


@pytest.mark.parametrize("side", ["gt", "dt"])
@pytest.mark.parametrize("road", ["dicts", "store"])
@pytest.mark.parametrize("iou_type", ["segm", "boundary"])
def test_evaluation_refuses_malformed_counts(write, side, road, iou_type):
    bad = {"size": [100, 100], "counts": "0@"}
    gt = [box(1, [0, 0, 10, 10], id=1, area=100.0, segmentation=[[0, 0, 10, 0, 10, 10]])]
    dt = [box(1, [0, 0, 10, 10], score=0.5, segmentation=[[0, 0, 10, 0, 10, 10]])]
    (gt if side == "gt" else dt)[0]["segmentation"] = bad
    if road == "store":
        gt_file = {"images": IMAGES, "categories": CATEGORIES, "annotations": gt}
        gt = _korrel.load_compact_bbox(write_json(write, gt_file, "gt.json"))[1]
        dt = _korrel.load_compact_bbox(write_json(write, dt, "dt.json"), results=True)[1]
    with pytest.raises(ValueError) as exc_info:
        evaluator(gt, dt, iou_type=iou_type).run()
    assert str(exc_info.value) == (
        "RLE counts cover 4294967280 pixels, more than the 10000 of size [100, 100]"
    )


# ---- values out of range name their argument


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _korrel.frBbox([[0, 0, 1, 1]], 2**32, 5), "h must be in [0, 2**32), got 4294967296"),
        (lambda: _korrel.frBbox([[0, 0, 1, 1]], 5, -1), "w must be in [0, 2**32), got -1"),
        (lambda: _korrel.frPoly([[0, 0, 1, 1, 1, 0]], 2**32, 5), "h must be in [0, 2**32), got 4294967296"),
        (lambda: _korrel.frPyObjects([[0, 0, 1, 1]], 5, 2**40), "w must be in [0, 2**32), got 1099511627776"),
        (lambda: _korrel.frUncompressedRLE([], -3, 5), "h must be in [0, 2**32), got -3"),
    ],
)  # fmt: skip
def test_mask_sizes_out_of_range_name_the_argument(call, message):
    with pytest.raises(OverflowError) as exc_info:
        call()
    assert str(exc_info.value) == message


# ---- file errors


@pytest.mark.parametrize("results", [False, True])
def test_store_file_errors_are_the_errno_class(tmp_path, results):
    for path, kind, number in [
        (str(tmp_path / "missing.json"), FileNotFoundError, errno.ENOENT),
        (str(tmp_path), IsADirectoryError, errno.EISDIR),
    ]:
        with pytest.raises(kind) as exc_info:
            _korrel.load_compact_bbox(path, results=results)
        assert (exc_info.value.errno, exc_info.value.filename) == (number, path)
        assert exc_info.value.strerror == os.strerror(number)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_file_is_a_permission_error(write):
    path = write("[]")
    os.chmod(path, 0)
    with pytest.raises(PermissionError) as exc_info:
        _korrel.load_json(path)
    assert (exc_info.value.errno, exc_info.value.filename) == (errno.EACCES, path)


# ---- a signal pending at the first NumPy array

PENDING_SIGNAL = """
import ctypes, functools, operator
from tallyframe import _korrel
rle = {"size": [2, 2], "counts": b"13"}
# The interrupt is made pending and the first array is made without any bytecode
# in between (map calls both from C), so the signal is seen by the import of
# NumPy's C API, which runs Python code.
calls = [ctypes.pythonapi.PyErr_SetInterrupt, functools.partial(_korrel.decode, [rle])]
try:
    any(map(operator.methodcaller("__call__"), calls))
    print("no interrupt")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
print(_korrel.decode([rle]).ravel().tolist())
"""


def test_a_signal_pending_at_the_first_array_stays_a_keyboard_interrupt():
    run = subprocess.run(
        [sys.executable, "-c", PENDING_SIGNAL], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["KeyboardInterrupt", "[0, 1, 1, 1]"]
