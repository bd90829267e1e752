"""LVIS evaluation with the names of lvis-api: ``LVIS``, ``LVISResults``, ``LVISEval``.

Switching is a change of the import::

    from tallyframe.lvis import LVIS, LVISResults, LVISEval

    gt = LVIS("lvis_v1_val.json")
    dt = LVISResults(gt, "detections.json")  # at most 300 detections per image
    evaluator = LVISEval(gt, dt, iou_type="bbox")
    evaluator.run()
    evaluator.print_results()  # the reference's thirteen lines
    evaluator.get_results()  # {"AP": ..., "AP50": ..., ..., "ARl@300": ...}

The numbers and printed lines are lvis-api's. The federated protocol: a
detection is evaluated only in the categories verified for its image (those of
its ground truth and those of its ``neg_category_ids``); unmatched detections in
the image's ``not_exhaustive_category_ids`` are ignored; ``APr``/``APc``/``APf``
average over the categories of each ``frequency``.

Where this module differs from lvis-api:

- It runs on NumPy 2 (lvis-api uses the removed ``numpy.float``).
- Results for images that the ground truth does not have, and results whose
  ``image_id`` is not an integer (a string, 1.5), raise ``LVISResultsError`` (a
  ``ValueError`` and an ``AssertionError``) naming them; an integral float (1.0)
  is the image it equals, as in lvis-api.
- An empty results list evaluates to zero precision instead of ``IndexError``;
  ``accumulate()`` before ``evaluate()`` raises ``RuntimeError`` (not
  ``TypeError``).
- ``LVIS.get_ann_ids(area_rng=...)`` without ``cat_ids`` filters every category
  instead of failing.
- ``iou_type="boundary"`` (Boundary IoU with ``params.dilation_ratio``, as in
  ``tallyframe.cocoeval``) and AP-fixed (``max_dets_per_cat``, see
  ``LVISResults``) are extensions.
- ``eval`` has no "dt_pointers"; ``LVIS.download`` is not provided; box results
  get no box polygon as "segmentation" (segm evaluation uses the box as the mask,
  with the same numbers); nothing is logged.
- Files are read into column stores that evaluation reads directly; the
  annotation index (``dataset["annotations"]``, ``anns``, ``img_ann_map``,
  ``cat_img_map``) and ``eval_imgs`` are built on first use. Evaluation reads the
  ground-truth file's annotations: to evaluate changed annotations, pass the
  changed dataset dict to ``LVIS``.
"""

from __future__ import annotations

import datetime
import numbers
import os
from collections import OrderedDict, defaultdict

import numpy as np

import tallyframe._korrel as _korrel
from tallyframe import notebook, params, summary
from tallyframe.coco import (
    _BUILD_LOCK,
    check_scores,
    load_store,
    not_an_object_error,
    segmentation_rle,
)

__all__ = ["LVIS", "LVISResults", "LVISEval", "Params", "LVISResultsError"]

# lvis-api's defaults are COCO's, with one detection cap and frequency groups.
_FREQUENCIES = ["r", "c", "f"]
#: The iou types the LVIS protocol evaluates: every one but keypoints.
IOU_TYPES = tuple(t for t in params.IOU_TYPES if t not in ("keypoints", "rotated", "track"))
# The per-(image, category) cap handed to the engine: LVIS caps per image when the
# results are loaded and never again.
_NO_CAP = 2**62


def _row_of_key(key):
    """The row of a ``results`` key that is none of the table's (a number a caller
    added), read from the key as lvis-api reads every key: AP when it holds the
    headline's name, an IoU from the digits after the kind, a frequency group or
    a size from the letter after it."""
    third = key[2] if len(key) > 2 else ""
    iou = float(key[2:]) / 100 if third.isdigit() else None
    area = {"s": "small", "m": "medium", "l": "large"}.get(third, "all")
    group = third if third in _FREQUENCIES else None
    return summary.Row(key, summary.HEADLINE in key, iou, area, None, group)


class LVISResultsError(ValueError, AssertionError):
    """Results that do not belong to the ground truth (lvis-api raises AssertionError)."""


