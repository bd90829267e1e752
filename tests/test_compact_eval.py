"""Evaluation straight from CompactBbox stores: the store road, the list road and
the mixed roads give equal run() results (evalImgs included), and each equals the
COCO reference (COCO + loadRes + COCOeval, as a black box) on the same files."""

import contextlib
import copy
import io
import json

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe import _korrel

pycocotools = pytest.importorskip("pycocotools")
from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402


def base_args(gt, iou_type, max_dets=None, use_cats=True):
    """Evaluator keyword arguments without the two annotation sides."""
    args = ch.evaluator_args(gt, [], iou_type, use_cats=use_cats, max_dets=max_dets)
    del args["gt_anns"], args["dt_anns"]
    return args


def run_reference(gt_path, dt_path, iou_type, max_dets=None, use_cats=True, img_ids=None):
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO(gt_path)
        coco_dt = coco_gt.loadRes(dt_path)
        peer = COCOeval(coco_gt, coco_dt, iou_type)
        peer.params.useCats = int(use_cats)
        if img_ids is not None:
            peer.params.imgIds = list(img_ids)
        if max_dets is not None:
            peer.params.maxDets = list(max_dets)
        peer.evaluate()
        peer.accumulate()
    return peer, coco_dt


def assert_same_eval_imgs(ours, peer, area_rng):
    """Our evalImgs against the reference's (NaN scores compare equal)."""
    assert len(ours) == len(peer)
    for mine, theirs in zip(ours, peer):
        assert (mine is None) == (theirs is None)
        if mine is None:
            continue
        assert (mine["image_id"], mine["category_id"]) == (
            theirs["image_id"],
            theirs["category_id"],
        )
        assert area_rng[mine["aRng"]] == list(theirs["aRng"])
        assert mine["maxDet"] == theirs["maxDet"]
        assert mine["dtIds"] == list(theirs["dtIds"])
        assert mine["gtIds"] == list(theirs["gtIds"])
        np.testing.assert_array_equal(mine["dtScores"], theirs["dtScores"])
        for key in ("dtMatches", "gtMatches", "dtIgnore"):
            expected = np.asarray(theirs[key], dtype=np.float64).reshape(mine[key].shape)
            np.testing.assert_array_equal(mine[key], expected, err_msg=key)
        np.testing.assert_array_equal(mine["gtIgnore"], np.asarray(theirs["gtIgnore"], float))


def assert_same_runs(a, b):
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    assert len(a["evalImgs"]) == len(b["evalImgs"])
    for mine, theirs in zip(a["evalImgs"], b["evalImgs"]):
        assert (mine is None) == (theirs is None)
        if mine is None:
            continue
        assert mine.keys() == theirs.keys()
        for key, value in mine.items():
            np.testing.assert_array_equal(value, theirs[key], err_msg=key)


def assert_roads_agree(gt_path, dt_path, iou_type, max_dets=None, use_cats=True, img_ids=None):
    """Stores, lists (the reference's own loadRes output) and both mixes, against
    the reference. Returns the store road's result."""
    with open(gt_path) as f:
        gt = json.load(f)
    peer, coco_dt = run_reference(gt_path, dt_path, iou_type, max_dets, use_cats, img_ids)
    args = base_args(gt, iou_type, max_dets, use_cats)
    if img_ids is not None:
        args["img_ids"] = sorted(img_ids)
    _, gt_store = _korrel.load_compact_bbox(gt_path)
    _, dt_store = _korrel.load_compact_bbox(dt_path, results=True)
    gt_list = gt["annotations"]
    dt_list = copy.deepcopy(coco_dt.dataset["annotations"])
    runs = [
        _korrel.Evaluator(g, d, **args).run(collect_eval_imgs=True)
        for g, d in [
            (gt_store, dt_store),
            (gt_store, dt_list),
            (gt_list, dt_store),
            (gt_list, dt_list),
        ]
    ]
    for other in runs[1:]:
        assert_same_runs(runs[0], other)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(runs[0][key], peer.eval[key], err_msg=key)
    assert_same_eval_imgs(runs[0]["evalImgs"], peer.evalImgs, args["area_rng"])
    return runs[0]


