"""Why tools disagree: several AP definitions of the same box predictions, side
by side, with what sets them apart on the file at hand.

``explain(gt, dt)`` computes

* COCO's AP (IoU 0.50:0.95) and AP50, as pycocotools computes them;
* the VOC AP at IoU 0.5, 11-point (VOC2007, DOTA) and all-point (VOC2010 on),
  as ``tallyframe.voc_ap`` computes them;
* ultralytics' mAP50 and mAP50-95, by the rules its detection validator
  applies (``ultralytics_map``),

and counts, on these files, what makes them differ: crowd regions and ignored
ground truth, images past each tool's cap, detections whose score ties another's,
categories without ground truth or without predictions. The rules themselves
(matching, IoU test, cap, interpolation) are listed with them.

Ultralytics' rules, as its validator applies them to boxes (its label files hold
no crowd regions, which its COCO converter leaves out): each image keeps its 300
highest-scoring predictions; at each IoU threshold (0.50, 0.55, ..., 0.95) the
pairs of a prediction and a label of its class with IoU at or above the threshold
are taken by decreasing IoU, each prediction once, then each label by its
highest-scoring prediction among those left; the IoU has 1e-7 added to the union.
A class's precision and recall come from one ranking of its predictions over all
images (by decreasing score); the envelope of the precision curve (with points
(0, 1) and (1, 0) added), read as a step function (at each of 101 recall points
0, 0.01, ..., 1 its value just past that recall), is integrated over them by the
trapezoidal rule: a class found to recall 0.5 at precision 1 has AP 0.495. Classes with labels count (AP 0 without predictions); classes
without labels are left out of the mean.
"""

from __future__ import annotations

import contextlib
import io
import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tallyframe import summary, voc

_AP50, _AP = summary.EXPLAIN_AP50, summary.EXPLAIN_AP

__all__ = ["Explanation", "explain", "ultralytics_map"]

#: Ultralytics' IoU thresholds, its per-image cap and the eps of its box IoU.
ULTRALYTICS_IOUS = np.linspace(0.5, 0.95, 10)
ULTRALYTICS_MAX_DET = 300
_IOU_EPS = 1e-7
_RECALL_EPS = 1e-16


def _box_iou(labels: npt.NDArray[np.float64], preds: npt.NDArray[np.float64]) -> Any:
    """[L, P] IoU of xyxy boxes, with ultralytics' eps on the union."""
    lo = np.maximum(labels[:, None, :2], preds[None, :, :2])
    hi = np.minimum(labels[:, None, 2:], preds[None, :, 2:])
    inter = np.clip(hi - lo, 0, None).prod(2)
    area_l = (labels[:, 2:] - labels[:, :2]).prod(1)
    area_p = (preds[:, 2:] - preds[:, :2]).prod(1)
    return inter / (area_l[:, None] + area_p[None, :] - inter + _IOU_EPS)


def _match(
    pred_cls: npt.NDArray[np.int64], label_cls: npt.NDArray[np.int64], iou: Any
) -> npt.NDArray[np.bool_]:
    """[P, 10] true positives of one image's predictions (highest score first)."""
    correct = np.zeros((pred_cls.size, ULTRALYTICS_IOUS.size), dtype=bool)
    iou = iou * (label_cls[:, None] == pred_cls[None, :])
    for t, threshold in enumerate(ULTRALYTICS_IOUS):
        label, pred = np.nonzero(iou >= threshold)
        if label.size == 0:
            continue
        values = iou[label, pred]
        order = np.argsort(-values, kind="stable")
        label, pred = label[order], pred[order]
        _, first = np.unique(pred, return_index=True)  # each prediction at its best IoU
        label, pred = label[first], pred[first]
        _, first = np.unique(label, return_index=True)  # then each label once
        correct[pred[first], t] = True
    return correct


