"""``tallyframe.coco``: the COCO dataset API, a drop-in for ``pycocotools.coco``.

``COCO(path)`` loads a ground-truth file (plain or ``.gz``; a str, bytes or
os.PathLike path) with the native JSON loader and indexes it; ``loadRes`` turns detection results (a path, a list of
dicts or an N x 7 array) into a ``COCO`` object of their own, deriving areas,
boxes and ids exactly as pycocotools does. The dicts in ``dataset``, ``anns``,
``imgs`` and ``cats`` are the objects users index and edit; evaluation always
reads what they say at the time it runs. ``loadRes`` warns (``InputWarning``,
numbers unchanged) about results whose category ids the ground truth lacks and
about boxes that look like [x1, y1, x2, y2] corners.

A file's annotations are held as a native store (``CompactBbox``) and evaluated
from it; the annotation dicts (``dataset["annotations"]``, ``anns``,
``imgToAnns``, ``catToImgs``) are built the first time any of them is read, and
from then on evaluation reads those dicts, so edits to them always count.

Every file is read once (a FIFO or ``/dev/stdin`` works as a path) and the
same bytes go to the store, else to the Python-object builder, else to Python's
``json`` for the ``NaN`` and ``Infinity`` tokens only it reads. A ``.gz`` file
is decompressed as a stream of at most ``GZIP_MAX_BYTES`` bytes (2 GiB by
default; assign ``tallyframe.coco.GZIP_MAX_BYTES`` to change it) and refused
beyond that, as when truncated or corrupt, with ``DecompressionError`` (a
``ValueError``). Malformed JSON raises ``JSONError``, a ``json.JSONDecodeError``
with the line and column; a file that cannot be opened the ``OSError`` of its
errno (``FileNotFoundError``, ``IsADirectoryError``) with ``filename`` set; a
ground truth that is not a JSON object ``AnnotationFormatError`` (an
``AssertionError`` as in pycocotools, and a ``TypeError``), which says when the
ground truth and results look swapped.

Where this differs from pycocotools (see the README, "Differences from
pycocotools"): ``loadRes([])`` gives an empty result set with a warning instead of
an ``IndexError``; results for images outside the ground truth raise
``ResultsError`` (an ``AssertionError`` and ``ValueError``) naming the first such
ids; ``loadAnns``/``loadCats``/``loadImgs`` accept NumPy integers as single ids;
progress lines honour ``verbose`` and go to the ``tallyframe.coco`` logger.
"""

import copy
import io
import itertools
import json
import math
import numbers
import operator
import os
import re
import sys
import threading
import time
import warnings
import zlib
from collections import defaultdict

import numpy as np

import tallyframe._korrel as _korrel
from tallyframe import mask as mask_utils

__all__ = [
    "COCO",
    "AnnotationFormatError",
    "DecompressionError",
    "InputWarning",
    "JSONError",
    "ResultsError",
]


def debug_line(logger, line):
    """``line`` at DEBUG level to the logger named ``logger``. Until something
    imports ``logging`` no handler can be listening, so the module is not imported
    for this (it is a fifth of this package's own import time)."""
    logging = sys.modules.get("logging")
    if logging is not None:
        logging.getLogger(logger).debug(line)


# Held while an object builds its annotation dicts on first read (COCO's from its
# store, LVIS's index): threads that share one object and read it at once then
# find the dicts whole, built once. Re-entrant, as a build may read the object.
_BUILD_LOCK = threading.RLock()


def segmentation_rle(segm, h, w):
    """One compressed RLE dict of a segmentation given as polygons, an uncompressed
    RLE dict or a compressed one (returned as it is), for an h x w image."""
    if isinstance(segm, list):
        return mask_utils.merge(mask_utils.frPyObjects(segm, h, w))
    if isinstance(segm["counts"], list):
        return mask_utils.frPyObjects(segm, h, w)
    return segm


class ResultsError(AssertionError, ValueError):
    """Results that do not belong to the ground truth they are loaded against.

    Derives from ``AssertionError`` (what pycocotools raises) and ``ValueError``.
    """


class InputWarning(UserWarning):
    """Input that evaluates, but most likely not as the user meant (results for
    categories the ground truth lacks, boxes that look like corners, ...).

    The numbers are those of the protocol; the warning only says what looks off.
    Silence it with ``warnings.filterwarnings("ignore", category=InputWarning)``.
    """


