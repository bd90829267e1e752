"""Why is the AP low: error types, the AP each type costs, a confusion matrix.

``errors(E)`` takes an evaluated ``COCOeval`` (bbox, segm or rotated, ``useCats=1``) and
gives every evaluated detection an error type in the TIDE sense, at the
foreground IoU ``pos_thr`` (0.5) and the background IoU ``bg_thr`` (0.1):

- ``"tp"``: matched to a ground truth of its category (COCO's matching at
  ``pos_thr``, area "all", the largest ``maxDets``); ``"ignored"``: matched to a
  crowd region, not counted.
- ``"loc"``: its largest IoU with a ground truth of its category is in
  [bg_thr, pos_thr).
- ``"cls"``: otherwise, IoU >= pos_thr with a ground truth of another category.
- ``"dupe"``: otherwise, IoU >= pos_thr with a ground truth of its category that
  a higher-scoring detection took.
- ``"both"``: otherwise, IoU >= bg_thr with a ground truth of another category.
- ``"bkg"``: IoU < bg_thr with every ground truth.

A ground truth is ``"miss"`` when no detection of its category took it and no
``cls`` or ``loc`` detection points at it. The IoU of a detection is its largest
with the ground truth concerned; crowd regions are never the ground truth of an
error.

The AP each type costs is measured by fixing that type alone and evaluating
again with the same parameters: a ``cls`` detection takes the category of its
ground truth, a ``loc`` detection takes its ground truth's box (or mask); either
is dropped instead when that ground truth is already taken (by a true positive or
a higher-scoring fixed detection); ``both``, ``dupe`` and ``bkg`` detections are
dropped; ``miss`` ground truths are removed. Two more fixes cover all false
positives at once (every non-``tp`` detection dropped) and all false negatives
(every ground truth left unmatched removed). Where this differs from tidecv: see
the README.

``confusion_matrix(E)`` counts category confusions at IoU 0.5 among detections
scoring at least 0.5.
"""

import numpy as np

from tallyframe import _korrel, params, summary
from tallyframe import coco as coco_module
from tallyframe import cocoeval as cocoeval_module
from tallyframe import mask as mask_utils

__all__ = ["ERROR_TYPES", "IOU_TYPES", "ErrorReport", "confusion_matrix", "errors"]

#: The iou types that error analysis and the confusion matrix take.
IOU_TYPES = tuple(t for t in params.IOU_TYPES if t in ("segm", "bbox", "rotated"))
#: The iou types whose geometry is the record's "bbox" as it stands.
_BOX_TYPES = ("bbox", "rotated")

#: The error types of a detection, then of a ground truth, in report order.
ERROR_TYPES = ("cls", "loc", "both", "dupe", "bkg", "miss")
#: The fixes measured besides the six main types.
SPECIAL_FIXES = ("false_pos", "false_neg")


class ErrorReport:
    """The result of ``errors(E)``.

    ``detections``: column arrays over the evaluated detections (COCO's order:
    category, image, score rank): ``dt_id``, ``image_id``, ``category_id``,
    ``score``, ``type`` (a string of the module docstring), ``gt_id`` (the ground
    truth matched or concerned, -1 for ``bkg``) and ``iou`` (with it).
    ``missed``: ``gt_id``, ``image_id``, ``category_id`` of the ``miss`` ground
    truths. ``counts``: {type: number}, with "false_pos" the detections that are
    neither ``tp`` nor ``ignored`` and "false_neg" the ground truths no detection
    took. ``ap`` and ``ap_pos``: the AP over the
    evaluation's IoU thresholds and at ``pos_thr``; ``dAP`` and ``dAP_pos``:
    {fix: AP gained} for the six types and the two special fixes.
    """

    def __init__(self, pos_thr, bg_thr, detections, missed, unmatched, ap, ap_pos, dap, dap_pos):
        self.pos_thr, self.bg_thr = pos_thr, bg_thr
        self.detections, self.missed = detections, missed
        self.ap, self.ap_pos = ap, ap_pos
        self.dAP, self.dAP_pos = dap, dap_pos
        types = detections["type"]
        self.counts = {t: int(np.count_nonzero(types == t)) for t in ERROR_TYPES[:-1]}
        self.counts["miss"] = int(missed["gt_id"].size)
        self.counts["false_pos"] = sum(self.counts[t] for t in ERROR_TYPES[:-1])
        self.counts["false_neg"] = unmatched

    def __repr__(self):
        counts = ", ".join(f"{k}={v}" for k, v in self.counts.items())
        return f"ErrorReport(pos_thr={self.pos_thr}, bg_thr={self.bg_thr}: {counts})"

    def to_dict(self):
        """The counts, APs and dAPs as plain JSON-ready values."""
        return {
            "pos_thr": self.pos_thr,
            "bg_thr": self.bg_thr,
            "ap": self.ap,
            "ap_pos": self.ap_pos,
            "counts": dict(self.counts),
            "dAP": dict(self.dAP),
            "dAP_pos": dict(self.dAP_pos),
        }


