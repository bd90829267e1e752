"""Panoptic quality (PQ, SQ, RQ) as panopticapi computes it, on the native engine.

``pq_compute(gt_json_file, pred_json_file, gt_folder=None, pred_folder=None)`` has
panopticapi's arguments, returns its dict (``All``, ``Things``, ``Stuff`` with
``pq``, ``sq``, ``rq`` and ``n``, and ``per_class``) with the same numbers, and
prints its PQ/SQ/RQ table. ``use_as_panopticapi()`` makes
``from panopticapi.evaluation import pq_compute`` give this one.
``pq_from_arrays(pairs, categories)`` scores id maps held in memory, and
``tally_arrays`` / ``tally_files`` give the per-category counts
(``PanopticCounts``) that merge across ranks before the averages are taken.

Where it differs from panopticapi:

- the PNG files are decoded and counted natively on the engine's thread pool
  (``tallyframe.set_num_threads``), a few images in memory at a time, not in a
  process per CPU; it prints the table only, not its progress lines;
- bad input is refused with a ``ValueError`` naming the file, the image and the
  segment, where panopticapi raises ``KeyError``, fails on a broadcast, or counts
  silently: a segment listed in a JSON but absent from its PNG, an id in a PNG that
  its JSON does not list, a category that is not among the categories, an id
  listed twice, PNGs of different sizes, a file that is not an 8-bit RGB(A) PNG,
  and a ground-truth ``area`` that differs from the segment's pixel count (the
  cause of PQ above 1);
- a group without any counted category (no stuff categories, say) gives 0.0 and
  ``n`` 0 where panopticapi raises ``ZeroDivisionError``.
"""

from __future__ import annotations

import importlib
import math
import os
import sys
import types
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import tallyframe._korrel as _korrel
from tallyframe import coco, summary

__all__ = [
    "PanopticCounts",
    "id2rgb",
    "pq_compute",
    "pq_from_arrays",
    "rgb2id",
    "tally_arrays",
    "tally_files",
    "use_as_panopticapi",
]

Categories = Mapping[int, Mapping[str, Any]] | Sequence[Mapping[str, Any]]
Segments = Sequence[Mapping[str, Any]]
Results = dict[str, Any]


def _category_table(categories: Categories) -> dict[int, Mapping[str, Any]]:
    """panopticapi's ``{id: category}`` from a list of category dicts or a mapping."""
    if isinstance(categories, Mapping):
        return dict(categories)
    return {c["id"]: c for c in categories}


