"""Exact evaluation split across processes and machines.

Each process evaluates its own images into a ``PartialEvaluation``
(``Evaluator.partial()``): IoUs and matching need nothing beyond an image, so only
the verdicts travel, about 18 bytes per kept detection with the COCO parameters
(the score, and a matched and an ignore bit per area range and IoU threshold).
``merge_partials()`` ranks the parts' detections as one process would and returns
the arrays of ``Evaluator.run()``, equal to a single run element by element.

The adapters here move the partial states; the distribution itself is Dask's or
PyTorch's, each imported only when used:

- ``gather_partials(part, group=None, dst=None)``: ``torch.distributed`` object
  collectives (gloo and NCCL alike).
- ``evaluate_dask(client, gt_path, shards, iou_type)``: one task per detection shard
  on a ``dask.distributed`` cluster, reduced on the client.
- ``DistributedEvaluation``: a metric object in the torchmetrics style
  (``update`` / ``compute`` / ``reset``) for training loops.

Rules of the merge: every shard's ``Evaluator`` is built from the full ground truth
and the full parameters (all image and category ids) with that shard's detections.
Images that no shard covers count with their ground truth. An image covered by
several shards (``DistributedSampler`` pads the last batch by repeating images)
counts once when the copies are identical; differing copies are refused with a
``ValueError`` naming the image. ``evalImgs`` (``run(collect_eval_imgs=True)``) and
``per_instance`` stay single-process.
"""

from __future__ import annotations

import functools
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from tallyframe import params, summary
from tallyframe._korrel import (
    Evaluator,
    PartialEvaluation,
    area,
    load_json,
    merge_partials,
    prepare_bbox_results,
    rotated_area,
    toBbox,
)
from tallyframe.coco import check_scores
from tallyframe.cocoeval import Params

__all__ = [
    "DistributedEvaluation",
    "coco_evaluator",
    "coco_stats",
    "evaluate_dask",
    "gather_partials",
    "merge_partials",
]

MakeEvaluator = Callable[[dict, list, str], Any]


def _ground_truth(gt: dict | str | os.PathLike) -> dict:
    return load_json(os.fspath(gt)) if isinstance(gt, (str, os.PathLike)) else gt


def _prepared_results(results: Iterable[dict], iou_type: str) -> list[dict]:
    """Copies of the results with "id", "area", "iscrowd" (and "bbox") set as the
    COCO protocol sets them when it loads results."""
    prepared = [dict(r) for r in results]
    if iou_type == "bbox":
        prepare_bbox_results(prepared)
        return prepared
    if iou_type in params.MASK_IOU_TYPES:
        rles = [r["segmentation"] for r in prepared]
        areas = area(rles) if rles else []
        boxes = toBbox(rles) if rles else []
        for i, (r, a, b) in enumerate(zip(prepared, areas, boxes)):
            r.update(id=i + 1, iscrowd=0, area=float(a))
            r.setdefault("bbox", [float(v) for v in b])
        return prepared
    if iou_type == "keypoints":
        for i, r in enumerate(prepared):
            xs, ys = r["keypoints"][0::3], r["keypoints"][1::3]
            x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
            r.update(
                id=i + 1, iscrowd=0, area=(x1 - x0) * (y1 - y0), bbox=[x0, y0, x1 - x0, y1 - y0]
            )
        return prepared
    if iou_type == "rotated":
        areas = rotated_area([r["bbox"] for r in prepared]).tolist() if prepared else []
        for i, (r, a) in enumerate(zip(prepared, areas)):
            r.update(id=i + 1, iscrowd=0)
            r.setdefault("area", a)
        return prepared
    params.check_iou_type(iou_type, "iou_type")
    raise ValueError(f"coco_evaluator does not prepare results for iou_type {iou_type!r}")