def _is_path(value) -> bool:
    return isinstance(value, (str, os.PathLike))


class _Index:
    """The annotation index shared by LVIS and LVISResults (lvis-api's public
    surface). ``imgs`` and ``cats`` are built at once; ``dataset["annotations"]``,
    ``anns``, ``img_ann_map`` and ``cat_img_map`` on first use when the
    annotations sit in a column store."""

    _LAZY = ("anns", "img_ann_map", "cat_img_map")

    def _index_images(self):
        self.imgs = {img["id"]: img for img in self._dataset["images"]}
        self.cats = {cat["id"]: cat for cat in self._dataset["categories"]}

    @property
    def dataset(self):
        self._ensure_index()
        return self._dataset

    def __getattr__(self, name):
        if name in _Index._LAZY:
            self._ensure_index()
            return self.__dict__[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def _ensure_index(self):
        if "anns" in self.__dict__:
            return
        with _BUILD_LOCK:
            if "anns" in self.__dict__:  # another thread built it meanwhile
                return
            if self._dataset["annotations"] is None:
                self._dataset["annotations"] = self._annotation_list()
            anns, img_ann_map, cat_img_map = {}, defaultdict(list), defaultdict(list)
            for ann in self._dataset["annotations"]:
                img_ann_map[ann["image_id"]].append(ann)
                anns[ann["id"]] = ann
            for ann in self._dataset["annotations"]:
                cat_img_map[ann["category_id"]].append(ann["image_id"])
            # anns last: a reader that finds it finds the maps too.
            self.img_ann_map, self.cat_img_map, self.anns = img_ann_map, cat_img_map, anns

    def get_ann_ids(self, img_ids=None, cat_ids=None, area_rng=None):
        """Ids of the annotations of `img_ids` (all images when None) in `cat_ids`
        with an area strictly inside `area_rng`."""
        if img_ids is not None:
            anns = [ann for img_id in img_ids for ann in self.img_ann_map[img_id]]
        else:
            anns = self.dataset["annotations"]
        if cat_ids is None and area_rng is None:
            return [ann["id"] for ann in anns]
        cats = set(cat_ids) if cat_ids is not None else None
        lo, hi = area_rng if area_rng is not None else (0, float("inf"))
        return [
            ann["id"]
            for ann in anns
            if (cats is None or ann["category_id"] in cats) and lo < ann["area"] < hi
        ]

    def get_cat_ids(self):
        """All category ids, in file order."""
        return list(self.cats.keys())

    def get_img_ids(self):
        """All image ids, in file order."""
        return list(self.imgs.keys())

    def load_anns(self, ids=None):
        """The annotations with the given ids (all of them when None)."""
        if ids is None:
            return self.dataset["annotations"]
        return [self.anns[id] for id in ids]

    def load_cats(self, ids):
        """The categories with the given ids (all of them when None)."""
        if ids is None:
            return list(self.cats.values())
        return [self.cats[id] for id in ids]

    def load_imgs(self, ids):
        """The images with the given ids (all of them when None)."""
        if ids is None:
            return list(self.imgs.values())
        return [self.imgs[id] for id in ids]

    def ann_to_rle(self, ann):
        """The annotation's segmentation (polygons, uncompressed or compressed RLE) as
        one compressed RLE dict."""
        img = self.imgs[ann["image_id"]]
        return segmentation_rle(ann["segmentation"], img["height"], img["width"])

    def ann_to_mask(self, ann):
        """The annotation's segmentation as an (h, w) uint8 mask."""
        return _korrel.decode([self.ann_to_rle(ann)])[:, :, 0]


class LVIS(_Index):
    """An LVIS ground-truth file and its index (lvis-api's ``LVIS``).

    `annotation_path` is the path of the JSON file, plain or ``.gz`` (read as
    ``COCO`` reads it, up to ``tallyframe.coco.GZIP_MAX_BYTES`` decompressed; a
    dataset dict is accepted as well). A plain file is read into a column store, which evaluation reads
    directly; ``dataset["annotations"]`` and the annotation index are built from
    it on first use (evaluation does not see later changes to them: give
    ``LVIS`` the changed dataset dict instead).
    """

    def __init__(self, annotation_path):
        self._store = None
        if isinstance(annotation_path, dict):
            dataset = annotation_path
        else:
            # Files the column store does not take (no "bbox", say) are read as
            # dicts, from the same bytes.
            dataset, self._store = load_store(annotation_path)
        if not isinstance(dataset, dict):
            raise not_an_object_error(dataset, "an LVIS dataset object")
        self._dataset = dataset
        self._index_images()
        if self._store is None:
            self._ensure_index()

    def _annotation_list(self):
        return self._store.annotations()

    def __repr__(self):
        count = self._store.annotation_count if self._store else len(self._dataset["annotations"])
        return f"LVIS({len(self.imgs)} images, {count} annotations, {len(self.cats)} categories)"


def _rank_within_runs(keys):
    """For sorted `keys`, each entry's 0-based position within its run of equal keys."""
    n = len(keys)
    starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]]) if n else np.zeros(0, np.int64)
    return np.arange(n) - np.repeat(starts, np.diff(np.r_[starts, n]))