class PanopticCounts:
    """Per-category counts of a panoptic evaluation: ``iou`` (the sum of the
    matched IoUs), ``tp``, ``fp`` and ``fn``, arrays in the order of
    ``category_ids``. Counts of the same categories merge by ``merge`` or ``+``
    (evaluations split across ranks or batches); ``results(categories)`` gives
    ``pq_compute``'s dict. Picklable."""

    def __init__(
        self,
        category_ids: Sequence[int],
        iou: npt.ArrayLike,
        tp: npt.ArrayLike,
        fp: npt.ArrayLike,
        fn: npt.ArrayLike,
    ) -> None:
        self.category_ids = tuple(int(c) for c in category_ids)
        self.iou = np.asarray(iou, dtype=np.float64)
        self.tp = np.asarray(tp, dtype=np.int64)
        self.fp = np.asarray(fp, dtype=np.int64)
        self.fn = np.asarray(fn, dtype=np.int64)
        k = len(self.category_ids)
        if any(a.shape != (k,) for a in (self.iou, self.tp, self.fp, self.fn)):
            raise ValueError(f"iou, tp, fp and fn must each hold {k} values, one per category")

    @classmethod
    def empty(cls, category_ids: Sequence[int]) -> PanopticCounts:
        """Zero counts for ``category_ids``."""
        k = len(category_ids)
        return cls(category_ids, np.zeros(k), *(np.zeros(k, np.int64) for _ in range(3)))

    def merge(self, other: PanopticCounts) -> PanopticCounts:
        """The counts of both evaluations (their category ids must be the same)."""
        if not isinstance(other, PanopticCounts):
            raise TypeError(f"can only merge PanopticCounts, not {type(other).__name__}")
        if other.category_ids != self.category_ids:
            raise ValueError("cannot merge counts of different categories")
        return PanopticCounts(
            self.category_ids,
            self.iou + other.iou,
            self.tp + other.tp,
            self.fp + other.fp,
            self.fn + other.fn,
        )

    def __add__(self, other: PanopticCounts) -> PanopticCounts:
        return self.merge(other)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PanopticCounts):
            return NotImplemented
        return self.category_ids == other.category_ids and all(
            np.array_equal(a, b)
            for a, b in zip(
                (self.iou, self.tp, self.fp, self.fn), (other.iou, other.tp, other.fp, other.fn)
            )
        )

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (
            f"PanopticCounts({len(self.category_ids)} categories, tp={int(self.tp.sum())}, "
            f"fp={int(self.fp.sum())}, fn={int(self.fn.sum())})"
        )

    def pq_average(
        self, categories: Categories, isthing: bool | None = None
    ) -> tuple[dict[str, Any], dict[int, dict[str, Any]]]:
        """panopticapi's ``PQStat.pq_average``: the averages over the categories
        (of ``isthing`` when given) with any segment, and the per-category
        numbers of all of them."""
        table = _category_table(categories)
        position = {c: i for i, c in enumerate(self.category_ids)}
        pq = sq = rq = 0.0
        n = 0
        per_class: dict[int, dict[str, Any]] = {}
        for label, info in table.items():
            if isthing is not None and isthing != (info["isthing"] == 1):
                continue
            i = position.get(label)
            iou = float(self.iou[i]) if i is not None else 0.0
            tp, fp, fn = (int(a[i]) if i is not None else 0 for a in (self.tp, self.fp, self.fn))
            if tp + fp + fn == 0:
                per_class[label] = {"pq": 0.0, "sq": 0.0, "rq": 0.0}
                continue
            n += 1
            pq_class = iou / (tp + 0.5 * fp + 0.5 * fn)
            sq_class = iou / tp if tp != 0 else 0
            rq_class = tp / (tp + 0.5 * fp + 0.5 * fn)
            per_class[label] = {"pq": pq_class, "sq": sq_class, "rq": rq_class}
            pq += pq_class
            sq += sq_class
            rq += rq_class
        if n == 0:
            return {"pq": 0.0, "sq": 0.0, "rq": 0.0, "n": 0}, per_class
        return {"pq": pq / n, "sq": sq / n, "rq": rq / n, "n": n}, per_class

    def results(self, categories: Categories) -> Results:
        """``pq_compute``'s dict: ``All`` (then ``per_class``), ``Things``, ``Stuff``."""
        out: Results = {}
        for row in summary.PANOPTIC:
            out[row.name], per_class = self.pq_average(categories, row.isthing)
            if row.isthing is None:
                out["per_class"] = per_class
        return out


