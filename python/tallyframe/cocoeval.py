"""``tallyframe.cocoeval``: COCO evaluation, a drop-in for ``pycocotools.cocoeval``.

``COCOeval(gt, dt, iouType)`` with ``evaluate()``, ``accumulate()`` and
``summarize()`` gives pycocotools' ``stats``, ``eval`` arrays, ``evalImgs`` and
printed lines, computed by the native engine. ``evalImgs`` and ``ious`` are
built when first read. iouType "boundary" adds Boundary IoU
(``params.dilation_ratio``, 0.02 by default).

Extension points kept for frameworks that subclass ``COCOeval``: ``_prepare()``
(fills ``_gts`` and ``_dts``), ``computeIoU``, ``computeOks``, ``evaluateImg``,
``accumulate(p)``, ``summarize()``, ``_paramsEval``, ``params``, ``eval``,
``evalImgs``, ``ious`` and ``stats``. A subclass that overrides ``computeIoU``,
``computeOks`` or ``evaluateImg`` is evaluated through those methods, in Python.

Where this differs from pycocotools (see the README): ``summarize()`` uses the
``maxDets``, ``iouThrs`` and area labels actually set; keypoints with
``useCats=0`` match across categories; an annotation id 0 is matched like any
other; ground truth without "iscrowd" or "area" is evaluated; image ids that are
strings and category ids that are integral floats work; parameters are checked
with ``ValueError``; ``_prepare`` leaves the caller's annotation dicts unchanged;
``per_category()`` keys are plain ints.

This module is the engine road: ``COCOeval`` hands the annotations and
``Params`` to the native ``Evaluator``. The Python algorithm behind the
extension points and the accumulation of records is ``tallyframe.reference``;
the summary rows and their printed format are ``tallyframe.summary``.

``accumulate()`` reuses the native run only while the records are those it made:
``evalImgs`` assigned or edited (records merged from batches, say) are what it
reads then, as in pycocotools.
"""

import copy
import datetime
import numbers
import operator
import sys
import time
import warnings
from collections import defaultdict
from collections.abc import Mapping

import numpy as np

import tallyframe._korrel as _korrel
from tallyframe import params, reference, summary
from tallyframe.coco import InputWarning, check_scores, debug_line
from tallyframe.summary import line as summary_line

__all__ = ["COCOeval", "Params", "summary_line"]


class Params:
    """Evaluation parameters, with pycocotools' names, types and defaults.

    ``imgIds``, ``catIds`` (lists, filled from the ground truth by ``COCOeval``),
    ``iouThrs``, ``recThrs`` (float64 arrays), ``maxDets``, ``areaRng``,
    ``areaRngLbl`` (lists), ``useCats`` (1 or 0), ``iouType``, ``useSegm``
    (deprecated, None) and for keypoints ``kpt_oks_sigmas`` (one list for every
    category, or a mapping from category id to that category's sigmas, for
    skeletons of their own: each category's keypoints are compared with its
    sigmas, whose count must be that of its ``keypoints`` list); for boundary
    ``dilation_ratio``; for rotated ``angleUnit`` ("degrees" or "radians") and
    ``angleSense`` ("ccw" or "cw", on screen), how the angle of
    ``[cx, cy, w, h, angle]`` boxes is written.

    Opt-in, not set by default: ``useIgnore = 1`` honours each ground truth's own
    ``ignore`` flag (ignored when ``ignore`` or ``iscrowd`` is set), where
    pycocotools replaces ``ignore`` by ``iscrowd``.
    """

    def __init__(self, iouType="segm"):
        if iouType == "keypoints_crowd" or iouType in params.KEYPOINT_PARTS:
            iouType = "keypoints"
        params.check_iou_type(iouType)
        self.imgIds = []
        self.catIds = []
        for name, value in params.defaults(iouType).items():
            setattr(self, name, value)
        self.useCats = 1
        if iouType == "boundary":
            self.dilation_ratio = params.BOUNDARY_DILATION
        if iouType == "rotated":
            self.angleUnit = params.ANGLE_UNIT
            self.angleSense = params.ANGLE_SENSE
        self.iouType = iouType
        self.useSegm = None

    def setDetParams(self):
        """Reset the box/mask defaults (what pycocotools calls for bbox and segm)."""
        self.__init__("bbox" if self.iouType == "keypoints" else self.iouType)

    def setKpParams(self):
        """Reset the keypoint defaults."""
        self.__init__("keypoints")

    def __repr__(self):
        return (
            f"Params(iouType={self.iouType!r}, imgIds=<{len(self.imgIds)}>, "
            f"catIds=<{len(self.catIds)}>, maxDets={list(self.maxDets)}, "
            f"areaRngLbl={list(self.areaRngLbl)}, useCats={self.useCats})"
        )


def _unique_sorted(ids):
    """``list(np.unique(ids))``, as pycocotools normalises ids (NumPy scalars),
    without np.unique's import of numpy.ma, a tenth of a small evaluation."""
    ids = list(ids)
    try:
        distinct = sorted(set(ids))
    except TypeError:  # ids of mixed kinds, which NumPy orders as text
        return list(np.unique(np.asarray(ids)))
    return list(np.asarray(distinct if distinct else ids))


def _copy_params(p):
    """A deep copy of ``p``; the id lists hold immutable scalars and are copied
    flat (a deep copy of 5,000 NumPy ints costs more than the rest)."""
    ids = {name: list(getattr(p, name)) for name in ("imgIds", "catIds")}
    rest = copy.copy(p)
    rest.imgIds = rest.catIds = None
    out = copy.deepcopy(rest)
    for name, value in ids.items():
        setattr(out, name, value)
    return out


