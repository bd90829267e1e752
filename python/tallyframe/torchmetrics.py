"""``tallyframe.torchmetrics.MeanAveragePrecision``: torchmetrics' detection metric
on tallyframe's engine (needs torch, torchvision and torchmetrics).

The constructor takes torchmetrics 1.9's arguments and ``compute()`` returns its
dict, key for key, shape for shape and dtype for dtype, with pycocotools' numbers.
``update()`` keeps each batch as a few flat tensors (boxes already in COCO's x, y,
w, h; masks encoded to RLE natively, their bytes in one uint8 tensor), so that the
states sync across processes as torchmetrics' own states do and ``compute()``
hands box and mask columns to the engine without a Python object per box or
mask (but with ``extended_summary``, whose IoU matrices come from the drop-in).
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from types import SimpleNamespace
from typing import Any

import numpy as np
import torch
import torchvision.ops
from torchmetrics import Metric

import tallyframe._korrel as _korrel
from tallyframe import mask as _mask
from tallyframe import params, summary
from tallyframe.cocoeval import _in_caller_order

__all__ = ["MeanAveragePrecision"]

_BOX_FORMATS = ("xyxy", "xywh", "cxcywh")
_IOU_TYPES = ("segm", "bbox")
_AVERAGES = ("macro", "micro")
_BACKENDS = ("pycocotools", "faster_coco_eval")

# Output names of the twelve COCO rows, in summary.COCO's order; "{}" is a cap.
_OUTPUT_NAMES = (
    "map",
    "map_50",
    "map_75",
    "map_small",
    "map_medium",
    "map_large",
    "mar_{}",
    "mar_{}",
    "mar_{}",
    "mar_small",
    "mar_medium",
    "mar_large",
)

_DET_STATES = ("det_boxes", "det_scores", "det_labels", "det_per_image")
_GT_STATES = ("gt_boxes", "gt_labels", "gt_crowds", "gt_areas", "gt_has_area", "gt_per_image")
_MASK_STATES = ("rle_bytes", "rle_lengths", "rle_sizes")


def _cat(value: Any, dtype: torch.dtype, width: int = 0) -> torch.Tensor:
    """A list state (or the tensor a sync made of it) as one tensor."""
    if isinstance(value, torch.Tensor):
        out = value
    elif value:
        # The batches are appended in shape; a reshape each would cost more than the cat.
        rank = 2 if width else 1
        out = torch.cat(
            [
                v if v.dim() == rank else v.reshape(-1, width) if width else v.reshape(-1)
                for v in value
            ]
        )
    else:
        out = torch.zeros((0, width) if width else (0,), dtype=dtype)
    return out.to(dtype)


def _distinct(values: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The sorted distinct values. np.unique's first call imports numpy.ma, which
    costs a first compute() about as much as the evaluation."""
    out = np.sort(values)
    return out[np.concatenate(([True], out[1:] != out[:-1]))] if len(out) else out


