"""Error analysis: error types against tidecv, the definitions where we differ,
dAP against evaluations fixed by hand, and the confusion matrix."""

import contextlib
import io
import json
import math
import random

import numpy as np
import pytest

import tallyframe as tf
from tallyframe import analysis


def dataset(gts, images=1, categories=(1, 2, 3)):
    """A ground-truth dict from (image, category, box[, iscrowd]) rows."""
    out = {
        "images": [
            {"id": i, "width": 200, "height": 200, "file_name": f"{i}.jpg"}
            for i in range(1, images + 1)
        ],
        "categories": [{"id": c, "name": f"c{c}"} for c in categories],
        "annotations": [],
    }
    for n, (image, category, box, *crowd) in enumerate(gts):
        x, y, w, h = box
        out["annotations"].append(
            {
                "id": n + 1,
                "image_id": image,
                "category_id": category,
                "bbox": list(box),
                "area": w * h,
                "iscrowd": crowd[0] if crowd else 0,
                "segmentation": [[x, y, x + w, y, x + w, y + h, x, y + h]],
            }
        )
    return out


def detections(rows):
    return [{"image_id": i, "category_id": c, "bbox": list(b), "score": s} for i, c, b, s in rows]


def evaluated(gt, dts, iou_type="bbox"):
    coco = tf.COCO(gt, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(dts), iou_type, verbose=False)
    E.evaluate()
    E.accumulate()
    return E


def types_by_id(report):
    return dict(zip(report.detections["dt_id"].tolist(), report.detections["type"].tolist()))


# ---- tidecv, as a black box

TIDE_NAMES = {
    "Cls": "cls",
    "Loc": "loc",
    "Both": "both",
    "Dupe": "dupe",
    "Bkg": "bkg",
    "Miss": "miss",
}


def tide_types(gt_path, dt_path, iou_type):
    """({result index + 1: type}, [(image, box, category) of missed ground truths])."""
    tidecv = pytest.importorskip("tidecv")
    gt, dt = tidecv.datasets.COCO(gt_path), tidecv.datasets.COCOResult(dt_path)
    tide = tidecv.TIDE()
    with contextlib.redirect_stdout(io.StringIO()):
        tide.evaluate(gt, dt, mode=tidecv.TIDE.BOX if iou_type == "bbox" else tidecv.TIDE.MASK)
    (run,) = tide.runs.values()
    types, missed = {}, []
    for error in run.errors:
        kind = TIDE_NAMES[error.short_name]
        if kind == "miss":
            missed.append((error.gt["image"], tuple(error.gt["bbox"]), error.gt["class"]))
        else:
            types[error.pred["_id"] + 1] = kind  # results numbered as loadRes numbers them
    return types, missed


def compare_with_tide(gt_path, dt_path, iou_type):
    coco = tf.COCO(gt_path, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(dt_path), iou_type, verbose=False)
    E.evaluate()
    E.accumulate()
    report = analysis.errors(E)
    theirs, their_missed = tide_types(gt_path, dt_path, iou_type)
    ours = {k: v for k, v in types_by_id(report).items() if v not in ("tp", "ignored")}
    assert ours == theirs
    missed = [coco.anns[int(g)] for g in report.missed["gt_id"]]
    assert sorted((a["image_id"], tuple(a["bbox"]), a["category_id"]) for a in missed) == sorted(
        their_missed
    )
    return report


@pytest.mark.parametrize("kind, counts", [("bbox", (83, 1, 0, 1, 0, 97)), ("segm", None)])
def test_types_equal_tidecv_on_val2014(val2014, kind, counts):
    folder = val2014
    report = compare_with_tide(
        str(folder / "instances_val2014_100.json"),
        str(folder / f"instances_val2014_fake{kind}100_results.json"),
        kind,
    )
    if counts:
        assert tuple(report.counts[t] for t in analysis.ERROR_TYPES) == counts


