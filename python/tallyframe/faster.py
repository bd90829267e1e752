"""faster-coco-eval's names on tallyframe's engine: ``COCO``, ``COCOeval_faster``
and the mask module ``core.mask`` (its ``init_as_pycocotools`` is
``tallyframe.dropin``'s).

``COCOeval_faster`` is the drop-in ``COCOeval`` with faster-coco-eval's keywords:
lines go to ``print_function``, ``run()`` evaluates, accumulates and summarizes,
``stats_as_dict`` names the summary numbers (the recall at IoU 0.5 and 0.75 added,
and with ``lvis_style`` the AP of the frequency groups), ``extended_metrics`` gives
each class's AP, AP50, precision and recall. ``use_as_faster_coco_eval()`` in
``tallyframe.dropin`` installs these under the ``faster_coco_eval`` module names.
"""

from __future__ import annotations

import copy
import logging
import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from tallyframe import coco as _coco
from tallyframe import cocoeval as _cocoeval
from tallyframe import mask as _mask
from tallyframe import summary

__all__ = ["COCO", "COCOeval_faster", "segmToRle", "rleToBoundary"]

_log = logging.getLogger("tallyframe.faster")

_IOU_TYPES = ("segm", "bbox", "keypoints", "boundary", "keypoints_crowd")


class COCO(_coco.COCO):
    """``tallyframe.coco.COCO`` with faster-coco-eval's constructor: a path (str
    or ``os.PathLike``) or a dict, ``use_deepcopy`` (evaluate a copy of a dict)
    and ``print_function`` (for the loading lines, a logger's DEBUG by default)."""

    def __init__(
        self,
        annotation_file: Any = None,
        use_deepcopy: bool = False,
        print_function: Callable[[str], Any] = _log.debug,
    ) -> None:
        self.print_function = print_function
        if isinstance(annotation_file, os.PathLike):
            annotation_file = os.fspath(annotation_file)
        if use_deepcopy and isinstance(annotation_file, dict):
            annotation_file = copy.deepcopy(annotation_file)
        super().__init__(annotation_file, verbose=False)

    def loadRes(self, resFile: Any) -> COCO:  # noqa: N802  (faster-coco-eval's name)
        """The results ``resFile`` (a path, a list of dicts or an array) as a
        ``COCO`` of this class."""
        if isinstance(resFile, os.PathLike):
            resFile = os.fspath(resFile)
        res = super().loadRes(resFile)
        res.__class__ = type(self)
        res.print_function = self.print_function
        return res