def write_json(write, value, name):
    return write(json.dumps(value), name)


def with_boxes(results, iou_type, rng):
    """Results carrying a box, as detectron2 writes them; the box is jittered so
    that its area differs from the mask's (the reference takes the box area)."""
    out = copy.deepcopy(results)
    for r in out:
        if iou_type == "segm":
            x, y, w, h = _korrel.toBbox([r["segmentation"]])[0].tolist()
        else:
            xs, ys = r["keypoints"][0::3], r["keypoints"][1::3]
            x, y, w, h = min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)
        s = rng.uniform(0.8, 1.25)
        r["bbox"] = [round(x, 2), round(y, 2), round(w * s, 2), round(h * s, 2)]
    return out


def text_counts(results):
    for r in results:
        counts = r["segmentation"]["counts"]
        if isinstance(counts, bytes):
            r["segmentation"]["counts"] = counts.decode()
    return results


@pytest.mark.parametrize("seed", [1, 2])
def test_bbox_roads_agree_with_reference(write, seed):
    gt, results = ch.random_box_dataset(seed)
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    assert_roads_agree(gt_path, dt_path, "bbox")
    assert_roads_agree(gt_path, dt_path, "bbox", use_cats=False)
    some = [img["id"] for img in gt["images"]][1::2]  # boxes copied, not shared
    assert_roads_agree(gt_path, dt_path, "bbox", img_ids=some)


@pytest.mark.parametrize("seed", [1, 2])
def test_segm_roads_agree_with_reference_on_boxed_results(write, seed):
    import random

    gt, results = ch.random_mask_dataset(seed)
    results = with_boxes(text_counts(results), "segm", random.Random(seed))
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    assert_roads_agree(gt_path, dt_path, "segm", max_dets=[1, 2, 3])
    assert_roads_agree(gt_path, dt_path, "segm")
    assert_roads_agree(gt_path, dt_path, "segm", max_dets=[1, 2, 3], use_cats=False)
    some = [img["id"] for img in gt["images"]][::3]  # rows of other images left out
    assert_roads_agree(gt_path, dt_path, "segm", img_ids=some)


@pytest.mark.parametrize("seed", [1, 2])
def test_keypoint_roads_agree_with_reference_on_boxed_results(write, seed):
    import random

    gt, results = ch.random_keypoint_dataset(seed)
    results = with_boxes(results, "keypoints", random.Random(seed))
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    assert_roads_agree(gt_path, dt_path, "keypoints")
    assert_roads_agree(gt_path, dt_path, "keypoints", max_dets=[1])  # rows beyond the cap


def test_real_files_agree_with_reference(val2014):
    folder = val2014
    gt = str(folder / "instances_val2014_100.json")
    assert_roads_agree(gt, str(folder / "instances_val2014_fakebbox100_results.json"), "bbox")
    assert_roads_agree(
        str(folder / "keypoints_gt_small.json"),
        str(folder / "keypoints_dt_small.json"),
        "keypoints",
    )


def test_real_boxless_segm_results_agree_with_reference(val2014):
    # The COCO authors' fake segm results carry no bbox: areas and boxes come from
    # the masks, also for a bbox evaluation of them.
    folder = val2014
    gt = str(folder / "instances_val2014_100.json")
    dt = str(folder / "instances_val2014_fakesegm100_results.json")
    assert_roads_agree(gt, dt, "segm")
    assert_roads_agree(gt, dt, "bbox")


@pytest.mark.parametrize("seed", [3, 4])
def test_boxless_results_agree_with_reference(write, seed):
    gt, results = ch.random_mask_dataset(seed)
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, text_counts(results), "dt.json")
    for iou_type in ("segm", "bbox"):
        assert_roads_agree(gt_path, dt_path, iou_type)
    gt, results = ch.random_keypoint_dataset(seed)
    gt_path = write_json(write, gt, "kgt.json")
    dt_path = write_json(write, results, "kdt.json")
    assert_roads_agree(gt_path, dt_path, "keypoints")


# ---- Small files: messages, selection, numbers