def random_set(seed, images=30):
    """Ground truth and detections with every error type: jittered copies,
    relabelled copies, duplicates, poor boxes and boxes on background; no crowd
    regions and at most 100 detections per image (where the definitions agree)."""
    rng = random.Random(seed)
    gts, dts = [], []
    for image in range(1, images + 1):
        for _ in range(rng.randint(0, 8)):
            w, h = rng.uniform(10, 80), rng.uniform(10, 80)
            box = [rng.uniform(0, 200 - w), rng.uniform(0, 200 - h), w, h]
            category = rng.randint(1, 4)
            gts.append((image, category, box))
            for _ in range(rng.choice([0, 1, 1, 2, 3])):
                spread = rng.choice([0.03, 0.1, 0.3, 0.6])
                jitter = [rng.gauss(0, spread) * s for s in (w, h, w, h)]
                det = [box[0] + jitter[0], box[1] + jitter[1], w + jitter[2], h + jitter[3]]
                det[2], det[3] = max(det[2], 1.0), max(det[3], 1.0)
                label = category if rng.random() < 0.75 else rng.randint(1, 4)
                dts.append((image, label, det, round(rng.random(), 4)))
        for _ in range(rng.randint(0, 3)):
            w, h = rng.uniform(5, 40), rng.uniform(5, 40)
            det = [rng.uniform(0, 200 - w), rng.uniform(0, 200 - h), w, h]
            dts.append((image, rng.randint(1, 4), det, round(rng.random(), 4)))
    return dataset(gts, images, categories=(1, 2, 3, 4)), detections(dts)


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("kind", ["bbox", "segm"])
def test_types_equal_tidecv_on_random_sets(tmp_path, seed, kind):
    gt, dts = random_set(seed)
    if kind == "segm":
        for d in dts:  # the box as a mask
            (rle,) = tf.frPyObjects([d["bbox"]], 200, 200)
            d["segmentation"] = {"size": rle["size"], "counts": rle["counts"].decode()}
            del d["bbox"]
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    gt_path.write_text(json.dumps(gt))
    dt_path.write_text(json.dumps(dts))
    report = compare_with_tide(str(gt_path), str(dt_path), kind)
    assert all(report.counts[t] > 0 for t in ("cls", "loc", "dupe", "bkg", "miss"))


# ---- Where the definitions differ from tidecv (each listed in the README)

TEN = [0, 0, 10, 10]


@pytest.mark.parametrize(
    "gts, dets, expected",
    [
        # A detection on a crowd region is ignored, as COCO ignores it; tidecv
        # counts it as a background error.
        ([(1, 1, TEN, 1)], [(1, 1, [0, 0, 10, 9], 0.9)], ["ignored"]),
        # IoU exactly bg_thr with another category is "both"; tidecv says "bkg".
        ([(1, 2, TEN)], [(1, 1, [0, 0, 10, 1], 0.9)], ["both"]),
        # COCO's cap of 100 is per image and category: 130 detections of two
        # categories on one image are all evaluated; tidecv keeps 100 per image.
        (
            [(1, 1, TEN)],
            [(1, 1 + i % 2, [50 + i * 0.7, 50, 3, 3], 0.01 + i / 1000) for i in range(130)],
            ["bkg"] * 130,
        ),
    ],
)
def test_definitions_that_differ_from_tidecv(gts, dets, expected):
    report = analysis.errors(evaluated(dataset(gts), detections(dets)))
    assert sorted(types_by_id(report).values()) == expected


@pytest.mark.parametrize(
    "gts, dets, expected",
    [
        # Precedence: a poor box of the right category is "loc" even when it
        # covers another category's object well; "cls" goes before "dupe".
        ([(1, 1, TEN), (1, 2, [0, 0, 10, 8])], [(1, 1, [0, 0, 10, 3], 0.9)], {1: "loc"}),
        (
            [(1, 1, TEN), (1, 2, [0, 0, 10, 6])],
            [(1, 1, TEN, 0.9), (1, 1, [0, 0, 10, 9], 0.8)],
            {1: "tp", 2: "cls"},
        ),
        (
            [(1, 1, TEN), (1, 1, [0, 0, 10, 3])],
            [(1, 1, TEN, 0.9), (1, 1, [0, 0, 10, 9], 0.8)],
            {1: "tp", 2: "dupe"},
        ),
        ([(1, 1, TEN)], [(1, 1, [0, 0, 10, 1], 0.9)], {1: "loc"}),  # IoU 0.1 counts as loc
        ([(1, 1, TEN)], [(1, 1, [0, 0, 10, 0.5], 0.9)], {1: "bkg"}),
    ],
)
def test_precedence_of_error_types(gts, dets, expected):
    report = analysis.errors(evaluated(dataset(gts), detections(dets)))
    assert types_by_id(report) == expected


# ---- dAP: every fix against the same evaluation done by hand