class _Columns:
    """The segments of every image as the engine's flat columns."""

    def __init__(self) -> None:
        self.gt: tuple[list[Any], list[Any], list[bool], list[float]] = ([], [], [], [])
        self.pred: tuple[list[Any], list[Any]] = ([], [])
        self.gt_offsets = [0]
        self.pred_offsets = [0]

    def add(self, where: tuple[str, str], gt_segments: Segments, pred_segments: Segments) -> None:
        """Appends one image's segments; ``where`` names each side's image in errors."""
        ids, cats, crowd, areas = self.gt
        pred_ids, pred_cats = self.pred
        side = 0
        try:
            for s in gt_segments:
                ids.append(s["id"])
                cats.append(s["category_id"])
                crowd.append(s.get("iscrowd", 0) == 1)
                areas.append(s.get("area", math.nan))
            side = 1
            for s in pred_segments:
                pred_ids.append(s["id"])
                pred_cats.append(s["category_id"])
        except KeyError as error:
            raise ValueError(f"{where[side]}: a segment has no {error.args[0]!r}") from None
        self.gt_offsets.append(len(ids))
        self.pred_offsets.append(len(pred_ids))

    def tally(
        self,
        category_ids: Sequence[int],
        gt_sources: Sequence[str | np.ndarray],
        pred_sources: Sequence[str | np.ndarray],
        gt_labels: Sequence[str],
        pred_labels: Sequence[str],
    ) -> PanopticCounts:
        ids, cats, crowd, areas = self.gt
        pred_ids, pred_cats = self.pred
        iou, tp, fp, fn = _korrel.panoptic_tally(
            np.asarray(self.gt_offsets, dtype=np.int64),
            _segment_ids(ids),
            _int64s(cats, "category_id"),
            np.asarray(crowd, dtype=np.uint8),
            np.asarray(areas, dtype=np.float64),
            np.asarray(self.pred_offsets, dtype=np.int64),
            _segment_ids(pred_ids),
            _int64s(pred_cats, "category_id"),
            _int64s(list(category_ids), "category id"),
            gt_sources,
            pred_sources,
            gt_labels,
            pred_labels,
        )
        return PanopticCounts(category_ids, iou, tp, fp, fn)


def _int64s(values: list[Any], what: str) -> np.ndarray:
    try:
        return np.asarray(values, dtype=np.int64).reshape(-1)
    except (TypeError, ValueError, OverflowError):
        bad = next((v for v in values if not isinstance(v, (int, np.integer))), None)
        raise ValueError(f"a segment's {what} must be an integer, not {bad!r}") from None


def _segment_ids(values: list[Any]) -> np.ndarray:
    ids = _int64s(values, "id")
    outside = (ids < 0) | (ids >= 1 << 32)
    if outside.any():
        raise ValueError(f"segment id {int(ids[outside][0])} is outside [0, 2**32)")
    return ids.astype(np.uint32)


def _id_map(array: npt.ArrayLike, what: str) -> np.ndarray:
    """A C-contiguous uint32 id map from a 2-D integer array of ids or an H x W x 3
    uint8 RGB picture (id = R + 256 G + 256^2 B)."""
    a = np.asarray(array)
    if a.ndim == 3 and a.shape[2] in (3, 4) and a.dtype == np.uint8:
        rgb = a[:, :, :3].astype(np.uint32)
        return np.ascontiguousarray(rgb[:, :, 0] + 256 * rgb[:, :, 1] + 65536 * rgb[:, :, 2])
    if a.ndim != 2 or a.dtype.kind not in "iub":
        raise ValueError(
            f"{what} must be a 2-D integer array of segment ids or an H x W x 3 uint8 "
            f"RGB array, not {a.ndim}-D {a.dtype}"
        )
    if a.dtype != np.uint32 and a.size and (a.min() < 0 or a.max() >= 1 << 32):
        raise ValueError(f"{what} holds ids outside [0, 2**32)")
    return np.ascontiguousarray(a, dtype=np.uint32)


def tally_arrays(
    pairs: Iterable[tuple[npt.ArrayLike, Segments, npt.ArrayLike, Segments]],
    categories: Categories,
) -> PanopticCounts:
    """The per-category counts of image pairs held in memory.

    ``pairs`` yields ``(gt_ids, gt_segments, pred_ids, pred_segments)``: each id map
    a 2-D integer array of segment ids (0 is VOID) or an H x W x 3 uint8 RGB picture
    as the PNG files hold it; the segments as a COCO panoptic JSON's
    ``segments_info`` (``id``, ``category_id``, for the ground truth ``iscrowd`` and
    optionally ``area``, which must then equal the pixel count). Errors name the
    pair by its position."""
    table = _category_table(categories)
    columns = _Columns()
    gt_maps: list[np.ndarray] = []
    pred_maps: list[np.ndarray] = []
    for i, (gt_ids, gt_segments, pred_ids, pred_segments) in enumerate(pairs):
        gt_maps.append(_id_map(gt_ids, f"the ground truth of pair {i}"))
        pred_maps.append(_id_map(pred_ids, f"the prediction of pair {i}"))
        columns.add(
            (f"ground truth of pair {i}", f"prediction of pair {i}"), gt_segments, pred_segments
        )
    n = len(gt_maps)
    return columns.tally(
        list(table),
        gt_maps,
        pred_maps,
        [f"ground truth of pair {i}" for i in range(n)],
        [f"prediction of pair {i}" for i in range(n)],
    )


