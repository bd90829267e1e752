from typing import Any, overload

import numpy as np
import numpy.typing as npt

from tallyframe._korrel import _RLE as RLE
from tallyframe._korrel import frBbox as frBbox
from tallyframe._korrel import frPoly as frPoly
from tallyframe._korrel import frPyObjects as frPyObjects
from tallyframe._korrel import frUncompressedRLE as frUncompressedRLE
from tallyframe._korrel import iou as iou
from tallyframe._korrel import merge as merge

__all__ = [
    "area",
    "decode",
    "encode",
    "frBbox",
    "frPoly",
    "frPyObjects",
    "frUncompressedRLE",
    "iou",
    "merge",
    "toBbox",
    "toBoundary",
]

def encode(bimask: npt.ArrayLike) -> Any: ...
@overload
def decode(rleObjs: RLE) -> npt.NDArray[np.uint8]: ...
@overload
def decode(rleObjs: list[RLE]) -> npt.NDArray[np.uint8]: ...
@overload
def area(rleObjs: RLE) -> np.uint32: ...
@overload
def area(rleObjs: list[RLE]) -> npt.NDArray[np.uint32]: ...
@overload
def toBbox(rleObjs: RLE) -> npt.NDArray[np.float64]: ...
@overload
def toBbox(rleObjs: list[RLE]) -> npt.NDArray[np.float64]: ...
@overload
def toBoundary(rleObjs: RLE, dilation_ratio: float = 0.02) -> RLE: ...
@overload
def toBoundary(rleObjs: list[RLE], dilation_ratio: float = 0.02) -> list[RLE]: ...