def test_dap_equals_evaluations_fixed_by_hand():
    gts = [
        (1, 1, [0, 0, 40, 40]),  # taken by a true positive
        (1, 2, [100, 100, 40, 40]),  # found only with the wrong category (cls)
        (1, 1, [0, 100, 40, 40]),  # found only with a poor box (loc)
        (1, 3, [150, 0, 40, 40]),  # missed
        (1, 2, [60, 0, 30, 30]),  # near a "both" detection
    ]
    dets = [
        (1, 1, [0, 0, 40, 40], 0.9),  # 1 tp
        (1, 1, [1, 1, 40, 40], 0.8),  # 2 dupe
        (1, 1, [100, 100, 40, 40], 0.7),  # 3 cls -> category 2
        (1, 1, [0, 100, 40, 12], 0.6),  # 4 loc -> gt 3's box
        (1, 3, [60, 0, 30, 8], 0.5),  # 5 both
        (1, 1, [120, 160, 10, 10], 0.95),  # 6 bkg
    ]
    E = evaluated(dataset(gts), detections(dets))
    report = analysis.errors(E)
    assert types_by_id(report) == {1: "tp", 2: "dupe", 3: "cls", 4: "loc", 5: "both", 6: "bkg"}
    assert sorted(report.missed["gt_id"].tolist()) == [4, 5]  # "both" covers no object

    def ap_of(gt_rows, det_rows):
        F = evaluated(dataset(gt_rows), detections(det_rows))
        return F.eval["precision"][:, :, :, 0, -1], F

    def pair(gt_rows, det_rows):
        precision, F = ap_of(gt_rows, det_rows)
        whole = precision[precision > -1].mean()
        at = precision[0][precision[0] > -1].mean()
        return whole, at

    base = pair(gts, dets)
    assert base == pytest.approx((report.ap, report.ap_pos))
    fixed = {
        "cls": (gts, [d if n != 2 else (1, 2, d[2], d[3]) for n, d in enumerate(dets)]),
        "loc": (gts, [d if n != 3 else (1, 1, [0, 100, 40, 40], d[3]) for n, d in enumerate(dets)]),
        "both": (gts, [d for n, d in enumerate(dets) if n != 4]),
        "dupe": (gts, [d for n, d in enumerate(dets) if n != 1]),
        "bkg": (gts, [d for n, d in enumerate(dets) if n != 5]),
        "miss": (gts[:3], dets),
        "false_pos": (gts, [dets[0]]),
        "false_neg": ([gts[0]], dets),
    }
    for name, (g, d) in fixed.items():
        whole, at = pair(g, d)
        assert report.dAP[name] == pytest.approx(whole - base[0], abs=1e-12), name
        assert report.dAP_pos[name] == pytest.approx(at - base[1], abs=1e-12), name
    assert report.dAP["cls"] > 0 and report.dAP["bkg"] > 0 and report.dAP["miss"] > 0


def test_fixed_detection_whose_ground_truth_is_taken_is_dropped():
    # Two poor boxes on one object: the better-scoring one takes it, the other goes.
    gts = [(1, 1, [0, 0, 40, 40])]
    dets = [(1, 1, [0, 0, 40, 15], 0.9), (1, 1, [0, 0, 40, 16], 0.8)]
    report = analysis.errors(evaluated(dataset(gts), detections(dets)))
    assert types_by_id(report) == {1: "loc", 2: "loc"}
    assert report.dAP_pos["loc"] == pytest.approx(1.0)  # one perfect box, nothing else


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda E: setattr(E.params, "useCats", 0), "error analysis needs params.useCats = 1"),
        (lambda E: None, None),
    ],
)
def test_errors_refuses_what_it_cannot_analyse(change, message):
    coco = tf.COCO(dataset([(1, 1, TEN)]), verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(detections([(1, 1, TEN, 0.9)])), "bbox", verbose=False)
    with pytest.raises(ValueError, match="must be evaluated and accumulated"):
        analysis.errors(E)
    change(E)
    E.evaluate()
    E.accumulate()
    if message is None:
        with pytest.raises(ValueError, match="need 0 <= bg_thr <= pos_thr <= 1"):
            analysis.errors(E, pos_thr=0.1, bg_thr=0.5)
    else:
        with pytest.raises(ValueError) as excinfo:
            analysis.errors(E)
        assert str(excinfo.value) == message


# ---- Confusion matrix