def _class_ap(recall: Any, precision: Any) -> float:
    mrec = np.concatenate(([0.0], recall, [1.0]))
    mpre = np.concatenate(([1.0], precision, [0.0]))
    mpre = np.flip(np.maximum.accumulate(np.flip(mpre)))
    x = np.linspace(0, 1, 101)
    # The envelope as a step: at each recall point, its value just past it.
    y = mpre[np.minimum(np.searchsorted(mrec, x, side="right"), mpre.size - 1)]
    return float(np.sum((y[1:] + y[:-1]) * np.diff(x) / 2))


def ultralytics_map(
    gt: Mapping[str, Any], dt: Sequence[Mapping[str, Any]], cat_ids: Sequence[int] | None = None
) -> dict[str, Any]:
    """Ultralytics' box mAP of the results ``dt`` (a list of COCO result dicts)
    against the COCO dataset dict ``gt`` (crowd regions left out): a dict with
    ``mAP50``, ``mAP50-95`` and ``ap`` ({category id: [10 APs, IoU 0.50 to 0.95]}
    for the categories with labels). ``cat_ids`` restricts the categories."""
    wanted = None if cat_ids is None else set(cat_ids)
    labels: dict[Any, list[Mapping[str, Any]]] = {}
    for ann in gt.get("annotations") or []:
        if ann.get("iscrowd") or (wanted is not None and ann["category_id"] not in wanted):
            continue
        labels.setdefault(ann["image_id"], []).append(ann)
    preds: dict[Any, list[Mapping[str, Any]]] = {}
    for det in dt:
        if wanted is None or det["category_id"] in wanted:
            preds.setdefault(det["image_id"], []).append(det)
    tps, confs, pred_classes, label_classes = [], [], [], []
    images = [image["id"] for image in gt.get("images") or []]
    for image in images:
        mine = sorted(preds.get(image, []), key=lambda d: -float(d["score"]))
        mine = mine[:ULTRALYTICS_MAX_DET]
        theirs = labels.get(image, [])
        label_cls = np.array([a["category_id"] for a in theirs], dtype=np.int64)
        label_classes.append(label_cls)
        if not mine:
            continue
        pred_cls = np.array([d["category_id"] for d in mine], dtype=np.int64)
        conf = np.array([float(d["score"]) for d in mine], dtype=np.float64)
        correct = np.zeros((len(mine), ULTRALYTICS_IOUS.size), dtype=bool)
        if theirs:
            xyxy = np.array([a["bbox"] for a in theirs], dtype=np.float64).reshape(-1, 4)
            xyxy[:, 2:] += xyxy[:, :2]
            boxes = np.array([d["bbox"] for d in mine], dtype=np.float64).reshape(-1, 4)
            boxes[:, 2:] += boxes[:, :2]
            correct = _match(pred_cls, label_cls, _box_iou(xyxy, boxes))
        tps.append(correct)
        confs.append(conf)
        pred_classes.append(pred_cls)
    tp = np.concatenate(tps) if tps else np.zeros((0, ULTRALYTICS_IOUS.size), dtype=bool)
    conf = np.concatenate(confs) if confs else np.zeros(0)
    pred_cls = np.concatenate(pred_classes) if pred_classes else np.zeros(0, dtype=np.int64)
    target_cls = np.concatenate(label_classes) if label_classes else np.zeros(0, dtype=np.int64)
    order = np.argsort(-conf, kind="stable")
    tp, pred_cls = tp[order], pred_cls[order]
    classes, counts = np.unique(target_cls, return_counts=True)
    ap = {}
    for c, n_labels in zip(classes.tolist(), counts.tolist()):
        mine = pred_cls == c
        values = np.zeros(ULTRALYTICS_IOUS.size)
        if mine.any():
            tpc = tp[mine].cumsum(0)
            fpc = (1 - tp[mine]).cumsum(0)
            recall = tpc / (n_labels + _RECALL_EPS)
            precision = tpc / (tpc + fpc)
            values = np.array([_class_ap(recall[:, j], precision[:, j]) for j in range(10)])
        ap[c] = values
    table = np.array(list(ap.values())) if ap else np.zeros((0, ULTRALYTICS_IOUS.size))
    return {
        "mAP50": float(table[:, 0].mean()) if ap else 0.0,
        "mAP50-95": float(table.mean()) if ap else 0.0,
        "ap": ap,
    }


