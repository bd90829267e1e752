"""Type stub of the native module. Parameter names and defaults are those of the
functions' text signatures (`make lint` checks that they agree: stubtest)."""

from collections.abc import Mapping, Sequence
from typing import Any, Literal, TypeAlias, TypedDict, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "Evaluator",
    "CompactBbox",
    "PartialEvaluation",
    "LvisSelection",
    "TrackResults",
    "load_compact_bbox",
    "index_annotations",
    "prepare_bbox_results",
    "summary_values",
    "encode",
    "decode",
    "merge",
    "area",
    "toBbox",
    "iou",
    "frBbox",
    "frPoly",
    "frUncompressedRLE",
    "frPyObjects",
    "toBoundary",
    "load_json",
    "parse_json_only",
    "read_file_only",
    "load_document",
    "alloc_stats",
    "reset_alloc_peak",
    "merge_partials",
    "lvis_select",
    "lvis_ground_truth",
    "set_num_threads",
    "get_num_threads",
    "rotated_iou",
    "rotated_area",
    "load_track_results",
    "panoptic_tally",
    "panoptic_tally_files",
    "store_from_columns",
]

_Path = str  # the loaders take a str path (not bytes, not os.PathLike)
_IouType: TypeAlias = str  # one of IOU_TYPES (or "keypoints_crowd"), checked at run time
_Rounding = Literal["half_away", "half_even"]
_AngleUnit = Literal["degrees", "radians"]
_AngleSense = Literal["ccw", "cw"]
_Interpolation = Literal["11point", "all"]
_Annotations = list[dict[str, Any]]
_F64 = npt.NDArray[np.float64]

class _RLE(TypedDict):
    """A COCO run-length encoded mask."""

    size: list[int]
    counts: bytes | str

IOU_TYPES: tuple[str, ...]
"""The iou type names the engine knows, in the order of its table."""

class InternalFaultError(BaseException):
    """A fault inside the module (a bug, never a user error)."""

class _RunResult(TypedDict, total=False):
    counts: list[int]
    precision: _F64
    recall: _F64
    scores: _F64
    evalImgs: list[dict[str, Any] | None]

class _AllocStats(TypedDict):
    enabled: bool
    live_bytes: int
    peak_bytes: int
    total_allocated_bytes: int
    allocations: int
    frees: int

@final
class CompactBbox:
    """A COCO file's annotations as native columns beside the file's bytes."""

    @property
    def annotation_count(self) -> int: ...
    @property
    def snapshot_bytes(self) -> int: ...
    @property
    def column_bytes(self) -> int: ...
    @property
    def result_kind(self) -> Literal["boxes", "rotated", "masks", "keypoints"] | None: ...
    def annotations(self) -> _Annotations: ...
    def valid_images(self, images: Sequence[int]) -> bool: ...
    def columns(self, step: int = 1) -> dict[str, npt.NDArray[Any]]: ...
    def segmentation_count(self) -> int: ...
    def category_counts(self) -> dict[int, int]: ...
    def lvis_annotations(
        self,
        image_ids: Sequence[int],
        categories: set[int] | frozenset[int],
        verified: Mapping[int, set[int] | frozenset[int]],
        max_det: int | None,
    ) -> _Annotations | None: ...

@final
class TrackResults:
    """Video instance segmentation results read into columns by load_track_results();
    an Evaluator of iou type 'track' takes it as its detections. Immutable."""

    def __len__(self) -> int: ...
    @property
    def complete(self) -> bool: ...
    def columns(self) -> dict[str, npt.NDArray[Any]]: ...
    def records(self) -> _Annotations: ...

@final
class PartialEvaluation:
    """One shard's share of an evaluation split across processes."""

    @property
    def counts(self) -> list[int]: ...
    @property
    def iou_type(self) -> str: ...
    @property
    def image_count(self) -> int: ...
    @property
    def fingerprint(self) -> int: ...
    @property
    def gt_digest(self) -> int: ...
    @property
    def image_ids(self) -> npt.NDArray[np.int64]: ...
    @property
    def gt_counts(self) -> npt.NDArray[np.uint64]: ...
    @property
    def group_slot(self) -> npt.NDArray[Any]: ...
    @property
    def group_image(self) -> npt.NDArray[Any]: ...
    @property
    def group_detections(self) -> npt.NDArray[Any]: ...
    @property
    def scores(self) -> _F64: ...
    @property
    def matched(self) -> npt.NDArray[np.uint8]: ...
    @property
    def ignored(self) -> npt.NDArray[np.uint8]: ...
    @property
    def tied_detections(self) -> npt.NDArray[np.uint64]: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> PartialEvaluation: ...

