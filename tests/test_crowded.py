"""Crowded images, where a group holds thousands of (detection, ground truth) pairs
and matching finds the overlapping ones without the dense IoU matrix: every
number, array and per-image record must still equal the reference's (pycocotools
as a black box), at the thresholds that take that road and at those that do not."""

import contextlib
import copy
import io
import random

import coco_helpers as ch
import numpy as np
import pytest
from test_eval_parity import assert_same_eval_imgs

from tallyframe import _korrel

pycocotools = pytest.importorskip("pycocotools")
from pycocotools.coco import COCO  # noqa: E402
from pycocotools.cocoeval import COCOeval  # noqa: E402


def crowded_boxes(seed, images=4, objects=90):
    """Images of `objects` ground truths in one or two categories, laid on a grid
    so that many boxes touch edge to edge (equal coordinates), with stacked
    copies, boxes without width or height, crowd regions, and detections that are
    jittered, exact or touching copies, all with two-decimal scores (ties)."""
    rng = random.Random(seed)
    gt = {"images": [], "annotations": [], "categories": [{"id": 1}, {"id": 2}]}
    results = []
    for image_id in range(1, images + 1):
        gt["images"].append({"id": image_id, "width": 640, "height": 480})
        boxes = []
        for k in range(objects):
            kind = rng.random()
            if kind < 0.4:  # a grid cell: neighbours share an edge exactly
                col, row = rng.randrange(16), rng.randrange(12)
                box = [col * 40.0, row * 40.0, 40.0, 40.0]
            elif kind < 0.5 and boxes:  # stacked on an earlier one
                box = list(rng.choice(boxes))
            elif kind < 0.55:  # no width or no height
                box = [rng.uniform(0, 600), rng.uniform(0, 440), 0.0, rng.uniform(1, 40)]
                if rng.random() < 0.5:
                    box[2], box[3] = box[3], 0.0
            else:
                box = [round(v, 2) for v in ch._random_box(rng, 640, 480, rng.choice([8, 30, 120]))]
            boxes.append(box)
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": image_id,
                    "category_id": 1 if k % 9 else 2,
                    "bbox": box,
                    "area": box[2] * box[3],
                    "iscrowd": 1 if rng.random() < 0.08 else 0,
                }
            )
        for k, box in enumerate(boxes):
            for _ in range(rng.choice([0, 1, 1, 2])):
                kind = rng.random()
                if kind < 0.2:
                    det = list(box)
                elif kind < 0.35:  # the neighbour's cell: touching, IoU 0
                    det = [box[0] + box[2], box[1], box[2], box[3]]
                else:
                    det = ch._jitter(rng, box, 0.2)
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": 1 if k % 9 else 2,
                        "bbox": det,
                        "score": round(rng.random(), 2),
                    }
                )
    return gt, results


def crowded_masks(seed, images=3, objects=70):
    """Polygon ground truths (some crowd regions as RLE) packed into small images,
    with detections as jittered polygons and boxes."""
    rng = random.Random(seed)
    width, height = 160, 120
    gt = {"images": [], "annotations": [], "categories": [{"id": 1}]}
    results = []
    for image_id in range(1, images + 1):
        gt["images"].append({"id": image_id, "width": width, "height": height})
        for _ in range(objects):
            box = ch._random_box(rng, width, height, rng.choice([6, 15, 40]))
            crowd = rng.random() < 0.08
            if crowd:
                segmentation = _korrel.frBbox([box], height, width)[0]
                segmentation["counts"] = segmentation["counts"].decode("ascii")
            else:
                segmentation = [ch._ring(rng, box)]
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": image_id,
                    "category_id": 1,
                    "bbox": box,
                    "area": box[2] * box[3],
                    "iscrowd": int(crowd),
                    "segmentation": segmentation,
                }
            )
            for _ in range(rng.choice([0, 1, 2])):
                if rng.random() < 0.7:
                    ring = [round(v + rng.gauss(0, 1.5), 2) for v in ch._ring(rng, box)]
                    rle = _korrel.merge(_korrel.frPyObjects([ring], height, width))
                else:
                    rle = _korrel.frBbox([ch._jitter(rng, box, 0.2)], height, width)[0]
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": 1,
                        "segmentation": {"size": [height, width], "counts": rle["counts"]},
                        "score": round(rng.random(), 2),
                    }
                )
    return gt, results


def assert_parity(gt, results, iou_type, iou_thrs):
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO()
        coco_gt.dataset = copy.deepcopy(gt)
        coco_gt.createIndex()
        peer = COCOeval(coco_gt, coco_gt.loadRes(copy.deepcopy(results)), iou_type)
        peer.params.iouThrs = np.array(iou_thrs)
        peer.evaluate()
        peer.accumulate()
    args = ch.evaluator_args(gt, results, iou_type)
    args["iou_thrs"] = list(iou_thrs)
    ours = _korrel.Evaluator(**args).run(collect_eval_imgs=True)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours[key], peer.eval[key], err_msg=key)
    assert_same_eval_imgs(ours["evalImgs"], peer.evalImgs, args["area_rng"])


THRESHOLDS = [
    pytest.param(ch.IOU_THRS.tolist(), id="default"),
    # A threshold just above 0 keeps pairs that barely overlap.
    pytest.param([1e-12, 0.3, 0.5, 0.99, 1.0], id="barely-overlapping"),
    # At 0 every pair is a candidate, disjoint ones included.
    pytest.param([0.0, 0.5], id="zero"),
]


@pytest.mark.parametrize("iou_thrs", THRESHOLDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_crowded_boxes_match_reference(seed, iou_thrs):
    gt, results = crowded_boxes(seed)
    assert_parity(gt, results, "bbox", iou_thrs)


@pytest.mark.parametrize("iou_thrs", THRESHOLDS)
def test_crowded_masks_match_reference(iou_thrs):
    gt, results = crowded_masks(5)
    assert_parity(gt, results, "segm", iou_thrs)


@pytest.mark.parametrize("value", [float("inf"), 1e308])
def test_crowded_boxes_with_non_finite_extents_match_reference(value):
    # A box whose edges are not finite numbers is compared by the dense kernel.
    gt, results = crowded_boxes(3, images=1)
    results[0]["bbox"] = [10.0, 10.0, value, 30.0]
    gt["annotations"][1]["bbox"] = [value, 5.0, 20.0, 20.0]
    assert_parity(gt, results, "bbox", ch.IOU_THRS.tolist())