def test_confusion_matrix_counts_confusions_misses_and_background():
    gts = [
        (1, 1, [0, 0, 40, 40]),
        (1, 2, [100, 0, 40, 40]),
        (1, 3, [0, 100, 40, 40]),  # missed
        (1, 1, [100, 100, 40, 40], 1),  # crowd
    ]
    dets = [
        (1, 1, [0, 0, 40, 40], 0.9),  # 1 -> 1
        (1, 1, [100, 0, 40, 40], 0.8),  # gt 2 seen as 1
        (1, 2, [0, 0, 40, 38], 0.7),  # gt 1 already taken: background
        (1, 3, [150, 150, 30, 30], 0.6),  # background
        (1, 1, [101, 101, 30, 30], 0.6),  # on the crowd region: left out
        (1, 2, [0, 100, 40, 40], 0.4),  # below the score threshold
    ]
    cm = analysis.confusion_matrix(evaluated(dataset(gts), detections(dets)))
    assert cm["rows"] == ["c1", "c2", "c3", "background"]
    assert cm["columns"] == ["c1", "c2", "c3", "missed"]
    assert cm["matrix"].tolist() == [
        [1, 0, 0, 0],
        [1, 0, 0, 0],
        [0, 0, 0, 1],
        [0, 1, 1, 0],
    ]
    low = analysis.confusion_matrix(
        evaluated(dataset(gts), detections(dets)), iou_thr=0.5, score_thr=0.3
    )
    assert low["matrix"][2].tolist() == [0, 1, 0, 0]  # gt 3 now seen as category 2


def test_report_counts_and_dict():
    report = analysis.errors(
        evaluated(dataset([(1, 1, TEN)]), detections([(1, 2, [0, 0, 10, 9], 0.9)]))
    )
    assert report.counts == {
        **dict.fromkeys(["loc", "both", "dupe", "bkg"], 0),
        **{"cls": 1, "miss": 0, "false_pos": 1, "false_neg": 1},
    }
    as_dict = report.to_dict()
    assert json.loads(json.dumps(as_dict)) == as_dict
    assert set(as_dict["dAP"]) == set(analysis.ERROR_TYPES) | set(analysis.SPECIAL_FIXES)
    assert np.isclose(as_dict["dAP_pos"]["cls"], 1.0)


# ---- Rotated boxes


def _as_rotated(rows, turn):
    """[x, y, w, h] boxes as [cx, cy, w, h, angle]; a quarter turn swaps w and h, so
    every box covers the same pixels."""
    out = []
    for row in rows:
        x, y, w, h = row["bbox"]
        if turn % 180:
            w, h = h, w
        out.append({**row, "bbox": [x + row["bbox"][2] / 2, y + row["bbox"][3] / 2, w, h, turn]})
    return out


@pytest.mark.parametrize("turn", [0, 90, -270])
def test_rotated_boxes_at_quarter_turns_analyse_as_axis_aligned_ones(turn):
    gt, dts = random_set(3, images=12)
    axis = evaluated(gt, [dict(d) for d in dts], "bbox")
    turned_gt = {**gt, "annotations": _as_rotated(gt["annotations"], turn)}
    for a in turned_gt["annotations"]:
        del a["segmentation"]
    rotated = evaluated(turned_gt, _as_rotated(dts, turn), "rotated")
    ours, theirs = analysis.errors(rotated), analysis.errors(axis)
    assert ours.counts == theirs.counts
    assert ours.dAP == pytest.approx(theirs.dAP, abs=1e-12)
    assert types_by_id(ours) == types_by_id(theirs)
    np.testing.assert_array_equal(
        analysis.confusion_matrix(rotated)["matrix"], analysis.confusion_matrix(axis)["matrix"]
    )


def test_rotated_analysis_reads_the_angle_convention():
    gt, dts = random_set(4, images=8)
    axis = evaluated(gt, [dict(d) for d in dts], "bbox")

    # -pi / 2 radians clockwise is a quarter turn counter-clockwise.
    def radians(rows):
        return [{**r, "bbox": r["bbox"][:4] + [-math.pi / 2]} for r in _as_rotated(rows, 90)]

    turned_gt = {**gt, "annotations": radians(gt["annotations"])}
    coco = tf.COCO(turned_gt, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(radians(dts)), "rotated", verbose=False)
    E.params.angleUnit, E.params.angleSense = "radians", "cw"
    E.evaluate()
    E.accumulate()
    assert analysis.errors(E).counts == analysis.errors(axis).counts