GT_FILE = (
    '{"images": [{"id": 1, "height": 10, "width": 10}], "categories": [{"id": 1}],'
    ' "annotations": [%s]}'
)
GT_MASK = '{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "segmentation": [[0, 0, 5, 0, 5, 5]]}'
DT = '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], '


def small_evaluator(
    write, gt_anns, dt_text, iou_type, max_dets=(1, 10, 100), sizes=None, cat_ids=(1,)
):
    _, gt = _korrel.load_compact_bbox(write(GT_FILE % gt_anns, "g.json"))
    _, dt = _korrel.load_compact_bbox(write(dt_text, "d.json"), results=True)
    sizes = {1: (10, 10)} if sizes is None else sizes
    return _korrel.Evaluator(
        gt, dt, sizes, [1], list(cat_ids), [0.5], [0.0, 1.0], list(max_dets), [[0, 1e10]], True,
        iou_type, [0.1, 0.1],
    )  # fmt: skip


READER_ERRORS = [
    # segmentations (detections)
    ('"segmentation": "abc"}]', "segm",
     'invalid type: string "abc", expected polygon rings or an RLE object at line 1 column 78'),
    ('"segmentation": {"size": [10, 10]}}]', "segm",
     "RLE segmentation is missing counts at line 1 column 91"),
    ('"segmentation": {"counts": [0, 5, -1]}}]', "segm",
     "invalid value: integer `-1`, expected a uint32 run length at line 1 column 93"),
    ('"segmentation": [[0, "a"]]}]', "boundary",
     'invalid type: string "a", expected a numeric keypoint coordinate at line 1 column 81'),
    ('"segmentation": [5]}]', "segm",
     "invalid type: integer `5`, expected a sequence at line 1 column 75"),
    ('"segmentation": {"counts": 5}}]', "segm",
     "invalid type: integer `5`, expected RLE counts at line 1 column 85"),
    ('"segmentation": [], "segmentation": []}]', "segm",
     "duplicate field `segmentation` at line 1 column 91"),
    ('"segmentation": {"counts": "", "counts": ""}}]', "segm",
     "duplicate field `counts` at line 1 column 98"),
    # keypoints (detections): the first array by the reader rules, later ones by
    # the fast path and its fallback
    ('"keypoints": [1, 2, 0, 3]}]', "keypoints", "incomplete keypoint triplet at line 1 column 82"),
    ('"keypoints": [1, null, 2]}]', "keypoints",
     "invalid type: null, expected a numeric keypoint coordinate at line 1 column 78"),
    ('"keypoints": [1, 2, 2, 3, 4, 2]}, ' + DT + '"keypoints": [1, 2, 2]}]', "keypoints",
     "inconsistent keypoint counts at line 1 column 169"),
    ('"keypoints": [1, 2, 2]}, ' + DT + '"keypoints": "x"}]', "keypoints",
     'invalid type: string "x", expected keypoint x/y/visibility triplets at line 1 column 154'),
    ('"keypoints": [1, 2, 2]}, ' + DT + '"keypoints": [1, 1e400, 2]}]', "keypoints",
     "number out of range at line 1 column 160"),
    ('"keypoints": [1, 2, 2], "num_keypoints": 1.5}]', "keypoints",
     "data did not match any variant of untagged enum Crowd at line 1 column 101"),
]  # fmt: skip


@pytest.mark.parametrize("tail, iou_type, message", READER_ERRORS)
def test_store_reader_messages_carry_positions(write, tail, iou_type, message):
    with pytest.raises(ValueError) as exc_info:
        small_evaluator(write, GT_MASK, "[" + DT + tail, iou_type)
    assert str(exc_info.value) == message