def _say(verbose, line):
    """A progress line: always to the logger, to ``sys.stdout`` when verbose."""
    debug_line("tallyframe.coco", line)
    if verbose:
        print(line, file=sys.stdout)


def _is_array_like(obj):
    return hasattr(obj, "__iter__") and hasattr(obj, "__len__")


def _as_list(ids):
    """An id or a sequence of ids as a list (a str is one id)."""
    if isinstance(ids, (str, bytes)) or not _is_array_like(ids):
        return [ids]
    return list(ids)


# The most bytes a ``.gz`` file may decompress to. The largest public annotation
# files (LVIS train, COCO train) are 0.5-1.5 GB uncompressed; a small file that
# expands beyond this is refused before it exhausts memory.
GZIP_MAX_BYTES = 2 * 1024**3

_GZIP_CHUNK = 16 * 1024 * 1024  # decompressed bytes per step
_GZIP_READ = 1024 * 1024  # compressed bytes per read
_GZIP_MAGIC = b"\x1f\x8b"
_POSITION = re.compile(r" at line (\d+) column (\d+)$")


class DecompressionError(ValueError):
    """A ``.gz`` file that cannot be read: truncated, not gzip data, or larger
    once decompressed than ``tallyframe.coco.GZIP_MAX_BYTES`` allows.
    ``filename`` is the file's path."""

    def __init__(self, message, filename):
        super().__init__(message)
        self.filename = filename

    def __reduce__(self):
        return type(self), (self.args[0], self.filename)


class JSONError(json.JSONDecodeError):
    """Malformed JSON in a file the drop-ins read: a ``json.JSONDecodeError`` (so a
    ``ValueError``), as pycocotools raises, with ``lineno`` and ``colno`` of the
    fault (``pos`` is None: the native reader counts lines, not characters) and
    the file's path as ``filename``."""

    def __init__(self, message, filename, lineno=None, colno=None):
        ValueError.__init__(self, message)
        self.msg, self.doc, self.pos = message, "", None
        self.lineno, self.colno, self.filename = lineno, colno, filename

    def __str__(self):
        return self.msg

    def __reduce__(self):
        return type(self), (self.msg, self.filename, self.lineno, self.colno)


class AnnotationFormatError(AssertionError, TypeError):
    """A ground-truth file whose document is not a JSON object (a list, most often:
    a results file given as the ground truth). An ``AssertionError``, as
    pycocotools and lvis-api raise, and a ``TypeError``."""


def _fspath(path):
    """A str path from a str, bytes or os.PathLike path."""
    path = os.fspath(path)
    return os.fsdecode(path) if isinstance(path, bytes) else path


def _gunzip(path):
    """The decompressed bytes of the ``.gz`` file at ``path`` (a BytesIO), read as
    a stream and refused (``DecompressionError``) beyond ``GZIP_MAX_BYTES``. A file
    without the gzip signature is taken as it is, as pycocotools takes any file."""
    limit = GZIP_MAX_BYTES
    data = io.BytesIO()
    with open(path, "rb") as raw:
        pending = raw.read(2)
        if pending != _GZIP_MAGIC:
            data.write(pending)
            data.write(raw.read())
            return data
        # One inflater per gzip member; None between members, where zero bytes
        # of padding may sit.
        inflater = zlib.decompressobj(wbits=31)
        try:
            while True:
                if not pending:
                    pending = raw.read(_GZIP_READ)
                    if not pending:
                        break
                if inflater is None:
                    pending = pending.lstrip(b"\0")
                    if not pending:
                        continue
                    inflater = zlib.decompressobj(wbits=31)
                # Bounded output per call: a small input may expand a thousandfold.
                data.write(inflater.decompress(pending, min(_GZIP_CHUNK, limit + 1 - data.tell())))
                if data.tell() > limit:
                    raise DecompressionError(
                        f"decompresses to more than {limit} bytes, the limit for .gz files "
                        "(tallyframe.coco.GZIP_MAX_BYTES)",
                        path,
                    )
                pending = inflater.unconsumed_tail
                if inflater.eof:
                    pending, inflater = inflater.unused_data, None
        except zlib.error as error:
            raise DecompressionError(f"not valid gzip data ({error})", path) from None
    if inflater is not None:
        raise DecompressionError(
            "the gzip data ends before its end marker: the file is truncated", path
        )
    return data