def _limit_order(image_ids, scores, cap):
    """The reference's order of capped results, as positions: input order when
    `cap` is negative; else by image in order of first appearance, and within an
    image of more than `cap` results the `cap` best by score (stable), else all
    in input order."""
    n = len(image_ids)
    if n == 0 or cap < 0:
        return np.arange(n)
    _, first, inverse = np.unique(image_ids, return_index=True, return_inverse=True)
    rank = np.argsort(np.argsort(first, kind="stable"), kind="stable")[inverse]
    position = np.arange(n)
    counts = np.bincount(inverse)
    capped = counts[inverse] > cap
    key = np.where(capped, -scores, 0.0)
    order = np.lexsort((position, key, rank))
    return order[_rank_within_runs(rank[order]) < cap]


def _category_cap(category_ids, scores, cap):
    """A keep mask: the `cap` best-scoring results of every category (stable)."""
    n = len(category_ids)
    order = np.lexsort((np.arange(n), -scores, category_ids))
    keep = np.zeros(n, dtype=bool)
    keep[order[_rank_within_runs(category_ids[order]) < cap]] = True
    return keep


def _missing_images(image_ids, gt) -> LVISResultsError:
    known = set(gt.imgs)
    missing = sorted({int(i) for i in image_ids} - known)
    shown = ", ".join(str(i) for i in missing[:10]) + (", ..." if len(missing) > 10 else "")
    return LVISResultsError(
        f"Results do not correspond to current LVIS set: {len(missing)} image ids are not "
        f"in the ground truth: {shown}"
    )


def _is_integral(value) -> bool:
    if isinstance(value, numbers.Integral):
        return True
    return isinstance(value, (float, np.floating)) and float(value).is_integer()


def _result_image_ids(results, gt) -> np.ndarray:
    """The results' image ids as int64. An integral float (1.0) is the int it
    equals, as lvis-api's dict lookups take it; strings and other floats name no
    image of an LVIS ground truth, whose ids are ints: LVISResultsError."""
    raw = [r["image_id"] for r in results]
    try:
        ids = np.asarray(raw)
    except ValueError:  # sequences among the ids
        ids = np.asarray(raw, dtype=object)
    if ids.dtype.kind in "bi" or (ids.dtype.kind == "u" and ids.max() < 2**63):
        return ids.astype(np.int64, copy=False)
    # Floats below 2**53 hold their ints exactly (NaN fails the comparison).
    if ids.dtype.kind == "f" and (np.abs(ids) < 2**53).all() and (ids == np.floor(ids)).all():
        return ids.astype(np.int64)
    # Mixed or huge values: one by one.
    exact, wrong = [], []
    for value in raw:
        if _is_integral(value):
            exact.append(int(value))
        elif value not in wrong:
            wrong.append(value)
            if len(wrong) > 10:
                break
    if wrong:
        shown = ", ".join(repr(i) for i in wrong[:10]) + (", ..." if len(wrong) > 10 else "")
        raise LVISResultsError(
            "Results do not correspond to current LVIS set: image ids must be integers; "
            f"got {shown}"
        )
    if not all(-(2**63) <= i < 2**63 for i in exact):
        raise _missing_images(exact, gt)  # no ground truth holds ids beyond int64
    return np.array(exact, dtype=np.int64)


