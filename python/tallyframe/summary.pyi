from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

# The tables (COCO, KEYPOINTS, LVIS, CATEGORY) and HEADLINE are read by name.
__all__ = [
    "Cap",
    "Number",
    "Row",
    "Table",
    "key",
    "keys",
    "line",
    "numbers",
    "plan",
    "faster_table",
    "table_for",
    "value",
]

class Cap(NamedTuple):
    prefer: int | None
    index: int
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

def table_for(iou_type: str) -> Table: ...
def faster_table(
    iou_type: str, labels: list[str], frequency_groups: bool = False
) -> tuple[Table, list[str]]: ...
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
