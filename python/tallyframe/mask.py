"""``tallyframe.mask``: the COCO mask API, a drop-in for ``pycocotools.mask``.

RLE masks are dicts ``{"size": [h, w], "counts": bytes}``. As in pycocotools, a
single dict in gives a single result out (``decode``, ``area``, ``toBbox``),
``encode`` takes an (h, w) or (h, w, n) array (any memory order; bool is read as
0/1), and ``frPyObjects`` takes polygons, boxes, uncompressed RLE dicts or one of
them. ``area`` returns uint32 also for 256 masks or more (pycocotools overflows
there under NumPy 2). ``toBoundary`` adds the boundary masks of Boundary IoU.
"""

import numpy as np

import tallyframe._korrel as _korrel
from tallyframe import params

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


def _fortran_uint8(mask):
    mask = np.asarray(mask)
    if mask.dtype == np.bool_:
        mask = mask.view(np.uint8)
    return np.asfortranarray(mask)


def encode(bimask):
    """RLE of a binary mask: an (h, w) array gives one dict, (h, w, n) a list."""
    bimask = _fortran_uint8(bimask)
    if bimask.ndim == 2:
        h, w = bimask.shape
        return _korrel.encode(bimask.reshape((h, w, 1), order="F"))[0]
    return _korrel.encode(bimask)


def decode(rleObjs):
    """Masks of RLEs: a list gives an (h, w, n) uint8 array, one dict (h, w)."""
    if isinstance(rleObjs, list):
        return _korrel.decode(rleObjs)
    return _korrel.decode([rleObjs])[:, :, 0]


def area(rleObjs):
    """Pixel counts (uint32): an array for a list, one number for one dict."""
    if isinstance(rleObjs, list):
        return _korrel.area(rleObjs)
    return _korrel.area([rleObjs])[0]


def toBbox(rleObjs):
    """Boxes [x, y, w, h] (float64): (n, 4) for a list, (4,) for one dict."""
    if isinstance(rleObjs, list):
        return _korrel.toBbox(rleObjs)
    return _korrel.toBbox([rleObjs])[0]


def toBoundary(rleObjs, dilation_ratio=params.BOUNDARY_DILATION):
    """Boundary masks (Boundary IoU) of RLEs: a list for a list, one dict for one.

    The erosion depth is ``round(dilation_ratio * image diagonal)`` with Python's
    rounding (halves to even), at least 1, as the published Boundary IoU code
    computes it.
    """
    if isinstance(rleObjs, list):
        return _korrel.toBoundary(rleObjs, dilation_ratio, rounding=params.BOUNDARY_ROUNDING)
    return _korrel.toBoundary([rleObjs], dilation_ratio, rounding=params.BOUNDARY_ROUNDING)[0]
