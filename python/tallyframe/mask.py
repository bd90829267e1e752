"""``tallyframe.mask``: the COCO mask API, a drop-in for ``pycocotools.mask``.

_RLE masks are dicts ``{"size": [h, w], "counts": bytes}``. As in pycocotools, a
single dict in gives a single result out (``decode``, ``area``, ``toBbox``),
``encode`` takes an (h, w) or (h, w, n) array (any memory order; bool is read as
0/1), and ``frPyObjects`` takes polygons, boxes, uncompressed RLE dicts or one of
them. ``area`` returns uint32 also for 256 masks or more (pycocotools overflows
there under NumPy 2). ``toBoundary`` adds the boundary masks of Boundary IoU.

These are also the mask functions of the package's top level: ``tallyframe.encode``
is ``tallyframe.mask.encode``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast, overload

import numpy as np
import numpy.typing as npt

import tallyframe._korrel as _korrel
from tallyframe.params import BOUNDARY_DILATION, BOUNDARY_ROUNDING

if TYPE_CHECKING:
    from tallyframe._korrel import _RLE, _Rounding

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

iou = _korrel.iou
merge = _korrel.merge
frPyObjects = _korrel.frPyObjects
frBbox = _korrel.frBbox
frPoly = _korrel.frPoly
frUncompressedRLE = _korrel.frUncompressedRLE

# The published rule's rounding of the erosion depth (params.BOUNDARY_ROUNDING).
_ROUNDING: _Rounding = cast("_Rounding", BOUNDARY_ROUNDING)


def _fortran_uint8(mask: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    array = np.asarray(mask)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    return np.asfortranarray(array)


def encode(bimask: npt.NDArray[Any]) -> Any:
    """RLE of a binary mask: an (h, w) array gives one dict, (h, w, n) a list."""
    mask = _fortran_uint8(bimask)
    if mask.ndim == 2:
        h, w = mask.shape
        return _korrel.encode(mask.reshape((h, w, 1), order="F"))[0]
    return _korrel.encode(mask)


def decode(rleObjs: _RLE | list[_RLE]) -> npt.NDArray[np.uint8]:
    """Masks of RLEs: a list gives an (h, w, n) uint8 array, one dict (h, w)."""
    if isinstance(rleObjs, list):
        return _korrel.decode(rleObjs)
    return _korrel.decode([rleObjs])[:, :, 0]


@overload
def area(rleObjs: _RLE) -> np.uint32: ...
@overload
def area(rleObjs: list[_RLE]) -> npt.NDArray[np.uint32]: ...
def area(rleObjs: _RLE | list[_RLE]) -> np.uint32 | npt.NDArray[np.uint32]:
    """Pixel counts (uint32): an array for a list, one number for one dict."""
    if isinstance(rleObjs, list):
        return _korrel.area(rleObjs)
    count: np.uint32 = _korrel.area([rleObjs])[0]
    return count


def toBbox(rleObjs: _RLE | list[_RLE]) -> npt.NDArray[np.float64]:
    """Boxes [x, y, w, h] (float64): (n, 4) for a list, (4,) for one dict."""
    if isinstance(rleObjs, list):
        return _korrel.toBbox(rleObjs)
    box: npt.NDArray[np.float64] = _korrel.toBbox([rleObjs])[0]
    return box


@overload
def toBoundary(
    rleObjs: _RLE, dilation_ratio: float = ..., *, rounding: _Rounding = ...
) -> _RLE: ...
@overload
def toBoundary(
    rleObjs: list[_RLE], dilation_ratio: float = ..., *, rounding: _Rounding = ...
) -> list[_RLE]: ...
def toBoundary(
    rleObjs: _RLE | list[_RLE],
    dilation_ratio: float = BOUNDARY_DILATION,
    *,
    rounding: _Rounding = _ROUNDING,
) -> _RLE | list[_RLE]:
    """Boundary masks (Boundary IoU) of RLEs: a list for a list, one dict for one.

    The erosion depth is ``dilation_ratio`` times the image diagonal, at least 1,
    rounded as ``rounding`` says: ``"half_even"`` (12.5 -> 12), Python's ``round``
    as the published Boundary IoU code computes it, or ``"half_away"`` (12.5 -> 13).
    """
    if isinstance(rleObjs, list):
        return _korrel.toBoundary(rleObjs, dilation_ratio, rounding=rounding)
    return _korrel.toBoundary([rleObjs], dilation_ratio, rounding=rounding)[0]
