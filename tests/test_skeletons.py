"""Keypoint evaluation with a skeleton per category: ``params.kpt_oks_sigmas`` as
a mapping from category id to sigmas, against pycocotools' COCOeval subclassed
to compare each category's keypoints with that category's sigmas."""

import contextlib
import copy
import io
import json

import numpy as np
import pytest

from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval

PERSON = np.array(
    [.26, .25, .25, .35, .35, .79, .79, .72, .72, .62, .62, 1.07, 1.07, .87, .87, .89, .89]
) / 10.0  # fmt: skip
# Three skeletons: a person, a 5-point hand, and a 5-point animal whose points
# are looser than the hand's (the same count, other sigmas).
SIGMAS = {1: PERSON, 2: np.full(5, 0.025), 3: np.array([0.05, 0.08, 0.1, 0.06, 0.12])}


def skeleton_dataset(seed, images=12, sigmas=SIGMAS):
    """(ground truth, results) with keypoints whose count is each category's."""
    rng = np.random.default_rng(seed)
    cats = [
        {"id": c, "name": f"c{c}", "keypoints": [f"p{i}" for i in range(len(s))]}
        for c, s in sigmas.items()
    ]
    gts, dts = [], []
    for image in range(1, images + 1):
        for cat, s in sigmas.items():
            k = len(s)
            for _ in range(int(rng.integers(0, 4))):
                x, y = rng.uniform(0, 400, 2)
                w, h = rng.uniform(10, 150, 2)
                xs, ys = x + rng.uniform(0, w, k), y + rng.uniform(0, h, k)
                vis = rng.choice([0, 1, 2], k, p=[0.25, 0.25, 0.5])
                if rng.random() < 0.1:
                    vis[:] = 0
                points = np.stack([xs, ys, vis], 1).ravel()
                gts.append(
                    {
                        "id": len(gts) + 1,
                        "image_id": image,
                        "category_id": cat,
                        "bbox": [float(x), float(y), float(w), float(h)],
                        "area": float(w * h * rng.uniform(0.4, 0.9)),
                        "iscrowd": int(rng.random() < 0.08),
                        "keypoints": points.tolist(),
                        "num_keypoints": int(np.count_nonzero(vis)),
                    }
                )
                for _ in range(int(rng.integers(0, 3))):
                    noise = rng.normal(0, rng.uniform(1, 12), (k, 2))
                    dxy = np.stack([xs, ys], 1) + noise
                    dts.append(
                        {
                            "image_id": image,
                            "category_id": cat,
                            "keypoints": np.c_[dxy, np.ones(k)].ravel().tolist(),
                            "score": float(np.round(rng.random(), 2)),
                        }
                    )
            for _ in range(int(rng.integers(0, 2))):  # a false positive
                dxy = rng.uniform(0, 500, (k, 2))
                dts.append(
                    {
                        "image_id": image,
                        "category_id": cat,
                        "keypoints": np.c_[dxy, np.ones(k)].ravel().tolist(),
                        "score": float(rng.random()),
                    }
                )
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, images + 1)]
    return {"images": images, "annotations": gts, "categories": cats}, dts


def run(coco_cls, eval_cls, gt, dts, sigmas=SIGMAS, setup=None):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        coco_gt = coco_cls()
        coco_gt.dataset = copy.deepcopy(gt)
        coco_gt.createIndex()
        coco_dt = coco_gt.loadRes(copy.deepcopy(dts))
        evaluator = eval_cls(coco_gt, coco_dt, "keypoints")
        evaluator.params.kpt_oks_sigmas = sigmas
        if setup:
            setup(evaluator.params)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    return evaluator, [line for line in out.getvalue().splitlines() if "DONE" not in line]


def peer_class():
    peer = pytest.importorskip("pycocotools.cocoeval")

    class PerCategorySigmas(peer.COCOeval):
        """pycocotools with each category's keypoints compared with its own sigmas."""

        def computeOks(self, imgId, catId):
            every = self.params.kpt_oks_sigmas
            self.params.kpt_oks_sigmas = np.asarray(every[catId])
            try:
                return super().computeOks(imgId, catId)
            finally:
                self.params.kpt_oks_sigmas = every

    return PerCategorySigmas


def peer_coco():
    return pytest.importorskip("pycocotools.coco").COCO