@final
class LvisSelection:
    """The detections of a results store that LVIS evaluation sees (lvis_select);
    an Evaluator reads it as dt_anns."""

    @property
    def count(self) -> int: ...
    @property
    def positions(self) -> npt.NDArray[np.int64]: ...
    @property
    def store(self) -> CompactBbox: ...
    def annotations(self) -> _Annotations: ...

@final
class Evaluator:
    """The evaluation engine, constructed once from prepared annotations."""

    def __new__(
        cls,
        gt_anns: _Annotations | CompactBbox,
        dt_anns: _Annotations | CompactBbox | LvisSelection | TrackResults,
        img_sizes: Mapping[int, tuple[int, int]],
        img_ids: Sequence[int],
        cat_ids: Sequence[int],
        iou_thrs: Sequence[float],
        rec_thrs: Sequence[float],
        max_dets: Sequence[int],
        area_rng: Sequence[Sequence[float]],
        use_cats: bool,
        iou_type: _IouType,
        kpt_sigmas: Sequence[float],
        use_area: bool = True,
        boundary_dilation: float = 0.02,
        *,
        boundary_rounding: _Rounding = "half_away",
        angle_unit: _AngleUnit = "degrees",
        angle_sense: _AngleSense = "ccw",
        box_area_ranges: bool = False,
    ) -> Evaluator: ...
    def run(self, collect_eval_imgs: bool = False) -> _RunResult: ...
    def timings(self) -> dict[str, float]: ...
    def per_instance(
        self, t_idx: int = 0, a_idx: int = 0, max_det: int = 100
    ) -> tuple[dict[str, npt.NDArray[Any]], dict[str, npt.NDArray[Any]]]: ...
    def voc_ap(
        self,
        difficult: npt.NDArray[np.bool_],
        iou: float = 0.5,
        interpolation: _Interpolation = "11point",
    ) -> dict[str, npt.NDArray[Any]]: ...
    def configure_lvis(
        self, gt_ignore: Sequence[bool], non_exhaustive: Any, preserve_crowds: bool = False
    ) -> None: ...
    def partial(self, img_ids: Sequence[int] | None = None) -> PartialEvaluation: ...
    def honour_ignore(self, gt_ignore: Sequence[bool]) -> None: ...
    def bootstrap(
        self, rows: Sequence[tuple[bool, int, int, Sequence[int]]], seed: int, resamples: int
    ) -> _F64: ...