# ---- What the evaluation saw


def _check_native(E):
    if getattr(E, "evaluator", None) is None or not E.eval:
        raise ValueError("the COCOeval must be evaluated and accumulated (natively) first")


def _check_supported(E):
    p = E._paramsEval
    if p.iouType not in IOU_TYPES:
        raise ValueError(
            f"error analysis supports iouType {', '.join(IOU_TYPES)}, not {p.iouType!r}"
        )
    if not p.useCats:
        raise ValueError("error analysis needs params.useCats = 1")


def single_threshold(E, iou_thr):
    """A ``COCOeval`` of E's images, categories, caps and recall thresholds at
    the one IoU threshold ``iou_thr`` and the one area range "all", evaluated and
    accumulated."""
    p = E._paramsEval
    single = cocoeval_module.COCOeval(E.cocoGt, E.cocoDt, p.iouType, verbose=False)
    _copy_params(p, single.params)
    single.params.iouThrs = np.array([iou_thr], dtype=np.float64)
    single.params.areaRng = [list(params.AREA_RNG[0])]
    single.params.areaRngLbl = ["all"]
    single.evaluate()
    single.accumulate()
    return single


def verdicts(E, iou_thr, single=None):
    """COCO's per-instance verdicts (detections, ground truths) at one IoU
    threshold, area "all" and the largest cap, with E's image and category ids."""
    p = E._paramsEval
    if single is None:
        single = single_threshold(E, iou_thr)
    cap = int(p.maxDets[-1]) if len(p.maxDets) else 0
    return single.per_instance(0, 0, cap)


def _copy_params(source, target):
    for name in ("imgIds", "catIds", "iouThrs", "recThrs", "maxDets", "areaRng", "areaRngLbl"):
        value = getattr(source, name)
        setattr(target, name, value.copy() if isinstance(value, np.ndarray) else list(value))
    target.useCats = source.useCats
    if source.iouType == "rotated":
        target.angleUnit, target.angleSense = _angles(source).values()


def _geometry(coco, ann, iou_type):
    if iou_type in _BOX_TYPES:
        return list(ann["bbox"])
    return coco.annToRLE(ann)


def _ious(dts, gts, p, crowd=None):
    """IoU matrix [len(dts), len(gts)] as float64 (zeros when a side is empty), by
    the iou type (and for rotated boxes the angle convention) of params ``p``."""
    if not dts or not gts:
        return np.zeros((len(dts), len(gts)))
    flags = [0] * len(gts) if crowd is None else crowd
    if p.iouType == "rotated":
        out = _korrel.rotated_iou(dts, gts, flags, **_angles(p))
    elif p.iouType == "bbox":
        out = mask_utils.iou(np.asarray(dts, np.float64), np.asarray(gts, np.float64), flags)
    else:
        out = mask_utils.iou(dts, gts, flags)
    return np.asarray(out, dtype=np.float64).reshape(len(dts), len(gts))


def _angles(p):
    """The angle keywords of rotated boxes, as the evaluation read them."""
    return {
        "angle_unit": getattr(p, "angleUnit", params.ANGLE_UNIT),
        "angle_sense": getattr(p, "angleSense", params.ANGLE_SENSE),
    }


