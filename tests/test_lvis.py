"""tallyframe.lvis against lvis-api (a black-box peer) on real and randomised LVIS data."""

import contextlib
import io
import json
import random

import numpy as np
import pytest

import tallyframe as tf
from tallyframe.lvis import LVIS, LVISEval, LVISResults


@pytest.fixture(scope="module")
def lvis_api():
    if not hasattr(np, "float"):
        np.float = float  # lvis-api still uses the alias NumPy 2 removed
    return pytest.importorskip("lvis")


def printed(evaluator):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        evaluator.print_results()
    return out.getvalue()


def peer_eval(lvis_api, gt_path, results, iou_type, max_dets=300):
    gt = lvis_api.LVIS(gt_path)
    if isinstance(results, list):
        results = json.loads(json.dumps(results))  # the peer adds keys to the dicts
    dt = lvis_api.LVISResults(gt, results, max_dets=max_dets)
    evaluator = lvis_api.LVISEval(gt, dt, iou_type)
    evaluator.run()
    return evaluator


def our_eval(gt_path, results, iou_type, max_dets=300):
    gt = LVIS(gt_path)
    evaluator = LVISEval(gt, LVISResults(gt, results, max_dets=max_dets), iou_type)
    evaluator.run()
    return evaluator


def assert_same(ours, peer):
    assert list(ours.results.items()) == list(peer.results.items())
    assert printed(ours) == printed(peer)
    assert ours.eval["counts"] == peer.eval["counts"]
    np.testing.assert_array_equal(ours.eval["precision"], peer.eval["precision"])
    np.testing.assert_array_equal(ours.eval["recall"], peer.eval["recall"])


# ---- the real 100-image LVIS sample

REFERENCE = {  # lvis-api 0.5.3 on the sample's synthetic results (its README)
    "bbox": (0.18716196317969228, 0.6999999999999998, 0.3113290862012721),
    "segm": (0.31460181040254276, 0.9999999999999998, 0.4763390045984466),
}


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_val_100_reference_numbers(third_party, iou_type):
    folder = third_party / "lvis-val-100"
    ours = our_eval(
        str(folder / "lvis_val_100.json"), str(folder / "lvis_results_synth_100.json"), iou_type
    )
    results = ours.get_results()
    assert (results["AP"], results["APr"], results["AR@300"]) == REFERENCE[iou_type]
    assert len(results) == 13 and ours.eval["precision"].shape == (10, 101, 1230, 4)


@pytest.mark.parametrize("iou_type, max_dets", [("bbox", 300), ("segm", 40), ("bbox", -1)])
def test_val_100_matches_peer(third_party, lvis_api, iou_type, max_dets):
    folder = third_party / "lvis-val-100"
    gt, res = str(folder / "lvis_val_100.json"), str(folder / "lvis_results_synth_100.json")
    assert_same(
        our_eval(gt, res, iou_type, max_dets), peer_eval(lvis_api, gt, res, iou_type, max_dets)
    )


# ---- randomised datasets shaped like LVIS v1


def polygon_of(rng, x, y, w, h):
    ring = []
    for k in range(8):
        angle = 2 * np.pi * k / 8
        r = rng.uniform(0.7, 1.0)
        ring += [
            round(x + w / 2 + r * w / 2 * np.cos(angle), 2),
            round(y + h / 2 + r * h / 2 * np.sin(angle), 2),
        ]
    return [ring]


def jitter(rng, box, amount):
    x, y, w, h = box
    return [
        round(x + rng.uniform(-amount, amount) * w, 2),
        round(y + rng.uniform(-amount, amount) * h, 2),
        round(max(1.0, w * rng.uniform(1 - amount, 1 + amount)), 2),
        round(max(1.0, h * rng.uniform(1 - amount, 1 + amount)), 2),
    ]


def rle_of(polygons, h, w):
    rle = tf.merge(tf.frPyObjects(polygons, h, w))
    return {"size": rle["size"], "counts": rle["counts"].decode()}