def _reader_error(error, path):
    """The native reader's refusal of ``path`` as the error a pycocotools user
    catches: OSError with its errno's class, JSONError for malformed JSON."""
    if isinstance(error, OSError):
        return error  # the errno's own class, with errno and filename set
    if isinstance(error, json.JSONDecodeError):
        return error
    message = str(error)
    found = _POSITION.search(message)
    if found is None:
        return JSONError(message, path)
    return JSONError(message, path, int(found[1]), int(found[2]))


def load_store(path, results=False):
    """(value, CompactBbox or None) of the JSON file at ``path``, read once: the
    reading road of ``COCO`` and of the LVIS classes.

    ``results`` False or True first tries the ground-truth or results store, and
    gives ``(dataset head, store)`` when it takes the file; None (and a ``.gz``
    file) skips the store.
    Otherwise ``value`` is the whole document as Python objects. Files ending in
    ``.gz`` are decompressed first. Documents with tokens the native reader
    refuses but Python's ``json`` reads (``NaN``, ``Infinity``, lone surrogates)
    are read by ``json`` from the same bytes, as pycocotools reads them.
    """
    path = _fspath(path)
    source = path
    if path.endswith(".gz"):
        # Decompressed files are read as dicts, not kept as a store's snapshot.
        source, results = _gunzip(path).getbuffer(), None
    try:
        value, second = _korrel.load_document(source, results=results)
    except (OSError, ValueError) as error:
        raise _reader_error(error, path) from None
    finally:
        del source
    if not isinstance(second, ValueError):
        return value, second
    try:
        return json.loads(value), None
    except json.JSONDecodeError:
        raise
    except (ValueError, RecursionError):
        # The native reader's refusal names what it refused (the nesting depth,
        # say) where json's RecursionError would end in a traceback.
        raise _reader_error(second, path) from None


def read_gzip(path):
    """The decompressed bytes (a memoryview) of the ``.gz`` file at ``path``,
    read as ``read_json`` reads one: as a stream of at most ``GZIP_MAX_BYTES``,
    ``DecompressionError`` beyond that and for truncated or corrupt data; a file
    without the gzip signature is taken as it is."""
    return _gunzip(_fspath(path)).getbuffer()


def read_json(path):
    """The JSON document at ``path`` (str, bytes or os.PathLike) as Python objects.

    The file is read once, by the native loader; files ending in ``.gz`` are
    decompressed first, as a stream of at most ``tallyframe.coco.GZIP_MAX_BYTES``
    (2 GiB by default; set it to read larger files) and refused beyond with
    ``DecompressionError``, as are truncated or corrupt ``.gz`` files. Documents
    with ``NaN`` or ``Infinity`` tokens, which the native loader refuses as
    invalid JSON, are read with Python's ``json`` as pycocotools reads them.
    Malformed JSON raises ``JSONError`` (a ``json.JSONDecodeError``) with the
    line and column; a file that cannot be opened the ``OSError`` of its errno
    (``FileNotFoundError``, ``IsADirectoryError``, ...) with ``filename`` set.
    """
    return load_store(path, results=None)[0]


def not_an_object_error(dataset, wanted):
    """The ``AnnotationFormatError`` for a ground-truth document ``dataset`` that
    is not the JSON object ``wanted`` names; it says when the document looks like
    results."""
    kind = type(dataset).__name__
    if isinstance(dataset, list):
        return AnnotationFormatError(
            f"annotation file does not have correct format: expected {wanted}, got a "
            "list, which is what results files hold: are the ground truth and the "
            "results swapped?"
        )
    return AnnotationFormatError(
        f"annotation file does not have correct format: expected {wanted}, got {kind}"
    )


def check_scores(results):
    """KeyError naming the first of the result dicts ``results`` without a
    "score", which the engine would rank as 0 (pycocotools' evaluate fails on it
    too). Tested in C, by map: no Python code runs per result."""
    present = list(map(operator.contains, results, itertools.repeat("score")))
    if not all(present):
        raise KeyError(f'result {present.index(False)} has no "score"')