class COCOeval_faster(_cocoeval.COCOeval):  # noqa: N801  (faster-coco-eval's name)
    """COCO evaluation with faster-coco-eval's keywords, on tallyframe's engine.

    ``iouType``: "segm" (default), "bbox", "keypoints" or "boundary".
    ``ranges``: {label: [lo, hi]} area ranges, after the whole range "all".
    ``print_function``: receives every progress and summary line (default: the
    ``tallyframe.faster`` logger at INFO). ``kpt_oks_sigmas``: the keypoint
    sigmas. ``use_area=False``: keypoint similarity scales by the box area
    (times 0.53) in place of the annotation's area. ``lvis_style=True``: the
    summary adds the AP of the categories of each LVIS frequency ("r", "c",
    "f", read from the categories' ``frequency``). ``boundary_dilation_ratio``:
    Boundary IoU's ratio. ``separate_eval``, ``boundary_cpu_count`` and
    ``rle_iou_max_workers`` are accepted and change nothing (the engine sizes its
    own pool). ``extra_calc=True``: ``accumulate()`` also puts the IoU of every
    matched pair in ``eval["matched"]`` and the summary adds "mIoU" and "mAUC_50"
    (see ``stats_as_dict``).
    """

    def __init__(
        self,
        cocoGt: Any = None,  # noqa: N803  (faster-coco-eval's names)
        cocoDt: Any = None,  # noqa: N803
        iouType: str = "segm",  # noqa: N803
        ranges: Mapping[str, Sequence[float]] | None = None,
        print_function: Callable[[str], Any] = _log.info,
        extra_calc: bool = False,
        kpt_oks_sigmas: Sequence[float] | None = None,
        use_area: bool | None = True,
        lvis_style: bool = False,
        separate_eval: bool = False,
        boundary_dilation_ratio: float = 0.02,
        boundary_cpu_count: int = 4,
        rle_iou_max_workers: int = 8,
    ) -> None:
        if iouType not in _IOU_TYPES:
            raise ValueError(f"iouType must be one of {', '.join(_IOU_TYPES)}; got {iouType!r}")
        if not callable(print_function):
            raise TypeError(f"print_function must be callable; got {type(print_function).__name__}")
        self.print_function = print_function
        self.lvis_style = bool(lvis_style)
        self.separate_eval = bool(separate_eval)
        self.extra_calc = bool(extra_calc)
        self.all_stats: np.ndarray[Any, Any] = np.zeros(0)
        self._stats_dict: dict[str, float] = {}
        super().__init__(cocoGt, cocoDt, iouType, verbose=False)
        p = self.params
        if kpt_oks_sigmas is not None:
            p.kpt_oks_sigmas = np.asarray(kpt_oks_sigmas, dtype=np.float64)
        if iouType == "boundary":
            p.dilation_ratio = float(boundary_dilation_ratio)
        if ranges is not None:
            if not isinstance(ranges, Mapping) or not all(len(r) == 2 for r in ranges.values()):
                raise ValueError("ranges must map each area label to [lo, hi]")
            p.areaRng = [[0, 1e5**2]] + [[lo, hi] for lo, hi in ranges.values()]
            p.areaRngLbl = ["all"] + [str(label) for label in ranges]
        p.useArea = use_area is None or bool(use_area)

    def _say(self, line: str) -> None:
        _log.debug(line)
        self.print_function(line)

    def evaluate(self) -> None:
        """Match detections to ground truth; with ``lvis_style`` first leave out
        the detections of categories that an image neither has nor lists in
        ``neg_category_ids`` (LVIS's federated rule)."""
        if self.lvis_style and self.cocoGt is not None and self.cocoDt is not None:
            if any(img.get("not_exhaustive_category_ids") for img in self.cocoGt.imgs.values()):
                raise ValueError(
                    "lvis_style with not_exhaustive_category_ids is not supported: "
                    "evaluate with tallyframe.lvis.LVISEval"
                )
            self._all_dt = getattr(self, "_all_dt", None) or self.cocoDt
            self.cocoDt = self._federated(self._all_dt)
        super().evaluate()

    def _federated(self, dt: Any) -> Any:
        gt = self.cocoGt
        allowed = {
            (img_id, cat_id)
            for img_id, img in gt.imgs.items()
            for cat_id in img.get("neg_category_ids", [])
        }
        allowed.update((a["image_id"], a["category_id"]) for a in gt.dataset["annotations"])
        kept = [
            a for a in dt.dataset["annotations"] if (a["image_id"], a["category_id"]) in allowed
        ]
        res = COCO()
        res.dataset = {**dt.dataset, "annotations": kept}
        res.createIndex()
        return res

    def run(self) -> None:
        """``evaluate()``, ``accumulate()`` and ``summarize()``."""
        self.evaluate()
        self.accumulate()
        self.summarize()

    def accumulate(self, p: Any = None) -> None:
        """The drop-in's ``accumulate``; with ``extra_calc`` also ``eval["matched"]``:
        {"<dt id>_<gt id>": IoU} for every pair matched at any IoU threshold and
        area range under the largest cap."""
        super().accumulate(p)
        if self.extra_calc and self.eval:
            self.eval["matched"] = self._matched_pairs()

    def _matched_pairs(self) -> dict[str, float]:
        p = self.params
        caps = [int(m) for m in p.maxDets]
        cap = caps[-1] if caps else 0
        matched: dict[str, float] = {}
        for t in range(len(p.iouThrs)):
            for a in range(len(p.areaRng)):
                dets, _ = self.per_instance(t, a, cap)
                hit = dets["gt_id"] >= 0
                # A pair found at several thresholds or ranges counts once.
                for d, g, iou in zip(
                    dets["dt_id"][hit].tolist(),
                    dets["gt_id"][hit].tolist(),
                    dets["iou"][hit].tolist(),
                ):
                    matched.setdefault(f"{d}_{g}", iou)
        return matched

    def _extra_numbers(self) -> list[tuple[str, float]]:
        """mIoU (the mean IoU of the matched pairs, 0 without any) and mAUC_50 (the
        mean, over the categories and area ranges with ground truth, of the area
        under the precision at the first IoU threshold taken along the recall
        thresholds, each rounded to 15 places) as faster-coco-eval computes them:
        the precision is that threshold's recall-by-cap block read in memory order,
        one value per cap to each recall step."""
        matched = self.eval.get("matched")
        if matched is None:
            matched = self.eval["matched"] = self._matched_pairs()
        values = np.fromiter(matched.values(), dtype=np.float64, count=len(matched))
        miou = float(values.mean()) if len(values) else 0.0
        rec = np.asarray(self.params.recThrs, dtype=np.float64)
        precision = self.eval["precision"]
        aucs = []
        if precision.size and len(rec):
            for k in range(precision.shape[2]):
                for a in range(precision.shape[3]):
                    block = precision[0, :, k, a, :]
                    if (block < 0).all():
                        continue
                    curve = np.ascontiguousarray(block).reshape(-1)
                    aucs.append(round(_area_under(rec, curve), 15))
        mauc = float(np.mean(aucs)) if aucs else 0.0
        return [("mIoU", miou), ("mAUC_50", mauc)]

    def summarize(self) -> None:
        """Send the summary lines to ``print_function``; set ``stats`` (the
        printed numbers but the frequency groups and the recall at IoU 0.5 and
        0.75: pycocotools' twelve with the default ranges), ``stats_as_dict`` and
        ``all_stats`` (its values, in its order)."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.params
        if self.crowd_summary:
            self._summarize_crowd()
            return
        precision, recall = self.eval["precision"], self.eval["recall"]
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        table, keys = summary.faster_table(p.iouType, list(p.areaRngLbl), self.lvis_style)
        values = []
        for row, area, cap, value in summary.numbers(precision, recall, p, table):
            if row.group:
                value = self._group_value(row.group, iou_thrs, cap)
            line = summary.line(row.ap, iou_thrs, row.iou, area or "", cap or 0, value)
            if self.lvis_style:
                head, tail = line.rsplit(" ] = ", 1)
                line = f"{head} catIds={row.group or 'all':>3s}] = {tail}"
            self._say(line)
            values.append((row, value))
        ordered = [v for r, v in values if not r.group] + [v for r, v in values if r.group]
        self._stats_dict = dict(zip(keys, ordered))
        extra = self._extra_numbers() if self.extra_calc else []
        self._stats_dict.update(extra)
        # In stats_as_dict's order, as faster-coco-eval keeps it (groups last).
        self.all_stats = np.array(list(self._stats_dict.values()), dtype=np.float64)
        if p.iouType == "keypoints":
            default = [number.value for number in summary.numbers(precision, recall, p)]
        else:
            default = [v for r, v in values if summary.in_faster_stats(r)]
        self.stats = np.array(default, dtype=np.float64)

    def _summarize_crowd(self) -> None:
        """CrowdPose's summary: the drop-in's lines and numbers, named by
        faster-coco-eval's keys. With ``extra_calc`` the mIoU and mAUC_50 are the
        whole evaluation's (faster-coco-eval reports those of its last band's
        images, "hard", under the same names)."""
        super().summarize()
        _, keys = summary.faster_table("keypoints_crowd", list(self.params.areaRngLbl))
        self._stats_dict = dict(zip(keys, self.stats.tolist()))
        if self.extra_calc:
            self._stats_dict.update(self._extra_numbers())
        self.all_stats = np.array(list(self._stats_dict.values()), dtype=np.float64)

    def _group_value(self, group: str, iou_thrs: Any, cap: int | None) -> float:
        p = self.params
        cats = self.cocoGt.cats if self.cocoGt is not None else {}
        ks = [k for k, c in enumerate(p.catIds) if cats.get(c, {}).get("frequency") == group]
        caps = [int(m) for m in p.maxDets]
        if not ks or cap not in caps:
            return -1.0
        labels = list(p.areaRngLbl)
        precision = self.eval["precision"][:, :, ks]
        return summary.value(precision, iou_thrs, None, labels.index("all"), caps.index(cap))

    @property
    def stats_as_dict(self) -> dict[str, float]:
        """The summary numbers by faster-coco-eval's keys ("AP_all", "AP_50", ...,
        "AR_50", "AR_75", with ``lvis_style`` "APr", "APc", "APf")."""
        return dict(self._stats_dict)

    @property
    def extended_metrics(self) -> dict[str, Any]:
        """Per class ("class": its name) ``map@50:95``, ``map@50``, and the
        precision and recall of every detection under the largest cap at IoU 0.5
        over the whole area range; the "all" row holds their means over the
        classes with ground truth, and "map", "precision", "recall" that row's
        ``map@50`` and its precision and recall."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.params
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        t50 = int(np.argmin(np.abs(iou_thrs - 0.5)))
        labels = list(p.areaRngLbl)
        a = labels.index("all") if "all" in labels else 0
        precision = self.eval["precision"]
        dets, gts = self.per_instance(t50, a)
        cats = self.cocoGt.cats if self.cocoGt is not None else {}
        rows = []
        sums = np.zeros(4)
        counted = 0
        for k, cat_id in enumerate(p.catIds):
            pk = precision[:, :, k : k + 1]
            ap = summary.value(pk, iou_thrs, None, a, -1 % len(p.maxDets))
            ap50 = summary.value(pk, iou_thrs, 0.5, a, -1 % len(p.maxDets))
            mine = (dets["category_id"] == cat_id) & ~dets["ignore"]
            tp = float(np.count_nonzero(dets["gt_id"][mine] >= 0))
            n_dt = float(np.count_nonzero(mine))
            n_gt = float(np.count_nonzero((gts["category_id"] == cat_id) & ~gts["ignore"]))
            prec = tp / n_dt if n_dt else 0.0
            rec = tp / n_gt if n_gt else 0.0
            rows.append(
                {
                    "class": cats.get(cat_id, {}).get("name", cat_id),
                    "map@50:95": ap,
                    "map@50": ap50,
                    "precision": prec,
                    "recall": rec,
                }
            )
            if n_gt:
                sums += (ap, ap50, prec, rec)
                counted += 1
        means = sums / counted if counted else np.zeros(4)
        rows.append(
            {
                "class": "all",
                "map@50:95": float(means[0]),
                "map@50": float(means[1]),
                "precision": float(means[2]),
                "recall": float(means[3]),
            }
        )
        return {
            "class_map": rows,
            "map": float(means[1]),
            "precision": float(means[2]),
            "recall": float(means[3]),
        }