def test_store_side_errors(write):
    gt_kp = '{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 5], "keypoints": [1, 2, 2], "num_keypoints": 3.0}'
    with pytest.raises(
        ValueError,
        match="^data did not match any variant of untagged enum Crowd at line 1 column 203$",
    ):
        small_evaluator(write, gt_kp, "[]", "keypoints")
    with pytest.raises(ValueError, match="^no image entry for image_id 1 at line 1 column 196$"):
        small_evaluator(write, GT_MASK, "[" + DT + '"score": 1}]', "segm", sizes={})
    with pytest.raises(OverflowError, match=r"^mask height times width must be below 2\*\*32$"):
        small_evaluator(write, GT_MASK, "[]", "segm", sizes={1: (100000, 100000)})
    # Results for images the ground truth does not list (the reference refuses
    # them too, without naming them).
    dt = (
        "["
        + ", ".join(
            DT.replace('"image_id": 1', f'"image_id": {i}') + '"score": 1}'
            for i in (1, 2, 3, 2, 4, 5, 6, 7)
        )
        + "]"
    )
    with pytest.raises(ValueError) as exc_info:
        small_evaluator(write, GT_MASK, dt, "bbox")
    assert str(exc_info.value) == (
        "7 detections refer to images that are not in the ground truth (img_sizes),"
        " image_id 2, 3, 4, 5, 6, ..."
    )  # fmt: skip


@pytest.mark.parametrize("iou_type", ["segm", "boundary"])
def test_masks_left_out_are_still_read(write, iou_type):
    # The second detection lies beyond the cap of 1; the one of category 2 in a
    # group without ground truth. Neither is rasterised, both are read.
    beyond_cap = "[" + DT + '"score": 0.9}, ' + DT + '"score": 0.1, "segmentation": "abc"}]'
    small_evaluator(
        write, GT_MASK, beyond_cap.replace('"abc"', "[[1, 1, 4, 1, 4, 4]]"), iou_type, [1]
    )
    with pytest.raises(ValueError, match="expected polygon rings or an RLE object"):
        small_evaluator(write, GT_MASK, beyond_cap, iou_type, [1])
    no_group = "[" + DT.replace('"category_id": 1', '"category_id": 2') + '"segmentation": "abc"}]'
    with pytest.raises(ValueError, match="expected polygon rings or an RLE object"):
        small_evaluator(write, GT_MASK, no_group, iou_type, cat_ids=[1, 2])


def test_python_results_quirks_agree_with_reference(write):
    # As Python's json writes them: NaN and Infinity scores, own ids (renumbered
    # from 1 by the reference), an area that the box area replaces.
    gt, results = ch.random_box_dataset(5, images=10)
    for i, r in enumerate(results):
        r["id"] = 1000 - i
        r["area"] = 1.0
        if i % 7 == 0:
            r["score"] = [float("nan"), float("inf"), float("-inf")][i % 3]
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write(json.dumps(results), "dt.json")
    assert "NaN" in open(dt_path).read() and "Infinity" in open(dt_path).read()
    run = assert_roads_agree(gt_path, dt_path, "bbox")
    dt_ids = {i for record in run["evalImgs"] if record for i in record["dtIds"]}
    assert dt_ids <= set(range(1, len(results) + 1))


@pytest.mark.parametrize(
    "kind, first_bbox",
    [("segm", None), ("segm", []), ("keypoints", None), ("keypoints", [])],
)
def test_boxless_results_get_the_reference_areas_and_boxes(write, kind, first_bbox):
    maker = ch.random_mask_dataset if kind == "segm" else ch.random_keypoint_dataset
    gt, results = maker(6)
    results = text_counts(results) if kind == "segm" else results
    if first_bbox is not None:
        results[0]["bbox"] = first_bbox
    # A later result with its own box keeps it (masks) or loses it (keypoints).
    results[1]["bbox"] = [1, 2, 3, 4]
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    with contextlib.redirect_stdout(io.StringIO()):
        expected = copy.deepcopy(COCO(gt_path).loadRes(dt_path).dataset["annotations"])
    if kind == "segm" and first_bbox == []:
        # The reference keeps the empty box (and fails on it in a bbox
        # evaluation); the store takes the mask's box.
        expected[0]["bbox"] = _korrel.toBbox([results[0]["segmentation"]])[0].tolist()
    _, store = _korrel.load_compact_bbox(dt_path, results=True)
    for key in ("area", "bbox", "id", "iscrowd"):  # keypoint results lack iscrowd there
        assert [np.asarray(a.get(key, 0), dtype=float).tolist() for a in store.annotations()] == [
            np.asarray(a.get(key, 0), dtype=float).tolist() for a in expected
        ], key
    if first_bbox is None:  # the list road refuses the reference's empty box
        assert_roads_agree(gt_path, dt_path, kind)


