from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

# The tables (COCO, KEYPOINTS, CROWDPOSE, LVIS, CATEGORY, PANOPTIC), HEADLINE and VOC_HEADLINE are read by name.
__all__ = [
    "Cap",
    "Number",
    "PanopticRow",
    "Row",
    "Table",
    "key",
    "keys",
    "line",
    "numbers",
    "panoptic_lines",
    "plan",
    "faster_table",
    "in_faster_stats",
    "table_for",
    "value",
    "voc_lines",
]

class Cap(NamedTuple):
    prefer: int | None
    index: int | None
    def pick(self, caps: list[int]) -> int | None: ...

class Row(NamedTuple):
    name: str
    ap: bool
    iou: float | None
    area: str
    cap: Cap | None
    group: str | None = None

class Table(NamedTuple):
    rows: tuple[Row, ...]
    capped_keys: bool
    fixed: bool = False

class Number(NamedTuple):
    row: Row
    area: str | None
    cap: int | None
    value: float

HEADLINE: str
COCO: Table
KEYPOINTS: Table
LVIS: Table
CATEGORY: Table
YTVIS: Table
CROWDPOSE: Table
CROWD_BANDS: tuple[tuple[str, float, float], ...]
VOC_HEADLINE: str
EXPLAIN_AP50: str
EXPLAIN_AP: str

def table_for(iou_type: str) -> Table: ...
def crowd_line(iou_thrs: Any, band: str, max_det: int, value: float) -> str: ...
def faster_table(
    iou_type: str, labels: list[str], frequency_groups: bool = False
) -> tuple[Table, list[str]]: ...
def in_faster_stats(row: Row) -> bool: ...
def line(
    ap: bool | int, iou_thrs: Any, iou: float | None, area_label: str, max_det: int, value: float
) -> str: ...
def value(
    precision_or_recall: npt.NDArray[np.float64],
    iou_thrs: Any,
    iou: float | None,
    area_index: int | None,
    max_index: int | None,
) -> float: ...
def plan(p: Any, table: Table | None = None) -> list[tuple[Row, str | None, int | None]]: ...
def numbers(
    precision: npt.NDArray[np.float64],
    recall: npt.NDArray[np.float64],
    p: Any,
    table: Table | None = None,
) -> list[Number]: ...
def key(
    table: Table, row: Row, area: str | None, whole: str | None, cap: int | None
) -> str | None: ...
def keys(p: Any, table: Table | None = None) -> list[str | None]: ...
def voc_lines(
    names: Sequence[str],
    npos: Sequence[int],
    detections: Sequence[int],
    recall: Sequence[float],
    ap: Sequence[float],
    mean: float,
    iou: float,
    interpolation: str,
) -> list[str]: ...

class PanopticRow(NamedTuple):
    name: str
    isthing: bool | None

PANOPTIC: tuple[PanopticRow, ...]

def panoptic_lines(results: Mapping[str, Any]) -> list[str]: ...