def _area(box, p):
    """The area of a record whose geometry becomes ``box`` (bbox and rotated)."""
    if p.iouType == "rotated":
        return float(_korrel.rotated_area([box])[0])
    return box[2] * box[3]


# ---- Error types


def errors(E, pos_thr=0.5, bg_thr=0.1):
    """TIDE-style error types of every evaluated detection of ``E`` and the AP
    each type costs (see the module docstring). Returns an ``ErrorReport``.

    Raises ``ValueError`` when ``E`` is not evaluated and accumulated, is not
    bbox, segm or rotated, has ``useCats=0``, or when the thresholds are not
    0 <= bg_thr <= pos_thr <= 1.
    """
    _check_native(E)
    _check_supported(E)
    if not 0.0 <= bg_thr <= pos_thr <= 1.0:
        raise ValueError(f"need 0 <= bg_thr <= pos_thr <= 1, got {bg_thr} and {pos_thr}")
    p = E._paramsEval
    iou_type = p.iouType
    dets, gts = verdicts(E, pos_thr)
    n = dets["dt_id"].size
    types = np.full(n, "", dtype="<U7")
    target = dets["gt_id"].copy()
    best = dets["iou"].copy()
    types[(target >= 0) & ~dets["ignore"]] = "tp"
    types[dets["ignore"]] = "ignored"
    false_pos = np.flatnonzero(types == "")

    gt_anns, dt_anns = E.cocoGt.anns, E.cocoDt.anns
    cat_ids = set(p.catIds)
    # Per false positive: the largest IoU with its own category (s) and with
    # another (o), and the ground truth of each (-1: none).
    s_max, o_max = np.full(n, -1.0), np.full(n, -1.0)
    s_gt, o_gt = np.full(n, -1, np.int64), np.full(n, -1, np.int64)
    by_image = {}
    for row in false_pos:
        by_image.setdefault(dets["image_id"][row], []).append(row)
    for image_id, rows in by_image.items():
        candidates = [
            g
            for g in E.cocoGt.imgToAnns.get(image_id, [])
            if g["category_id"] in cat_ids and not g.get("iscrowd", 0)
        ]
        if not candidates:
            continue
        d_anns = [dt_anns[int(dets["dt_id"][r])] for r in rows]
        ious = _ious(
            [_geometry(E.cocoDt, d, iou_type) for d in d_anns],
            [_geometry(E.cocoGt, g, iou_type) for g in candidates],
            p,
        )
        g_ids = np.array([g["id"] for g in candidates], dtype=np.int64)
        same = (
            np.array([g["category_id"] for g in candidates])[None, :]
            == np.array([d["category_id"] for d in d_anns])[:, None]
        )
        rows, picks = np.asarray(rows), np.arange(len(rows))
        for keep, top, gt in ((same, s_max, s_gt), (~same, o_max, o_gt)):
            masked = np.where(keep, ious, -1.0)
            at = masked.argmax(axis=1)
            top[rows] = masked[picks, at]
            gt[rows] = np.where(top[rows] > -1, g_ids[at], -1)
    # Precedence as tidecv decides overlapping cases: a poor box of the right
    # category is a localisation error even when it also covers an object of
    # another category well.
    cases = [
        (bg_thr <= s_max) & (s_max < pos_thr),
        o_max >= pos_thr,
        s_max >= pos_thr,
        o_max >= bg_thr,
    ]
    unset = types == ""
    types[unset] = np.select(cases, ["loc", "cls", "dupe", "both"], "bkg")[unset]
    target[unset] = np.select(cases, [s_gt, o_gt, s_gt, o_gt], -1)[unset]
    best[unset] = np.select(
        cases, [s_max, o_max, s_max, o_max], np.maximum(np.maximum(s_max, o_max), 0.0)
    )[unset]

    covered = set(target[(types == "cls") | (types == "loc")].tolist())
    unmatched = (~gts["matched"]) & (~gts["ignore"])
    unmatched &= np.array([not gt_anns[int(g)].get("iscrowd", 0) for g in gts["gt_id"]], bool)
    missed_rows = [r for r in np.flatnonzero(unmatched) if int(gts["gt_id"][r]) not in covered]
    missed_rows = np.asarray(missed_rows, dtype=np.int64)
    detections = {
        "dt_id": dets["dt_id"],
        "image_id": dets["image_id"],
        "category_id": dets["category_id"],
        "score": dets["score"],
        "type": types,
        "gt_id": target,
        "iou": best,
    }
    missed = {k: gts[k][missed_rows] for k in ("gt_id", "image_id", "category_id")}

    fixes = _fixes(E, detections, missed, gts["gt_id"][unmatched], iou_type)
    ap, ap_pos = _ap_pair(E.eval["precision"], p, pos_thr)
    dap, dap_pos = {}, {}
    for name, (gt_coco, dt_coco) in fixes.items():
        fixed_ap, fixed_ap_pos = _reevaluate(E, gt_coco, dt_coco, pos_thr)
        dap[name] = fixed_ap - ap
        dap_pos[name] = fixed_ap_pos - ap_pos
    return ErrorReport(
        pos_thr, bg_thr, detections, missed, int(unmatched.sum()), ap, ap_pos, dap, dap_pos
    )