@pytest.mark.parametrize(
    "seed, setup",
    [
        (0, None),
        (1, None),
        (2, lambda p: setattr(p, "catIds", [2, 3])),  # one skeleton count only
        (3, lambda p: setattr(p, "imgIds", [2, 3, 5, 7])),
    ],
)
def test_matches_pycocotools_subclassed_per_category(seed, setup):
    gt, dts = skeleton_dataset(seed)
    ours, our_lines = run(COCO, COCOeval, gt, dts, setup=setup)
    peer, peer_lines = run(peer_coco(), peer_class(), gt, dts, setup=setup)
    np.testing.assert_array_equal(ours.stats, peer.stats)
    assert our_lines == peer_lines
    for name in ("precision", "recall", "scores"):
        np.testing.assert_allclose(ours.eval[name], peer.eval[name], rtol=0, atol=1e-12)
    # The records, rebuilt from the runs of each skeleton, in pycocotools' order.
    assert len(ours.evalImgs) == len(peer.evalImgs)
    for a, b in zip(ours.evalImgs, peer.evalImgs):
        assert (a is None) == (b is None)
        if a is not None:
            assert (a["image_id"], a["category_id"], a["aRng"]) == (
                b["image_id"],
                b["category_id"],
                b["aRng"],
            )
            assert list(a["dtIds"]) == list(b["dtIds"])
            np.testing.assert_array_equal(a["dtMatches"], b["dtMatches"])


def test_one_skeleton_in_a_mapping_is_the_list():
    gt, dts = skeleton_dataset(4)
    gt["annotations"] = [a for a in gt["annotations"] if a["category_id"] == 1]
    gt["categories"] = gt["categories"][:1]
    dts = [d for d in dts if d["category_id"] == 1]
    mapped, _ = run(COCO, COCOeval, gt, dts, sigmas={1: PERSON})
    listed, _ = run(COCO, COCOeval, gt, dts, sigmas=PERSON)
    np.testing.assert_array_equal(mapped.stats, listed.stats)


def test_per_instance_and_python_road_follow_each_category():
    gt, dts = skeleton_dataset(5)
    ours, _ = run(COCO, COCOeval, gt, dts)
    assert ours.evaluator is None  # several native runs, one per skeleton
    detections, _ = ours.per_instance()
    assert sorted(set(detections["category_id"].tolist())) == [1, 2, 3]

    class Overriding(COCOeval):  # the Python road takes the sigmas per category too
        def evaluateImg(self, imgId, catId, aRng, maxDet):
            return super().evaluateImg(imgId, catId, aRng, maxDet)

    python_road, _ = run(COCO, Overriding, gt, dts)
    np.testing.assert_allclose(python_road.stats, ours.stats, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "sigmas, setup, message",
    [
        (
            {1: PERSON, 2: SIGMAS[2]},
            None,
            "params.kpt_oks_sigmas has no sigmas for category 3",
        ),
        (
            {**SIGMAS, 2: np.full(4, 0.1)},
            None,
            "params.kpt_oks_sigmas[2] has 4 values but category 2 names 5 keypoints",
        ),
        (
            {**SIGMAS, 3: [0.1, 0.0, 0.1, 0.1, 0.1]},
            None,
            "params.kpt_oks_sigmas[3] must be a list of positive numbers, "
            "got [0.1, 0.0, 0.1, 0.1, 0.1]",
        ),
        (
            SIGMAS,
            lambda p: setattr(p, "useCats", 0),
            "params.kpt_oks_sigmas as a mapping of category ids needs params.useCats = 1",
        ),
    ],
)
def test_refused(sigmas, setup, message):
    gt, dts = skeleton_dataset(6)
    with pytest.raises(ValueError) as exc_info:
        run(COCO, COCOeval, gt, dts, sigmas=sigmas, setup=setup)
    assert str(exc_info.value) == message


def test_annotation_count_against_its_category_refused():
    gt, dts = skeleton_dataset(7)
    del gt["categories"][1]["keypoints"]  # no list to check against: the points are
    gt["annotations"] = [a for a in gt["annotations"] if a["category_id"] != 2]
    bad = next(d for d in dts if d["category_id"] == 2)
    bad["keypoints"] = bad["keypoints"][:-3]  # 4 points where the sigmas give 5
    with pytest.raises(ValueError) as exc_info:
        run(COCO, COCOeval, gt, dts)
    assert str(exc_info.value) == (
        "params.kpt_oks_sigmas of categories 2 has 5 values but the detection "
        f"annotation {bad_id(dts, bad)!r} has 4 keypoints"
    )


def bad_id(dts, bad):
    return dts.index(bad) + 1  # loadRes numbers results from 1


def test_partial_refused():
    gt, dts = skeleton_dataset(8)
    ours, _ = run(COCO, COCOeval, gt, dts)
    with pytest.raises(ValueError) as exc_info:
        ours.partial()
    assert str(exc_info.value) == (
        "partial() takes one list of params.kpt_oks_sigmas: an evaluation with "
        "sigmas per category cannot be split across processes"
    )


def test_files_read_from_their_stores(write):
    """COCO objects loaded from files (evaluated from their stores by default)."""
    gt, dts = skeleton_dataset(9)
    peer, _ = run(peer_coco(), peer_class(), gt, dts)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        coco_gt = COCO(write(json.dumps(gt), "gt.json"))
        ours = COCOeval(coco_gt, coco_gt.loadRes(write(json.dumps(dts), "dt.json")), "keypoints")
        ours.params.kpt_oks_sigmas = SIGMAS
        ours.evaluate()
        ours.accumulate()
        ours.summarize()
    np.testing.assert_array_equal(ours.stats, peer.stats)