def coco_evaluator(
    gt: dict | str | os.PathLike,
    results: Iterable[dict],
    iou_type: str = "bbox",
    use_cats: bool = True,
) -> Evaluator:
    """An ``Evaluator`` with the COCO protocol's default parameters (those of
    ``tallyframe.params``), taken from the full ground truth ``gt`` (a COCO dict or
    the path of its JSON file), over ``results`` (COCO result dicts; copies are
    prepared as ``loadRes`` prepares them, the caller's stay as they are)."""
    params.check_iou_type(iou_type, "iou_type")
    gt = _ground_truth(gt)
    defaults = params.defaults(iou_type)
    return Evaluator(
        gt["annotations"],
        _prepared_results(results, iou_type),
        {im["id"]: (im["height"], im["width"]) for im in gt["images"]},
        sorted(im["id"] for im in gt["images"]),
        sorted(c["id"] for c in gt["categories"]),
        defaults["iouThrs"].tolist(),
        defaults["recThrs"].tolist(),
        defaults["maxDets"],
        defaults["areaRng"],
        use_cats,
        iou_type,
        defaults.get("kpt_oks_sigmas", np.empty(0)).tolist(),
        **({"boundary_rounding": params.BOUNDARY_ROUNDING} if iou_type == "boundary" else {}),
    )


def coco_stats(result: dict, iou_type: str = "bbox") -> list[float]:
    """The COCO summary numbers (twelve; ten for keypoints) of a ``run()`` or
    ``merge_partials()`` result made with the default parameters; -1 where a number
    has no valid entry."""
    numbers = summary.numbers(result["precision"], result["recall"], Params(iou_type))
    return [number.value for number in numbers]


# ---- torch.distributed


def gather_partials(
    part: PartialEvaluation, group: Any = None, dst: int | None = None
) -> list[PartialEvaluation] | None:
    """Every rank's ``part``, in rank order, through the object collectives of
    ``torch.distributed`` (the bytes of ``part.to_bytes()`` travel).

    With ``dst`` None every rank receives the list (all-gather) and may finish the
    evaluation; with ``dst`` a global rank only that rank does and the others get
    None. Without an initialised process group the list is ``[part]``."""
    try:
        import torch.distributed as dist
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("gather_partials needs PyTorch: pip install torch") from error
    if not dist.is_available() or not dist.is_initialized():
        return [part]
    data = part.to_bytes()
    world = dist.get_world_size(group)
    if dst is None:
        gathered: list[Any] = [None] * world
        dist.all_gather_object(gathered, data, group=group)
    else:
        gathered = [None] * world if dist.get_rank() == dst else None
        dist.gather_object(data, gathered, dst=dst, group=group)
        if gathered is None:
            return None
    return [PartialEvaluation.from_bytes(blob) for blob in gathered]


class DistributedEvaluation:
    """A metric object in the torchmetrics style: each rank ``update``s with its own
    predictions, ``compute`` evaluates the rank's images into a partial state,
    gathers the states over ``torch.distributed`` (when a process group is
    initialised) and merges them; every rank gets the same result.

    ``gt`` is the full ground truth (COCO dict or JSON path), loaded once.
    ``make_evaluator(gt, predictions, iou_type)``, when given, builds the rank's
    ``Evaluator`` instead of ``coco_evaluator`` (for other parameters or LVIS).
    ``duplicates`` goes to ``merge_partials`` and concerns ranks, not calls: within
    a rank every ``update`` adds detections (an image's detections are all those
    given for it), while an image that two ranks evaluated (``DistributedSampler``
    pads its last round with images of other ranks) must have identical results on
    both ("identical"), or the lower rank's count ("first", for models whose
    outputs differ between runs, as on GPUs)."""

    def __init__(
        self,
        gt: dict | str | os.PathLike,
        iou_type: str = "bbox",
        *,
        use_cats: bool = True,
        group: Any = None,
        make_evaluator: MakeEvaluator | None = None,
        duplicates: str = "identical",
    ) -> None:
        self.gt = _ground_truth(gt)
        self.duplicates = duplicates
        self.iou_type = iou_type
        self.use_cats = use_cats
        self.group = group
        self.make_evaluator = make_evaluator
        self.reset()

    def __repr__(self) -> str:
        return (
            f"DistributedEvaluation(iou_type={self.iou_type!r}, images={len(self._images)}, "
            f"predictions={len(self._predictions)})"
        )

    def reset(self) -> None:
        """Forgets every prediction and image seen so far."""
        self._predictions: list[dict] = []
        self._images: set[int] = set()

    def update(self, predictions: Sequence[dict], image_ids: Iterable[int] | None = None) -> None:
        """Adds COCO result dicts ("image_id", "category_id", "bbox" / "segmentation" /
        "keypoints", "score"). ``image_ids`` names the images this batch evaluated,
        also those without any prediction; by default the images of the
        predictions.

        Every call adds to what the rank holds: an image's detections are all those
        given for it, in the order of the calls, also when they arrive in several
        batches. Do not update one image twice with the same detections on one
        rank (``reset()`` between epochs); a padding sampler's repeats land on
        other ranks, where ``duplicates`` decides at the merge. A prediction without
        a "score" is a KeyError naming its index in ``predictions``."""
        check_scores(predictions)
        images = {int(p["image_id"]) for p in predictions}
        if image_ids is not None:
            images.update(int(i) for i in image_ids)
        self._predictions.extend(predictions)
        self._images |= images

    def partial(self) -> PartialEvaluation:
        """This rank's partial evaluation of everything updated so far."""
        if self.make_evaluator is not None:
            evaluator = self.make_evaluator(self.gt, self._predictions, self.iou_type)
        else:
            evaluator = coco_evaluator(self.gt, self._predictions, self.iou_type, self.use_cats)
        return evaluator.partial(sorted(self._images))

    def compute(self) -> dict:
        """The merged arrays of every rank ("counts", "precision", "recall", "scores")
        and "stats", the COCO summary numbers of the default parameters."""
        part = self.partial()
        parts = gather_partials(part, self.group) if _torch_distributed() else [part]
        result = merge_partials(parts, duplicates=self.duplicates)
        if self.make_evaluator is None:
            result["stats"] = coco_stats(result, self.iou_type)
        return result


