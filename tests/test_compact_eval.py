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
from test_eval_parity import assert_same_eval_imgs  # noqa: E402


def base_args(gt, iou_type, max_dets=None):
    """Evaluator keyword arguments without the two annotation sides."""
    args = ch.evaluator_args(gt, [], iou_type, max_dets=max_dets)
    del args["gt_anns"], args["dt_anns"]
    return args


def run_reference(gt_path, dt_path, iou_type, max_dets=None):
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO(gt_path)
        coco_dt = coco_gt.loadRes(dt_path)
        peer = COCOeval(coco_gt, coco_dt, iou_type)
        if max_dets is not None:
            peer.params.maxDets = list(max_dets)
        peer.evaluate()
        peer.accumulate()
    return peer, coco_dt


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


def assert_roads_agree(gt_path, dt_path, iou_type, max_dets=None):
    """Stores, lists (the reference's own loadRes output) and both mixes, against
    the reference. Returns the store road's result."""
    with open(gt_path) as f:
        gt = json.load(f)
    peer, coco_dt = run_reference(gt_path, dt_path, iou_type, max_dets)
    args = base_args(gt, iou_type, max_dets)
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


@pytest.mark.parametrize("seed", [1, 2])
def test_segm_roads_agree_with_reference_on_boxed_results(write, seed):
    import random

    gt, results = ch.random_mask_dataset(seed)
    results = with_boxes(text_counts(results), "segm", random.Random(seed))
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    assert_roads_agree(gt_path, dt_path, "segm", max_dets=[1, 2, 3])
    assert_roads_agree(gt_path, dt_path, "segm")


@pytest.mark.parametrize("seed", [1, 2])
def test_keypoint_roads_agree_with_reference_on_boxed_results(write, seed):
    import random

    gt, results = ch.random_keypoint_dataset(seed)
    results = with_boxes(results, "keypoints", random.Random(seed))
    gt_path = write_json(write, gt, "gt.json")
    dt_path = write_json(write, results, "dt.json")
    assert_roads_agree(gt_path, dt_path, "keypoints")
    assert_roads_agree(gt_path, dt_path, "keypoints", max_dets=[1])  # rows beyond the cap


def test_real_files_agree_with_reference(third_party):
    folder = third_party / "coco-val2014-100"
    gt = str(folder / "instances_val2014_100.json")
    assert_roads_agree(gt, str(folder / "instances_val2014_fakebbox100_results.json"), "bbox")
    assert_roads_agree(
        str(folder / "keypoints_gt_small.json"),
        str(folder / "keypoints_dt_small.json"),
        "keypoints",
    )


def test_real_boxless_segm_results_agree_with_reference(third_party):
    # The COCO authors' fake segm results carry no bbox: areas and boxes come from
    # the masks, also for a bbox evaluation of them.
    folder = third_party / "coco-val2014-100"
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
