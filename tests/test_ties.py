"""Tied scores: the rank bounds against every order of each tied group with the
matches held fixed, the default AP inside them, the tie counts and their warning."""

import contextlib
import io
import itertools
import random
import warnings

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe import ties
from tallyframe.coco import COCO, InputWarning
from tallyframe.cocoeval import COCOeval


def _evaluated(gt, results, iou_type="bbox"):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(gt) if isinstance(gt, str) else _coco(gt)
        E = COCOeval(coco, coco.loadRes(results), iou_type)
        E.evaluate()
        E.accumulate()
        E.summarize()
    return E


def _coco(dataset):
    coco = COCO()
    coco.dataset = dataset
    coco.createIndex()
    return coco


def _tied_set(seed, images=5):
    """One category; each image holds one detection of score 0.5 (a hit or a miss)
    and others of scores unique in the whole set: the only ties lie between
    images, so renumbering the images enumerates every order of the tied group and
    changes no match and no cap."""
    rng = random.Random(seed)
    gt = {"images": [], "annotations": [], "categories": [{"id": 1, "name": "a"}]}
    results = []
    unique = iter(rng.sample(range(1, 1000), 200))
    for i in range(images):
        gt["images"].append({"id": i + 1, "width": 200, "height": 200})
        boxes = [
            [rng.uniform(0, 150), rng.uniform(0, 150), 40, 40] for _ in range(rng.randint(1, 3))
        ]
        for box in boxes:
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": i + 1,
                    "category_id": 1,
                    "bbox": box,
                    "area": 1600.0,
                    "iscrowd": 0,
                }
            )
        tied_hit = rng.random() < 0.5
        for n, box in enumerate(boxes):
            shift = rng.uniform(0, 12)
            near = [box[0] + shift, box[1], 40, 40]
            score = 0.5 if (n == 0 and tied_hit) else next(unique) / 1000.0 + 0.0005
            results.append({"image_id": i + 1, "category_id": 1, "bbox": near, "score": score})
        if not tied_hit:
            results.append(
                {"image_id": i + 1, "category_id": 1, "bbox": [400, 400, 5, 5], "score": 0.5}
            )
        for _ in range(rng.randint(0, 2)):
            results.append(
                {
                    "image_id": i + 1,
                    "category_id": 1,
                    "bbox": [rng.uniform(0, 150), rng.uniform(0, 150), 30, 30],
                    "score": next(unique) / 1000.0 + 0.0005,
                }
            )
    return gt, results


def _renumbered(gt, results, order):
    """The set with image i + 1 given the id order[i] + 1."""
    new = {i + 1: order[i] + 1 for i in range(len(order))}
    gt = {
        **gt,
        "images": [{**img, "id": new[img["id"]]} for img in gt["images"]],
        "annotations": [{**a, "image_id": new[a["image_id"]]} for a in gt["annotations"]],
    }
    return gt, [{**r, "image_id": new[r["image_id"]]} for r in results]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_rank_bounds_equal_every_order_of_the_ties(seed):
    gt, results = _tied_set(seed)
    cells = []
    for order in itertools.permutations(range(5)):
        E = _evaluated(*_renumbered(gt, results, order))
        precision = E.eval["precision"]
        valid = precision > -1
        total, count = np.where(valid, precision, 0).sum(axis=(1, 2)), valid.sum(axis=(1, 2))
        cells.append(np.divide(total, count, out=np.full(total.shape, -1.0), where=count > 0))
    cells = np.array(cells)
    bounds = ties.rank_bounds(_evaluated(gt, results))
    np.testing.assert_allclose(bounds.cells_low, cells.min(axis=0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(bounds.cells_high, cells.max(axis=0), rtol=0, atol=1e-12)
    assert (bounds.cells_low < bounds.cells_high).any()  # the ties matter here


@pytest.mark.parametrize("seed", [0, 5, 9])
def test_default_ap_lies_inside_the_bounds(seed):
    E = _evaluated(*ch.random_box_dataset(seed))
    bounds = ties.rank_bounds(E)
    np.testing.assert_array_equal(bounds.value, E.stats)
    assert bounds.keys[:3] == ["AP", "AP50", "AP75"]
    low, value, high = (np.asarray(v) for v in (bounds.low, bounds.value, bounds.high))
    assert (low <= value).all() and (value <= high).all() and (low < high).any()
    assert (bounds.cells_low <= bounds.cells).all() and (bounds.cells <= bounds.cells_high).all()
    # The order of ties moves no recall: the AR rows agree.
    np.testing.assert_array_equal(low[6:], value[6:])
    np.testing.assert_array_equal(high[6:], value[6:])


def test_the_order_of_two_tied_detections_decides_their_matches():
    """The guide's case: d1 overlaps both ground truths, d2 only the second; d1
    first takes the second and leaves d2 a miss (AP50 0.505), d2 first gives two
    hits (1.000). The bounds keep the protocol's matches (d1 first)."""
    gt = {
        "images": [{"id": 1, "width": 100, "height": 100}],
        "annotations": [
            {
                "id": 1,
                "image_id": 1,
                "category_id": 1,
                "bbox": [0, 0, 10, 10],
                "area": 100,
                "iscrowd": 0,
            },
            {
                "id": 2,
                "image_id": 1,
                "category_id": 1,
                "bbox": [2, 0, 10, 10],
                "area": 100,
                "iscrowd": 0,
            },
        ],
        "categories": [{"id": 1, "name": "a"}],
    }
    d1 = {"image_id": 1, "category_id": 1, "bbox": [1.5, 0, 10, 10], "score": 0.9}
    d2 = {"image_id": 1, "category_id": 1, "bbox": [4, 0, 10, 10], "score": 0.9}
    assert round(_evaluated(gt, [d1, d2]).stats[1], 3) == 0.505
    assert _evaluated(gt, [d2, d1]).stats[1] == 1.0
    bounds = ties.rank_bounds(_evaluated(gt, [d1, d2]))
    assert (round(bounds.low[1], 4), round(bounds.high[1], 4)) == (0.2525, 0.505)


def test_tie_counts_and_their_warning():
    gt, results = _tied_set(1)
    counts = ties.tie_counts(_evaluated(gt, results), warn=False)
    assert counts == ties.TieCounts(len(results), 5, {1: (5, len(results))})
    # No ties, no warning.
    unique = [{**r, "score": (n + 1) / 100} for n, r in enumerate(results)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ties.tie_counts(_evaluated(gt, unique)).tied == 0
    # Every score one value: all tied, and a warning.
    same = [{**r, "score": 0.3} for r in results]
    with pytest.warns(
        InputWarning,
        match=rf"^{len(same)} of {len(same)} detections \(100.0%\) "
        "share their score with another of their category, so AP depends on "
        "the order of the results; tallyframe.ties.rank_bounds gives",
    ):
        counts = ties.tie_counts(_evaluated(gt, same))
    assert counts.share == 1.0
    # Without categories one slot pools them: ties across categories count too.
    two = {**gt, "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}
    pair = [{"image_id": 1, "category_id": c, "bbox": [0, 0, 5, 5], "score": 0.5} for c in (1, 2)]
    assert ties.tie_counts(_evaluated(two, pair), warn=False).tied == 0
    E = _evaluated(two, pair)
    E.params.useCats = 0
    assert ties.tie_counts(E, warn=False) == ties.TieCounts(2, 2, {None: (2, 2)})
