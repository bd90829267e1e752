"""The VOC/DOTA average precision: the number DOTA's devkit and mmrotate print.

``voc_ap(gt, dt, iou_type)`` evaluates by the VOC devkit's rules, not COCO's: per
category, one ranking of all its detections across images (a stable sort by
descending score: equal scores keep the order of the results), each detection
matched to the ground truth of its image with the largest IoU (all of them,
difficult ones included; the first of equal IoUs) and a true positive only if that
IoU is strictly above ``iou`` and the ground truth is not difficult and not yet
taken; matched to a difficult one it counts as neither, otherwise it is a false
positive (no fall back to another ground truth). No detection cap, no area ranges.
The precision is then interpolated at 11 recall points (VOC2007, the default, as
DOTA's devkit and mmrotate's DOTA evaluation use) or over all points (VOC2010 on).

Difficult ground truths are those with a true ``difficult`` key (what
``tallyframe.convert`` keeps for DOTA) or ``ignore`` key (mmdet's and mmrotate's
ignored boxes), crowd regions (``iscrowd``: they also keep COCO's overlap,
intersection over the detection's area) and, for keypoints, ground truths without
a visible keypoint. A category without any other ground truth has AP NaN and is
left out of the mean, as mmrotate leaves it out of its mAP.

The IoU matrices are the engine's, for every iou type.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from tallyframe import params, summary
from tallyframe.evaluator import Evaluator, _side

if TYPE_CHECKING:
    from tallyframe._korrel import (
        _AngleSense,
        _AngleUnit,
        _Annotations,
        _Interpolation,
        _IouType,
        _Rounding,
    )
    from tallyframe.evaluator import _Detections, _GroundTruth

__all__ = ["INTERPOLATIONS", "VocResult", "difficult_flags", "voc_ap"]

#: The interpolations: "11point" (VOC2007, DOTA) and "all" (VOC2010 and later).
INTERPOLATIONS = ("11point", "all")
# The iou types of images: "track" (a mask per video frame) is tallyframe.ytvis's.
IOU_TYPES = tuple(t for t in params.IOU_TYPES if t != "track")

# A cap no group reaches: the devkit ranks every detection.
_NO_CAP = 2**64 - 1


def difficult_flags(annotations: Sequence[Mapping[str, Any]]) -> npt.NDArray[np.bool_]:
    """One flag per ground-truth annotation: a true ``difficult`` or ``ignore``
    key (crowd regions are difficult through the engine, which ignores them)."""
    return np.fromiter(
        (bool(a.get("difficult") or a.get("ignore")) for a in annotations),
        dtype=np.bool_,
        count=len(annotations),
    )


class VocResult:
    """The VOC/DOTA AP of every category, in the ground truth's category order.

    ``category_ids``, ``names``, ``ap`` (NaN for a category without ground truth
    that is not difficult), ``npos`` (ground truths that are not difficult),
    ``detections``, ``true_positives`` and ``difficult_matches`` (detections that
    counted as neither) are per category; ``mean`` is the mean AP over the
    categories with ground truth (NaN when none has any); ``iou`` and
    ``interpolation`` say how it was computed. ``str(result)`` is the printed table.
    """

    __slots__ = (
        "ap",
        "category_ids",
        "detections",
        "difficult_matches",
        "interpolation",
        "iou",
        "iou_type",
        "mean",
        "names",
        "npos",
        "true_positives",
    )

    def __init__(
        self,
        arrays: Mapping[str, npt.NDArray[Any]],
        names: Sequence[str],
        iou_type: str,
        iou: float,
        interpolation: _Interpolation,
    ) -> None:
        self.category_ids: npt.NDArray[np.int64] = arrays["category_id"]
        self.ap: npt.NDArray[np.float64] = arrays["ap"]
        self.npos: npt.NDArray[np.uint64] = arrays["npos"]
        self.detections: npt.NDArray[np.uint64] = arrays["detections"]
        self.true_positives: npt.NDArray[np.uint64] = arrays["true_positives"]
        self.difficult_matches: npt.NDArray[np.uint64] = arrays["difficult_matches"]
        self.names = list(names)
        self.iou_type = iou_type
        self.iou = iou
        self.interpolation = interpolation
        counted = self.ap[self.npos > 0]
        self.mean = float(counted.mean()) if counted.size else math.nan

    def __repr__(self) -> str:
        return (
            f"VocResult(iou_type={self.iou_type!r}, iou={self.iou}, "
            f"interpolation={self.interpolation!r}, categories={len(self.names)}, "
            f"mean={self.mean:.4f})"
        )

    def __str__(self) -> str:
        return "\n".join(self.lines())

    @property
    def recall(self) -> npt.NDArray[np.float64]:
        """Each category's recall after its last detection (NaN without ground
        truth)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            recall: npt.NDArray[np.float64] = np.where(
                self.npos > 0, self.true_positives / np.maximum(self.npos, 1), np.nan
            )
        return recall

    def per_category(self) -> dict[str, float]:
        """Category name to AP (NaN without ground truth)."""
        return {name: float(ap) for name, ap in zip(self.names, self.ap.tolist())}

    def to_dict(self) -> dict[str, Any]:
        """The numbers as JSON-ready values: the mean under ``summary.VOC_HEADLINE``,
        the settings, and one record per category (``ap`` and ``recall`` None
        where NaN)."""

        def number(value: float) -> float | None:
            return None if math.isnan(value) else value

        recall = self.recall.tolist()
        return {
            summary.VOC_HEADLINE: number(self.mean),
            "iou": self.iou,
            "interpolation": self.interpolation,
            "categories": [
                {
                    "id": int(cid),
                    "name": name,
                    "gts": int(npos),
                    "dets": int(dets),
                    "recall": number(rec),
                    "ap": number(ap),
                }
                for cid, name, npos, dets, rec, ap in zip(
                    self.category_ids.tolist(),
                    self.names,
                    self.npos.tolist(),
                    self.detections.tolist(),
                    recall,
                    self.ap.tolist(),
                )
            ],
        }

    def lines(self) -> list[str]:
        """The printed table: one row per category (gts, dets, recall, ap) and the
        mean (summary.voc_lines)."""
        return summary.voc_lines(
            self.names,
            self.npos.tolist(),
            self.detections.tolist(),
            self.recall.tolist(),
            self.ap.tolist(),
            self.mean,
            self.iou,
            self.interpolation,
        )

    def summarize(self) -> None:
        """Prints the table."""
        print(self)