def _area_under(recall: np.ndarray[Any, Any], precision: np.ndarray[Any, Any]) -> float:
    """The area under a precision-recall curve as faster-coco-eval takes it: each
    recall step times the best precision at its position or beyond, where
    "beyond" runs to the end of ``precision`` even when it is the longer."""
    n = min(len(recall), len(precision))
    if n < 2:
        return 0.0
    best = np.maximum.accumulate(precision[::-1])[::-1]
    return float(np.sum(np.diff(recall[:n]) * best[1:n]))


def segmToRle(segm: Any, w: int, h: int) -> dict[str, Any]:  # noqa: N802
    """One RLE of a segmentation: polygons (merged), an uncompressed RLE or an RLE
    (returned as it is), for an image of width ``w`` and height ``h``."""
    if isinstance(segm, list):
        return _mask.merge(_mask.frPyObjects(segm, h, w))
    if isinstance(segm, dict) and isinstance(segm.get("counts"), list):
        return _mask.frPyObjects(segm, h, w)
    return segm  # type: ignore[no-any-return]


def rleToBoundary(  # noqa: N802
    rle: dict[str, Any], dilation_ratio: float = 0.02, backend: str = "mask_api"
) -> dict[str, Any]:
    """The boundary mask of one RLE (Boundary IoU), its depth rounded halves to
    even as the published rule does; ``backend`` is accepted and changes nothing."""
    return _mask.toBoundary(rle, dilation_ratio)
