"""COCOeval split across processes: partial() per shard and from_partials() give the
single evaluation's arrays, stats and printed lines."""

import contextlib
import copy
import io
import json
import pickle

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval, Params

DATASETS = {
    "bbox": lambda: ch.random_box_dataset(21),
    "segm": lambda: ch.random_mask_dataset(21),
    "keypoints": lambda: ch.random_keypoint_dataset(21),
}


def quietly(body):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        value = body()
    return value, out.getvalue().splitlines()


def single(coco, results, iou_type):
    def body():
        e = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), iou_type)
        e.evaluate()
        e.accumulate()
        e.summarize()
        return e

    return quietly(body)


def shard_parts(coco, results, iou_type, shards):
    parts = []
    for images in shards:
        dts = [copy.deepcopy(r) for r in results if r["image_id"] in images]
        e = COCOeval(coco, coco.loadRes(dts), iou_type)
        # Pickled, as a process sends it.
        parts.append(pickle.loads(pickle.dumps(e.partial(imgIds=images))))
    return parts


@pytest.mark.filterwarnings("ignore:loadRes. the result list is empty")
@pytest.mark.parametrize("iou_type", sorted(DATASETS))
def test_from_partials_equals_one_evaluation(iou_type):
    gt, results = DATASETS[iou_type]()
    coco = COCO(copy.deepcopy(gt))
    img_ids = sorted(coco.getImgIds())
    shards = [img_ids[1::3], img_ids[0::3] + img_ids[:2], img_ids[2::3], []]  # repeats, empty
    parts = shard_parts(coco, results, iou_type, shards)
    expected, expected_lines = single(coco, results, iou_type)
    merged, lines = quietly(lambda: _summarized(COCOeval.from_partials(coco, parts)))
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(merged.eval[key], expected.eval[key], err_msg=key)
    assert merged.eval["counts"] == expected.eval["counts"]
    np.testing.assert_array_equal(merged.stats, expected.stats)
    assert lines[-len(expected.stats) :] == expected_lines[-len(expected.stats) :]
    assert merged.evalImgs == []


def _summarized(evaluator):
    evaluator.accumulate()  # allowed again, with its own params
    evaluator.summarize()
    return evaluator


def test_from_partials_refuses_other_parameters():
    gt, results = DATASETS["bbox"]()
    coco = COCO(copy.deepcopy(gt))
    parts = shard_parts(coco, results, "bbox", [sorted(coco.getImgIds())])
    params = Params("bbox")
    params.imgIds, params.catIds = sorted(coco.getImgIds()), sorted(coco.getCatIds())
    params.maxDets = [1, 10, 50]
    with pytest.raises(ValueError) as caught:
        COCOeval.from_partials(coco, parts, params=params, verbose=False)
    assert str(caught.value) == (
        "partial evaluation 0 was made with other parameters than this COCOeval's (image ids, "
        "category ids, thresholds, caps, area ranges, iouType, useCats)"
    )
    with pytest.raises(ValueError, match="at least one partial evaluation"):
        COCOeval.from_partials(coco, [])


def moved_geometry(gt, iou_type):
    """The ground truth with one annotation's box, first polygon point or first
    labelled keypoint moved by one pixel (its area kept)."""
    gt = copy.deepcopy(gt)
    for a in gt["annotations"]:
        if iou_type == "bbox":
            a["bbox"][0] += 1
            return gt
        if iou_type == "segm" and isinstance(a.get("segmentation"), list):
            a["segmentation"][0][0] += 1
            return gt
        if iou_type == "keypoints" and a.get("num_keypoints", 0) > 0:
            v = next(i for i in range(2, len(a["keypoints"]), 3) if a["keypoints"][i] > 0)
            a["keypoints"][v - 2] += 1
            return gt
    raise AssertionError(iou_type)


@pytest.mark.parametrize("iou_type", sorted(DATASETS))
def test_from_partials_checks_the_parts_against_its_ground_truth(iou_type, tmp_path):
    gt, results = DATASETS[iou_type]()
    path = tmp_path / "gt.json"
    path.write_text(json.dumps(gt))
    # Shards that read the ground truth from its file agree with a dict of it...
    coco = COCO(str(path))
    img_ids = sorted(coco.getImgIds())
    parts = shard_parts(coco, results, iou_type, [img_ids[0::2], img_ids[1::2]])
    expected, _ = single(COCO(copy.deepcopy(gt)), results, iou_type)
    merged, _ = quietly(lambda: COCOeval.from_partials(COCO(copy.deepcopy(gt)), parts))
    np.testing.assert_array_equal(merged.eval["precision"], expected.eval["precision"])
    # ... and one moved box, polygon point or keypoint is found.
    other = COCO(moved_geometry(gt, iou_type))
    with pytest.raises(ValueError) as caught:
        quietly(lambda: COCOeval.from_partials(other, parts))
    assert str(caught.value) == (
        "partial evaluation 0 was made from other ground truth than this COCOeval's cocoGt "
        "(annotations, boxes, masks, keypoints or image sizes differ)"
    )