# ---- Fixing and evaluating again


def _fixes(E, detections, missed, unmatched_gt_ids, iou_type):
    """{fix name: (ground-truth COCO, detection COCO)} with that error type fixed."""
    gt_anns, dt_anns = E.cocoGt.anns, E.cocoDt.anns
    types, dt_ids = detections["type"], detections["dt_id"]
    order = np.argsort(-detections["score"], kind="stable")
    taken = set(detections["gt_id"][types == "tp"].tolist())

    def dataset(base, annotations):
        out = {k: v for k, v in base.dataset.items() if k != "annotations"}
        out["images"] = E.cocoGt.dataset.get("images", [])
        out["categories"] = E.cocoGt.dataset.get("categories", [])
        out["annotations"] = annotations
        made = coco_module.COCO(verbose=False)
        made.dataset = out
        made.createIndex()
        return made

    def without(ids):
        drop = set(int(i) for i in ids)
        return [a for a in E.cocoDt.dataset["annotations"] if a["id"] not in drop]

    def retarget(kind):
        """Detections of `kind` moved onto their ground truth, highest score first;
        one whose ground truth is already taken is dropped."""
        claimed = set(taken)
        changed, dropped = {}, set()
        for row in order:
            if types[row] != kind:
                continue
            dt_id, gt_id = int(dt_ids[row]), int(detections["gt_id"][row])
            if gt_id in claimed:
                dropped.add(dt_id)
                continue
            claimed.add(gt_id)
            ann = dict(dt_anns[dt_id])
            gt = gt_anns[gt_id]
            if kind == "cls":
                ann["category_id"] = gt["category_id"]
            else:
                ann["bbox"] = list(gt["bbox"])
                if iou_type in _BOX_TYPES:
                    ann["area"] = _area(ann["bbox"], E._paramsEval)
                else:
                    rle = E.cocoGt.annToRLE(gt)
                    ann["segmentation"] = rle
                    ann["area"] = float(mask_utils.area(rle))
            changed[dt_id] = ann
        anns = [
            changed.get(a["id"], a)
            for a in E.cocoDt.dataset["annotations"]
            if a["id"] not in dropped
        ]
        return anns

    gt_all = E.cocoGt
    fixes = {
        "cls": (gt_all, dataset(E.cocoDt, retarget("cls"))),
        "loc": (gt_all, dataset(E.cocoDt, retarget("loc"))),
    }
    for kind in ("both", "dupe", "bkg"):
        fixes[kind] = (gt_all, dataset(E.cocoDt, without(dt_ids[types == kind])))
    gt_list = E.cocoGt.dataset["annotations"]
    drop = set(missed["gt_id"].tolist())
    fixes["miss"] = (dataset(E.cocoGt, [a for a in gt_list if a["id"] not in drop]), E.cocoDt)
    false_pos = (types != "tp") & (types != "ignored")
    fixes["false_pos"] = (gt_all, dataset(E.cocoDt, without(dt_ids[false_pos])))
    drop = set(unmatched_gt_ids.tolist())
    fixes["false_neg"] = (dataset(E.cocoGt, [a for a in gt_list if a["id"] not in drop]), E.cocoDt)
    return fixes