class Explanation:
    """The numbers of ``explain()``: ``numbers`` ({definition: {AP50: ...,
    AP50:95: ... or None}}), ``rules`` ({definition: its matching, IoU test,
    cap and interpolation}) and ``facts`` (what, on these files, sets the
    definitions apart: lines of text). ``lines()`` and ``str()`` print them."""

    def __init__(
        self, numbers: dict[str, dict[str, float | None]], rules: dict[str, str], facts: list[str]
    ) -> None:
        self.numbers = numbers
        self.rules = rules
        self.facts = facts

    def to_dict(self) -> dict[str, Any]:
        """The numbers, rules and facts, for ``json.dumps`` (NaN as None)."""

        def plain(value: float | None) -> float | None:
            return None if value is None or math.isnan(value) else value

        return {
            "numbers": {
                k: {n: plain(v) for n, v in row.items()} for k, row in self.numbers.items()
            },
            "rules": dict(self.rules),
            "facts": list(self.facts),
        }

    def lines(self) -> list[str]:
        """The table of numbers, then the rules, then the facts of these files."""

        def shown(value: float | None) -> str:
            return "-" if value is None or math.isnan(value) else f"{value:.3f}"

        width = max(len(name) for name in self.numbers)
        out = [f"{'definition':<{width}}  {_AP50:>6}  {_AP:>7}"]
        for name, row in self.numbers.items():
            out.append(f"{name:<{width}}  {shown(row[_AP50]):>6}  {shown(row[_AP]):>7}")
        out += ["", "how each is computed:"]
        out += [f"  {name}: {rule}" for name, rule in self.rules.items()]
        out += ["", "what sets them apart on these files:"]
        out += [f"  - {fact}" for fact in self.facts]
        return out

    def __str__(self) -> str:
        return "\n".join(self.lines())

    def __repr__(self) -> str:
        headline = ", ".join(
            f"{name} {row[_AP50]:.3f}"
            for name, row in self.numbers.items()
            if row[_AP50] is not None
        )
        return f"<Explanation {_AP50}: {headline}>"


RULES = {
    "COCO": "per image, detections by decreasing score take the unmatched ground truth "
    "of highest IoU (crowds last, matched again and again), IoU >= threshold, "
    "thresholds 0.50:0.95, 100 detections per image, crowds ignored, precision "
    "envelope sampled at 101 recall points",
    "VOC07 11-point": "per category over all images, detections by decreasing score "
    "take the ground truth of highest IoU, a true positive if IoU > 0.5 and it is not "
    "taken (no fall back), no cap, crowd and difficult ground truth neither counted "
    "nor penalised, precision envelope at 11 recall points",
    "VOC all-point": "as VOC07, the area under the whole precision envelope",
    "ultralytics": "per image, prediction and label pairs at or above each threshold "
    "taken by decreasing IoU, 300 predictions per image, no crowd regions (a "
    "prediction on one is a false positive), the precision envelope as a step at 101 "
    "recall points, integrated by the trapezoidal rule",
}


def _dataset(gt: Any) -> dict[str, Any]:
    from tallyframe.coco import COCO

    if isinstance(gt, Mapping):
        return dict(gt)
    if isinstance(gt, COCO):
        return gt.dataset
    with contextlib.redirect_stdout(io.StringIO()):
        return COCO(gt).dataset