class LVISResults(_Index):
    """Detections for an LVIS ground truth (lvis-api's ``LVISResults``).

    `results` is the path of a results JSON file or a list of result dicts
    (image_id, category_id, score, and bbox or segmentation). `max_dets` keeps,
    per image, that many highest-scoring results across all categories (ties in
    input order); a negative value keeps all.

    `max_dets_per_cat` (an extension) keeps, per category over the whole results
    set, that many highest-scoring results. LVIS's AP-fixed protocol is
    ``max_dets=-1, max_dets_per_cat=10000``: no per-image cap, so that a detector
    is not rewarded for spreading low-confidence detections over many categories
    of one image.

    A list's dicts get "area" (box area, or mask area when the first result has
    no "bbox") and "id" (1-based position in the capped list), as lvis-api does.
    Results for images that the ground truth lacks, or whose ``image_id`` is not
    an integer (an integral float such as 1.0 is one), raise ``LVISResultsError``.
    """

    def __init__(self, lvis_gt, results, max_dets=300, max_dets_per_cat=None):
        self._gt = lvis_gt if isinstance(lvis_gt, LVIS) else LVIS(lvis_gt)
        self.max_dets = int(max_dets)
        if max_dets_per_cat is not None and int(max_dets_per_cat) < 0:
            raise ValueError(f"max_dets_per_cat must be None or >= 0; got {max_dets_per_cat}")
        self.max_dets_per_cat = None if max_dets_per_cat is None else int(max_dets_per_cat)
        self._store = None
        self._list = None
        self._dataset = {
            "images": list(self._gt._dataset["images"]),
            "annotations": None,
            "categories": list(self._gt._dataset["categories"]),
        }
        self._index_images()
        if _is_path(results):
            # Records the column store does not take (masks without boxes, say)
            # are read as dicts, from the same bytes.
            value, self._store = load_store(results, results=True)
            if self._store is None:
                results = value
        if self._store is not None:
            if not self._store.valid_images(list(self._gt.imgs)):
                anns = self._store.annotations()
                raise _missing_images({a["image_id"] for a in anns}, self._gt)
        else:
            if not isinstance(results, list):
                raise TypeError(f"results must be a path or a list of dicts; got {type(results)}")
            self._list = self._prepare_list(results)
            self._ensure_index()

    def _prepare_list(self, results):
        image_ids = _result_image_ids(results, self._gt)
        known = np.fromiter(self._gt.imgs, dtype=np.int64, count=len(self._gt.imgs))
        if not np.isin(image_ids, known).all():
            raise _missing_images(image_ids, self._gt)
        check_scores(results)  # as the Evaluator words it for every road
        scores = np.fromiter((r["score"] for r in results), np.float64, len(results))
        keep = np.arange(len(results))
        if self.max_dets_per_cat is not None:
            cats = np.fromiter((r["category_id"] for r in results), np.int64, len(results))
            keep = np.flatnonzero(_category_cap(cats, scores, self.max_dets_per_cat))
        order = keep[_limit_order(image_ids[keep], scores[keep], self.max_dets)]
        self._order = order  # input positions in the order of the reference's ids
        selected = [results[i] for i in order.tolist()]
        if selected and "bbox" not in selected[0] and "segmentation" in selected[0]:
            segms = [r["segmentation"] for r in selected]
            areas = _korrel.area(segms).tolist()
            boxes = _korrel.toBbox(segms).tolist()
            for i, r in enumerate(selected):
                r["area"] = areas[i]
                r.setdefault("bbox", boxes[i])
                r["id"] = i + 1
        else:
            for i, r in enumerate(selected):
                box = r["bbox"]
                r["area"] = box[2] * box[3]
                r["id"] = i + 1
        return selected

    def _annotation_list(self):
        if self._list is None:
            anns = self._store.annotations()
            for a in anns:
                del a["iscrowd"]
            self._list = self._prepare_list(anns)
        return self._list

    def _id_table(self):
        """For results read from a file: table[file position + 1] = the reference's
        id of that detection (0 for detections beyond the caps)."""
        self._annotation_list()
        table = np.zeros(self._store.annotation_count + 1, dtype=np.int64)
        table[self._order + 1] = np.arange(1, len(self._order) + 1)
        return table

    def _federated(self, img_ids, cat_ids, verified):
        """The detections the federated evaluation sees: an LvisSelection of the
        results store, or a list of the result dicts."""
        if self._store is not None:
            max_det = None if self.max_dets < 0 else self.max_dets
            # Read by the Evaluator straight from the store: no dict per detection.
            return _korrel.lvis_select(
                self._store, img_ids, set(cat_ids), verified, max_det, self.max_dets_per_cat
            )
        cats = set(cat_ids)
        return [
            d
            for d in self._list
            if d["category_id"] in cats and d["category_id"] in verified.get(d["image_id"], ())
        ]

    def limit_dets_per_image(self, anns, max_dets):
        """The reference's per-image cap of a list of result dicts."""
        image_ids = np.fromiter((a["image_id"] for a in anns), np.int64, len(anns))
        scores = np.fromiter((a["score"] for a in anns), np.float64, len(anns))
        return [anns[i] for i in _limit_order(image_ids, scores, max_dets).tolist()]

    def get_top_results(self, img_id, score_thrs):
        """The results of `img_id` scoring above `score_thrs`, best first."""
        anns = self.load_anns(self.get_ann_ids(img_ids=[img_id]))
        return sorted((a for a in anns if a["score"] > score_thrs), key=lambda a: -a["score"])

    def __repr__(self):
        source = "column store" if self._store is not None else "list"
        return f"LVISResults({source}, max_dets={self.max_dets})"