def pq_from_arrays(
    pairs: Iterable[tuple[npt.ArrayLike, Segments, npt.ArrayLike, Segments]],
    categories: Categories,
) -> Results:
    """``pq_compute``'s dict for image pairs held in memory (see ``tally_arrays``);
    prints nothing."""
    return tally_arrays(pairs, categories).results(categories)


def _read_json(path: str) -> Any:
    # The native reader: twice as fast as json's, and its errors give line and column.
    return coco.read_json(path)


def _native_tally_files(
    gt_json_file: str, pred_json_file: str, gt_folder: Any, pred_folder: Any
) -> tuple[PanopticCounts, dict[int, Mapping[str, Any]]] | None:
    """``tally_files`` with both JSON files read by the core, or None when they
    take the general road: a ``.gz`` file, paths that are not str, or files the
    core's reader leaves to it (anything unusual, and every mistake, whose
    messages the general road gives)."""
    if (
        os.name != "posix"
        or not (isinstance(gt_folder, str) and isinstance(pred_folder, str))
        or gt_json_file.endswith(".gz")
        or pred_json_file.endswith(".gz")
    ):
        return None
    native = _korrel.panoptic_tally_files(gt_json_file, pred_json_file, gt_folder, pred_folder)
    if native is None:
        return None
    listed, (iou, tp, fp, fn) = native
    categories = _category_table(listed)
    return PanopticCounts(list(categories), iou, tp, fp, fn), categories


def tally_files(
    gt_json_file: str,
    pred_json_file: str,
    gt_folder: str | None = None,
    pred_folder: str | None = None,
) -> tuple[PanopticCounts, dict[int, Mapping[str, Any]]]:
    """The per-category counts of a COCO panoptic ground truth and prediction (JSON
    files and PNG folders, as ``pq_compute`` takes them), and the category table."""
    if isinstance(gt_json_file, str) and isinstance(pred_json_file, str):
        native = _native_tally_files(
            gt_json_file,
            pred_json_file,
            gt_json_file.replace(".json", "") if gt_folder is None else gt_folder,
            pred_json_file.replace(".json", "") if pred_folder is None else pred_folder,
        )
        if native is not None:
            return native
    gt_json = _read_json(gt_json_file)
    pred_json = _read_json(pred_json_file)
    if gt_folder is None:
        gt_folder = gt_json_file.replace(".json", "")
    if pred_folder is None:
        pred_folder = pred_json_file.replace(".json", "")
    categories = _category_table(gt_json["categories"])
    for folder, side in ((gt_folder, "ground truth"), (pred_folder, "prediction")):
        if not os.path.isdir(folder):
            raise FileNotFoundError(f"the {side} folder {folder!r} does not exist")
    predictions = {a["image_id"]: a for a in pred_json["annotations"]}
    columns = _Columns()
    gt_paths: list[str] = []
    pred_paths: list[str] = []
    image_ids: list[Any] = []
    for gt_ann in gt_json["annotations"]:
        image_id = gt_ann["image_id"]
        pred_ann = predictions.get(image_id)
        if pred_ann is None:
            raise ValueError(f"{pred_json_file!r} has no prediction for image {image_id!r}")
        gt_paths.append(os.path.join(gt_folder, gt_ann["file_name"]))
        pred_paths.append(os.path.join(pred_folder, pred_ann["file_name"]))
        columns.add(
            (f"{gt_json_file!r} (image {image_id})", f"{pred_json_file!r} (image {image_id})"),
            gt_ann["segments_info"],
            pred_ann["segments_info"],
        )
        image_ids.append(image_id)
    counts = columns.tally(
        list(categories),
        gt_paths,
        pred_paths,
        [f"ground truth {p!r} (image {i})" for p, i in zip(gt_paths, image_ids)],
        [f"prediction {p!r} (image {i})" for p, i in zip(pred_paths, image_ids)],
    )
    return counts, categories