class COCOeval:
    """COCO evaluation of ``cocoDt`` against ``cocoGt`` for ``iouType`` ("segm",
    "bbox", "keypoints" or "boundary").

    ``evaluate()`` then ``accumulate()`` fill ``eval`` (``params``, ``counts``,
    ``date``, ``precision`` [T, R, K, A, M], ``recall`` [T, K, A, M],
    ``scores``); ``summarize()`` prints the summary and fills ``stats`` (12
    numbers, 10 for keypoints); ``per_category()`` gives per-category numbers.
    ``verbose=False`` prints nothing (the lines still reach the
    ``tallyframe.cocoeval`` logger at DEBUG level).
    """

    # Class defaults, for subclasses that do not call __init__.
    _engine = None
    _evaluated = None
    _engine_records = None
    _warned_for = None  # (iouType, cocoGt, cocoDt) last warned about
    _in_skeleton_run = False  # set while _run_skeletons builds one skeleton's run
    sigmas = None
    use_area = True
    crowd_summary = False
    keypoint_part = None

    def __init__(
        self, cocoGt=None, cocoDt=None, iouType="segm", sigmas=None, use_area=True, *, verbose=True
    ):
        if not iouType:
            print("iouType not specified. use default iouType segm", file=sys.stdout)
            iouType = "segm"
        self.verbose = verbose
        self.cocoGt = cocoGt
        self.cocoDt = cocoDt
        self.params = Params(iouType=iouType)
        # CrowdPose's summary, by the crowd index of the images, and the
        # COCO-WholeBody part evaluated (xtcocotools' iou types).
        self.crowd_summary = iouType == "keypoints_crowd"
        self.keypoint_part = iouType if iouType in params.KEYPOINT_PARTS else None
        # xtcocotools' two arguments, as mmpose passes them: the keypoints' sigmas
        # (a list, or a mapping from category id to sigmas) and whether the OKS
        # scale is the ground truth's area (else 0.53 of its box's).
        self.sigmas = sigmas
        self.use_area = bool(use_area)
        if sigmas is not None and self.params.iouType == "keypoints":
            self.params.kpt_oks_sigmas = (
                sigmas if isinstance(sigmas, Mapping) else np.asarray(sigmas, dtype=np.float64)
            )
        self._evalImgs = None
        self._ious = None
        self.eval = {}
        self._lazy_prepare = False
        self._gts = defaultdict(list)
        self._dts = defaultdict(list)
        self._paramsEval = {}
        self.stats = []
        self._engine = None  # (Evaluator, run result, id maps) of the last evaluate()
        self._evaluated = None  # the parameters of the last evaluate()
        self._engine_records = None  # the records built from the engine, as built
        self._merged = None  # the arrays merged by from_partials
        if cocoGt is not None:
            self.params.imgIds = sorted(cocoGt.getImgIds())
            self.params.catIds = sorted(cocoGt.getCatIds())

    def _repr_html_(self):
        """The summary table and a small PR curve, for notebooks (None until
        accumulated)."""
        from tallyframe import notebook  # html's import, only where a notebook asks

        return notebook.evaluation_html(self)

    def __repr__(self):
        p = self.params
        state = (
            "summarized"
            if len(self.stats)
            else "accumulated"
            if self.eval
            else ("evaluated" if self._paramsEval else "not evaluated")
        )
        return (
            f"<{type(self).__module__}.{type(self).__qualname__} iouType={p.iouType!r}: "
            f"{len(p.imgIds)} images, {len(p.catIds)} categories, {state}>"
        )

    def __getstate__(self):
        # The native engine does not pickle: the copy gets evalImgs instead, from
        # which accumulate() works as it does in pycocotools.
        self.evalImgs  # noqa: B018  (built now, while the engine is here)
        state = dict(self.__dict__)
        state["_engine"] = None
        state["_engine_records"] = None
        return state

    def _say(self, line):
        debug_line("tallyframe.cocoeval", line)
        if self.verbose:
            print(line, file=sys.stdout)

    # ---- Lazily built members

    @property
    def evalImgs(self):
        """Per-image records (a list of K x A x I dicts or None), built on first read."""
        if self._evalImgs is None:
            self._evalImgs = self._native_eval_imgs() if self._engine else []
        return self._evalImgs

    @evalImgs.setter
    def evalImgs(self, value):
        # Assigned records (merged from batches, say) are what accumulate() reads
        # from now on: the engine's run no longer describes them.
        self._evalImgs = value
        self._engine = None
        self._engine_records = None

    @property
    def ious(self):
        """{(imgId, catId): IoU matrix [D, G] or []}, computed on first read."""
        if self._ious is None:
            if self._evaluated is None and not self._paramsEval:
                return {}
            self._ious = self._compute_ious()
        return self._ious

    @ious.setter
    def ious(self, value):
        self._ious = value

    @property
    def evaluator(self):
        """The native ``Evaluator`` of the last ``evaluate()``; None when the
        evaluation ran in Python (a subclass's methods) or its records were
        assigned since."""
        return self._engine[0] if self._engine is not None else None

    def per_instance(self, iou_index=0, area_index=0, max_det=None):
        """(detections, ground truths): the verdicts of the last native
        ``evaluate()`` at one IoU threshold and area range (indexes into
        ``params.iouThrs`` and ``params.areaRng``) and a cap (default: the largest
        of ``maxDets``), as ``Evaluator.per_instance`` gives them, with this
        evaluation's image and category ids. ValueError when there is no native
        evaluation (see ``evaluator``)."""
        if self._engine is None:
            raise ValueError("per_instance() needs a native evaluate() first")
        evaluator, _, ids = self._engine
        if max_det is None:
            caps = self._evaluated.maxDets
            max_det = int(caps[-1]) if len(caps) else 0
        if isinstance(ids, _SkeletonRuns):
            return ids.per_instance(iou_index, area_index, max_det)
        return _named_per_instance(evaluator, ids, iou_index, area_index, max_det)

    # ---- Parameters

    def _normalise_params(self):
        p = self.params
        if p.useSegm is not None:
            p.iouType = "segm" if p.useSegm == 1 else "bbox"
            self._say(f"useSegm (deprecated) is not None. Running {p.iouType} evaluation")
        if p.iouType == "keypoints_crowd":
            p.iouType = "keypoints"
            self.crowd_summary = True
        if p.iouType in params.KEYPOINT_PARTS:
            self.keypoint_part = p.iouType
            p.iouType = "keypoints"
        params.check_iou_type(p.iouType)
        p.imgIds = _unique_sorted(p.imgIds)
        if p.useCats:
            p.catIds = _unique_sorted(p.catIds)
        p.maxDets = sorted(p.maxDets)
        for name in ("iouThrs", "recThrs"):
            values = np.asarray(getattr(p, name), dtype=np.float64)
            if values.ndim != 1 or not np.all((values >= 0) & (values <= 1)):
                raise ValueError(f"params.{name} must be a list of numbers in [0, 1]")
        for m in p.maxDets:
            if not isinstance(m, numbers.Integral) or m < 0:
                raise ValueError(f"params.maxDets must hold non-negative integers, got {m!r}")
        for pair in p.areaRng:
            if len(pair) != 2:
                raise ValueError(f"params.areaRng must hold [lo, hi] pairs, got {pair!r}")
        if len(p.areaRngLbl) != len(p.areaRng):
            raise ValueError(
                f"params.areaRngLbl has {len(p.areaRngLbl)} labels for {len(p.areaRng)} area ranges"
            )

    # ---- Evaluation

    def _overridden(self):
        cls = type(self)
        return any(
            getattr(cls, name) is not getattr(COCOeval, name)
            for name in ("computeIoU", "computeOks", "evaluateImg")
        )

    def evaluate(self):
        """Match detections to ground truth on every image and category.

        Warns (``InputWarning``, numbers unchanged) when segm or boundary is asked
        of results that loadRes gave box masks, and when keypoints are asked of a
        ground truth without any."""
        tic = time.time()
        self._say("Running per image evaluation...")
        self._normalise_params()
        p = self.params
        self._say(f"Evaluate annotation type *{p.iouType}*")
        self._warn_about_input()
        self._evalImgs = None
        self._ious = None
        self._engine = None
        self._engine_records = None
        self._merged = None
        self.eval = {}
        self._gts = defaultdict(list)
        self._dts = defaultdict(list)
        self._lazy_prepare = False
        if self._overridden():
            if self.keypoint_part is not None:
                raise TypeError(
                    f"iouType {self.keypoint_part} runs the native engine: a COCOeval "
                    "subclass that overrides computeIoU, computeOks or evaluateImg "
                    "evaluates the body's keypoints only"
                )
            self._evaluate_python()
        else:
            self._engine = self._run_engine()
        self._paramsEval = _copy_params(p)
        # A copy of its own: callers may assign or edit _paramsEval, which then
        # describes records of theirs.
        self._evaluated = _copy_params(p)
        self._lazy_prepare = self._engine is not None
        self._say(f"DONE (t={time.time() - tic:0.2f}s).")

    def _warn_about_input(self):
        """InputWarnings about an evaluation that runs but most likely not as
        meant; once for the same iouType and COCO objects in a row."""
        p = self.params
        subject = (p.iouType, self.cocoGt, self.cocoDt)
        last = self._warned_for
        if last is not None and all(a is b for a, b in zip(subject, last)):
            return
        self._warned_for = subject
        if p.iouType in params.MASK_IOU_TYPES:
            count_of = getattr(self.cocoDt, "results_without_masks", None)
            counted = count_of() if count_of is not None else None
            if counted is not None and counted[0]:
                warnings.warn(
                    f"{p.iouType} evaluation: {counted[0]} of {counted[1]} results have no "
                    "segmentation, so each is evaluated as its box made a polygon, as "
                    "pycocotools does; give the results masks, or evaluate them with "
                    "iouType 'bbox'",
                    InputWarning,
                    stacklevel=3,
                )
        elif p.iouType == "keypoints" and self.cocoGt is not None:
            if self._ground_truth_without_keypoints():
                warnings.warn(
                    "keypoints evaluation: no ground-truth annotation of the evaluated images "
                    "has keypoints, so every one is ignored and every number is -1; evaluate "
                    "against a ground truth with keypoints (a person_keypoints file)",
                    InputWarning,
                    stacklevel=3,
                )

    def _ground_truth_without_keypoints(self):
        """True when the evaluated images (and categories) have ground truths and
        none of them has keypoints; read from the store while there is one."""
        p = self.params
        store = _store_of(self.cocoGt)
        if store is None:
            gts = self._selected(self.cocoGt)
            return bool(gts) and not any(ann.get("keypoints") for ann in gts)
        columns = store.columns()
        evaluated = np.isin(columns["image_id"], np.asarray(list(p.imgIds), dtype=np.int64))
        if p.useCats:
            wanted = np.asarray(list(p.catIds), dtype=np.int64)
            evaluated &= np.isin(columns["category_id"], wanted)
        points = columns.get("keypoints")
        return bool(evaluated.any()) and (points is None or not points[evaluated].any())

    def _selected(self, coco, by_category=True):
        """The annotations of the evaluated images (and categories), in
        pycocotools' order. The engine skips other categories itself."""
        p = self.params
        index = coco.imgToAnns
        anns = [a for i in p.imgIds if i in index for a in index[i]]
        if by_category and p.useCats:
            wanted = set(p.catIds)
            anns = [a for a in anns if a["category_id"] in wanted]
        return anns

    def _run_engine(self):
        if _per_category_sigmas(self.params):
            return self._run_skeletons()
        evaluator, ids, rec_thrs, rec_order = self._engine_evaluator()
        arrays = _in_caller_order(evaluator.run(), rec_thrs, rec_order)
        return evaluator, arrays, ids

    def _run_skeletons(self):
        """The engine's run with ``kpt_oks_sigmas`` a mapping: one native run per
        skeleton (the categories sharing a list of sigmas), their per-category
        arrays placed at the categories' positions in ``catIds``. The engine
        slot of a category never reads another's, so the numbers are those of one
        evaluation in which each category has its own sigmas."""
        p = self.params
        runs = []
        arrays = None
        saved = self.params
        self._in_skeleton_run = True
        try:
            # A category's keypoints list names its body points, not its parts'.
            whole = self.keypoint_part in (None, "keypoints_body")
            for sigmas, cat_ids in _skeleton_groups(p, self.cocoGt, whole):
                q = _copy_params(saved)
                q.catIds, q.kpt_oks_sigmas = cat_ids, sigmas
                self.params = q
                try:
                    evaluator, ids, rec_thrs, rec_order = self._engine_evaluator()
                except ValueError as error:
                    message = str(error)
                    prefix = "params.kpt_oks_sigmas has "
                    if message.startswith(prefix):
                        names = ", ".join(str(c) for c in cat_ids)
                        raise ValueError(
                            f"params.kpt_oks_sigmas of categories {names} has "
                            + message[len(prefix) :]
                        ) from None
                    raise
                part = _in_caller_order(evaluator.run(), rec_thrs, rec_order)
                positions = [list(p.catIds).index(c) for c in cat_ids]
                arrays = _place_categories(arrays, part, positions, len(p.catIds))
                runs.append((evaluator, ids, positions))
        finally:
            self.params = saved
            self._in_skeleton_run = False
        return None, arrays, _SkeletonRuns(runs)

    def _engine_evaluator(self, with_annotations=True, with_detections=True):
        """(Evaluator, id maps, recThrs, their sorting order); without annotations
        for the parameters alone (a fingerprint to compare partial states with),
        without detections for those and the ground truth's digest."""
        p = self.params
        mask_kind = p.iouType in params.MASK_IOU_TYPES
        # Without categories the engine still orders each image's annotations by
        # category, in catIds order, and leaves out categories not in catIds.
        img_ids, cat_ids = list(p.imgIds), list(p.catIds)
        ids = _IdMaps(img_ids, cat_ids)
        # A side loaded from a file whose dicts nobody has read yet is evaluated
        # from its store: nothing can have changed it. The engine selects the
        # images and categories itself.
        by_store = with_annotations and not ids.mapped
        gt_store = _store_of(self.cocoGt) if by_store else None
        dt_store = _store_of(self.cocoDt) if by_store and with_detections else None
        gts = dts = []
        # A run of one skeleton takes only its categories' annotations from dicts
        # (another skeleton's points have other counts; a store's reader reads the
        # selected categories alone). A COCO-WholeBody part is read from dicts.
        skeleton = self._in_skeleton_run
        part = self.keypoint_part if p.iouType == "keypoints" else None
        if part is not None:
            gt_store = dt_store = None
        if with_annotations and gt_store is None:
            gts = self._selected(self.cocoGt, by_category=skeleton)
            gts = reference.complete_ground_truth(gts, self.cocoGt if mask_kind else None)
        if with_annotations and with_detections and dt_store is None:
            check_scores(self.cocoDt.dataset.get("annotations") or [])
            dts = self._selected(self.cocoDt, by_category=skeleton)
        if part is not None:
            gts, dts = _part_annotations(part, gts, dts)
        sigmas = []
        if p.iouType == "keypoints":
            sigmas = np.asarray(p.kpt_oks_sigmas, dtype=np.float64).tolist()
            _check_sigmas(sigmas, gts, dts)
        if ids.mapped:
            gts, dts = ids.remap(gts), ids.remap(dts)
        img_sizes = {}
        if mask_kind:
            if dt_store is None and gt_store is None:
                selected = ids.image_index
            else:  # a store holds every image's annotations
                selected = self.cocoGt.imgs
            img_sizes = {
                ids.image(i): (img["height"], img["width"])
                for i, img in self.cocoGt.imgs.items()
                if i in selected
            }
        # Each recall threshold is looked up on its own: the engine takes them
        # sorted and the columns go back to the caller's order afterwards.
        rec_thrs = np.asarray(p.recThrs, dtype=np.float64)
        rec_order = np.argsort(rec_thrs, kind="stable")
        extra = {}
        if p.iouType == "boundary":
            extra["boundary_dilation"] = float(p.dilation_ratio)
            extra["boundary_rounding"] = params.BOUNDARY_ROUNDING
        if p.iouType == "rotated":
            extra["angle_unit"] = params.check_iou_type(
                getattr(p, "angleUnit", params.ANGLE_UNIT), "angleUnit", params.ANGLE_UNITS
            )
            extra["angle_sense"] = params.check_iou_type(
                getattr(p, "angleSense", params.ANGLE_SENSE), "angleSense", params.ANGLE_SENSES
            )
        try:
            evaluator = _korrel.Evaluator(
                gts if gt_store is None else gt_store,
                dts if dt_store is None else dt_store,
                img_sizes,
                ids.engine_img_ids,
                ids.engine_cat_ids,
                np.asarray(p.iouThrs, dtype=np.float64).tolist(),
                rec_thrs[rec_order].tolist(),
                [int(m) for m in p.maxDets],
                [[float(lo), float(hi)] for lo, hi in p.areaRng],
                bool(p.useCats),
                p.iouType,
                sigmas,
                # Either switch (xtcocotools' constructor argument, faster-coco-eval's
                # params.useArea) makes keypoints scale by the box area instead;
                # xtcocotools' also tests the area ranges on that scale.
                bool(self.use_area) and bool(getattr(p, "useArea", True)),
                box_area_ranges=not self.use_area,
                **extra,
            )
        except ValueError as error:
            # The engine checks the sigmas of keypoints read from a store; name the
            # parameter the way this class spells it.
            message = str(error)
            if message.startswith("kpt_sigmas has "):
                raise ValueError("params.kpt_oks_sigmas" + message[len("kpt_sigmas") :]) from None
            raise
        if _use_ignore(p) and with_annotations:
            evaluator.honour_ignore(self._own_ignore_flags(gt_store, gts, ids))
        return evaluator, ids, rec_thrs, rec_order

    def _own_ignore_flags(self, gt_store, gts, ids):
        """The annotations' own "ignore" flags, one per ground-truth row the engine
        read: from the store (its rows of the evaluated images and categories) or
        from the dicts it was given."""
        if gt_store is not None:
            return _korrel.lvis_ground_truth(gt_store, ids.engine_img_ids, ids.engine_cat_ids)[1]
        return [bool(ann.get("ignore", 0)) for ann in gts]

    def _native_eval_imgs(self):
        evaluator, _, ids = self._engine
        p = self._evaluated
        if isinstance(ids, _SkeletonRuns):
            out = ids.eval_imgs(p)
        else:
            out = _named_records(evaluator, ids, p)
        self._engine_records = list(out)
        return out

    def _engine_arrays_for_eval(self):
        """The engine's arrays for ``eval``: the first time those of ``evaluate()``,
        handed over without a copy (with many categories they are gigabytes); after
        that a new run's, since the caller may have changed the ones handed out."""
        evaluator, arrays, ids = self._engine
        if arrays is None:
            rec_thrs = np.asarray(self._evaluated.recThrs, dtype=np.float64)
            rec_order = np.argsort(rec_thrs, kind="stable")
            return _in_caller_order(evaluator.run(), rec_thrs, rec_order)
        self._engine = (evaluator, None, ids)
        return arrays

    def _partial_refusal(self):
        if _per_category_sigmas(self.params):
            raise ValueError(
                "partial() takes one list of params.kpt_oks_sigmas: an evaluation with "
                "sigmas per category cannot be split across processes"
            )

    def _engine_arrays_apply(self, p):
        """Whether the engine's arrays are ``accumulate(p)``'s: ``p`` and
        ``_paramsEval`` select what the engine ran, and the records are still
        those it made (none assigned, replaced or added since)."""
        if self._engine is None or p is not self.params:
            return False
        q = self._evaluated
        if not (self._same_selection(p, q) and self._same_selection(self._paramsEval, q)):
            return False
        built, records = self._engine_records, self._evalImgs
        if records is None:
            return True
        return (
            built is not None
            and len(records) == len(built)
            and all(map(operator.is_, records, built))
        )

    def accumulate(self, p=None):
        """Precision, recall and scores per threshold, category, area and cap into
        ``eval``. With ``p``, only its images, categories, areas and caps that
        were evaluated are accumulated, as pycocotools does."""
        self._say("Accumulating evaluation results...")
        tic = time.time()
        merged = self._merged
        if self._engine is None and not self._evalImgs and merged is None:
            self._say("Please run evaluate() first")
            raise RuntimeError("Please run evaluate() first")
        if p is None:
            p = self.params
        if merged is not None and not (p is self.params and self._same_selection(p)):
            raise RuntimeError(
                "an evaluation merged from partial states accumulates only with its own params"
            )
        if (merged is not None and p is self.params and self._same_selection(p)) or (
            merged is None and self._engine_arrays_apply(p)
        ):
            if merged is not None:
                precision = merged["precision"].copy()
                recall = merged["recall"].copy()
                scores = merged["scores"].copy()
                counts = list(merged["counts"])
            else:
                arrays = self._engine_arrays_for_eval()
                precision, recall, scores = arrays["precision"], arrays["recall"], arrays["scores"]
                counts = list(arrays["counts"])
        else:
            counts, precision, recall, scores = reference.accumulate(
                self.evalImgs, self._paramsEval, p
            )
        self.eval = {
            "params": p,
            "counts": counts,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
            "precision": precision,
            "recall": recall,
            "scores": scores,
        }
        self._say(f"DONE (t={time.time() - tic:0.2f}s).")

    # ---- Evaluation split across processes

    def partial(self, imgIds=None):
        """This process's share of an evaluation split across processes: a
        ``PartialEvaluation`` of ``cocoDt`` (this process's detections) against the
        full ground truth, for ``tallyframe.merge_partials`` or ``from_partials``.

        Keep ``params.imgIds`` and ``params.catIds`` those of the full ground truth
        (the default) in every process: they are part of the parameters that the
        merge checks. ``imgIds`` names the images this process evaluated (default:
        those holding its detections); images no process covers count with their
        ground truth. ``evalImgs`` and ``ious`` stay single-process."""
        self._normalise_params()
        if self._overridden():
            raise TypeError(
                "partial() runs the native engine: a COCOeval subclass that overrides "
                "computeIoU, computeOks or evaluateImg cannot be split across processes"
            )
        self._partial_refusal()
        evaluator, ids, _, _ = self._engine_evaluator()
        covered = None if imgIds is None else [ids.image(i) for i in imgIds]
        return evaluator.partial(covered)

    @classmethod
    def from_partials(
        cls, cocoGt, parts, iouType=None, *, params=None, duplicates="identical", verbose=True
    ):
        """A ``COCOeval`` whose ``eval`` holds the merged arrays of ``parts`` (from
        ``partial()`` in each process), ready for ``summarize()``: the numbers of one
        evaluation over all images. ``iouType`` defaults to the parts'; ``params``
        (a ``Params``) must equal those the parts were made with, else ValueError.
        ``duplicates`` is passed to ``merge_partials``. ``evalImgs`` stays empty:
        the per-image records are not part of a partial state."""
        parts = list(parts)
        if not parts:
            raise ValueError("from_partials needs at least one partial evaluation")
        self = cls(cocoGt, None, iouType or parts[0].iou_type, verbose=verbose)
        if params is not None:
            self.params = copy.deepcopy(params)
        self._normalise_params()
        p = self.params
        reference, _, rec_thrs, rec_order = self._engine_evaluator(with_detections=False)
        own = reference.partial()
        for n, part in enumerate(parts):
            if part.fingerprint != own.fingerprint:
                raise ValueError(
                    f"partial evaluation {n} was made with other parameters than this "
                    "COCOeval's (image ids, category ids, thresholds, caps, area ranges, "
                    "iouType, useCats)"
                )
            if part.gt_digest != own.gt_digest:
                raise ValueError(
                    f"partial evaluation {n} was made from other ground truth than this "
                    "COCOeval's cocoGt (annotations, boxes, masks, keypoints or image sizes "
                    "differ)"
                )
        arrays = _in_caller_order(
            _korrel.merge_partials(parts, duplicates=duplicates), rec_thrs, rec_order
        )
        self._paramsEval = copy.deepcopy(p)
        self._merged = arrays
        self.accumulate()
        return self

    def _same_selection(self, p, q=None):
        if q is None:
            q = self._paramsEval
        if isinstance(p, dict) or isinstance(q, dict):  # {} before any evaluate()
            return False
        return (
            list(p.imgIds) == list(q.imgIds)
            and (not p.useCats or list(p.catIds) == list(q.catIds))
            and bool(p.useCats) == bool(q.useCats)
            and list(p.maxDets) == list(q.maxDets)
            and [list(a) for a in p.areaRng] == [list(a) for a in q.areaRng]
            and np.array_equal(np.asarray(p.iouThrs), np.asarray(q.iouThrs))
            and np.array_equal(np.asarray(p.recThrs), np.asarray(q.recThrs))
        )

    def summarize(self):
        """Print the summary lines and set ``stats`` (12 numbers, 10 for keypoints)."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.params
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        crowd = self.crowd_summary and p.iouType == "keypoints"
        table = summary.CROWDPOSE if crowd else None
        numbers = summary.numbers(self.eval["precision"], self.eval["recall"], p, table)
        if crowd:
            numbers = self._with_crowd_bands(numbers)
        for row, area, cap, value in numbers:
            if row.group is not None:
                self._say(summary.crowd_line(iou_thrs, row.group, cap or 0, value))
                continue
            self._say(
                summary_line(
                    row.ap, iou_thrs, row.iou, area if area is not None else "", cap or 0, value
                )
            )
        self.stats = np.array([number.value for number in numbers], dtype=np.float64)

    def _with_crowd_bands(self, values):
        """``values`` (summary numbers) with the CrowdPose band rows' values: the AP of the images
        of each band (by the ground truth's ``crowdIndex``), accumulated from the
        records of this evaluation, rounded to four decimals as xtcocotools has it."""
        p = self.eval["params"]
        images = self.cocoGt.imgs if self.cocoGt is not None else {}
        index = {}
        for image_id in p.imgIds:
            crowd_index = images.get(image_id, {}).get("crowdIndex")
            if not isinstance(crowd_index, numbers.Real):
                raise ValueError(
                    "keypoints_crowd needs a number 'crowdIndex' on every evaluated image; "
                    f"image {_plain(image_id)!r} has {crowd_index!r}"
                )
            index[image_id] = float(crowd_index)
        bands = {name: (lo, hi) for name, lo, hi in summary.CROWD_BANDS}
        out = []
        for number in values:
            if number.row.group is None:
                out.append(number)
                continue
            lo, hi = bands[number.row.group]
            q = _copy_params(self._paramsEval)
            chosen = [n for n, i in enumerate(q.imgIds) if lo <= index.get(i, -1.0) < hi]
            q.imgIds = [q.imgIds[n] for n in chosen]
            # The band's records, in the order (category, area, image) of records
            # made with q: accumulate() picks images by their positions.
            every, I0 = self.evalImgs, len(self._paramsEval.imgIds)
            blocks = len(every) // I0 if I0 else 0
            records = [every[b * I0 + n] for b in range(blocks) for n in chosen]
            _, precision, recall, _ = reference.accumulate(records, q, q)
            (band,) = summary.numbers(precision, recall, q, summary.Table((number.row,), False))
            out.append(band._replace(value=round(band.value, 4)))
        return out

    def per_category(self):
        """{category id: {"name", and a number per row of ``summary.CATEGORY``:
        "AP", "AP50", "AP75", "APs", "APm", "APl", "AR"}} from ``eval``, at the
        largest cap; -1 where a number has no data (or its area label is not
        set). Ids and numbers are plain Python values (the dict passes to
        ``json.dumps``)."""
        if not self.eval:
            raise RuntimeError("Please run accumulate() first")
        p = self.eval["params"]
        if not p.useCats:
            raise ValueError("per_category() needs params.useCats = 1")
        precision, recall = self.eval["precision"], self.eval["recall"]
        labels = list(p.areaRngLbl)
        iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
        top = len(p.maxDets) - 1
        whole = labels.index("all") if "all" in labels else 0
        areas = [
            whole if row.area == "all" else (labels.index(row.area) if row.area in labels else None)
            for row in summary.CATEGORY.rows
        ]
        out = {}
        for k, cat_id in enumerate(p.catIds):
            cat = self.cocoGt.cats.get(cat_id, {}) if self.cocoGt is not None else {}
            pk, rk = precision[:, :, k : k + 1], recall[:, k : k + 1]
            # Plain Python keys: the ids are NumPy scalars after evaluate(), which
            # json.dumps refuses.
            key = cat_id.item() if isinstance(cat_id, np.generic) else cat_id
            out[key] = {"name": cat.get("name")}
            for row, area in zip(summary.CATEGORY.rows, areas):
                values = pk if row.ap else rk
                out[key][row.name] = summary.value(values, iou_thrs, row.iou, area, top)
        return out

    def pr_curves(self):
        """Precision-recall curves at the largest ``maxDets``, from ``eval``: a dict
        of "iou_thrs", "rec_thrs", "cat_ids", "area_labels", "max_det",
        "precision" and "scores" (T, R, K, A), copies of ``eval``; -1 marks a curve
        without ground truth."""
        if not self.eval:
            raise ValueError("run evaluate() and accumulate() first")
        p = self.eval["params"]
        return {
            "iou_thrs": np.asarray(p.iouThrs, dtype=np.float64).copy(),
            "rec_thrs": np.asarray(p.recThrs, dtype=np.float64).copy(),
            "cat_ids": list(p.catIds) if p.useCats else [-1],
            "area_labels": list(p.areaRngLbl),
            "max_det": int(p.maxDets[-1]) if len(p.maxDets) else 0,
            "precision": self.eval["precision"][..., -1].copy(),
            "scores": self.eval["scores"][..., -1].copy(),
        }

    def __str__(self):
        self.summarize()
        return ""

    # ---- The per-image algorithm, for subclasses and for ious

    def _prepare(self):
        """Fill ``_gts`` and ``_dts``: {(imgId, catId): [annotations]} of the
        evaluated images (and categories), with masks as RLE for segm, and each
        ground truth's "ignore" flag. Works on copies of the annotation dicts."""
        self._gts, self._dts = reference.prepare(
            self._selected(self.cocoGt),
            self._selected(self.cocoDt),
            self.params.iouType,
            self.cocoGt,
            self.cocoDt,
            use_ignore=_use_ignore(self.params),
        )
        self._evalImgs = defaultdict(list)
        self.eval = {}

    def _pair(self, imgId, catId):
        p = self.params
        if p.useCats:
            return self._gts[imgId, catId], self._dts[imgId, catId]
        gt = [g for c in p.catIds for g in self._gts[imgId, c]]
        dt = [d for c in p.catIds for d in self._dts[imgId, c]]
        return gt, dt

    def _top_detections(self, dt):
        return reference.top_detections(dt, self.params.maxDets[-1])

    def computeIoU(self, imgId, catId):
        """IoU matrix [D, G] of one image and category (detections by score, up
        to the largest cap), or [] when either side is empty."""
        gt, dt = self._pair(imgId, catId)
        if len(gt) == 0 and len(dt) == 0:
            return []
        return reference.iou_matrix(gt, self._top_detections(dt), self.params)

    def computeOks(self, imgId, catId):
        """Object keypoint similarity [D, G] of one image and category, or []."""
        gts, dts = self._pair(imgId, catId)
        dts = self._top_detections(dts)
        if len(gts) == 0 or len(dts) == 0:
            return []
        box_scale = not self.use_area or not getattr(self.params, "useArea", True)
        return reference.oks_matrix(gts, dts, _sigmas_of(self.params, catId), not box_scale)

    def evaluateImg(self, imgId, catId, aRng, maxDet):
        """The per-image record of one image, category, area range and cap (the
        dict of ``evalImgs``), or None when the image has neither side."""
        gt, dt = self._pair(imgId, catId)
        if len(gt) == 0 and len(dt) == 0:
            return None
        ious = self.ious[imgId, catId]
        if not self.use_area and self.params.iouType == "keypoints":
            # The area ranges test the OKS scale, 0.53 of the box's area, as the engine.
            gt = [dict(g, area=g["bbox"][2] * g["bbox"][3] * 0.53) for g in gt]
        return reference.evaluate_image(
            gt, dt, ious, self.params.iouThrs, imgId, catId, aRng, maxDet
        )

    def _compute_ious(self):
        p = self._evaluated if self._evaluated is not None else self._paramsEval
        self._ensure_prepared()
        saved, self.params = self.params, p
        try:
            cat_ids = p.catIds if p.useCats else [-1]
            compute = self.computeOks if p.iouType == "keypoints" else self.computeIoU
            return {(i, c): compute(i, c) for i in p.imgIds for c in cat_ids}
        finally:
            self.params = saved

    def _evaluate_python(self):
        p = self.params
        self._prepare()
        cat_ids = p.catIds if p.useCats else [-1]
        compute = self.computeOks if p.iouType == "keypoints" else self.computeIoU
        self._ious = {(i, c): compute(i, c) for i in p.imgIds for c in cat_ids}
        max_det = p.maxDets[-1]
        self._evalImgs = [
            self.evaluateImg(i, c, a, max_det) for c in cat_ids for a in p.areaRng for i in p.imgIds
        ]

    # _gts and _dts are built on first read after a native evaluate(), which
    # does not need them; subclasses may also assign them.
    def _get_gts(self):
        self._ensure_prepared()
        return self._gts_value

    def _set_gts(self, value):
        self._gts_value = value

    def _get_dts(self):
        self._ensure_prepared()
        return self._dts_value

    def _set_dts(self, value):
        self._dts_value = value

    _gts = property(_get_gts, _set_gts, doc="{(imgId, catId): ground truth}, after _prepare()")
    _dts = property(_get_dts, _set_dts, doc="{(imgId, catId): detections}, after _prepare()")

    def _ensure_prepared(self):
        if self.__dict__.get("_lazy_prepare"):
            self._lazy_prepare = False
            # _prepare() starts an evaluation afresh (as in pycocotools it empties
            # evalImgs and eval); built late, it must leave the finished one alone.
            saved = self.params, self._evalImgs, self.eval
            self.params = self._evaluated
            try:
                self._prepare()
            finally:
                self.params, self._evalImgs, self.eval = saved


def _named_records(evaluator, ids, p):
    """The engine's evalImgs records with the caller's ids and area ranges."""
    records = evaluator.run(collect_eval_imgs=True)["evalImgs"]
    area_rng = [list(r) for r in p.areaRng]
    images = ids.img_ids
    categories = ids.cat_ids if p.useCats else None
    out = []
    for record in records:
        if record is None:
            out.append(None)
            continue
        record["image_id"] = images[ids.image_index[ids.engine_image(record["image_id"])]]
        if categories is not None:
            record["category_id"] = categories[
                ids.category_index[ids.engine_category(record["category_id"])]
            ]
        record["aRng"] = area_rng[record["aRng"]]
        if record["gtIgnore"].size:  # as np.array of the flags: float64 when empty
            record["gtIgnore"] = record["gtIgnore"].astype(np.int64)
        record["dtIgnore"] = record["dtIgnore"].astype(bool)
        out.append(record)
    return out


def _named_per_instance(evaluator, ids, iou_index, area_index, max_det):
    """``Evaluator.per_instance`` with the caller's image and category ids."""
    dets, gts = evaluator.per_instance(iou_index, area_index, max_det)
    if ids.mapped:
        for table in (dets, gts):
            table["image_id"] = np.array(
                [ids.engine_image(int(i)) for i in table["image_id"]], dtype=object
            )
            table["category_id"] = np.array(
                [ids.engine_category(int(c)) for c in table["category_id"]], dtype=object
            )
    return dets, gts


def _part_annotations(part, gts, dts):
    """Copies of ``gts`` and ``dts`` whose keypoints are those of the
    COCO-WholeBody ``part`` (``params.KEYPOINT_PARTS``), as xtcocotools
    evaluates them: a ground truth counts the part's labelled points as its
    ``num_keypoints`` (none: ignored), a detection keeps the box and area that
    loadRes gave it and takes the part's score when it has one."""
    fields, score_key = params.KEYPOINT_PARTS[part]

    def points(ann, side):
        joined = []
        for field in fields:
            values = ann.get(field)
            if values is None:
                raise ValueError(
                    f"iouType {part} needs {field!r} on every annotation; the {side} "
                    f"annotation {ann.get('id')!r} has none"
                )
            joined.extend(values)
        return joined

    out_gts = []
    for ann in gts:
        kpts = points(ann, "ground truth")
        labelled = int(np.count_nonzero(np.asarray(kpts[2::3], dtype=np.float64) > 0))
        out_gts.append(dict(ann, keypoints=kpts, num_keypoints=labelled))
    out_dts = [
        dict(ann, keypoints=points(ann, "detection"), score=ann.get(score_key, ann.get("score")))
        for ann in dts
    ]
    return out_gts, out_dts


def _per_category_sigmas(p):
    """Whether ``p`` asks keypoints with sigmas per category (a mapping)."""
    return p.iouType == "keypoints" and isinstance(getattr(p, "kpt_oks_sigmas", None), Mapping)


def _category_sigmas(p, cat_id):
    """The sigmas of category ``cat_id`` in the mapping ``p.kpt_oks_sigmas``."""
    cat_id = _plain(cat_id)
    try:
        values = p.kpt_oks_sigmas[cat_id]
    except KeyError:
        raise ValueError(f"params.kpt_oks_sigmas has no sigmas for category {cat_id!r}") from None
    try:
        sigmas = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        sigmas = None
    if sigmas is None or sigmas.ndim != 1 or sigmas.size == 0 or not np.all(sigmas > 0):
        shown = values.tolist() if isinstance(values, np.ndarray) else values
        raise ValueError(
            f"params.kpt_oks_sigmas[{cat_id!r}] must be a list of positive numbers, got {shown!r}"
        )
    return sigmas


def _plain(value):
    """A NumPy scalar as its Python value (ids after ``_normalise_params``)."""
    return value.item() if isinstance(value, np.generic) else value


def _sigmas_of(p, cat_id):
    """The sigmas the keypoints of ``cat_id`` are compared with."""
    if isinstance(p.kpt_oks_sigmas, Mapping):
        return _category_sigmas(p, cat_id)
    return p.kpt_oks_sigmas


def _skeleton_groups(p, coco_gt, whole_skeleton=True):
    """[(sigmas, [category ids])]: the evaluated categories grouped by their
    sigmas, in ``catIds`` order. Each category's sigmas must number the points
    its ``keypoints`` list names in the ground truth, when it has one."""
    if not p.useCats:
        raise ValueError(
            "params.kpt_oks_sigmas as a mapping of category ids needs params.useCats = 1"
        )
    cats = getattr(coco_gt, "cats", None) or {}
    groups = {}
    for cat_id in p.catIds:
        sigmas = _category_sigmas(p, cat_id)
        cat_id = _plain(cat_id)
        names = cats.get(cat_id, {}).get("keypoints") if whole_skeleton else None
        if names is not None and len(names) != sigmas.size:
            raise ValueError(
                f"params.kpt_oks_sigmas[{cat_id!r}] has {sigmas.size} values but category "
                f"{cat_id!r} names {len(names)} keypoints"
            )
        key = sigmas.tobytes()
        if key not in groups:
            groups[key] = (sigmas, [])
        groups[key][1].append(cat_id)
    return list(groups.values())


def _place_categories(arrays, part, positions, categories):
    """``arrays`` (None at first) with the per-category cells of ``part`` at
    ``positions`` of the category axis, of ``categories`` in all."""
    if arrays is None:
        counts = list(part["counts"])
        counts[2] = categories
        arrays = {
            "counts": counts,
            "precision": -np.ones(counts, dtype=np.float64),
            "recall": -np.ones(counts[:1] + counts[2:], dtype=np.float64),
            "scores": -np.ones(counts, dtype=np.float64),
        }
    arrays["precision"][:, :, positions] = part["precision"]
    arrays["scores"][:, :, positions] = part["scores"]
    arrays["recall"][:, positions] = part["recall"]
    return arrays


class _SkeletonRuns:
    """The native runs of an evaluation with sigmas per category: (evaluator, id
    maps, positions of its categories in ``catIds``) per skeleton."""

    def __init__(self, runs):
        self.runs = runs
        self.mapped = any(ids.mapped for _, ids, _ in runs)

    def eval_imgs(self, p):
        """The records of every run in pycocotools' order (category, area, image)."""
        categories = sum(len(positions) for _, _, positions in self.runs)
        per_category = len(p.areaRng) * len(p.imgIds)
        out = [None] * (categories * per_category)
        for evaluator, ids, positions in self.runs:
            records = _named_records(evaluator, ids, p)
            for n, k in enumerate(positions):
                chunk = records[n * per_category : (n + 1) * per_category]
                out[k * per_category : (k + 1) * per_category] = chunk
        return out

    def per_instance(self, iou_index, area_index, max_det):
        """The runs' verdict tables, concatenated column by column."""
        tables = [
            _named_per_instance(evaluator, ids, iou_index, area_index, max_det)
            for evaluator, ids, _ in self.runs
        ]
        return tuple(
            {name: np.concatenate([t[side][name] for t in tables]) for name in tables[0][side]}
            for side in (0, 1)
        )


def _in_caller_order(arrays, rec_thrs, rec_order):
    """The engine's arrays (recall thresholds sorted) with the recall-threshold axis
    in the caller's order."""
    if np.any(rec_order != np.arange(rec_order.size)):
        back = np.argsort(rec_order)
        precision = arrays["precision"][:, back]
        scores = arrays["scores"][:, back]
        # pycocotools stops filling a curve at the first threshold above the
        # recall reached, in the caller's order: the later ones stay 0.
        recall = arrays["recall"][:, None]
        exceeded = rec_thrs[None, :, None, None, None] > recall
        cut = np.logical_or.accumulate(exceeded, axis=1) & (recall > -1)
        precision[cut] = 0
        scores[cut] = 0
        arrays["precision"], arrays["scores"] = precision, scores
    return arrays


def _use_ignore(p):
    """``params.useIgnore``: honour each ground truth's own "ignore" flag (off by
    default, as pycocotools replaces it by ``iscrowd``)."""
    value = getattr(p, "useIgnore", 0)
    if value not in (0, 1):  # True and False are 1 and 0
        raise ValueError(f"params.useIgnore must be 0 or 1 (or a bool), not {value!r}")
    return bool(value)


def _store_of(coco):
    """The CompactBbox a COCO object may be evaluated from, or None."""
    store_of = getattr(coco, "evaluation_store", None)
    return store_of() if store_of is not None else None


def _check_sigmas(sigmas, gts, dts):
    for side, anns in (("ground truth", gts), ("detection", dts)):
        for ann in anns:
            points = ann.get("keypoints")
            if points:
                if len(points) != 3 * len(sigmas):
                    raise ValueError(
                        f"params.kpt_oks_sigmas has {len(sigmas)} values but the {side} "
                        f"annotation {ann.get('id')!r} has {len(points) / 3:g} keypoints"
                    )
                break


class _IdMaps:
    """Image and category ids as the engine's integers. Integer ids pass
    unchanged; otherwise (string image ids, float category ids) the ids are
    replaced by their positions and the annotations are remapped on copies."""

    def __init__(self, img_ids, cat_ids):
        self.img_ids, self.cat_ids = img_ids, cat_ids
        self._image_index = self._category_index = None
        engine_img_ids, engine_cat_ids = _integers(img_ids), _integers(cat_ids)
        self.mapped = engine_img_ids is None or engine_cat_ids is None
        if self.mapped:
            self.engine_img_ids = list(range(len(img_ids)))
            self.engine_cat_ids = list(range(len(cat_ids)))
        else:
            self.engine_img_ids, self.engine_cat_ids = engine_img_ids, engine_cat_ids

    # Built on first use: an evaluation read from stores with integer ids needs
    # neither (only its records and remapped dicts do).
    @property
    def image_index(self):
        if self._image_index is None:
            self._image_index = dict(zip(self.img_ids, range(len(self.img_ids))))
        return self._image_index

    @property
    def category_index(self):
        if self._category_index is None:
            self._category_index = dict(zip(self.cat_ids, range(len(self.cat_ids))))
        return self._category_index

    def image(self, image_id):
        return self.image_index[image_id] if self.mapped else int(image_id)

    def engine_image(self, engine_id):
        """The original image id behind an engine image id."""
        return self.img_ids[engine_id] if self.mapped else engine_id

    def engine_category(self, engine_id):
        return self.cat_ids[engine_id] if self.mapped else engine_id

    def remap(self, anns):
        out = []
        for ann in anns:
            ann = dict(ann)
            ann["image_id"] = self.image_index.get(ann["image_id"], -1)
            ann["category_id"] = self.category_index.get(ann.get("category_id"), -1)
            out.append(ann)
        return out


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


# The types of the integer ids found in practice (Python's, and NumPy's after
# ``_unique_sorted``), which convert to int64 in one call; bool is left out.
_INTEGER_TYPES = frozenset({int, np.int64, np.int32, np.int16, np.int8})


def _integers(ids):
    """``ids`` as a list of Python ints when every one is an integer (not a
    bool), else None."""
    if set(map(type, ids)) <= _INTEGER_TYPES:
        try:
            return np.asarray(ids, dtype=np.int64).tolist()
        except OverflowError:  # beyond int64: the engine refuses them as before
            pass
    if all(_is_int(i) for i in ids):
        return [int(i) for i in ids]
    return None
