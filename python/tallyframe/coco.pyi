import json
from collections import defaultdict
from collections.abc import Iterable
from os import PathLike
from typing import Any

import numpy as np
import numpy.typing as npt

from tallyframe._korrel import _RLE as RLE

__all__ = [
    "COCO",
    "AnnotationFormatError",
    "DecompressionError",
    "InputWarning",
    "JSONError",
    "ResultsError",
]

GZIP_MAX_BYTES: int

_Ann = dict[str, Any]
_Ids = int | str | Iterable[Any]

class InputWarning(UserWarning): ...
class ResultsError(AssertionError, ValueError): ...
class AnnotationFormatError(AssertionError, TypeError): ...

class DecompressionError(ValueError):
    filename: str
    def __init__(self, message: str, filename: str) -> None: ...

class JSONError(json.JSONDecodeError):
    filename: str
    def __init__(
        self, message: str, filename: str, lineno: int | None = None, colno: int | None = None
    ) -> None: ...

def read_json(path: str | bytes | PathLike[str] | PathLike[bytes]) -> Any: ...

class COCO:
    verbose: bool
    dataset: dict[str, Any]
    anns: dict[Any, _Ann]
    imgs: dict[Any, _Ann]
    cats: dict[Any, _Ann]
    imgToAnns: defaultdict[Any, list[_Ann]]
    catToImgs: defaultdict[Any, list[Any]]
    def __init__(
        self,
        annotation_file: str
        | bytes
        | PathLike[str]
        | PathLike[bytes]
        | dict[str, Any]
        | None = None,
        *,
        verbose: bool = True,
    ) -> None: ...
    def createIndex(self) -> None: ...
    def info(self) -> None: ...
    def getAnnIds(
        self, imgIds: _Ids = [], catIds: _Ids = [], areaRng: Any = [], iscrowd: Any = None
    ) -> list[Any]: ...
    def getCatIds(self, catNms: Any = [], supNms: Any = [], catIds: _Ids = []) -> list[Any]: ...
    def getImgIds(self, imgIds: _Ids = [], catIds: _Ids = []) -> list[Any]: ...
    def loadAnns(self, ids: _Ids = []) -> list[_Ann]: ...
    def loadCats(self, ids: _Ids = []) -> list[_Ann]: ...
    def loadImgs(self, ids: _Ids = []) -> list[_Ann]: ...
    def get_ann_ids(
        self, img_ids: _Ids = [], cat_ids: _Ids = [], area_rng: Any = [], iscrowd: Any = None
    ) -> list[Any]: ...
    def get_cat_ids(
        self, cat_names: Any = [], sup_names: Any = [], cat_ids: _Ids = []
    ) -> list[Any]: ...
    def get_img_ids(self, img_ids: _Ids = [], cat_ids: _Ids = []) -> list[Any]: ...
    def load_anns(self, ids: _Ids) -> list[_Ann]: ...
    def load_cats(self, ids: _Ids) -> list[_Ann]: ...
    def load_imgs(self, ids: _Ids) -> list[_Ann]: ...
    def loadNumpyAnnotations(self, data: npt.NDArray[Any]) -> list[_Ann]: ...
    def loadRes(self, resFile: str | PathLike[str] | list[_Ann] | npt.NDArray[Any]) -> COCO: ...
    def annToRLE(self, ann: _Ann) -> RLE: ...
    def annToMask(self, ann: _Ann) -> npt.NDArray[np.uint8]: ...