def load_compact_bbox(path: _Path, results: bool = False) -> tuple[dict[str, Any], CompactBbox]: ...
def index_annotations(
    annotations: _Annotations, with_categories: bool
) -> tuple[dict[Any, dict[str, Any]], dict[Any, _Annotations], dict[Any, list[Any]]]: ...
def prepare_bbox_results(annotations: _Annotations) -> None: ...
def summary_values(
    array: _F64, thresholds: Sequence[int], categories: Sequence[int], area: int, max_det: int
) -> _F64: ...
def encode(mask: npt.NDArray[np.uint8]) -> list[_RLE]: ...
def decode(rle_objs: Sequence[_RLE]) -> npt.NDArray[np.uint8]: ...
def merge(rle_objs: Sequence[_RLE], intersect: int = 0) -> _RLE: ...
def area(rle_objs: Sequence[_RLE]) -> npt.NDArray[np.uint32]: ...
def toBbox(rle_objs: Sequence[_RLE]) -> _F64: ...
def iou(dt: Any, gt: Any, iscrowd: Sequence[int]) -> _F64 | list[Any]: ...
def frBbox(bb: Any, h: int, w: int) -> list[_RLE]: ...
def frPoly(poly: Sequence[Sequence[float]], h: int, w: int) -> list[_RLE]: ...
def frUncompressedRLE(uc: Sequence[Mapping[str, Any]], _h: int, _w: int) -> list[_RLE]: ...
def frPyObjects(obj: Any, h: int, w: int) -> _RLE | list[_RLE]: ...
def toBoundary(
    rle_objs: Sequence[_RLE], dilation_ratio: float = 0.02, *, rounding: _Rounding = "half_away"
) -> list[_RLE]: ...
def load_json(path: _Path) -> Any: ...
def parse_json_only(path: _Path) -> int: ...
def read_file_only(path: _Path) -> int: ...
def load_document(
    source: _Path | bytes | bytearray | memoryview, results: bool | None = False
) -> tuple[Any, CompactBbox | ValueError | None]: ...
def alloc_stats() -> _AllocStats: ...
def reset_alloc_peak() -> None: ...
def merge_partials(
    parts: Sequence[PartialEvaluation],
    duplicates: Literal["identical", "first"] = "identical",
    ties: Literal["input", "hits_first", "hits_last"] = "input",
) -> _RunResult: ...
def lvis_select(
    results: CompactBbox,
    image_ids: Sequence[int],
    categories: set[int] | frozenset[int],
    verified: Mapping[int, set[int] | frozenset[int]],
    max_det: int | None = 300,
    max_det_per_cat: int | None = None,
) -> LvisSelection: ...
def lvis_ground_truth(
    gt: CompactBbox, image_ids: Sequence[int], cat_ids: Sequence[int]
) -> tuple[dict[int, set[int]], list[bool]]: ...
def set_num_threads(n: int) -> None: ...
def get_num_threads() -> int: ...
def rotated_iou(
    dt: Sequence[Sequence[float]],
    gt: Sequence[Sequence[float]],
    iscrowd: Sequence[int],
    *,
    angle_unit: _AngleUnit = "degrees",
    angle_sense: _AngleSense = "ccw",
) -> npt.NDArray[np.float64]: ...
def rotated_area(boxes: Sequence[Sequence[float]]) -> npt.NDArray[np.float64]: ...
def load_track_results(
    source: str | bytes | bytearray | memoryview, keep: npt.NDArray[np.int64] | None = None
) -> TrackResults: ...
def panoptic_tally(
    gt_offsets: npt.NDArray[np.int64],
    gt_ids: npt.NDArray[np.uint32],
    gt_categories: npt.NDArray[np.int64],
    gt_crowd: npt.NDArray[np.uint8],
    gt_areas: npt.NDArray[np.float64],
    pred_offsets: npt.NDArray[np.int64],
    pred_ids: npt.NDArray[np.uint32],
    pred_categories: npt.NDArray[np.int64],
    category_ids: npt.NDArray[np.int64],
    gt_sources: Sequence[str | npt.NDArray[np.uint32]],
    pred_sources: Sequence[str | npt.NDArray[np.uint32]],
    gt_labels: Sequence[str],
    pred_labels: Sequence[str],
) -> tuple[
    npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]
]: ...
def panoptic_tally_files(
    gt_json_file: str, pred_json_file: str, gt_folder: str, pred_folder: str
) -> (
    tuple[
        list[dict[str, Any]],
        tuple[
            npt.NDArray[np.float64],
            npt.NDArray[np.int64],
            npt.NDArray[np.int64],
            npt.NDArray[np.int64],
        ],
    ]
    | None
): ...
def store_from_columns(
    image_ids: npt.NDArray[np.int64],
    category_ids: npt.NDArray[np.int64],
    boxes: npt.NDArray[np.float64] | None = None,
    scores: npt.NDArray[np.float64] | None = None,
    areas: npt.NDArray[np.float64] | None = None,
    iscrowd: npt.NDArray[np.uint8] | None = None,
    has_area: npt.NDArray[np.uint8] | None = None,
    rle_counts: npt.NDArray[np.uint8] | None = None,
    rle_lengths: npt.NDArray[np.int64] | None = None,
    rle_sizes: npt.NDArray[np.int64] | None = None,
) -> CompactBbox: ...