BAD_RESULTS = [
    # the first result has a box: every result needs one
    (DT + '"score": 1}, {"image_id": 1, "category_id": 1}]', "missing field `bbox` at line 1 column 103"),
    (DT + '"score": 1}, {"image_id": 1, "category_id": 1, "bbox": []}]',
     "invalid length 0, expected an array of length 4 at line 1 column 115"),
    # the first has none: every result needs a mask (an RLE, which has a size) ...
    ('{"image_id": 1, "category_id": 1, "segmentation": {"size": [4, 4], "counts": "04"}},'
     ' {"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}]',
     "missing field `segmentation` (the first result has no bbox) at line 1 column 142"),
    ('{"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 0, 1, 1]]}]',
     "invalid type: sequence, expected an RLE object (a result without a bbox takes its box"
     " from its mask) at line 1 column 51"),
    ('{"image_id": 1, "category_id": 1, "segmentation": {"counts": "04"}}]',
     "RLE segmentation is missing size at line 1 column 67"),
    # ... or keypoints
    ('{"image_id": 1, "category_id": 1, "keypoints": []}]',
     "a result without a bbox needs keypoints to take its box from at line 1 column 50"),
    ('{"image_id": 1, "category_id": 1}]', "missing field `bbox` at line 1 column 34"),
]  # fmt: skip


@pytest.mark.parametrize("text, message", BAD_RESULTS)
def test_results_that_cannot_be_evaluated(write, text, message):
    with pytest.raises(ValueError) as exc_info:
        _korrel.load_compact_bbox(write("[" + text), results=True)
    assert str(exc_info.value) == message


def big_results(write, n, keypoints=17):
    rows = []
    for i in range(n):
        points = ", ".join(
            f"{(i * 7 + k) % 97}.5, {(i + 3 * k) % 89}.25, 2" for k in range(keypoints)
        )
        rows.append(
            f'{{"image_id": {1 + i % 50}, "category_id": 1, "bbox": [1, 2, 30, 40],'
            f' "score": {(i % 1000) / 1000}, "keypoints": [{points}]}}'
        )
    return write("[" + ",\n".join(rows) + "]", "big.json")


def test_reading_a_store_builds_no_object_per_detection(write):
    import tracemalloc

    path = big_results(write, 20000, keypoints=3)
    gt = {"images": [{"id": i, "height": 100, "width": 100} for i in range(1, 51)]}
    gt["categories"], gt["annotations"] = [{"id": 1}], []
    args = base_args(gt, "keypoints")
    args["kpt_sigmas"] = [0.1] * 3
    tracemalloc.start()
    _, store = _korrel.load_compact_bbox(path, results=True)
    evaluator = _korrel.Evaluator([], store, **args)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert evaluator.run()["counts"][0] == 10
    assert peak < 200_000  # 20,000 dicts would take megabytes


