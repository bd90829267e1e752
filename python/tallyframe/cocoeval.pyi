from collections import defaultdict
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tallyframe._korrel import Evaluator, PartialEvaluation
from tallyframe.coco import COCO

__all__ = ["COCOeval", "Params", "summary_line"]

_F64 = npt.NDArray[np.float64]

class Params:
    imgIds: list[Any]
    catIds: list[Any]
    iouThrs: _F64
    recThrs: _F64
    maxDets: list[int]
    areaRng: list[list[float]]
    areaRngLbl: list[str]
    useCats: int
    iouType: str
    useSegm: int | None
    kpt_oks_sigmas: _F64 | Mapping[int, Sequence[float] | _F64]  # a mapping: sigmas per category
    dilation_ratio: float
    angleUnit: str
    angleSense: str
    def __init__(self, iouType: str = "segm") -> None: ...
    def setDetParams(self) -> None: ...
    def setKpParams(self) -> None: ...

def summary_line(
    ap: bool | int, iou_thrs: Any, iou: float | None, area_label: str, max_det: int, value: float
) -> str: ...

class COCOeval:
    verbose: bool
    cocoGt: COCO | None
    cocoDt: COCO | None
    params: Params
    sigmas: Sequence[float] | _F64 | Mapping[int, Sequence[float] | _F64] | None
    use_area: bool
    crowd_summary: bool
    keypoint_part: str | None
    eval: dict[str, Any]
    stats: _F64 | list[float]
    _paramsEval: Params | dict[str, Any]
    _gts: defaultdict[tuple[Any, Any], list[dict[str, Any]]]
    _dts: defaultdict[tuple[Any, Any], list[dict[str, Any]]]
    def __init__(
        self,
        cocoGt: COCO | None = None,
        cocoDt: COCO | None = None,
        iouType: str = "segm",
        sigmas: Sequence[float] | _F64 | Mapping[int, Sequence[float] | _F64] | None = None,
        use_area: bool = True,
        *,
        verbose: bool = True,
    ) -> None: ...
    @property
    def evalImgs(self) -> list[dict[str, Any] | None]: ...
    @evalImgs.setter
    def evalImgs(self, value: list[dict[str, Any] | None]) -> None: ...
    @property
    def ious(self) -> dict[tuple[Any, Any], _F64 | list[Any]]: ...
    @ious.setter
    def ious(self, value: dict[tuple[Any, Any], _F64 | list[Any]]) -> None: ...
    @property
    def evaluator(self) -> Evaluator | None: ...
    def _engine_evaluator(
        self, with_annotations: bool = True, with_detections: bool = True
    ) -> tuple[Evaluator, Any, npt.NDArray[np.float64], npt.NDArray[np.intp]]: ...
    def per_instance(
        self, iou_index: int = 0, area_index: int = 0, max_det: int | None = None
    ) -> tuple[dict[str, Any], dict[str, Any]]: ...
    def evaluate(self) -> None: ...
    def accumulate(self, p: Params | None = None) -> None: ...
    def summarize(self) -> None: ...
    def per_category(self) -> dict[Any, dict[str, Any]]: ...
    def pr_curves(self) -> dict[str, Any]: ...
    def _repr_html_(self) -> str | None: ...
    def partial(self, imgIds: Sequence[Any] | None = None) -> PartialEvaluation: ...
    @classmethod
    def from_partials(
        cls,
        cocoGt: COCO,
        parts: Sequence[PartialEvaluation],
        iouType: str | None = None,
        *,
        params: Params | None = None,
        duplicates: str = "identical",
        verbose: bool = True,
    ) -> COCOeval: ...
    def _prepare(self) -> None: ...
    def computeIoU(self, imgId: Any, catId: Any) -> _F64 | list[Any]: ...
    def computeOks(self, imgId: Any, catId: Any) -> _F64 | list[Any]: ...
    def evaluateImg(
        self, imgId: Any, catId: Any, aRng: list[float], maxDet: int
    ) -> dict[str, Any] | None: ...

def _in_caller_order(
    arrays: dict[str, Any], rec_thrs: npt.NDArray[np.float64], rec_order: npt.NDArray[np.intp]
) -> dict[str, Any]: ...