def _check_boxes(anns):
    """Raise ValueError naming the first result whose "bbox" is not 4 numbers."""
    for i, ann in enumerate(anns):
        box = ann.get("bbox") if isinstance(ann, dict) else None
        if box is None:
            raise ValueError(f'result {i}: no "bbox"')
        if not isinstance(box, (list, tuple, np.ndarray)):
            raise ValueError(f'result {i}: "bbox" must be a list of 4 numbers, got {box!r}')
        if len(box) != 4:
            raise ValueError(f'result {i}: "bbox" must have 4 numbers, got {len(box)}')
        if not all(isinstance(v, (int, float, np.number)) for v in box):
            raise ValueError(f'result {i}: "bbox" must have 4 numbers, got {list(box)!r}')


def _box_polygons(anns):
    """The box branch of loadRes gives results without a segmentation their box's
    four corners as a polygon; returns how many it gave one."""
    made = 0
    for ann in anns:
        if "segmentation" not in ann:
            x, y, w, h = ann["bbox"]
            x2, y2 = x + w, y + h
            ann["segmentation"] = [[x, y, x, y2, x2, y2, x2, y]]
            made += 1
    return made


_BOX_SAMPLE = 1024  # the result boxes checked for corners: a fair share shows the mistake


def _sampled_boxes(anns):
    """(image ids, [N, 4] boxes) of up to _BOX_SAMPLE results spread over the list
    (as the store road takes them), or (None, None) when some box there is not
    four numbers."""
    step = max(1, len(anns) // _BOX_SAMPLE)
    sample = anns[::step][:_BOX_SAMPLE]
    try:
        boxes = np.array([ann["bbox"] for ann in sample], dtype=np.float64)
    except (KeyError, TypeError, ValueError):
        return None, None
    if boxes.ndim != 2 or boxes.shape[1] != 4:
        return None, None
    return [ann["image_id"] for ann in sample], boxes


def _corner_boxes(boxes, sizes):
    """(boxes that run past their image's edge read as [x, y, w, h] but fit in it
    read as corners, boxes with a known image size) of [N, 4] ``boxes`` on images
    of [N, 2] ``sizes``; a pixel of slack either way."""
    x, y, w, h = boxes.T
    width, height = sizes.T
    with np.errstate(invalid="ignore"):
        known = np.isfinite(sizes).all(axis=1) & np.isfinite(boxes).all(axis=1)
        past = (x + w > width + 1) | (y + h > height + 1)
        corners = (w > x) & (h > y) & (x >= -1) & (y >= -1) & (w <= width + 1) & (h <= height + 1)
    return int(np.count_nonzero(known & past & corners)), int(np.count_nonzero(known))


def _listed(ids, limit=10):
    """Up to ``limit`` ids, sorted where they sort, as text."""
    try:
        ids = sorted(ids)
    except TypeError:
        pass
    text = ", ".join(repr(i) for i in ids[:limit])
    return text + (f", ... ({len(ids)} ids)" if len(ids) > limit else "")


def _is_box_branch(anns):
    first = anns[0] if anns else {}
    return "bbox" in first and not first["bbox"] == []


def _is_rotated_branch(anns):
    """True when the first result's "bbox" is a rotated box: 5 numbers
    (cx, cy, w, h, angle) or 8 (four corners)."""
    box = anns[0].get("bbox")
    return isinstance(box, (list, tuple)) and len(box) in (5, 8)


def _annotation_view(name):
    """The property of one annotation view: reading or assigning it first builds
    the dicts from the store, if the object still has one."""
    attribute = "_" + name

    def get(self):
        self._release_store()
        return getattr(self, attribute)

    def set(self, value):
        self._release_store()
        setattr(self, attribute, value)

    return property(get, set, doc=f"pycocotools' ``{name}`` (built on first read).")


class COCO:
    """A COCO dataset: the loaded JSON (``dataset``) and its indexes.

    ``annotation_file`` is a path (str, bytes or os.PathLike; ``.gz`` allowed,
    up to ``GZIP_MAX_BYTES`` decompressed), a dict already in memory, or None
    for an empty object to fill with ``dataset = ...; createIndex()``.
    ``verbose=False`` silences the progress lines (they still reach the
    ``tallyframe.coco`` logger at DEBUG level).

    Attributes, as in pycocotools: ``dataset``, ``anns`` (id -> annotation),
    ``imgs`` (id -> image), ``cats`` (id -> category), ``imgToAnns`` (image id ->
    annotations) and ``catToImgs`` (category id -> image ids, one per annotation).
    For a file, the annotation dicts are built when one of ``dataset``, ``anns``,
    ``imgToAnns`` or ``catToImgs`` is first read; until then evaluation reads
    the file's native store.
    """

    # Class defaults, for subclasses that fill dataset without calling __init__.
    verbose = True
    _store = None
    _store_results = False
    _box_polygons_made = None  # loadRes' results given their box as their mask

    def __init__(self, annotation_file=None, *, verbose=True):
        self.verbose = verbose
        # While _store is set, _dataset is the file's top level without its
        # annotations, and _anns, _imgToAnns, _catToImgs are not built.
        self._store = None
        self._store_results = False
        self._dataset, self._anns, self.cats, self.imgs = {}, {}, {}, {}
        self._imgToAnns, self._catToImgs = defaultdict(list), defaultdict(list)
        if annotation_file is None:
            return
        if isinstance(annotation_file, dict):
            dataset = annotation_file
        else:
            _say(verbose, "loading annotations into memory...")
            tic = time.time()
            dataset, self._store = load_store(annotation_file)
            _say(verbose, f"Done (t={time.time() - tic:0.2f}s)")
        if not isinstance(dataset, dict):
            raise not_an_object_error(dataset, "a JSON object")
        self._dataset = dataset
        self.createIndex()

    def __repr__(self):
        count = self._store.annotation_count if self._store is not None else len(self._anns)
        return (
            f"<{type(self).__module__}.{type(self).__qualname__}: {len(self.imgs)} images, "
            f"{count} annotations, {len(self.cats)} categories>"
        )

    def __getstate__(self):
        self._release_store()
        return self.__dict__

    # ---- The annotation views, built on first read

    def _release_store(self):
        """Build the annotation dicts from the store and drop it: from now on the
        dicts are what evaluation reads."""
        if self._store is None:
            return
        with _BUILD_LOCK:
            store = self._store
            if store is None:  # another thread built them meanwhile
                return
            anns = store.annotations()
            # Only results read with their own 4-number boxes are given box polygons
            # (keypoint results that took a box from their points are not).
            if self._store_results and store.result_kind == "boxes" and anns:
                self._box_polygons_made = _box_polygons(anns)
            self._dataset["annotations"] = anns
            self._index_annotations()
            # Last: a reader that finds no store finds the dicts built.
            self._store = None

    def evaluation_store(self):
        """The native store (``CompactBbox``) that evaluation reads this object's
        annotations from, or None once the annotation dicts have been handed out
        (evaluation reads those from then on, edits included)."""
        return self._store

    def results_without_masks(self):
        """(results that ``loadRes`` gave their box as their mask, all results), or
        None for objects ``loadRes`` did not make."""
        store = self._store
        if store is not None and self._store_results:
            if self._box_polygons_made is None:
                self._box_polygons_made = store.annotation_count - store.segmentation_count()
            return self._box_polygons_made, store.annotation_count
        if self._box_polygons_made is None:
            return None
        return self._box_polygons_made, len(self._anns)

    dataset = _annotation_view("dataset")
    anns = _annotation_view("anns")
    imgToAnns = _annotation_view("imgToAnns")
    catToImgs = _annotation_view("catToImgs")

    # ---- Index

    def createIndex(self):
        """Rebuild ``anns``, ``imgs``, ``cats``, ``imgToAnns`` and ``catToImgs``
        from ``dataset``. Call it after replacing or extending ``dataset``."""
        _say(self.verbose, "creating index...")
        dataset = self._dataset
        if self._store is None:
            self._index_annotations()
        self.imgs = {img["id"]: img for img in dataset.get("images", ())}
        self.cats = {cat["id"]: cat for cat in dataset.get("categories", ())}
        _say(self.verbose, "index created!")

    def _index_annotations(self):
        dataset = self._dataset
        anns, img_to_anns, cat_to_imgs = {}, {}, {}
        annotations = dataset.get("annotations")
        if annotations is not None:
            if not isinstance(annotations, list):
                annotations = list(annotations)
            with_categories = "categories" in dataset
            anns, img_to_anns, cat_to_imgs = _korrel.index_annotations(annotations, with_categories)
        self._anns = anns
        self._imgToAnns = defaultdict(list, img_to_anns)
        self._catToImgs = defaultdict(list, cat_to_imgs)

    def info(self):
        """Print the dataset's "info" block, one ``key: value`` line per entry."""
        for key, value in self._dataset["info"].items():
            print(f"{key}: {value}", file=sys.stdout)

    # ---- Queries

    def getAnnIds(self, imgIds=[], catIds=[], areaRng=[], iscrowd=None):  # noqa: B006
        """Ids of the annotations in the given images and categories, with an area
        strictly inside ``areaRng`` and (unless None) the given crowd flag. Empty
        filters select everything."""
        imgIds, catIds = _as_list(imgIds), _as_list(catIds)
        if len(imgIds) == len(catIds) == len(areaRng) == 0:
            anns = self.dataset.get("annotations", [])
        else:
            if imgIds:
                anns = list(
                    itertools.chain.from_iterable(
                        self.imgToAnns[i] for i in imgIds if i in self.imgToAnns
                    )
                )
            else:
                anns = self.dataset.get("annotations", [])
            if catIds:
                wanted = set(catIds)
                anns = [a for a in anns if a["category_id"] in wanted]
            if len(areaRng):
                lo, hi = areaRng[0], areaRng[1]
                anns = [a for a in anns if lo < a["area"] < hi]
        if iscrowd is not None:
            return [a["id"] for a in anns if a["iscrowd"] == iscrowd]
        return [a["id"] for a in anns]

    def getCatIds(self, catNms=[], supNms=[], catIds=[]):  # noqa: B006
        """Ids of the categories with one of the given names, supercategories and
        ids (each filter applies only when given)."""
        catNms, supNms, catIds = _as_list(catNms), _as_list(supNms), _as_list(catIds)
        cats = self._dataset.get("categories", [])
        if catNms:
            cats = [c for c in cats if c["name"] in catNms]
        if supNms:
            cats = [c for c in cats if c["supercategory"] in supNms]
        if catIds:
            cats = [c for c in cats if c["id"] in catIds]
        return [c["id"] for c in cats]

    def getImgIds(self, imgIds=[], catIds=[]):  # noqa: B006
        """Ids of the given images that hold every one of the given categories
        (all images when both are empty)."""
        imgIds, catIds = _as_list(imgIds), _as_list(catIds)
        if not imgIds and not catIds:
            return list(self.imgs.keys())
        ids = set(imgIds)
        for i, cat_id in enumerate(catIds):
            if i == 0 and not ids:
                ids = set(self.catToImgs[cat_id])
            else:
                ids &= set(self.catToImgs[cat_id])
        return list(ids)

    def _load(self, table, ids):
        if isinstance(ids, numbers.Integral) and not isinstance(ids, bool):
            return [table[ids]]
        if _is_array_like(ids):
            return [table[i] for i in ids]
        return [table[ids]] if isinstance(ids, (int, str)) else None

    def loadAnns(self, ids=[]):  # noqa: B006
        """The annotations with the given id (a list of one) or ids."""
        return self._load(self.anns, ids)

    def loadCats(self, ids=[]):  # noqa: B006
        """The categories with the given id (a list of one) or ids."""
        return self._load(self.cats, ids)

    def loadImgs(self, ids=[]):  # noqa: B006
        """The images with the given id (a list of one) or ids."""
        return self._load(self.imgs, ids)

    # snake_case names, as mmdetection's wrappers call them
    def get_ann_ids(self, img_ids=[], cat_ids=[], area_rng=[], iscrowd=None):  # noqa: B006
        """``getAnnIds`` under mmdetection's name."""
        return self.getAnnIds(img_ids, cat_ids, area_rng, iscrowd)

    def get_cat_ids(self, cat_names=[], sup_names=[], cat_ids=[]):  # noqa: B006
        """``getCatIds`` under mmdetection's name."""
        return self.getCatIds(cat_names, sup_names, cat_ids)

    def get_img_ids(self, img_ids=[], cat_ids=[]):  # noqa: B006
        """``getImgIds`` under mmdetection's name."""
        return self.getImgIds(img_ids, cat_ids)

    def load_anns(self, ids):
        """``loadAnns`` under mmdetection's name."""
        return self.loadAnns(ids)

    def load_cats(self, ids):
        """``loadCats`` under mmdetection's name."""
        return self.loadCats(ids)

    def load_imgs(self, ids):
        """``loadImgs`` under mmdetection's name."""
        return self.loadImgs(ids)

    # ---- Results

    def loadNumpyAnnotations(self, data):
        """Result dicts from an N x 7 array ``[image_id, x, y, w, h, score,
        category_id]`` (ids as ints, the other values as NumPy floats)."""
        _say(self.verbose, "Converting ndarray to lists...")
        if not (isinstance(data, np.ndarray) and data.ndim == 2 and data.shape[1] == 7):
            raise ValueError(
                f"results array must have shape (N, 7), got {getattr(data, 'shape', None)}"
            )
        _say(self.verbose, str(data.shape))
        rows = data.shape[0]
        _say(self.verbose, f"0/{rows}")
        for start in range(1000000, rows, 1000000):
            _say(self.verbose, f"{start}/{rows}")
        data = data.astype(np.float64, copy=False)
        image_ids = data[:, 0].astype(np.int64).tolist()
        category_ids = data[:, 6].astype(np.int64).tolist()
        return [
            {
                "image_id": image_ids[i],
                "bbox": [data[i, 1], data[i, 2], data[i, 3], data[i, 4]],
                "score": data[i, 5],
                "category_id": category_ids[i],
            }
            for i in range(rows)
        ]

    def loadRes(self, resFile):
        """A ``COCO`` object of detection results, sharing this one's images.

        ``resFile`` is a path to a JSON list, a list of result dicts (modified in
        place, as pycocotools does) or an N x 7 array. The kind of every result is
        decided by the first: a non-empty "bbox" gives "area" = w * h (also for
        mask and keypoint results that carry a box) and a box polygon where there
        is no "segmentation"; a rotated "bbox" (5 numbers ``[cx, cy, w, h,
        angle]`` or 8, four corners) gives "area" where it is missing (w * h, or
        the area of the corners' convex hull) and no segmentation; else "segmentation" gives the mask's area and box;
        else "keypoints" the extent of all points. Ids become 1..N. An empty list
        gives an empty result set (with a warning).
        """
        res = COCO(verbose=self.verbose)
        head = self._dataset
        res._dataset["info"] = copy.deepcopy(head.get("info", {}))
        res._dataset["images"] = list(head.get("images", []))

        _say(self.verbose, "Loading and preparing results...")
        tic = time.time()
        if isinstance(resFile, (str, os.PathLike)):
            anns, store = self._results_store(resFile)
            if store is not None:
                res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
                res._store, res._store_results = store, True
                _say(self.verbose, f"DONE (t={time.time() - tic:0.2f}s)")
                res.createIndex()
                sample = store.columns(step=max(1, store.annotation_count // _BOX_SAMPLE))
                # Rotated boxes are no [x, y, width, height] to check against corners.
                boxes = None if "rotated" in sample else sample["bbox"][:_BOX_SAMPLE]
                self._warn_about_results(
                    store.category_counts(), sample["image_id"][:_BOX_SAMPLE], boxes
                )
                return res
        elif isinstance(resFile, np.ndarray):
            anns = self.loadNumpyAnnotations(resFile)
        else:
            anns = resFile
        if not isinstance(anns, list):
            raise TypeError(f"results must be a list of dicts, got {type(anns).__name__}")

        if not anns:
            warnings.warn("loadRes: the result list is empty", stacklevel=2)
            res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
        else:
            self._check_result_images(anns)
            first = anns[0]
            if "caption" in first:
                present = {ann["image_id"] for ann in anns}
                res._dataset["images"] = [
                    img for img in res._dataset["images"] if img["id"] in present
                ]
                for i, ann in enumerate(anns):
                    ann["id"] = i + 1
            elif _is_rotated_branch(anns):
                res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
                areas = _korrel.rotated_area([ann["bbox"] for ann in anns]).tolist()
                for i, (ann, area) in enumerate(zip(anns, areas)):
                    ann.setdefault("area", area)
                    ann["id"] = i + 1
                    ann["iscrowd"] = 0
            elif _is_box_branch(anns):
                res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
                try:
                    _korrel.prepare_bbox_results(anns)
                except (IndexError, KeyError, TypeError):
                    _check_boxes(anns)  # names the record; else the error as it was
                    raise
                res._box_polygons_made = _box_polygons(anns)
            elif "segmentation" in first:
                res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
                for i, ann in enumerate(anns):
                    segmentation = ann["segmentation"]
                    ann["area"] = mask_utils.area(segmentation)
                    if "bbox" not in ann:
                        ann["bbox"] = mask_utils.toBbox(segmentation)
                    ann["id"] = i + 1
                    ann["iscrowd"] = 0
            elif "keypoints" in first:
                res._dataset["categories"] = copy.deepcopy(head.get("categories", []))
                for i, ann in enumerate(anns):
                    points = ann["keypoints"]
                    xs, ys = points[0::3], points[1::3]
                    x0, x1, y0, y1 = np.min(xs), np.max(xs), np.min(ys), np.max(ys)
                    ann["area"] = (x1 - x0) * (y1 - y0)
                    ann["id"] = i + 1
                    ann["bbox"] = [x0, y0, x1 - x0, y1 - y0]
        _say(self.verbose, f"DONE (t={time.time() - tic:0.2f}s)")
        res._dataset["annotations"] = anns
        res.createIndex()
        if anns and "caption" not in anns[0]:
            counts = {c: len(images) for c, images in res._catToImgs.items()}
            box_branch = res._box_polygons_made is not None
            image_ids, boxes = _sampled_boxes(anns) if box_branch else (None, None)
            self._warn_about_results(counts, image_ids, boxes)
        return res

    def _results_store(self, path):
        """(None, store) when the results file's native store reads it and every
        result is on an image of this ground truth; else (results as dicts,
        None). The file is read once; unknown images raise ``ResultsError``."""
        image_ids = list(self.imgs)
        if not all(type(i) is int for i in image_ids):
            return read_json(path), None
        value, store = load_store(path, results=True)
        if store is None:
            return value, None
        if store.annotation_count == 0:
            return [], None
        if store.valid_images(image_ids):
            return None, store
        anns = store.annotations()
        self._check_result_images(anns)  # names the unknown images
        return anns, None

    def _check_result_images(self, anns):
        known = self.imgs
        unknown = []
        for ann in anns:
            image_id = ann["image_id"]
            if image_id not in known:
                if image_id not in unknown:
                    unknown.append(image_id)
                if len(unknown) == 5:
                    break
        if unknown:
            listed = ", ".join(repr(i) for i in unknown)
            raise ResultsError(
                "Results do not correspond to current coco set: "
                f"image ids not in the ground truth: {listed}"
            )

    def _warn_about_results(self, counts, image_ids, boxes):
        """InputWarnings about results just loaded: ``counts`` {category id: results},
        ``image_ids`` [N] and ``boxes`` [N, 4] (a sample of them, or None)."""
        total = sum(counts.values())
        unknown = [c for c in counts if c not in self.cats]
        if unknown:
            count = sum(counts[c] for c in unknown)
            warnings.warn(
                f"loadRes: {count} of {total} results have category ids that are not among "
                f"the ground truth's categories: {_listed(unknown)}; evaluation by category "
                "never matches them. "
                "Map the model's labels to the ground truth's category ids",
                InputWarning,
                stacklevel=3,
            )
        if boxes is not None and len(boxes):
            hits, checked = _corner_boxes(boxes, self._image_sizes(image_ids))
            if 2 * hits > checked:
                warnings.warn(
                    f"loadRes: {hits} of {checked} boxes checked run past their image's edge "
                    "as [x, y, width, height] but fit inside it as corners [x1, y1, x2, y2]; "
                    "COCO boxes are [x, y, width, height] (width = x2 - x1, height = y2 - y1)",
                    InputWarning,
                    stacklevel=3,
                )

    def _image_sizes(self, image_ids):
        """[N, 2] widths and heights of the images ``image_ids`` (a sample of the
        results, so looked up one by one; NaN where unknown)."""
        ids = image_ids.tolist() if isinstance(image_ids, np.ndarray) else image_ids
        known = {}  # the sample repeats images; plain numbers only (no bool, no str)
        nan = (math.nan, math.nan)
        for image_id in set(ids):
            img = self.imgs.get(image_id)
            if img is not None:
                width, height = img.get("width"), img.get("height")
                known[image_id] = (
                    width if type(width) in (int, float) else math.nan,
                    height if type(height) in (int, float) else math.nan,
                )
        return np.array([known.get(image_id, nan) for image_id in ids], dtype=np.float64).reshape(
            -1, 2
        )

    # ---- Masks

    def annToRLE(self, ann):
        """The annotation's segmentation as an RLE dict, sized by its image."""
        img = self.imgs[ann["image_id"]]
        return segmentation_rle(ann["segmentation"], img["height"], img["width"])

    def annToMask(self, ann):
        """The annotation's segmentation as an h x w uint8 array."""
        return mask_utils.decode(self.annToRLE(ann))