@pytest.mark.parametrize("iou_type", ["keypoints", "segm", "bbox"])
def test_store_reading_releases_the_lock_except_for_bbox(write, iou_type):
    import sys
    import threading
    import time

    path = big_results(write, 30000)  # for segm: no segmentation, the boxes are the masks
    gt = {"images": [{"id": i, "height": 100, "width": 100} for i in range(1, 51)]}
    gt["categories"], gt["annotations"] = [{"id": 1}], []
    args = base_args(gt, iou_type)
    _, store = _korrel.load_compact_bbox(path, results=True)
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.2)  # the spinner gets the lock only when it is released
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        _korrel.Evaluator([], store, **args)
        during = ticks[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    if iou_type == "bbox":
        assert during == 0
    else:
        assert during > 0


def keypoint_roads(write, gt, dt_text, max_dets=(20,)):
    """run() and per_instance() of the store road and of the list road (the same
    text read by json) for a keypoint evaluation; ``gt`` is a dict or its text."""
    if isinstance(gt, str):
        gt_path, gt = write(gt, "gt.json"), json.loads(gt)
    else:
        gt_path = write_json(write, gt, "gt.json")
    dt_path = write(dt_text, "dt.json")
    args = base_args(gt, "keypoints", max_dets)
    args["kpt_sigmas"] = args["kpt_sigmas"][:2]
    _, gt_store = _korrel.load_compact_bbox(gt_path)
    _, dt_store = _korrel.load_compact_bbox(dt_path, results=True)
    dt_list = json.loads(dt_text)
    for i, r in enumerate(dt_list):
        r.update(id=i + 1, iscrowd=0, area=r["bbox"][2] * r["bbox"][3])
    out = []
    for g, d in [(gt_store, dt_store), (gt["annotations"], dt_list)]:
        evaluator = _korrel.Evaluator(g, d, **args)
        out.append((evaluator.run(collect_eval_imgs=True), evaluator.per_instance(0, 0, 20)))
    assert_same_runs(out[0][0], out[1][0])
    for a, b in zip(out[0][1], out[1][1]):
        for key in a:
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    return out[0]


def two_point_gt(*annotations):
    gt = {
        "images": [{"id": 1, "height": 200, "width": 200}],
        "categories": [{"id": 1}],
        "annotations": [],
    }
    for i, (points, visible) in enumerate(annotations):
        ann = {"id": i + 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 80, 80]}
        ann.update(area=3000, iscrowd=0, num_keypoints=visible)
        if points is not None:
            ann["keypoints"] = points
        gt["annotations"].append(ann)
    return gt


# Written as tools do, and as they might: every row goes through the fast path or
# its fallback; per_instance's OKS values show the exact coordinates read.
TRICKY_KEYPOINTS = [
    "[ 40.25 ,\t41.5 , 2 ,\n 60 , 61 , 2 ]",
    "[40.25,41.5,true,60,61,false]",
    "[4.025e1,415E-1,2,6e1,0.61e2,2]",
    "[40.250000000000001,41.5,2,60,61,-0]",
    "[-0,41.5,2,60,61,1.2e400]",  # an infinite visibility: the reader's error
    "[1e-400,41.5,2,60,61,2]",  # underflow to 0, as the reader reads it
    "[40.25,41.5," + "2" * 300 + ",60,61," + "1" * 301 + "]",
    "[40.25,41.5,2.5,60,61,-2]",
    "[40.25, 41.5, 2, 60, 61]",
    "[40.25, 41.5, 2, 60, 61, 2, 7, 8, 9]",
]


@pytest.mark.parametrize("text", TRICKY_KEYPOINTS)
def test_fast_keypoint_path_reads_as_the_reader_rules(write, text):
    gt = two_point_gt(([40, 40, 2, 62, 60, 2], 2))
    plain = '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.5, "keypoints": [41, 40.5, 2, 61, 60, 1]}'
    rows = [plain, plain.replace("[41, 40.5, 2, 61, 60, 1]", text).replace("0.5", "0.9")]
    dt_text = "[" + ",\n".join(rows) + "]"
    try:
        reference = json.loads(dt_text)[1]["keypoints"]
    except ValueError:
        reference = None
    if reference is None or len(reference) != 6 or any(abs(v) == float("inf") for v in reference):
        with pytest.raises(ValueError):
            keypoint_roads(write, gt, dt_text)
        return
    _, (detections, _) = keypoint_roads(write, gt, dt_text)
    assert len(set(detections["iou"].tolist())) == 2  # both rows were matched and differ


@pytest.mark.parametrize("text", TRICKY_KEYPOINTS)
def test_fast_ground_truth_keypoint_path_reads_as_the_reader_rules(write, text):
    # The same spellings in a ground truth beside a plain row: read on the pool,
    # or by the reader rules where that path declines, as json reads the text.
    gt = two_point_gt(([40, 40, 2, 62, 60, 2], 2), ([7, 7, 7, 7, 7, 7], 2))
    gt_text = json.dumps(gt).replace("[7, 7, 7, 7, 7, 7]", text)
    row = '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": %s, "keypoints": %s}'
    dt_text = (
        "["
        + row % (0.5, "[41, 40.5, 2, 61, 60, 1]")
        + ",\n"
        + row % (0.9, "[40, 41, 2, 60, 62, 1]")
        + "]"
    )
    try:
        reference = json.loads(text)
    except ValueError:
        reference = None
    if reference is None or len(reference) != 6 or any(abs(v) == float("inf") for v in reference):
        with pytest.raises(ValueError):
            keypoint_roads(write, gt_text, dt_text)
        return
    _, (_, ground_truths) = keypoint_roads(write, gt_text, dt_text)
    assert ground_truths["gt_id"].tolist() == [1, 2]