def _results(dt: Any) -> list[dict[str, Any]]:
    import json
    import os

    if isinstance(dt, (str, os.PathLike)):
        with open(dt, encoding="utf-8") as f:
            loaded = json.load(f)
        if not isinstance(loaded, list):
            raise ValueError(f"{os.fspath(dt)}: results must be a JSON list of detections")
        return loaded
    return [dict(d) for d in dt]


def _facts(gt: Mapping[str, Any], dt: Sequence[Mapping[str, Any]]) -> list[str]:
    anns = gt.get("annotations") or []
    crowds = sum(1 for a in anns if a.get("iscrowd"))
    flagged = sum(
        1 for a in anns if (a.get("ignore") or a.get("difficult")) and not a.get("iscrowd")
    )
    per_image: dict[Any, int] = {}
    for d in dt:
        per_image[d["image_id"]] = per_image.get(d["image_id"], 0) + 1
    over_100 = sum(1 for n in per_image.values() if n > 100)
    over_300 = sum(1 for n in per_image.values() if n > ULTRALYTICS_MAX_DET)
    keys = np.array([(d["category_id"], float(d["score"])) for d in dt], dtype=np.float64).reshape(
        -1, 2
    )
    tied = 0
    if len(keys):
        _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
        tied = int(np.count_nonzero(counts[inverse.ravel()] > 1))
    with_gt = {a["category_id"] for a in anns if not a.get("iscrowd")}
    with_dt = {d["category_id"] for d in dt}
    cats = [c["id"] for c in gt.get("categories") or []]
    no_gt = [c for c in cats if c not in with_gt]
    no_dt = [c for c in cats if c in with_gt and c not in with_dt]
    facts = [
        f"{crowds} crowd region(s): COCO and VOC ignore detections on them, ultralytics "
        "has no crowds and counts them as false positives",
        f"{flagged} ground truth(s) flagged ignore or difficult: VOC leaves them out, "
        "COCO and ultralytics count them",
        f"{over_100} image(s) with more than 100 detections (COCO ranks only its 100 best), "
        f"{over_300} with more than {ULTRALYTICS_MAX_DET} (ultralytics' cap); VOC has no cap",
        f"{tied} detection(s) share their score with another of their category: the "
        "order of ties (input order here) can change every definition",
        f"{len(no_gt)} category(ies) without ground truth: left out of every mean",
        f"{len(no_dt)} category(ies) with ground truth but no detection: AP 0 in every mean",
        "IoU thresholds: COCO and ultralytics take IoU >= t over 0.50:0.95, VOC IoU > 0.5 only",
    ]
    return facts


def explain(gt: Any, dt: Any) -> Explanation:
    """COCO's, VOC's and ultralytics' AP of the box results ``dt`` against the
    ground truth ``gt`` side by side, with what makes them differ on these files.

    ``gt`` is a path, a ``COCO`` object or a COCO dataset dict; ``dt`` a path or
    a list of result dicts ("bbox", "score")."""
    from tallyframe.coco import COCO
    from tallyframe.cocoeval import COCOeval

    dataset = _dataset(gt)
    results = _results(dt)
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO()
        coco_gt.dataset = dataset
        coco_gt.createIndex()
        coco_dt = coco_gt.loadRes(results) if results else COCO()
        E = COCOeval(coco_gt, coco_dt, "bbox", verbose=False)
        E.evaluate()
        E.accumulate()
        E.summarize()
    numbers: dict[str, dict[str, float | None]] = {
        "COCO": {_AP50: float(E.stats[1]), _AP: float(E.stats[0])}
    }
    for name, interpolation in (("VOC07 11-point", "11point"), ("VOC all-point", "all")):
        result = voc.voc_ap(dataset, results, "bbox", interpolation=interpolation)  # type: ignore[arg-type]
        numbers[name] = {_AP50: result.mean, _AP: None}
    ultra = ultralytics_map(dataset, results)
    numbers["ultralytics"] = {_AP50: ultra["mAP50"], _AP: ultra["mAP50-95"]}
    return Explanation(numbers, dict(RULES), _facts(dataset, results))
