"""Tied scores: how many detections share a score, and how far their order can
move AP.

The protocol ranks each category's detections by descending score with a stable
sort, so of equal scores the one that comes first ranks first: the detection on
the image that comes earlier in ``params.imgIds`` (sorted ids), and on one image
the result that comes earlier in the results. Reordering the results, or
renumbering the images, can therefore change AP without changing a single score.

``tie_counts(E)`` counts the kept detections (within each image's cap) that share
their score with another of their category, and warns (``InputWarning``) when
they are more than ``TIE_WARNING_SHARE`` of all. ``rank_bounds(E)`` holds the
matches as the protocol makes them and ranks, within every group of tied scores,
the true positives first (the largest AP any order of the ties gives) and last
(the smallest): exact bounds per (IoU threshold, area range, cap) cell, not
sampled. Recall, and so AR, does not depend on the order.

What the bounds do not cover: on one image, the order of tied detections also
decides which of them matches a ground truth first (greedy matching takes them
in rank order). Two tied detections overlapping one ground truth and each other
can give one true positive in one order and two in the other (AP50 0.505 against
1.000 in the guide's example); the bounds keep the protocol's matches.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

import tallyframe._korrel as _korrel
from tallyframe import summary
from tallyframe.coco import InputWarning

if TYPE_CHECKING:
    from tallyframe.cocoeval import COCOeval

__all__ = ["TIE_WARNING_SHARE", "RankBounds", "TieCounts", "rank_bounds", "tie_counts"]

#: Above this share of tied detections, ``tie_counts`` warns.
TIE_WARNING_SHARE = 0.1


class TieCounts(NamedTuple):
    """Kept detections and how many of them share their score with another
    detection of their category (all categories pooled without ``useCats``)."""

    detections: int
    tied: int
    #: category id (None without useCats) -> (tied, detections)
    per_category: dict[int | None, tuple[int, int]]

    @property
    def share(self) -> float:
        """``tied / detections`` (0 without detections)."""
        return self.tied / self.detections if self.detections else 0.0


class RankBounds(NamedTuple):
    """The summary numbers with the protocol's order of ties (``value``), with
    tied true positives ranked last (``low``) and first (``high``); and AP per
    (IoU threshold, area range, cap) cell, [T, A, M] arrays (-1 where no
    category has ground truth)."""

    keys: list[str | None]
    value: list[float]
    low: list[float]
    high: list[float]
    cells: npt.NDArray[np.float64]
    cells_low: npt.NDArray[np.float64]
    cells_high: npt.NDArray[np.float64]


def _partial(E: COCOeval) -> _korrel.PartialEvaluation:
    return E.partial()


def tie_counts(E: COCOeval, warn: bool = True) -> TieCounts:
    """The tied detections of ``E``'s evaluation (a ``COCOeval``; this runs its
    matching once more). Warns when more than ``TIE_WARNING_SHARE`` are tied and
    ``warn`` is true."""
    part = _partial(E)
    tied = np.asarray(part.tied_detections, dtype=np.int64)
    slots = tied.size
    kept = np.bincount(
        np.asarray(part.group_slot, dtype=np.int64),
        weights=np.asarray(part.group_detections, dtype=np.float64),
        minlength=slots,
    ).astype(np.int64)
    p = E.params
    ids: list[int | None] = [int(c) for c in p.catIds] if p.useCats else [None]
    per_category = {ids[k]: (int(tied[k]), int(kept[k])) for k in range(slots)}
    counts = TieCounts(int(kept.sum()), int(tied.sum()), per_category)
    if warn and counts.share > TIE_WARNING_SHARE:
        warnings.warn(
            f"{counts.tied} of {counts.detections} detections ({counts.share:.1%}) share "
            "their score with another of their category, so AP depends on the order of "
            "the results; tallyframe.ties.rank_bounds gives the range that order spans",
            InputWarning,
            stacklevel=2,
        )
    return counts


def _cells(precision: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """AP per (T, A, M) cell: the mean of the valid precision over recall
    thresholds and categories."""
    valid = precision > -1
    total = np.where(valid, precision, 0.0).sum(axis=(1, 2))
    count = valid.sum(axis=(1, 2))
    out = np.full(total.shape, -1.0)
    np.divide(total, count, out=out, where=count > 0)
    return out


def rank_bounds(E: COCOeval) -> RankBounds:
    """The AP that the order of tied scores can give, per summary number and per
    cell, with the matches of ``E``'s evaluation (a ``COCOeval``; this runs its
    matching once more and three accumulations)."""
    from tallyframe.cocoeval import _in_caller_order

    part = _partial(E)
    p = E.params
    rec_thrs = np.asarray(p.recThrs, dtype=np.float64)
    rec_order = np.argsort(rec_thrs, kind="stable")
    out: dict[str, Any] = {}
    orders: tuple[Literal["input", "hits_last", "hits_first"], ...] = (
        "input",
        "hits_last",
        "hits_first",
    )
    for name in orders:
        merged = dict(_korrel.merge_partials([part], ties=name))
        arrays = _in_caller_order(merged, rec_thrs, rec_order)
        numbers = summary.numbers(arrays["precision"], arrays["recall"], p)
        out[name] = ([n.value for n in numbers], _cells(arrays["precision"]))
    return RankBounds(
        keys=summary.keys(p),
        value=out["input"][0],
        low=out["hits_last"][0],
        high=out["hits_first"][0],
        cells=out["input"][1],
        cells_low=out["hits_last"][1],
        cells_high=out["hits_first"][1],
    )