def pq_compute(
    gt_json_file: str,
    pred_json_file: str,
    gt_folder: str | None = None,
    pred_folder: str | None = None,
) -> Results:
    """panopticapi's ``pq_compute``: PQ, SQ and RQ of the predictions against the
    ground truth over all categories, things and stuff, and per class; prints
    the PQ/SQ/RQ table. The folders default to the JSON paths without ``.json``."""
    counts, categories = tally_files(gt_json_file, pred_json_file, gt_folder, pred_folder)
    results = counts.results(categories)
    for line in summary.panoptic_lines(results):
        print(line)
    return results


def rgb2id(color: npt.ArrayLike) -> Any:
    """Segment ids from colours, id = R + 256 G + 256² B: an ``H x W x 3`` array
    gives an ``H x W`` uint32 array, one ``(R, G, B)`` triple gives an int (as
    panopticapi's ``utils.rgb2id``)."""
    a = np.asarray(color)
    if a.ndim == 3:
        if a.dtype == np.uint8:
            a = a.astype(np.uint32)
        return a[:, :, 0] + 256 * a[:, :, 1] + 256 * 256 * a[:, :, 2]
    return int(a[0] + 256 * a[1] + 256 * 256 * a[2])


def id2rgb(id_map: npt.ArrayLike) -> Any:
    """Colours from segment ids: an integer array gives an ``... x 3`` uint8 array,
    one int gives an ``[R, G, B]`` list (as panopticapi's ``utils.id2rgb``)."""
    ids = np.asarray(id_map)
    if ids.ndim == 0:
        value = int(ids)
        return [value % 256, value // 256 % 256, value // 65536 % 256]
    ids = ids.astype(np.int64)
    return np.stack([ids % 256, ids // 256 % 256, ids // 65536 % 256], axis=-1).astype(np.uint8)


def use_as_panopticapi() -> types.ModuleType:
    """Make ``import panopticapi.evaluation`` (and ``from panopticapi.evaluation
    import pq_compute``) give this module for the rest of this process, as
    detectron2's ``COCOPanopticEvaluator`` imports it; returns the ``panopticapi``
    package module. An installed panopticapi keeps its other modules; without
    one, ``panopticapi.utils`` gives ``rgb2id`` and ``id2rgb``. A ``pq_compute``
    bound before the call keeps panopticapi's."""
    module = sys.modules[__name__]
    earlier = sys.modules.get("panopticapi.evaluation")
    if earlier is not None and earlier is not module:
        earlier.pq_compute = pq_compute  # type: ignore[attr-defined]
    package = sys.modules.get("panopticapi")
    if package is None or not hasattr(package, "__file__"):
        try:
            package = importlib.import_module("panopticapi")
        except ImportError:
            package = None
    if package is None:
        package = types.ModuleType("panopticapi")
        package.__doc__ = "tallyframe installed under the panopticapi names"
        package.__path__ = []
        utils = types.ModuleType("panopticapi.utils")
        vars(utils).update(rgb2id=rgb2id, id2rgb=id2rgb)
        vars(package).update(utils=utils)
        sys.modules["panopticapi"] = package
        sys.modules["panopticapi.utils"] = utils
    vars(package).update(evaluation=module)
    sys.modules["panopticapi.evaluation"] = module
    return package