def _category_names(dataset: Mapping[str, Any] | None, cat_ids: Sequence[int]) -> list[str]:
    known = {c.get("id"): c.get("name") for c in (dataset or {}).get("categories") or []}
    return [str(known.get(cid) or cid) for cid in cat_ids]


def voc_ap(
    gt: _GroundTruth | Mapping[str, Any],
    dt: _Detections,
    iou_type: _IouType = "bbox",
    *,
    iou: float = 0.5,
    interpolation: _Interpolation = "11point",
    img_ids: Sequence[int] | None = None,
    cat_ids: Sequence[int] | None = None,
    img_sizes: Mapping[int, tuple[int, int]] | None = None,
    kpt_sigmas: Sequence[float] | npt.NDArray[np.float64] | None = None,
    boundary_dilation: float = params.BOUNDARY_DILATION,
    boundary_rounding: _Rounding = "half_away",
    angle_unit: _AngleUnit = "degrees",
    angle_sense: _AngleSense = "ccw",
) -> VocResult:
    """The VOC/DOTA AP of the detections ``dt`` against the ground truth ``gt``.

    ``gt`` and ``dt`` are what :class:`tallyframe.Evaluator` reads (a path, a
    ``COCO`` object, a ``CompactBbox`` or a list of annotation dicts; with a list,
    give ``img_ids`` and ``cat_ids``), and ``gt`` may also be a COCO dataset dict
    (what ``tallyframe.convert.dota_ground_truth`` returns); the ground truth is
    read as annotation dicts, since the ``difficult`` key lives there. ``iou`` is the threshold an IoU must exceed (0.5:
    DOTA's and VOC's), ``interpolation`` "11point" or "all". The other keywords are
    the Evaluator's. Every category of the ground truth (or of ``cat_ids``) gets a
    row; detections of other categories or images are not evaluated.

    Raises ``ValueError`` for an ``iou`` outside [0, 1], an unknown interpolation
    or iou type, and what the Evaluator raises for its inputs.
    """
    if not isinstance(iou, numbers.Real) or isinstance(iou, bool) or not 0 <= float(iou) <= 1:
        raise ValueError(f"iou must be a number in [0, 1], got {iou!r}")
    params.check_iou_type(interpolation, "interpolation", INTERPOLATIONS)
    if not isinstance(iou_type, str):
        raise TypeError(f"iou_type must be a str, got {type(iou_type).__name__}")
    params.check_iou_type(iou_type, "iou_type", IOU_TYPES)

    if isinstance(gt, Mapping):  # a dataset dict, as tallyframe.convert makes
        dataset = gt
        gt_side: Any = list(gt.get("annotations") or [])
    else:
        gt_side, dataset = _side(gt, "gt", results=False)
    # The difficult flags are read from the ground truth's dicts, row for row; the
    # detections may stay a store.
    detections, _ = _side(dt, "dt", results=True)
    ground_truth: _Annotations = gt_side.annotations() if not isinstance(gt_side, list) else gt_side
    if cat_ids is None:
        if dataset is None:
            raise TypeError(
                "voc_ap() needs cat_ids and img_ids when gt is a list of annotations or a "
                "CompactBbox (a path or a COCO object brings its images and categories)"
            )
        cat_ids = sorted(c["id"] for c in dataset.get("categories") or [])
    if img_ids is None and dataset is None:
        raise TypeError("voc_ap() needs img_ids when gt is a list of annotations or a CompactBbox")
    if img_sizes is None and dataset is not None and iou_type in params.MASK_IOU_TYPES:
        img_sizes = {
            image["id"]: (image["height"], image["width"]) for image in dataset.get("images") or []
        }
    if img_ids is None:
        assert dataset is not None
        img_ids = sorted(image["id"] for image in dataset.get("images") or [])

    evaluator = Evaluator(
        ground_truth,
        detections,
        img_sizes=img_sizes,
        img_ids=img_ids,
        cat_ids=cat_ids,
        iou_thrs=[float(iou)],
        rec_thrs=[0.0],
        max_dets=[_NO_CAP],
        area_rng=[[0.0, math.inf]],
        use_cats=True,
        iou_type=iou_type,
        kpt_sigmas=kpt_sigmas,
        boundary_dilation=boundary_dilation,
        boundary_rounding=boundary_rounding,
        angle_unit=angle_unit,
        angle_sense=angle_sense,
    )
    arrays = evaluator.voc_ap(difficult_flags(ground_truth), float(iou), interpolation)
    names = _category_names(dataset, list(cat_ids))
    return VocResult(arrays, names, iou_type, float(iou), interpolation)
