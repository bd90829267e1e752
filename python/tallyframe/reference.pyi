from collections import defaultdict
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tallyframe.coco import COCO

__all__ = [
    "accumulate",
    "complete_ground_truth",
    "evaluate_image",
    "iou_matrix",
    "oks_matrix",
    "prepare",
    "top_detections",
]

_Ann = dict[str, Any]
_F64 = npt.NDArray[np.float64]

def complete_ground_truth(
    gts: list[_Ann], coco: COCO | None, in_place: bool = False
) -> list[_Ann]: ...
def prepare(
    gts: Sequence[_Ann],
    dts: Sequence[_Ann],
    iou_type: str,
    coco_gt: COCO,
    coco_dt: COCO,
    use_ignore: bool = False,
) -> tuple[defaultdict[tuple[Any, Any], list[_Ann]], defaultdict[tuple[Any, Any], list[_Ann]]]: ...
def top_detections(dt: Sequence[_Ann], cap: int) -> list[_Ann]: ...
def iou_matrix(gt: Sequence[_Ann], dt: Sequence[_Ann], p: Any) -> _F64 | list[Any]: ...
def oks_matrix(
    gts: Sequence[_Ann], dts: Sequence[_Ann], sigmas: Any, use_area: bool = True
) -> _F64: ...
def evaluate_image(
    gt: Sequence[_Ann],
    dt: Sequence[_Ann],
    ious: _F64 | list[Any],
    iou_thrs: Any,
    imgId: Any,
    catId: Any,
    aRng: list[float],
    maxDet: int,
) -> dict[str, Any] | None: ...
def accumulate(
    eval_imgs: Sequence[dict[str, Any] | None], evaluated: Any, p: Any
) -> tuple[list[int], _F64, _F64, _F64]: ...