def _ap_pair(precision, p, pos_thr):
    """(AP over every threshold, AP at pos_thr) at area "all" and the largest cap."""
    labels = list(p.areaRngLbl)
    area = labels.index("all") if "all" in labels else 0
    top = len(p.maxDets) - 1
    thrs = np.asarray(p.iouThrs, dtype=np.float64)
    whole = summary.value(precision, thrs, None, area, top)
    at = summary.value(precision, thrs, pos_thr, area, top)
    return whole, at


def _reevaluate(E, gt_coco, dt_coco, pos_thr):
    p = E._paramsEval
    again = cocoeval_module.COCOeval(gt_coco, dt_coco, p.iouType, verbose=False)
    _copy_params(p, again.params)
    again.evaluate()
    again.accumulate()
    return _ap_pair(again.eval["precision"], p, pos_thr)


# ---- Confusion matrix


def confusion_matrix(E, iou_thr=0.5, score_thr=0.5):
    """Category confusions of ``E``'s detections scoring at least ``score_thr``.

    Per image, detections in descending score order each take the untaken
    ground truth of highest IoU (>= ``iou_thr``) whatever its category.
    Returns {"matrix": int64 array (K + 1, K + 1), "rows": ground-truth category
    names + ["background"], "columns": detected category names + ["missed"],
    "cat_ids": the K category ids}: ``matrix[g, d]`` counts ground truths of
    category g taken by a detection of category d; the last column the ground
    truths no detection took, the last row the detections that took no ground
    truth. Crowd regions are no ground truth here; a detection that takes none
    but covers a crowd region of its category at ``iou_thr`` (COCO's measure) is
    left out.
    """
    p = E.params if not getattr(E, "_paramsEval", None) else E._paramsEval
    if p.iouType not in IOU_TYPES:
        raise ValueError(
            f"the confusion matrix supports iouType {', '.join(IOU_TYPES)}, not {p.iouType!r}"
        )
    cat_ids = list(p.catIds) if len(p.catIds) else sorted(E.cocoGt.getCatIds())
    index = {c: k for k, c in enumerate(cat_ids)}
    K = len(cat_ids)
    matrix = np.zeros((K + 1, K + 1), dtype=np.int64)
    for image_id in p.imgIds:
        gts = [g for g in E.cocoGt.imgToAnns.get(image_id, []) if g["category_id"] in index]
        dts = [
            d
            for d in E.cocoDt.imgToAnns.get(image_id, [])
            if d["category_id"] in index and d["score"] >= score_thr
        ]
        dts.sort(key=lambda d: -d["score"])
        plain = [g for g in gts if not g.get("iscrowd", 0)]
        crowd = [g for g in gts if g.get("iscrowd", 0)]
        d_geo = [_geometry(E.cocoDt, d, p.iouType) for d in dts]
        ious = _ious(d_geo, [_geometry(E.cocoGt, g, p.iouType) for g in plain], p)
        crowd_ious = _ious(
            d_geo, [_geometry(E.cocoGt, g, p.iouType) for g in crowd], p, [1] * len(crowd)
        )
        free = np.ones(len(plain), dtype=bool)
        for i, d in enumerate(dts):
            row = np.where(free, ious[i], -1.0) if len(plain) else np.zeros(0)
            j = int(np.argmax(row)) if row.size else -1
            dk = index[d["category_id"]]
            if j >= 0 and row[j] >= iou_thr:
                free[j] = False
                matrix[index[plain[j]["category_id"]], dk] += 1
                continue
            same_crowd = [c for c, g in enumerate(crowd) if g["category_id"] == d["category_id"]]
            if same_crowd and crowd_ious[i, same_crowd].max() >= iou_thr:
                continue
            matrix[K, dk] += 1
        for j in np.flatnonzero(free):
            matrix[index[plain[j]["category_id"]], K] += 1
    names = [E.cocoGt.cats.get(c, {}).get("name", str(c)) for c in cat_ids]
    return {
        "matrix": matrix,
        "rows": names + ["background"],
        "columns": names + ["missed"],
        "cat_ids": cat_ids,
    }