def _torch_distributed() -> bool:
    # A process group exists only where torch.distributed was imported: never import
    # PyTorch just to find out.
    dist = sys.modules.get("torch.distributed")
    return dist is not None and dist.is_available() and dist.is_initialized()


# ---- dask.distributed


def _file_version(path: str) -> tuple[int, ...]:
    """What changes whenever the file at `path` changes, at the cost of one stat.

    The kernel sets the ctime to the current time on every change of content or
    metadata, os.utime included, and users cannot set it back (mtime they can);
    device and inode tell a file replaced by a rename; the size catches most
    rewrites within one tick of the file system's clock. Hashing the bytes would
    be exact but reads a ground truth of gigabytes for every shard."""
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


@functools.lru_cache(maxsize=2)
def _cached_ground_truth(path: str, version: tuple[int, ...]) -> dict:
    del version  # part of the cache key only
    return load_json(path)


def _shard_partial(
    shard: Any, gt_path: str, iou_type: str, use_cats: bool, make_evaluator: MakeEvaluator | None
) -> PartialEvaluation:
    # Runs on a worker; the ground truth is read once per worker process.
    gt = _cached_ground_truth(gt_path, _file_version(gt_path))
    detections = load_json(os.fspath(shard)) if isinstance(shard, (str, os.PathLike)) else shard
    if make_evaluator is not None:
        evaluator = make_evaluator(gt, detections, iou_type)
    else:
        evaluator = coco_evaluator(gt, detections, iou_type, use_cats)
    return evaluator.partial()


def evaluate_dask(
    client: Any,
    gt_path: str | os.PathLike,
    dt_paths_or_futures: Iterable[Any],
    iou_type: str = "bbox",
    *,
    use_cats: bool = True,
    make_evaluator: MakeEvaluator | None = None,
) -> dict:
    """Evaluates detection shards on a ``dask.distributed`` cluster and merges them
    on the client: the arrays of one ``run()`` over all shards, with "stats" (the
    COCO summary numbers) unless ``make_evaluator`` is given.

    Each shard is the path of a COCO results JSON file (read by the worker) or a
    Dask future (or plain list) of result dicts. Shards must split the detections
    by image: an image whose detections are spread over two shards is refused.
    Every worker reads ``gt_path`` itself (once per process, and again when the
    file changes), so it must be reachable there; ``make_evaluator(gt, detections, iou_type)`` must be
    picklable."""
    gt_path = os.fspath(gt_path)
    shards = [os.fspath(s) if isinstance(s, os.PathLike) else s for s in dt_paths_or_futures]
    futures = client.map(
        _shard_partial,
        shards,
        gt_path=gt_path,
        iou_type=iou_type,
        use_cats=use_cats,
        make_evaluator=make_evaluator,
        pure=False,
    )
    result = merge_partials(client.gather(futures))
    if make_evaluator is None:
        result["stats"] = coco_stats(result, iou_type)
    return result
