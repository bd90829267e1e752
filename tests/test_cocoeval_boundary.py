"""Boundary IoU in the drop-in: boundary masks against an OpenCV rendering of the
published rule (Python's round, halves to even) and evaluation against
faster-coco-eval on image sizes where its rounding agrees."""

import contextlib
import copy
import io
import json
import math

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe import _korrel, mask
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval

cv2 = pytest.importorskip("cv2")


def published_boundary(binary, ratio=0.02):
    """The published Boundary IoU rule, with OpenCV."""
    h, w = binary.shape
    depth = max(1, int(round(ratio * math.sqrt(h * h + w * w))))
    padded = cv2.copyMakeBorder(binary, 1, 1, 1, 1, cv2.BORDER_CONSTANT, value=0)
    eroded = cv2.erode(padded, np.ones((3, 3), dtype=np.uint8), iterations=depth)
    return binary - eroded[1 : h + 1, 1 : w + 1]


def blob_masks(h, w, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(3):
        y0, x0 = rng.integers(0, h // 2), rng.integers(0, w // 2)
        m = np.zeros((h, w), dtype=np.uint8)
        m[y0 : y0 + rng.integers(5, h // 2), x0 : x0 + rng.integers(5, w // 2)] = 1
        m[rng.random((h, w)) < 0.02] ^= 1  # ragged edges and holes
        out.append(m)
    out.append(np.ones((h, w), dtype=np.uint8))  # touches every border
    return out


@pytest.mark.parametrize(
    "h, w, half",
    [(375, 500, True), (225, 300, True), (525, 700, True), (480, 640, False), (97, 33, False)],
)
def test_boundary_masks_follow_the_published_rule(h, w, half):
    assert (abs(0.02 * math.hypot(h, w) % 1 - 0.5) < 1e-9) == half
    for binary in blob_masks(h, w, seed=h):
        rle = mask.encode(binary)
        np.testing.assert_array_equal(mask.decode(mask.toBoundary(rle)), published_boundary(binary))


def test_module_keeps_halves_away_from_zero():
    binary = blob_masks(375, 500, seed=1)[3]
    rle = mask.encode(binary)
    away = _korrel.toBoundary([rle], 0.02)[0]
    assert away == _korrel.toBoundary([rle], 0.02, rounding="half_away")[0]
    assert mask.area(away) > mask.area(mask.toBoundary(rle))  # 13 passes against 12


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("nearest", ValueError, "rounding must be 'half_away' or 'half_even'; got 'nearest'"),
        (1, TypeError, "rounding must be a str"),
    ],
)
def test_bad_rounding(value, error, message):
    with pytest.raises(error) as info:
        _korrel.toBoundary([], 0.02, rounding=value)
    assert str(info.value) == message


def boundary_stats(coco_cls, eval_cls, gt, results, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = coco_cls()
        coco.dataset = copy.deepcopy(gt)
        coco.createIndex()
        evaluator = eval_cls(coco, coco.loadRes(copy.deepcopy(results)), "boundary", **kwargs)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    return np.asarray(evaluator.stats)


def faster_stats(gt, results):
    fce = pytest.importorskip("faster_coco_eval")
    return boundary_stats(fce.COCO, fce.COCOeval_faster, gt, results)


def test_boundary_against_faster_coco_eval_on_random_masks():
    gt, results = ch.random_mask_dataset(3, images=24)  # sizes without a half at 0.02
    ours = boundary_stats(COCO, COCOeval, gt, results)
    np.testing.assert_allclose(ours, faster_stats(gt, results), rtol=0, atol=1e-12)
    assert ours[0] > 0


def test_boundary_against_faster_coco_eval_on_val2014(val2014):
    folder = val2014
    gt = json.loads((folder / "instances_val2014_100.json").read_text())
    results = json.loads((folder / "instances_val2014_fakesegm100_results.json").read_text())
    # faster-coco-eval rounds 12.5 to 12 as the published rule does; 7.5 and 17.5 it
    # rounds down, and those sizes are left out.
    sizes = {img["id"]: (img["height"], img["width"]) for img in gt["images"]}
    kept = {
        i
        for i, (h, w) in sizes.items()
        if round(0.02 * math.hypot(h, w) % 1, 9) != 0.5
        or round(0.02 * math.hypot(h, w) - 0.5) % 2 == 0
    }
    gt["images"] = [img for img in gt["images"] if img["id"] in kept]
    gt["annotations"] = [a for a in gt["annotations"] if a["image_id"] in kept]
    results = [r for r in results if r["image_id"] in kept]
    ours = boundary_stats(COCO, COCOeval, gt, results)
    np.testing.assert_allclose(ours, faster_stats(gt, results), rtol=0, atol=1e-12)
