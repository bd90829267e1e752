"""``tallyframe.Evaluator``: the evaluation engine with the protocol's defaults.

The native engine (``tallyframe._korrel.Evaluator``) takes every parameter
explicitly and checks their form only. This class gives each parameter its COCO
default from ``tallyframe.params``, reads the ground truth and the detections
from files, stores or ``COCO`` objects as well as from annotation lists, checks
the parameters for what the engine would otherwise get wrong silently (recall
thresholds out of order, for one), and hands the work to one native engine.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np
import numpy.typing as npt

import tallyframe._korrel as _korrel
from tallyframe import params

if TYPE_CHECKING:
    from typing import Protocol, TypeAlias

    from tallyframe._korrel import (
        _AngleSense,
        _AngleUnit,
        _Annotations,
        _Interpolation,
        _IouType,
        _Rounding,
        _RunResult,
    )

    class _CocoLike(Protocol):
        """A COCO object: tallyframe.coco.COCO, or pycocotools' class."""

        dataset: dict[str, Any]

        def getImgIds(self) -> list[Any]: ...
        def getCatIds(self) -> list[Any]: ...

    # What each side may be given as.
    _GroundTruth: TypeAlias = (
        str | os.PathLike[str] | _korrel.CompactBbox | _CocoLike | _Annotations
    )
    _Detections: TypeAlias = _GroundTruth | _korrel.LvisSelection

__all__ = ["Evaluator"]


def _is_coco(obj: object) -> bool:
    # Any COCO-like object (tallyframe's or pycocotools'): a dataset dict and its
    # image and category ids.
    return hasattr(obj, "dataset") and hasattr(obj, "getImgIds") and hasattr(obj, "getCatIds")