class MeanAveragePrecision(Metric):
    """COCO mean average precision and recall of detections, torchmetrics'
    ``MeanAveragePrecision`` with its arguments, inputs and output dict, computed
    by tallyframe. ``backend`` is accepted (either of torchmetrics' names) and
    changes nothing. Where pycocotools reports -1 for ``map`` because no cap is
    100, this reports the AP at the largest cap, as tallyframe's drop-in does."""

    is_differentiable = False
    higher_is_better = True
    full_state_update = True
    plot_lower_bound = 0.0
    plot_upper_bound = 1.0
    warn_on_many_detections = True

    def __init__(
        self,
        box_format: str = "xyxy",
        iou_type: str | tuple[str, ...] = "bbox",
        iou_thresholds: list[float] | None = None,
        rec_thresholds: list[float] | None = None,
        max_detection_thresholds: list[int] | None = None,
        class_metrics: bool = False,
        extended_summary: bool = False,
        average: str = "macro",
        backend: str = "pycocotools",
        **kwargs: Any,
    ) -> None:
        super().__init__(**kwargs)
        if box_format not in _BOX_FORMATS:
            raise ValueError(
                f"Expected argument `box_format` to be one of {_BOX_FORMATS} but got {box_format}"
            )
        types_ = (iou_type,) if isinstance(iou_type, str) else tuple(iou_type)
        if not types_ or any(t not in _IOU_TYPES for t in types_):
            raise ValueError(
                f"Expected argument `iou_type` to be one of {_IOU_TYPES} or a tuple of, "
                f"but got {types_}"
            )
        for name, value in (("iou_thresholds", iou_thresholds), ("rec_thresholds", rec_thresholds)):
            if value is not None and not isinstance(value, list):
                raise ValueError(
                    f"Expected argument `{name}` to either be `None` or a list of floats "
                    f"but got {value}"
                )
        if max_detection_thresholds is not None:
            if not isinstance(max_detection_thresholds, list):
                raise ValueError(
                    "Expected argument `max_detection_thresholds` to either be `None` or a list "
                    f"of ints but got {max_detection_thresholds}"
                )
            if len(max_detection_thresholds) != 3:
                raise ValueError(
                    "When providing a list of max detection thresholds it should have length 3. "
                    f"Got value {len(max_detection_thresholds)}"
                )
        if not isinstance(class_metrics, bool):
            raise ValueError("Expected argument `class_metrics` to be a boolean")
        if not isinstance(extended_summary, bool):
            raise ValueError("Expected argument `extended_summary` to be a boolean")
        if average not in _AVERAGES:
            raise ValueError(
                f"Expected argument `average` to be one of {_AVERAGES} but got {average}"
            )
        if backend not in _BACKENDS:
            raise ValueError(
                f"Expected argument `backend` to be one of {_BACKENDS} but got {backend}"
            )
        self.box_format = box_format
        self.iou_type = types_
        # torchmetrics' defaults are float32 values: the same thresholds, bit for bit.
        steps = round((0.95 - 0.5) / 0.05) + 1
        self.iou_thresholds = iou_thresholds or torch.linspace(0.5, 0.95, steps).tolist()
        self.rec_thresholds = rec_thresholds or torch.linspace(0.0, 1.00, 101).tolist()
        caps = sorted(max_detection_thresholds or [1, 10, 100])
        self.max_detection_thresholds = [int(c) for c in caps]
        self.class_metrics = class_metrics
        self.extended_summary = extended_summary
        self.average = average
        self.backend = backend
        for name in _DET_STATES + _GT_STATES:
            self.add_state(name, default=[], dist_reduce_fx="cat")
        if "segm" in self.iou_type:
            for side in ("det", "gt"):
                for name in _MASK_STATES:
                    self.add_state(f"{side}_{name}", default=[], dist_reduce_fx="cat")

    # ---- update

    def update(self, preds: Sequence[dict[str, Any]], target: Sequence[dict[str, Any]]) -> None:
        """Add a batch: ``preds`` (per image "boxes" [N, 4], "scores" [N], "labels"
        [N], for segm "masks" [N, H, W] bool) and ``target`` ("boxes", "labels",
        optional "iscrowd" and "area", for segm "masks")."""
        self._check_inputs(preds, target)
        self._append_side("det", preds, with_scores=True)
        self._append_side("gt", target, with_scores=False)
        if self.warn_on_many_detections:
            cap = self.max_detection_thresholds[-1]
            if any(len(p["labels"].reshape(-1)) > cap for p in preds):
                warnings.warn(
                    f"Encountered more than {cap} detections in a single image. The detections "
                    "past the largest of `max_detection_thresholds` (the lowest scores) are left "
                    "out of the evaluation. Set `warn_on_many_detections=False` on the metric to "
                    "silence this warning.",
                    UserWarning,
                    stacklevel=2,
                )

    def _check_inputs(self, preds: Any, target: Any) -> None:
        for name, value in (("preds", preds), ("target", target)):
            if not isinstance(value, Sequence):
                raise ValueError(
                    f"Expected argument `{name}` to be of type Sequence, but got {value}"
                )
        if len(preds) != len(target):
            raise ValueError(
                "Expected argument `preds` and `target` to have the same length, but got "
                f"{len(preds)} and {len(target)}"
            )
        geometry = ["boxes"] if "bbox" in self.iou_type else []
        geometry += ["masks"] if "segm" in self.iou_type else []
        sides = (
            ("preds", preds, [*geometry, "scores", "labels"]),
            ("target", target, [*geometry, "labels"]),
        )
        for name, value, keys in sides:
            for key in keys:
                if any(key not in item for item in value):
                    raise ValueError(f"Expected all dicts in `{name}` to contain the `{key}` key")
        for name, value, keys in sides:
            for key in keys:
                if any(not isinstance(item[key], torch.Tensor) for item in value):
                    raise ValueError(f"Expected all {key} in `{name}` to be of type Tensor")
        for i, (p, t) in enumerate(zip(preds, target)):
            for side, item, counted in (("predictions", p, ("scores",)), ("targets", t, ())):
                n = len(item["labels"].reshape(-1))
                for key in [k for k in ("boxes", "masks") if k in geometry] + list(counted):
                    size = item[key].shape[0] if item[key].ndim else 1
                    if size != n:
                        raise ValueError(
                            f"Input '{key}' of sample {i} in {side} has {size} entries, but its "
                            f"'labels' has {n}"
                        )

    def _append_side(self, side: str, items: Sequence[dict[str, Any]], with_scores: bool) -> None:
        # One tensor per column and batch: the per-image work is a view each.
        labels = [item["labels"].reshape(-1) for item in items]
        counts = torch.tensor([len(x) for x in labels], dtype=torch.int64)
        total = int(counts.sum())
        getattr(self, f"{side}_per_image").append(counts)
        getattr(self, f"{side}_labels").append(
            torch.cat(labels).to("cpu", torch.int64)
            if labels
            else torch.zeros(0, dtype=torch.int64)
        )
        if "bbox" in self.iou_type and items:
            b = torch.cat([item["boxes"].reshape(-1, 4) for item in items]).cpu()
            # In the tensors' own dtype, as torchvision converts them one by one.
            boxes = torchvision.ops.box_convert(b, self.box_format, "xywh").double()
        else:
            boxes = torch.zeros((total, 4), dtype=torch.float64)
        getattr(self, f"{side}_boxes").append(boxes)
        if with_scores:
            scores = [item["scores"].reshape(-1) for item in items]
            self.det_scores.append(
                torch.cat(scores).to("cpu", torch.float64)
                if scores
                else torch.zeros(0, dtype=torch.float64)
            )
        else:
            self.gt_crowds.append(self._optional_column(items, "iscrowd", labels, torch.uint8))
            self.gt_areas.append(self._optional_column(items, "area", labels, torch.float64))
            self.gt_has_area.append(
                torch.cat(
                    [
                        torch.full((len(x),), "area" in item, dtype=torch.uint8)
                        for item, x in zip(items, labels)
                    ]
                )
                if any("area" in item for item in items)
                else torch.zeros(total, dtype=torch.uint8)
            )
        if "segm" in self.iou_type:
            self._append_masks(side, items)

    @staticmethod
    def _optional_column(
        items: Sequence[dict[str, Any]], key: str, labels: list[torch.Tensor], dtype: torch.dtype
    ) -> torch.Tensor:
        """The values of an optional per-box key of a batch, 0 where it is absent."""
        total = sum(len(x) for x in labels)
        if not any(key in item for item in items):
            return torch.zeros(total, dtype=dtype)
        return torch.cat(
            [
                item[key].reshape(-1).to("cpu", dtype)
                if key in item
                else torch.zeros(len(x), dtype=dtype)
                for item, x in zip(items, labels)
            ]
        )

    def _append_masks(self, side: str, items: Sequence[dict[str, Any]]) -> None:
        chunks: list[bytes] = []
        lengths: list[int] = []
        sizes: list[tuple[int, int]] = []
        for item in items:
            masks = item["masks"]
            if masks.numel() == 0 or masks.shape[0] == 0:
                continue
            masks = masks.detach().cpu()
            if masks.dtype not in (torch.bool, torch.uint8):
                masks = masks != 0
            array = masks.numpy()  # bool is read as 0/1: no conversion pass
            # (N, H, W) seen as (H, W, N): the encoder reads any memory order.
            for rle in _mask.encode(np.transpose(array, (1, 2, 0))):
                chunks.append(rle["counts"])
                lengths.append(len(rle["counts"]))
                sizes.append((int(rle["size"][0]), int(rle["size"][1])))
        data = np.frombuffer(b"".join(chunks), dtype=np.uint8).copy()
        getattr(self, f"{side}_rle_bytes").append(torch.from_numpy(data))
        getattr(self, f"{side}_rle_lengths").append(torch.tensor(lengths, dtype=torch.int64))
        getattr(self, f"{side}_rle_sizes").append(
            torch.tensor(sizes, dtype=torch.int64).reshape(-1, 2)
        )

    # ---- compute

    def _columns(self) -> dict[str, np.ndarray[Any, Any]]:
        f64, i64, u8 = torch.float64, torch.int64, torch.uint8
        det_per_image = _cat(self.det_per_image, i64).numpy()
        gt_per_image = _cat(self.gt_per_image, i64).numpy()
        images = np.arange(len(gt_per_image), dtype=np.int64)
        return {
            # torchmetrics' evaluation of masks alone lists only the images with
            # ground truth: detections elsewhere count nowhere.
            "segm_images": images[gt_per_image > 0] if self.iou_type == ("segm",) else images,
            "images": images,
            "det_image": np.repeat(images, det_per_image),
            "det_boxes": np.ascontiguousarray(_cat(self.det_boxes, f64, 4).numpy()),
            "det_scores": np.ascontiguousarray(_cat(self.det_scores, f64).numpy()),
            "det_labels": np.ascontiguousarray(_cat(self.det_labels, i64).numpy()),
            "gt_image": np.repeat(images, gt_per_image),
            "gt_boxes": np.ascontiguousarray(_cat(self.gt_boxes, f64, 4).numpy()),
            "gt_labels": np.ascontiguousarray(_cat(self.gt_labels, i64).numpy()),
            "gt_crowds": np.ascontiguousarray(_cat(self.gt_crowds, u8).numpy()),
            "gt_areas": np.ascontiguousarray(_cat(self.gt_areas, f64).numpy()),
            "gt_has_area": _cat(self.gt_has_area, u8).numpy().astype(bool),
        }

    def _rles(self, side: str) -> list[dict[str, Any]]:
        data = _cat(getattr(self, f"{side}_rle_bytes"), torch.uint8).numpy().tobytes()
        lengths = _cat(getattr(self, f"{side}_rle_lengths"), torch.int64).numpy()
        sizes = _cat(getattr(self, f"{side}_rle_sizes"), torch.int64, 2).numpy().tolist()
        ends = np.cumsum(lengths).tolist()
        starts = [0, *ends[:-1]]
        return [{"size": size, "counts": data[a:b]} for size, a, b in zip(sizes, starts, ends)]

    def compute(self) -> dict[str, Any]:
        """The metric dict: per iou type ``map``, ``map_50``, ``map_75``,
        ``map_small``, ``map_medium``, ``map_large``, ``mar_{cap}`` for each cap,
        ``mar_small``, ``mar_medium``, ``mar_large`` (float32 scalars; prefixed
        "bbox_" and "segm_" when both are evaluated), with ``extended_summary``
        ``ious``, ``precision``, ``recall``, ``scores``, then ``map_per_class``
        and ``mar_{cap}_per_class`` (per class with ``class_metrics``, else -1),
        and ``classes`` (int32)."""
        columns = self._columns()
        classes = _distinct(np.concatenate([columns["gt_labels"], columns["det_labels"]]))
        out: dict[str, Any] = {}
        evaluated = np.isin(columns["det_image"], columns["segm_images"])
        if self.iou_type == ("segm",) and not evaluated.any():
            # torchmetrics gives a mask-only evaluation without any detection on
            # its images -1 for each summary number, and no other key but the classes.
            caps = iter(self.max_detection_thresholds)
            for name in _OUTPUT_NAMES:
                key = name.format(next(caps)) if "{}" in name else name
                out[key] = torch.tensor(-1.0, dtype=torch.float32)
            out["classes"] = torch.tensor(classes, dtype=torch.int32)
            return out
        for iou_type in self.iou_type:
            prefix = f"{iou_type}_" if len(self.iou_type) > 1 else ""
            rles = None  # the dicts of masks, made only where the drop-in evaluates
            micro = self.average == "micro"
            labels = (np.zeros_like(columns["det_labels"]), np.zeros_like(columns["gt_labels"]))
            main = self._evaluate(
                iou_type,
                columns,
                labels if micro else (columns["det_labels"], columns["gt_labels"]),
                np.zeros(1, dtype=np.int64) if micro else classes,
                rles,
            )
            p = self._summary_params(iou_type)
            numbers = summary.numbers(main["precision"], main["recall"], p)
            caps = iter(self.max_detection_thresholds)
            for name, number in zip(_OUTPUT_NAMES, numbers):
                key = name.format(next(caps)) if "{}" in name else name
                out[prefix + key] = torch.tensor(number.value, dtype=torch.float32)
            if self.extended_summary:
                out[prefix + "ious"] = main["ious"]
                for name in ("precision", "recall", "scores"):
                    out[prefix + name] = torch.tensor(main[name], dtype=torch.float64)
            last = self.max_detection_thresholds[-1]
            if self.class_metrics:
                per = (
                    self._evaluate(
                        iou_type,
                        columns,
                        (columns["det_labels"], columns["gt_labels"]),
                        classes,
                        rles,
                    )
                    if micro
                    else main
                )
                ap, ar = self._per_class(per, p)
                out[prefix + "map_per_class"] = torch.tensor(ap, dtype=torch.float32)
                out[prefix + f"mar_{last}_per_class"] = torch.tensor(ar, dtype=torch.float32)
            else:
                out[prefix + "map_per_class"] = torch.tensor(-1.0, dtype=torch.float32)
                out[prefix + f"mar_{last}_per_class"] = torch.tensor(-1.0, dtype=torch.float32)
        out["classes"] = torch.tensor(classes, dtype=torch.int32)
        return out

    def _summary_params(self, iou_type: str) -> SimpleNamespace:
        return SimpleNamespace(
            iouType=iou_type,
            iouThrs=np.asarray(self.iou_thresholds, dtype=np.float64),
            maxDets=list(self.max_detection_thresholds),
            areaRngLbl=list(params.AREA_RNG_LBL),
        )

    def _per_class(
        self, result: dict[str, Any], p: SimpleNamespace
    ) -> tuple[list[float], list[float]]:
        rows = summary.COCO.rows
        ap_row, ar_row = rows[0], rows[8]  # AP over the IoU range; AR at the largest cap
        aps, ars = [], []
        plan = summary.plan(p)
        caps = list(p.maxDets)
        for k in range(result["precision"].shape[2]):
            values = []
            for row in (ap_row, ar_row):
                _, area, cap = next(entry for entry in plan if entry[0] == row)
                source = (
                    result["precision"][:, :, k : k + 1]
                    if row.ap
                    else result["recall"][:, k : k + 1]
                )
                index = caps.index(cap) if cap in caps else None
                values.append(summary.value(source, p.iouThrs, row.iou, 0, index))
            aps.append(values[0])
            ars.append(values[1])
        return aps, ars

    def _evaluate(
        self,
        iou_type: str,
        columns: dict[str, np.ndarray[Any, Any]],
        labels: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]],
        cat_ids: np.ndarray[Any, Any],
        rles: tuple[list[dict[str, Any]], list[dict[str, Any]]] | None,
    ) -> dict[str, Any]:
        """precision, recall, scores (and ious with extended_summary) of one
        evaluation."""
        rec = np.asarray(self.rec_thresholds, dtype=np.float64)
        order = np.argsort(rec, kind="stable")
        if self.extended_summary:
            # The IoU matrices come from the drop-in's ious.
            if rles is None and "segm" in self.iou_type:
                rles = (self._rles("det"), self._rles("gt"))
            return self._evaluate_dicts(iou_type, columns, labels, cat_ids, rles, rec)
        segm = iou_type == "segm"
        gt_masks = self._mask_columns("gt") if "segm" in self.iou_type else {}
        gt = _korrel.store_from_columns(
            columns["gt_image"],
            np.ascontiguousarray(labels[1]),
            columns["gt_boxes"],
            areas=columns["gt_areas"],
            iscrowd=columns["gt_crowds"],
            has_area=columns["gt_has_area"].astype(np.uint8),
            **gt_masks,
        )
        if segm:
            # As loadRes completes mask results, the area from the mask; their box
            # plays no part in a mask evaluation, so the columns' stands.
            det_masks = self._mask_columns("det")
            dt = _korrel.store_from_columns(
                columns["det_image"],
                np.ascontiguousarray(labels[0]),
                columns["det_boxes"],
                scores=columns["det_scores"],
                **det_masks,
            )
            sizes = self._image_sizes(columns, gt_masks, det_masks)
            img_ids = columns["segm_images"].tolist()
        else:
            dt = _korrel.store_from_columns(
                columns["det_image"],
                np.ascontiguousarray(labels[0]),
                columns["det_boxes"],
                scores=columns["det_scores"],
            )
            sizes, img_ids = {}, columns["images"].tolist()
        evaluator = _korrel.Evaluator(
            gt,
            dt,
            sizes,
            img_ids,
            cat_ids.tolist(),
            np.asarray(self.iou_thresholds, dtype=np.float64).tolist(),
            rec[order].tolist(),
            list(self.max_detection_thresholds),
            [list(map(float, r)) for r in params.AREA_RNG],
            True,
            iou_type,
            [],
        )
        return _in_caller_order(dict(evaluator.run()), rec, order)

    def _mask_columns(self, side: str) -> dict[str, np.ndarray[Any, Any]]:
        """A side's masks as store_from_columns takes them."""
        return {
            "rle_counts": np.ascontiguousarray(
                _cat(getattr(self, f"{side}_rle_bytes"), torch.uint8).numpy()
            ),
            "rle_lengths": np.ascontiguousarray(
                _cat(getattr(self, f"{side}_rle_lengths"), torch.int64).numpy()
            ),
            "rle_sizes": np.ascontiguousarray(
                _cat(getattr(self, f"{side}_rle_sizes"), torch.int64, 2).numpy()
            ),
        }

    @staticmethod
    def _image_sizes(
        columns: dict[str, np.ndarray[Any, Any]],
        gt_masks: dict[str, np.ndarray[Any, Any]],
        det_masks: dict[str, np.ndarray[Any, Any]],
    ) -> dict[int, tuple[int, int]]:
        """Each image's size: its last ground-truth mask's, else its first detection's
        (an image without masks needs none)."""
        sizes: dict[int, tuple[int, int]] = {}
        for images, masks, last in (
            (columns["det_image"], det_masks, False),
            (columns["gt_image"], gt_masks, True),
        ):
            if not len(images):
                continue
            if last:
                unique, rev = np.unique(images[::-1], return_index=True)
                index = len(images) - 1 - rev
            else:
                unique, index = np.unique(images, return_index=True)
            hw = masks["rle_sizes"][index]
            sizes.update(zip(unique.tolist(), map(tuple, hw.tolist())))
        return sizes

    def _gt_areas(
        self,
        columns: dict[str, np.ndarray[Any, Any]],
        rles: tuple[list[dict[str, Any]], list[dict[str, Any]]] | None,
    ) -> np.ndarray[Any, Any]:
        """Each ground truth's area: its "area" where given, else, as torchmetrics
        takes it, its mask's when masks are evaluated (for boxes too), else its box's."""
        boxes = columns["gt_boxes"]
        default = boxes[:, 2] * boxes[:, 3]
        if "segm" in self.iou_type:
            gt_rles = rles[1] if rles is not None else self._rles("gt")
            default = _mask.area(gt_rles).astype(np.float64) if gt_rles else np.zeros(0)
        return np.ascontiguousarray(np.where(columns["gt_has_area"], columns["gt_areas"], default))

    def _evaluate_dicts(
        self,
        iou_type: str,
        columns: dict[str, np.ndarray[Any, Any]],
        labels: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]],
        cat_ids: np.ndarray[Any, Any],
        rles: tuple[list[dict[str, Any]], list[dict[str, Any]]] | None,
        rec_thrs: np.ndarray[Any, Any],
    ) -> dict[str, Any]:
        from tallyframe.coco import COCO
        from tallyframe.cocoeval import COCOeval

        segm = iou_type == "segm"
        det_rles, gt_rles = rles if rles is not None else ([], [])
        gt_boxes = columns["gt_boxes"].tolist()
        areas = self._gt_areas(columns, rles).tolist()
        anns = []
        for i, (image, label, crowd) in enumerate(
            zip(columns["gt_image"].tolist(), labels[1].tolist(), columns["gt_crowds"].tolist())
        ):
            ann = {
                "id": i + 1,
                "image_id": image,
                "category_id": label,
                "area": areas[i],
                "iscrowd": crowd,
                "bbox": gt_boxes[i],
            }
            if segm:
                ann["segmentation"] = gt_rles[i]
            anns.append(ann)
        sizes = {}
        for rle, image in zip(gt_rles, columns["gt_image"].tolist()):
            sizes[image] = rle["size"]
        for rle, image in zip(det_rles, columns["det_image"].tolist()):
            sizes.setdefault(image, rle["size"])
        images = []
        for image in columns["images"].tolist():
            entry: dict[str, Any] = {"id": image}
            # An image without any mask holds nothing to rasterise: any size does.
            entry["height"], entry["width"] = sizes.get(image, (1, 1))
            images.append(entry)
        gt = COCO(
            {
                "images": images,
                "annotations": anns,
                "categories": [{"id": c} for c in cat_ids.tolist()],
            },
            verbose=False,
        )
        # The results as loadRes makes them (ids from 1, no crowd; a mask's area
        # and box, or a box's area), with the masks' numbers taken in one call each.
        if segm:
            det_areas = _mask.area(det_rles).tolist() if det_rles else []
            det_boxes = _mask.toBbox(det_rles).tolist() if det_rles else []
        else:
            det_boxes = columns["det_boxes"].tolist()
            det_areas = (columns["det_boxes"][:, 2] * columns["det_boxes"][:, 3]).tolist()
        dets = []
        for i, (image, label, score) in enumerate(
            zip(columns["det_image"].tolist(), labels[0].tolist(), columns["det_scores"].tolist())
        ):
            det = {
                "image_id": image,
                "category_id": label,
                "score": score,
                "bbox": det_boxes[i],
                "area": det_areas[i],
                "id": i + 1,
                "iscrowd": 0,
            }
            if segm:
                det["segmentation"] = det_rles[i]
            dets.append(det)
        dt = COCO(verbose=False)
        dt.dataset = {"images": images, "annotations": dets, "categories": gt.dataset["categories"]}
        dt.createIndex()
        E = COCOeval(gt, dt, iou_type, verbose=False)
        E.params.iouThrs = np.asarray(self.iou_thresholds, dtype=np.float64)
        E.params.recThrs = rec_thrs
        E.params.imgIds = columns[f"{iou_type}_images" if segm else "images"].tolist()
        E.params.maxDets = list(self.max_detection_thresholds)
        E.evaluate()
        E.accumulate()
        result = {name: E.eval[name] for name in ("precision", "recall", "scores")}
        if self.extended_summary:
            result["ious"] = {
                key: torch.tensor(value, dtype=torch.float32) if len(value) else value
                for key, value in E.ious.items()
            }
        return result
