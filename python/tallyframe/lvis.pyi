import os
from collections import OrderedDict, defaultdict
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np

from tallyframe._korrel import Evaluator, PartialEvaluation

__all__ = ["LVIS", "LVISResults", "LVISEval", "Params", "LVISResultsError"]

IOU_TYPES: tuple[str, ...]

class LVISResultsError(ValueError, AssertionError): ...

class _Index:
    @property
    def dataset(self) -> dict[str, Any]: ...
    anns: dict[int, dict[str, Any]]
    cats: dict[int, dict[str, Any]]
    imgs: dict[int, dict[str, Any]]
    img_ann_map: defaultdict[int, list[dict[str, Any]]]
    cat_img_map: defaultdict[int, list[int]]
    def get_ann_ids(
        self,
        img_ids: Any | None = None,
        cat_ids: Any | None = None,
        area_rng: Any | None = None,
    ) -> list[int]: ...
    def get_cat_ids(self) -> list[int]: ...
    def get_img_ids(self) -> list[int]: ...
    def load_anns(self, ids: Any | None = None) -> list[dict[str, Any]]: ...
    def load_cats(self, ids: Any | None) -> list[dict[str, Any]]: ...
    def load_imgs(self, ids: Any | None) -> list[dict[str, Any]]: ...
    def ann_to_rle(self, ann: dict[str, Any]) -> dict[str, Any]: ...
    def ann_to_mask(self, ann: dict[str, Any]) -> np.ndarray: ...

class LVIS(_Index):
    def __init__(
        self, annotation_path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | dict[str, Any]
    ) -> None: ...

class LVISResults(_Index):
    max_dets: int
    max_dets_per_cat: int | None
    def __init__(
        self,
        lvis_gt: LVIS | str | os.PathLike[str],
        results: str | os.PathLike[str] | list[dict[str, Any]],
        max_dets: int = 300,
        max_dets_per_cat: int | None = None,
    ) -> None: ...
    def limit_dets_per_image(
        self, anns: list[dict[str, Any]], max_dets: int
    ) -> list[dict[str, Any]]: ...
    def get_top_results(self, img_id: int, score_thrs: float) -> list[dict[str, Any]]: ...

class Params:
    img_ids: list[int]
    cat_ids: list[int]
    iou_thrs: np.ndarray
    rec_thrs: np.ndarray
    max_dets: int
    area_rng: list[list[float]]
    area_rng_lbl: list[str]
    use_cats: int
    img_count_lbl: list[str]
    iou_type: str
    dilation_ratio: float  # iou_type "boundary" only
    def __init__(self, iou_type: str) -> None: ...

class LVISEval:
    lvis_gt: LVIS
    lvis_dt: LVISResults
    params: Params
    eval: dict[str, Any]
    eval_imgs: list[Any]
    results: OrderedDict[str, float]
    def __init__(
        self,
        lvis_gt: LVIS | str | os.PathLike[str],
        lvis_dt: LVISResults | str | os.PathLike[str] | list[dict[str, Any]],
        iou_type: str = "segm",
        max_dets_per_cat: int | None = None,
    ) -> None: ...
    @property
    def evaluator(self) -> Evaluator | None: ...
    @property
    def freq_groups(self) -> list[list[int]]: ...
    def evaluate(self) -> None: ...
    def accumulate(self) -> None: ...
    def summarize(self) -> None: ...
    def run(self) -> None: ...
    def print_results(self) -> None: ...
    def get_results(self) -> OrderedDict[str, float]: ...
    def _repr_html_(self) -> str | None: ...
    def partial(self, img_ids: Sequence[int] | None = None) -> PartialEvaluation: ...
    @classmethod
    def from_partials(
        cls,
        lvis_gt: LVIS | str | os.PathLike[str],
        parts: Sequence[PartialEvaluation],
        iou_type: str | None = None,
        *,
        duplicates: Literal["identical", "first"] = "identical",
    ) -> LVISEval: ...
