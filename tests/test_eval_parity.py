"""Evaluator against the COCO reference (pycocotools as a black box): summary
numbers, accumulation arrays and per-image records must be exactly equal."""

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


def run_peer(gt, results, iou_type, use_cats=True, max_dets=None):
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO()
        coco_gt.dataset = copy.deepcopy(gt)
        coco_gt.createIndex()
        coco_dt = coco_gt.loadRes(copy.deepcopy(results))
        peer = COCOeval(coco_gt, coco_dt, iou_type)
        peer.params.useCats = int(use_cats)
        if max_dets is not None:
            peer.params.maxDets = list(max_dets)
        peer.evaluate()
        peer.accumulate()
        peer.summarize()
    return peer


def run_ours(gt, results, iou_type, use_cats=True, max_dets=None):
    args = ch.evaluator_args(gt, results, iou_type, use_cats=use_cats, max_dets=max_dets)
    result = _korrel.Evaluator(**args).run(collect_eval_imgs=True)
    return args, result


def assert_same_eval_imgs(ours, peer, area_rng):
    assert len(ours) == len(peer)
    for mine, theirs in zip(ours, peer):
        if theirs is None:
            assert mine is None
            continue
        assert mine is not None
        assert mine["image_id"] == theirs["image_id"]
        assert mine["category_id"] == theirs["category_id"]
        assert area_rng[mine["aRng"]] == list(theirs["aRng"])
        assert mine["maxDet"] == theirs["maxDet"]
        assert mine["dtIds"] == list(theirs["dtIds"])
        assert mine["gtIds"] == list(theirs["gtIds"])
        assert mine["dtScores"] == list(theirs["dtScores"])
        for key in ("dtMatches", "gtMatches", "dtIgnore"):
            expected = np.asarray(theirs[key], dtype=np.float64).reshape(mine[key].shape)
            np.testing.assert_array_equal(mine[key], expected, err_msg=key)
        np.testing.assert_array_equal(
            mine["gtIgnore"], np.asarray(theirs["gtIgnore"], dtype=np.float64)
        )


def assert_parity(gt, results, iou_type, use_cats=True, max_dets=None):
    peer = run_peer(gt, results, iou_type, use_cats, max_dets)
    args, ours = run_ours(gt, results, iou_type, use_cats, max_dets)
    if len(args["max_dets"]) >= 3 or iou_type == "keypoints":
        assert ch.summary_numbers(ours, args) == peer.stats.tolist()
    for key in ("precision", "recall", "scores"):
        assert ours[key].shape == peer.eval[key].shape, key
        np.testing.assert_array_equal(ours[key], peer.eval[key], err_msg=key)
    assert_same_eval_imgs(ours["evalImgs"], peer.evalImgs, args["area_rng"])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bbox_matches_reference(seed):
    gt, results = ch.random_box_dataset(seed)
    assert_parity(gt, results, "bbox")


@pytest.mark.parametrize(
    "use_cats, max_dets",
    [(False, None), (True, [1, 5, 20]), (False, [2, 10, 100])],
)
def test_bbox_matches_reference_without_categories_and_other_caps(use_cats, max_dets):
    gt, results = ch.random_box_dataset(11)
    assert_parity(gt, results, "bbox", use_cats=use_cats, max_dets=max_dets)


@pytest.mark.parametrize("seed", [1, 2])
def test_keypoints_match_reference(seed):
    gt, results = ch.random_keypoint_dataset(seed)
    assert_parity(gt, results, "keypoints")


# ---- Real data: 100 COCO val2014 images with the COCO authors' fake results


def published_summary(path, iou_type):
    """The twelve printed numbers of one block of the reference's printout."""
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if f"type={iou_type}" in line)
    numbers = []
    for line in lines[start + 1 :]:
        if "Average" in line:
            numbers.append(float(line.rsplit("=", 1)[1]))
        if len(numbers) == 12:
            break
    return numbers


def test_val2014_bbox_reproduces_published_summary(val2014):
    folder = val2014
    gt = json.loads((folder / "instances_val2014_100.json").read_text())
    results = json.loads((folder / "instances_val2014_fakebbox100_results.json").read_text())
    args, ours = run_ours(gt, results, "bbox")
    stats = ch.summary_numbers(ours, args)
    assert [round(s, 3) for s in stats] == published_summary(
        folder / "val2014_fake_eval_res.txt", "bbox"
    )
    assert_parity(gt, results, "bbox")


def test_val2014_keypoints_small_set_matches_reference(val2014):
    folder = val2014
    gt = json.loads((folder / "keypoints_gt_small.json").read_text())
    results = json.loads((folder / "keypoints_dt_small.json").read_text())
    assert_parity(gt, results, "keypoints")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_segm_matches_reference(seed):
    gt, results = ch.random_mask_dataset(seed)
    assert_parity(gt, results, "segm")


def test_segm_matches_reference_without_categories():
    gt, results = ch.random_mask_dataset(7)
    assert_parity(gt, results, "segm", use_cats=False)


def test_val2014_segm_reproduces_published_summary(val2014):
    folder = val2014
    gt = json.loads((folder / "instances_val2014_100.json").read_text())
    results = json.loads((folder / "instances_val2014_fakesegm100_results.json").read_text())
    args, ours = run_ours(gt, results, "segm")
    stats = ch.summary_numbers(ours, args)
    assert [round(s, 3) for s in stats] == published_summary(
        folder / "val2014_fake_eval_res.txt", "segm"
    )
    assert_parity(gt, results, "segm")