class Params:
    """lvis-api's evaluation parameters, with its names and defaults."""

    def __init__(self, iou_type):
        self.img_ids = []
        self.cat_ids = []
        self.iou_thrs = params.IOU_THRS.copy()
        self.rec_thrs = params.REC_THRS.copy()
        self.max_dets = 300
        self.area_rng = [list(r) for r in params.AREA_RNG]
        self.area_rng_lbl = list(params.AREA_RNG_LBL)
        self.use_cats = 1
        self.img_count_lbl = list(_FREQUENCIES)
        self.iou_type = iou_type
        if iou_type == "boundary":
            self.dilation_ratio = params.BOUNDARY_DILATION

    def __repr__(self):
        return f"Params(iou_type={self.iou_type!r}, {len(self.img_ids)} images, {len(self.cat_ids)} categories)"


class LVISEval:
    """LVIS evaluation (lvis-api's ``LVISEval``).

    `lvis_gt` is an ``LVIS`` or a path; `lvis_dt` an ``LVISResults``, a path or a
    list of result dicts (capped at 300 per image). `iou_type` is "segm", "bbox"
    or "boundary". `max_dets_per_cat` applies when `lvis_dt` is a path or a list:
    it loads the results for AP-fixed (see ``LVISResults``).

    ``run()`` evaluates, accumulates and summarises; ``print_results()`` prints
    the summary; ``results`` / ``get_results()`` hold the thirteen numbers and
    ``eval`` the precision (T, R, K, A) and recall (T, K, A) arrays.
    """

    def __init__(self, lvis_gt, lvis_dt, iou_type="segm", max_dets_per_cat=None):
        if iou_type not in IOU_TYPES:  # lvis-api's words
            raise ValueError(f"iou_type: {iou_type} is not supported.")
        self.lvis_gt = lvis_gt if isinstance(lvis_gt, LVIS) else LVIS(lvis_gt)
        if isinstance(lvis_dt, LVISResults):
            if max_dets_per_cat is not None:
                raise ValueError(
                    "max_dets_per_cat applies when results are loaded: pass it to LVISResults"
                )
            self.lvis_dt = lvis_dt
        elif _is_path(lvis_dt) or isinstance(lvis_dt, list):
            if max_dets_per_cat is None:
                self.lvis_dt = LVISResults(self.lvis_gt, lvis_dt)
            else:
                self.lvis_dt = LVISResults(self.lvis_gt, lvis_dt, -1, max_dets_per_cat)
        else:
            raise TypeError(f"Unsupported type {type(lvis_dt)} of lvis_dt.")
        self._eval_imgs = None
        self.eval = {}
        self.results = OrderedDict()
        self.params = Params(iou_type=iou_type)
        self.params.img_ids = sorted(self.lvis_gt.get_img_ids())
        self.params.cat_ids = sorted(self.lvis_gt.get_cat_ids())

    def _repr_html_(self):
        """The summary table and a small PR curve, for notebooks (None until
        accumulated)."""
        return notebook.evaluation_html(self)

    def __repr__(self):
        ap = self.results.get(summary.HEADLINE)
        state = "not run" if ap is None else f"{summary.HEADLINE}={float(ap):.3f}"
        return f"LVISEval(iou_type={self.params.iou_type!r}, {state})"

    def _prepare(self):
        """The evaluated ids, the ground truth the Evaluator reads, and the federated
        inputs: the verified categories of each image, the not-exhaustive (image,
        category) pairs and the ground truth's ignore flags (in its row order)."""
        p = self.params
        gt = self.lvis_gt
        img_ids = [int(i) for i in np.unique(p.img_ids)]
        cat_ids = [int(c) for c in np.unique(p.cat_ids)]
        if gt._store is not None:
            verified, gt_ignore = _korrel.lvis_ground_truth(gt._store, img_ids, cat_ids)
            gt_anns = gt._store
        else:
            gt_anns = gt._dataset["annotations"]
            images, cats = set(img_ids), set(cat_ids)
            verified = {img: set() for img in img_ids}
            for ann in gt_anns:
                if ann["image_id"] in images and ann["category_id"] in cats:
                    verified[ann["image_id"]].add(ann["category_id"])
            gt_ignore = [bool(ann.get("ignore", 0)) for ann in gt_anns]
        non_exhaustive = []
        for img in img_ids:
            info = gt.imgs[img]
            verified[img].update(info.get("neg_category_ids", ()))
            non_exhaustive += [(img, c) for c in info.get("not_exhaustive_category_ids", ())]
        return img_ids, cat_ids, gt_anns, verified, non_exhaustive, gt_ignore

    def evaluate(self):
        """Run the per-image evaluation of every category and area range."""
        p = self.params
        if not p.use_cats:
            raise ValueError("LVIS evaluation needs use_cats = 1")
        img_ids, cat_ids, gt_anns, verified, non_exhaustive, gt_ignore = self._prepare()
        p.img_ids, p.cat_ids = img_ids, cat_ids
        dts = self.lvis_dt._federated(img_ids, cat_ids, verified)
        if p.iou_type == "bbox":
            sizes = {}
        else:
            sizes = {img["id"]: (img["height"], img["width"]) for img in self.lvis_gt.imgs.values()}
        evaluator = _korrel.Evaluator(
            gt_anns,
            dts,
            sizes,
            img_ids,
            cat_ids,
            [float(t) for t in p.iou_thrs],
            [float(r) for r in p.rec_thrs],
            [_NO_CAP],
            [[float(lo), float(hi)] for lo, hi in p.area_rng],
            True,
            p.iou_type,
            [],
            boundary_dilation=getattr(p, "dilation_ratio", params.BOUNDARY_DILATION),
            boundary_rounding=params.BOUNDARY_ROUNDING,
        )
        evaluator.configure_lvis(gt_ignore, non_exhaustive)
        self._evaluator = evaluator
        self._merged = None
        self._eval_imgs = None
        self._freq_groups = self._prepare_freq_group()

    # ---- Evaluation split across processes

    def partial(self, img_ids=None):
        """This process's share of an evaluation split across processes: a
        ``PartialEvaluation`` of ``lvis_dt`` (this process's results) against the full
        ground truth, for ``from_partials`` or ``tallyframe.merge_partials``.

        Keep ``params.img_ids`` and ``params.cat_ids`` those of the full ground truth
        in every process. ``img_ids`` names the images this process evaluated
        (default: those holding its results). The per-image cap is local to an image
        and splits exactly; AP-fixed's ``max_dets_per_cat`` keeps a category's best
        results over all images, which no process alone knows, so it is refused."""
        if self.lvis_dt.max_dets_per_cat is not None:
            raise ValueError(
                "max_dets_per_cat keeps a category's best results over all images, which "
                "one process cannot know: cap the results before splitting them, or "
                "evaluate AP-fixed in one process"
            )
        self.evaluate()
        covered = None if img_ids is None else [int(i) for i in img_ids]
        return self._evaluator.partial(covered)

    @classmethod
    def from_partials(cls, lvis_gt, parts, iou_type=None, *, duplicates="identical"):
        """An ``LVISEval`` with ``eval`` and ``results`` of the merged ``parts`` (from
        ``partial()`` in each process), ready for ``print_results()``: the numbers of
        one evaluation over all images. ``iou_type`` defaults to the parts'; parts of
        other parameters raise ValueError. ``duplicates`` is passed to
        ``merge_partials``. ``eval_imgs`` stays empty: the per-image records are not
        part of a partial state."""
        parts = list(parts)
        if not parts:
            raise ValueError("from_partials needs at least one partial evaluation")
        self = cls(lvis_gt, [], iou_type or parts[0].iou_type)
        self.evaluate()  # no results: the parameters alone, for their fingerprint
        own = self._evaluator.partial()
        for n, part in enumerate(parts):
            if part.fingerprint != own.fingerprint:
                raise ValueError(
                    f"partial evaluation {n} was made with other parameters than this "
                    "LVISEval's (image ids, category ids, thresholds, area ranges, iou_type)"
                )
            if part.gt_digest != own.gt_digest:
                raise ValueError(
                    f"partial evaluation {n} was made from other ground truth than this "
                    "LVISEval's lvis_gt (annotations, boxes, masks or image sizes differ)"
                )
        self._merged = _korrel.merge_partials(parts, duplicates=duplicates)
        del self._evaluator
        self.accumulate()
        self.summarize()
        return self

    @property
    def evaluator(self):
        """The native ``Evaluator`` of the last ``evaluate()``, None before it (and
        for an evaluation merged from partial states)."""
        return getattr(self, "_evaluator", None)

    @property
    def eval_imgs(self):
        """The per-image records of the last evaluate(), in lvis-api's layout: K x A x I
        entries (category, then area range, then image), None where an image has
        neither ground truth nor detections in the category. Built on first use."""
        if self._eval_imgs is None:
            self._eval_imgs = self._build_eval_imgs() if hasattr(self, "_evaluator") else []
        return self._eval_imgs

    @eval_imgs.setter
    def eval_imgs(self, value):
        self._eval_imgs = value

    def _build_eval_imgs(self):
        records = self._evaluator.run(collect_eval_imgs=True)["evalImgs"]
        table = self.lvis_dt._id_table() if self.lvis_dt._store is not None else None
        area_rng = self.params.area_rng
        out = []
        for r in records:
            if r is None:
                out.append(None)
                continue
            dt_ids, gt_matches = r["dtIds"], r["gtMatches"]
            if table is not None:
                dt_ids = table[dt_ids].tolist()
                gt_matches = table[gt_matches.astype(np.int64)].astype(np.float64)
            out.append(
                {
                    "image_id": np.int64(r["image_id"]),
                    "category_id": r["category_id"],
                    "area_rng": area_rng[r["aRng"]],
                    "dt_ids": dt_ids,
                    "gt_ids": r["gtIds"],
                    "dt_matches": r["dtMatches"],
                    "gt_matches": gt_matches,
                    "dt_scores": r["dtScores"],
                    # NumPy's default dtype for an empty group, as the reference builds it
                    "gt_ignore": r["gtIgnore"].astype(np.int64 if len(r["gtIds"]) else np.float64),
                    "dt_ignore": r["dtIgnore"].astype(bool),
                }
            )
        return out

    def _prepare_freq_group(self):
        groups = [[] for _ in self.params.img_count_lbl]
        for idx, cat in enumerate(self.lvis_gt.load_cats(self.params.cat_ids)):
            groups[self.params.img_count_lbl.index(cat["frequency"])].append(idx)
        return groups

    @property
    def freq_groups(self):
        """Category indexes of each frequency group (r, c, f)."""
        return self._freq_groups

    def accumulate(self):
        """Accumulate the per-image results into ``eval``."""
        if getattr(self, "_merged", None) is not None:
            arrays = self._merged
        elif not hasattr(self, "_evaluator"):
            raise RuntimeError("Please run evaluate() first.")
        else:
            arrays = self._evaluator.run()
        t, r, k, a, _ = arrays["counts"]
        self.eval = {
            "params": self.params,
            "counts": [t, r, k, a],
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
            "precision": np.ascontiguousarray(arrays["precision"][..., 0]),
            "recall": np.ascontiguousarray(arrays["recall"][..., 0]),
        }

    def _summarize(self, summary_type, iou_thr=None, area_rng="all", freq_group_idx=None):
        aidx = [idx for idx, lbl in enumerate(self.params.area_rng_lbl) if lbl == area_rng]
        if summary_type == "ap":
            s = self.eval["precision"]
            if iou_thr is not None:
                s = s[np.where(iou_thr == self.params.iou_thrs)[0]]
            if freq_group_idx is not None:
                s = s[:, :, self._freq_groups[freq_group_idx], aidx]
            else:
                s = s[:, :, :, aidx]
        else:
            s = self.eval["recall"]
            if iou_thr is not None:
                s = s[np.where(iou_thr == self.params.iou_thrs)[0]]
            s = s[:, :, aidx]
        if len(s[s > -1]) == 0:
            return -1
        return np.mean(s[s > -1])

    def summarize(self):
        """Compute the summary numbers into ``results``."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first.")
        for row, key in self._summary_rows().items():
            group = None if row.group is None else _FREQUENCIES.index(row.group)
            self.results[key] = self._summarize(
                "ap" if row.ap else "ar", iou_thr=row.iou, area_rng=row.area, freq_group_idx=group
            )

    def _summary_rows(self):
        """{row of ``summary.LVIS``: its key in ``results``} at this cap."""
        cap = self.params.max_dets
        return {
            row: summary.key(summary.LVIS, row, row.area, "all", cap) for row in summary.LVIS.rows
        }

    def run(self):
        """evaluate(), accumulate() and summarize()."""
        self.evaluate()
        self.accumulate()
        self.summarize()

    def print_results(self):
        """Print one line per summary number, as lvis-api does."""
        template = " {:<18} {} @[ IoU={:<9} | area={:>6s} | maxDets={:>3d} catIds={:>3s}] = {:0.3f}"
        max_dets = self.params.max_dets
        rows = {key: row for row, key in self._summary_rows().items()}
        for key, value in self.results.items():
            row = rows.get(key) or _row_of_key(key)
            if row.ap:
                title, kind = "Average Precision", "(AP)"
            else:
                title, kind = "Average Recall", "(AR)"
            if row.iou is not None:
                iou = f"{row.iou:0.2f}"
            else:
                iou = f"{self.params.iou_thrs[0]:0.2f}:{self.params.iou_thrs[-1]:0.2f}"
            group = row.group or "all"
            # lvis-api prints the size's initial, as its keys spell it
            area = row.area[0] if row.area != "all" else "all"
            print(template.format(title, kind, iou, area, max_dets, group, value))

    def get_results(self):
        """The summary numbers (``results``); empty before ``summarize()``."""
        return self.results