def synth_lvis(seed, n_images=12, n_cats=1203):
    """An LVIS-v1-shaped ground truth and results: three frequencies, categories
    that appear only in negative lists, negative and not-exhaustive lists, true
    positives, false positives in listed and unlisted categories, ties and images
    with more than 300 detections."""
    rng = random.Random(seed)
    cats = [
        {"id": c, "name": f"cat{c}", "frequency": rng.choice("rrcccfff")}
        for c in range(1, n_cats + 1)
    ]
    present = list(range(1, n_cats // 3))  # the rest occur in negative lists only
    images, anns, results = [], [], []
    for i in range(1, n_images + 1):
        h, w = rng.randint(200, 480), rng.randint(200, 640)
        pos = rng.sample(present, rng.randint(1, 6))
        neg = rng.sample(range(1, n_cats + 1), 8)
        neg = [c for c in neg if c not in pos]
        not_exhaustive = rng.sample(pos, rng.randint(0, min(2, len(pos))))
        images.append(
            {
                "id": i * 7,
                "height": h,
                "width": w,
                "neg_category_ids": neg,
                "not_exhaustive_category_ids": not_exhaustive,
            }
        )
        boxes = []
        for c in pos:
            for _ in range(rng.randint(1, 4)):
                bw, bh = rng.uniform(4, w / 2), rng.uniform(4, h / 2)
                box = [round(rng.uniform(0, w - bw), 2), round(rng.uniform(0, h - bh), 2)]
                box += [round(bw, 2), round(bh, 2)]
                ann = {
                    "id": len(anns) + 1,
                    "image_id": i * 7,
                    "category_id": c,
                    "bbox": box,
                    "area": round(bw * bh * 0.8, 3),
                    "segmentation": polygon_of(rng, *box),
                }
                if rng.random() < 0.03:
                    ann["ignore"] = 1
                anns.append(ann)
                boxes.append((c, box))
        n_dets = rng.choice([20, 60, 150, 340, 420])

        def score():
            s = rng.random()
            return round(s, 2) if rng.random() < 0.5 else s

        def add(c, box):
            results.append(
                {
                    "image_id": i * 7,
                    "category_id": c,
                    "bbox": box,
                    "score": score(),
                    "segmentation": rle_of(polygon_of(rng, *box), h, w),
                }
            )

        for _ in range(n_dets):
            kind = rng.random()
            if kind < 0.45 and boxes:
                c, box = rng.choice(boxes)
                add(c, jitter(rng, box, 0.15))
            else:
                pool = pos + neg if kind < 0.8 else [rng.randint(1, n_cats)]
                c = rng.choice(pool)
                bw, bh = rng.uniform(4, w / 2), rng.uniform(4, h / 2)
                add(
                    c,
                    [round(rng.uniform(0, w - bw), 2), round(rng.uniform(0, h - bh), 2)]
                    + [round(bw, 2), round(bh, 2)],
                )
    rng.shuffle(results)
    gt = {"images": images, "annotations": anns, "categories": cats}
    return gt, results


@pytest.fixture(scope="module")
def synth(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lvis")
    out = {}
    for seed in (1, 2):
        gt, results = synth_lvis(seed)
        gt_path, res_path = folder / f"gt{seed}.json", folder / f"res{seed}.json"
        gt_path.write_text(json.dumps(gt))
        res_path.write_text(json.dumps(results))
        out[seed] = (str(gt_path), str(res_path), results)
    return out


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("max_dets", [300, 25, -1])
@pytest.mark.parametrize("seed", [1, 2])
def test_synthetic_matches_peer(synth, lvis_api, seed, iou_type, max_dets):
    gt, res, results = synth[seed]
    peer = peer_eval(lvis_api, gt, res, iou_type, max_dets)
    assert_same(our_eval(gt, res, iou_type, max_dets), peer)  # from the file
    listed = json.loads(json.dumps(results))
    assert_same(our_eval(gt, listed, iou_type, max_dets), peer)  # from a list