def _is_gzip(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(2) == b"\x1f\x8b"
    except OSError:
        return False


def _side(
    value: object, name: str, results: bool, dicts: bool = False
) -> tuple[Any, Mapping[str, Any] | None]:
    """(what the engine reads for one side, the dataset of images and categories
    that came with it or None). ``dicts``: a path is read as annotation dicts, not
    as a store (``voc_ap`` reads the ``difficult`` keys of the dicts)."""
    if dicts and isinstance(value, (str, os.PathLike)):
        from tallyframe.coco import read_json

        document = read_json(value)
        if results:
            return document, None
        if not isinstance(document, dict):
            raise ValueError(f"{name}: {os.fspath(value)} does not hold a COCO dataset object")
        return list(document.get("annotations") or []), document
    if isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        try:
            dataset, store = _korrel.load_compact_bbox(path, results=results)
        except ValueError as error:
            if _is_gzip(path):
                raise ValueError(
                    f"{name}: {path} is gzip-compressed; tallyframe.COCO({path!r}) reads it, "
                    f"and an Evaluator reads that COCO object"
                ) from error
            raise
        return store, (None if results else dataset)
    if isinstance(value, (list, _korrel.CompactBbox)):
        return value, None
    if results and isinstance(value, _korrel.LvisSelection):
        return value, None
    if _is_coco(value):
        # Read through the annotation dicts, which a COCO object builds from its
        # file when first asked: a path keeps to the store.
        held: Mapping[str, Any] = getattr(value, "dataset")  # noqa: B009
        return list(held.get("annotations") or []), held
    kinds = "a path, a COCO object, a CompactBbox"
    kinds += ", an LvisSelection" if results else ""
    raise TypeError(
        f"{name} must be {kinds} or a list of annotation dicts, got {type(value).__name__}"
    )


def _listed(dataset: Mapping[str, Any] | None, member: str, parameter: str) -> list[Any]:
    """The images or categories of the ground truth's dataset, for the default of
    PARAMETER; a side without a dataset has no default."""
    if dataset is None:
        raise TypeError(
            f"Evaluator() needs {parameter} when gt_anns is a list of annotations or a "
            f"CompactBbox (a path or a COCO object brings its images and categories): "
            f"the ids of the {member} evaluated"
        )
    return list(dataset.get(member) or [])


def _floats(
    value: Any, name: str, what: str, ndim: int, empty: bool = False
) -> npt.NDArray[np.float64]:
    """VALUE as a float64 array of NDIM dimensions without NaN (and, unless EMPTY,
    not empty), or a ValueError that says WHAT it must be."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        array = np.empty((0,) * ndim)
        valid = False
    else:
        valid = array.ndim == ndim and (empty or array.size > 0) and not np.isnan(array).any()
    if not valid:
        raise ValueError(f"{name} must be {what}, got {value!r}")
    return array


class Evaluator:
    """COCO evaluation of detections against a ground truth, built once and run
    any number of times.

    ``gt_anns`` and ``dt_anns`` are each a path to a COCO file (``dt_anns``: a
    results file), a ``CompactBbox`` store (``load_compact_bbox``), a ``COCO``
    object (``dt_anns``: what ``COCO.loadRes`` returns) or a list of annotation
    dicts; ``dt_anns`` may also be an ``LvisSelection``. Every other parameter has
    the COCO default of ``iou_type`` (``tallyframe.params``). A path or a ``COCO``
    object as ``gt_anns`` gives ``img_ids``, ``cat_ids`` and ``img_sizes``
    their defaults (every image and category of the dataset); with a list or a
    store, ``img_ids`` and ``cat_ids`` are required. The parameters come in the
    order of the native engine, so calls written for it work unchanged.

    With ``iou_type="rotated"`` each ``bbox`` is ``[cx, cy, w, h, angle]`` or
    the four corners ``[x1, y1, ..., x4, y4]``; ``angle_unit`` ("degrees" or
    "radians") and ``angle_sense`` ("ccw" or "cw", on screen) say how the angle
    is written. Paths are then read as annotation dicts, not as stores.

    Raises ``TypeError`` or ``ValueError`` naming the parameter for a parameter
    of the wrong kind or value, ``ValueError`` (or ``OSError``) for a file that
    cannot be read, ``KeyError`` or ``ValueError`` for a bad annotation.
    """

    __slots__ = ("_engine", "_iou_type")
    _engine: _korrel.Evaluator
    _iou_type: str

    def __init__(
        self,
        gt_anns: _GroundTruth,
        dt_anns: _Detections,
        img_sizes: Mapping[int, tuple[int, int]] | None = None,
        img_ids: Sequence[int] | None = None,
        cat_ids: Sequence[int] | None = None,
        iou_thrs: Sequence[float] | npt.NDArray[np.float64] | None = None,
        rec_thrs: Sequence[float] | npt.NDArray[np.float64] | None = None,
        max_dets: Sequence[int] | None = None,
        area_rng: Sequence[Sequence[float]] | None = None,
        use_cats: bool = True,
        iou_type: _IouType = "bbox",
        kpt_sigmas: Sequence[float] | npt.NDArray[np.float64] | None = None,
        use_area: bool = True,
        boundary_dilation: float = params.BOUNDARY_DILATION,
        *,
        boundary_rounding: _Rounding = "half_away",
        angle_unit: _AngleUnit = "degrees",
        angle_sense: _AngleSense = "ccw",
    ) -> None:
        # The parameters first, so that a mistake is reported before a file is read.
        if not isinstance(iou_type, str):
            raise TypeError(f"iou_type must be a str, got {type(iou_type).__name__}")
        defaults = params.defaults(iou_type)  # refuses an unknown iou type

        unit = "a non-empty list of numbers in [0, 1]"
        ious = _floats(defaults["iouThrs"] if iou_thrs is None else iou_thrs, "iou_thrs", unit, 1)
        recalls = _floats(
            defaults["recThrs"] if rec_thrs is None else rec_thrs, "rec_thrs", unit, 1
        )
        for name, array in (("iou_thrs", ious), ("rec_thrs", recalls)):
            if not np.all((array >= 0) & (array <= 1)):
                raise ValueError(f"{name} must be {unit}, got {array.tolist()}")
        # The engine reads the recall thresholds as one increasing grid: out of order,
        # its precision would be wrong without a word.
        if np.any(np.diff(recalls) < 0):
            raise ValueError(f"rec_thrs must be in increasing order, got {recalls.tolist()}")

        caps = list(defaults["maxDets"] if max_dets is None else max_dets)
        if not caps or not all(
            isinstance(m, numbers.Integral) and not isinstance(m, bool) and int(m) >= 0
            for m in caps
        ):
            raise ValueError(
                f"max_dets must be a non-empty list of non-negative integers, got {caps}"
            )

        pairs = "a non-empty list of [low, high] pairs with low <= high"
        ranges = _floats(
            defaults["areaRng"] if area_rng is None else area_rng, "area_rng", pairs, 2
        )
        if ranges.shape[1] != 2 or np.any(ranges[:, 0] > ranges[:, 1]):
            raise ValueError(f"area_rng must be {pairs}, got {ranges.tolist()}")

        if kpt_sigmas is None:
            kpt_sigmas = defaults.get("kpt_oks_sigmas", [])
        positive = "a list of positive numbers"
        sigmas = _floats(kpt_sigmas, "kpt_sigmas", positive, 1, empty=True)
        if not np.all(sigmas > 0):
            raise ValueError(f"kpt_sigmas must be {positive}, got {sigmas.tolist()}")

        if not isinstance(boundary_dilation, numbers.Real) or not (
            0 < float(boundary_dilation) < float("inf")
        ):
            raise ValueError(
                f"boundary_dilation must be a positive number, got {boundary_dilation!r}"
            )

        params.check_iou_type(angle_unit, "angle_unit", params.ANGLE_UNITS)
        params.check_iou_type(angle_sense, "angle_sense", params.ANGLE_SENSES)

        gt, dataset = _side(gt_anns, "gt_anns", results=False)
        dt, _ = _side(dt_anns, "dt_anns", results=True)
        if img_ids is None:
            img_ids = sorted(image["id"] for image in _listed(dataset, "images", "img_ids"))
        if cat_ids is None:
            cat_ids = sorted(c["id"] for c in _listed(dataset, "categories", "cat_ids"))
        if img_sizes is None:
            # Only masks are rasterised; boxes and keypoints need no image size.
            images = (dataset.get("images") or []) if dataset is not None else []
            img_sizes = (
                {image["id"]: (image["height"], image["width"]) for image in images}
                if iou_type in params.MASK_IOU_TYPES
                else {}
            )

        self._iou_type = iou_type
        self._engine = _korrel.Evaluator(
            gt,
            dt,
            img_sizes,
            img_ids,
            cat_ids,
            ious.tolist(),
            recalls.tolist(),
            [int(m) for m in caps],
            ranges.tolist(),
            use_cats,
            iou_type,
            sigmas.tolist(),
            use_area,
            float(boundary_dilation),
            boundary_rounding=boundary_rounding,
            angle_unit=angle_unit,
            angle_sense=angle_sense,
        )

    def __repr__(self) -> str:
        return repr(self._engine)

    def __reduce__(self) -> NoReturn:
        raise TypeError(
            "an Evaluator does not pickle: send its partial() (a PartialEvaluation, which "
            "pickles) or build an Evaluator from the annotations where it is needed"
        )

    @property
    def iou_type(self) -> str:
        """The iou type evaluated ("bbox", "segm", "keypoints", "boundary" or
        "rotated")."""
        return self._iou_type

    def run(self, collect_eval_imgs: bool = False) -> _RunResult:
        """The COCO accumulation arrays: ``counts`` ``[T, R, K, A, M]``,
        ``precision`` (T, R, K, A, M), ``recall`` (T, K, A, M) and ``scores``;
        ``evalImgs`` too with ``collect_eval_imgs=True``."""
        return self._engine.run(collect_eval_imgs)

    def timings(self) -> dict[str, float]:
        """Seconds spent in each phase of construction and of the last run."""
        return self._engine.timings()

    def per_instance(
        self, t_idx: int = 0, a_idx: int = 0, max_det: int = 100
    ) -> tuple[dict[str, npt.NDArray[Any]], dict[str, npt.NDArray[Any]]]:
        """``(detections, ground_truths)``: the verdict on every detection and ground
        truth at IoU threshold ``t_idx``, area range ``a_idx`` and cap ``max_det``,
        as columns."""
        return self._engine.per_instance(t_idx, a_idx, max_det)

    def voc_ap(
        self,
        difficult: npt.NDArray[np.bool_],
        iou: float = 0.5,
        interpolation: _Interpolation = "11point",
    ) -> dict[str, npt.NDArray[Any]]:
        """The VOC/DOTA AP of every category as arrays (``category_id``, ``ap``,
        ``npos``, ``detections``, ``true_positives``, ``difficult_matches``), with
        ``difficult`` one bool per ground truth: ``tallyframe.voc.voc_ap`` builds
        the evaluator this needs (every detection ranked, no IoU threshold above
        ``iou``) and is the function to call."""
        return self._engine.voc_ap(difficult, iou, interpolation)

    def configure_lvis(
        self, gt_ignore: Sequence[bool], non_exhaustive: Any, preserve_crowds: bool = False
    ) -> None:
        """Switch this evaluator to the LVIS federated protocol (``tallyframe.lvis``
        does this for you)."""
        self._engine.configure_lvis(gt_ignore, non_exhaustive, preserve_crowds)

    def partial(self, img_ids: Sequence[int] | None = None) -> _korrel.PartialEvaluation:
        """This process's share of an evaluation split across processes, for
        ``merge_partials``: the images ``img_ids`` (all when None)."""
        return self._engine.partial(img_ids)