def test_keypoint_rows_without_keypoints(write):
    # A ground truth without keypoints (but counted as visible) is padded with
    # unlabelled points, as the list reader does, so later rows keep their own.
    gt = two_point_gt(([], 1), (None, 1), ([40, 40, 2, 62, 60, 2], 2))
    rows = [
        '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.1, "keypoints": []}',
        '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.3}',
        '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.9, "keypoints": [41, 40, 1, 61, 61, 1]}',
        '{"image_id": 1, "category_id": 1, "bbox": [0, 0, 50, 50], "score": 0.6, "keypoints": [20, 20, 1, 30, 30, 1], "num_keypoints": 2}',
    ]
    dt_text = "[" + ",\n".join(rows) + "]"
    for max_dets in ([20], [2]):  # every row selected, and rows beyond the cap
        keypoint_roads(write, gt, dt_text, max_dets)


@pytest.mark.parametrize("rounding", ["half_away", "half_even"])
def test_boundary_roads_agree(write, rounding):
    import random

    gt, results = ch.random_mask_dataset(7)
    results = with_boxes(text_counts(results), "segm", random.Random(7))
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    with contextlib.redirect_stdout(io.StringIO()):
        dt_list = COCO(gt_path).loadRes(dt_path).dataset["annotations"]
    args = base_args(gt, "boundary")
    # 320 x 240 and 64 x 48 images: dilations of exactly 12.5 and 2.5 pixels
    args.update(boundary_dilation=1 / 32, boundary_rounding=rounding)
    _, gt_store = _korrel.load_compact_bbox(gt_path)
    _, dt_store = _korrel.load_compact_bbox(dt_path, results=True)
    runs = [
        _korrel.Evaluator(g, d, **args).run(collect_eval_imgs=True)
        for g, d in [(gt_store, dt_store), (gt["annotations"], dt_list)]
    ]
    assert_same_runs(*runs)


GT_BAD = GT_MASK.replace("[[0, 0, 5, 0, 5, 5]]", '"abc"')
DT_BAD = "[" + DT + '"segmentation": {"size": [10, 10]}, "score": 1}]'
DT_GOOD = "[" + DT + '"segmentation": [[0, 0, 1, 0, 1, 1]], "score": 1}]'
DT_ERROR = "RLE segmentation is missing counts at line 1 column 91"
# Many ground-truth records before the bad one, so that the detections fail first.
GT_BAD_LAST = ", ".join(
    [GT_MASK.replace('"id": 1', f'"id": {i}') for i in range(2, 20000)] + [GT_BAD]
)


def gt_error(gt_anns):
    column = (GT_FILE % gt_anns).index('"abc"') + len('"abc"')
    return f'invalid type: string "abc", expected polygon rings or an RLE object at line 1 column {column}'


@pytest.mark.parametrize(
    "gt_anns, dt_text, side",
    [
        (GT_BAD, DT_GOOD, "gt"),
        (GT_BAD, DT_BAD, "gt"),  # both sides fail: the ground truth's, as read first
        (GT_BAD_LAST, DT_BAD, "gt"),
        (GT_MASK, DT_BAD, "dt"),
    ],
    ids=["gt", "both", "both-gt-late", "dt"],
)
@pytest.mark.parametrize("iou_type", ["segm", "boundary"])
def test_mask_stores_report_the_ground_truths_failure_first(
    write, gt_anns, dt_text, side, iou_type
):
    with pytest.raises(ValueError) as exc_info:
        small_evaluator(write, gt_anns, dt_text, iou_type)
    assert str(exc_info.value) == (gt_error(gt_anns) if side == "gt" else DT_ERROR)
