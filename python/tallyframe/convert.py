"""Converters from other datasets' files into COCO form.

DOTA (aerial images, objects as quadrilaterals):

- ``dota_ground_truth(label_dir)`` reads a folder of label files, one text file per
  image, into a COCO dataset dict whose boxes are the eight corner coordinates
  ``[x1, y1, x2, y2, x3, y3, x4, y4]``: the form the ``"rotated"`` iou type reads.
- ``dota_results(files, ground_truth)`` reads result files, one per class, into a
  list of COCO result dicts with the ground truth's image and category ids.
- ``image_size(path)`` reads an image's width and height from its header (PNG, JPEG,
  TIFF, BMP), without decoding it.

Every file fault is a :class:`ConvertError` whose message names the file and, for a
line of text, the line number.
"""

from __future__ import annotations

import json
import math
import os
import struct
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, BinaryIO, Union

__all__ = [
    "DOTA_V1_CLASSES",
    "ConvertError",
    "dota_ground_truth",
    "dota_results",
    "image_size",
    "polygon_area",
]

PathLike = Union[str, "os.PathLike[str]"]

#: DOTA v1.0's fifteen class names, in the order of its devkit. Pass them as
#: ``categories`` so that every split of the dataset gets the same category ids.
DOTA_V1_CLASSES = (
    "plane",
    "baseball-diamond",
    "bridge",
    "ground-track-field",
    "small-vehicle",
    "large-vehicle",
    "ship",
    "tennis-court",
    "basketball-court",
    "storage-tank",
    "soccer-ball-field",
    "roundabout",
    "harbor",
    "swimming-pool",
    "helicopter",
)

# The suffixes looked for in an image folder, in this order.
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp")
RESULT_PREFIX = "Task1_"
CORNERS = ("x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4")


class ConvertError(ValueError):
    """A file or folder that cannot be converted; the message says which and why."""


def polygon_area(coords: Sequence[float]) -> float:
    """The area of the polygon ``[x1, y1, x2, y2, ...]`` by the shoelace formula,
    whatever the winding (absolute). A self-crossing polygon's area is the
    difference of its loops' areas, as the formula gives it."""
    xs, ys = coords[0::2], coords[1::2]
    n = len(xs)
    twice = sum(xs[i] * ys[(i + 1) % n] - xs[(i + 1) % n] * ys[i] for i in range(n))
    return abs(twice) / 2.0


# ---- Image headers


def _png_size(head: bytes) -> tuple[int, int] | None:
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", head[16:24])
    return int(width), int(height)


def _bmp_size(head: bytes) -> tuple[int, int] | None:
    if head[:2] != b"BM" or len(head) < 26:
        return None
    width, height = struct.unpack("<ii", head[18:26])  # a negative height: rows top-down
    return abs(int(width)), abs(int(height))


def _jpeg_size(handle: BinaryIO) -> tuple[int, int] | None:
    """The frame header's size: the first SOFn marker (not DHT, JPG or DAC, which
    share the C0-CF range)."""
    handle.seek(2)
    while True:
        byte = handle.read(1)
        while byte and byte != b"\xff":  # bytes between segments: not a marker
            byte = handle.read(1)
        while byte == b"\xff":  # fill bytes
            byte = handle.read(1)
        if not byte:
            return None
        marker = byte[0]
        if marker == 0x01 or 0xD0 <= marker <= 0xD9:  # standalone markers
            continue
        length_bytes = handle.read(2)
        if len(length_bytes) < 2:
            return None
        length = struct.unpack(">H", length_bytes)[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            frame = handle.read(5)
            if len(frame) < 5:
                return None
            height, width = struct.unpack(">HH", frame[1:5])
            return int(width), int(height)
        if length < 2:
            return None
        handle.seek(length - 2, os.SEEK_CUR)


def _tiff_size(handle: BinaryIO, head: bytes) -> tuple[int, int] | None:
    order = {b"II*\x00": "<", b"MM\x00*": ">"}.get(head[:4])
    if order is None:
        return None
    handle.seek(struct.unpack(order + "I", head[4:8])[0])
    count_bytes = handle.read(2)
    if len(count_bytes) < 2:
        return None
    found: dict[int, int] = {}
    for _ in range(struct.unpack(order + "H", count_bytes)[0]):
        entry = handle.read(12)
        if len(entry) < 12:
            break
        tag, kind = struct.unpack(order + "HH", entry[:4])
        if tag in (256, 257):  # ImageWidth, ImageLength: SHORT (3) or LONG (4)
            fmt = order + ("H" if kind == 3 else "I")
            found[tag] = int(struct.unpack(fmt, entry[8 : 8 + struct.calcsize(fmt)])[0])
    if 256 in found and 257 in found:
        return found[256], found[257]
    return None


def image_size(path: PathLike) -> tuple[int, int]:
    """``(width, height)`` of a PNG, JPEG, TIFF or BMP image, read from its header.

    The stored size, before any orientation tag is applied. Raises
    :class:`ConvertError` for a file of another format or one cut short, and
    ``OSError`` for a file that cannot be read."""
    with open(path, "rb") as handle:
        head = handle.read(32)
        size = _png_size(head) or _bmp_size(head)
        if size is None and head[:2] == b"\xff\xd8":
            size = _jpeg_size(handle)
        elif size is None:
            size = _tiff_size(handle, head)
    if size is None:
        raise ConvertError(f"{os.fspath(path)}: not a PNG, JPEG, TIFF or BMP image with a size")
    return size


# ---- Text files


def _lines(path: str) -> list[str]:
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise ConvertError(f"{path}: {error.strerror or error}") from None
    try:
        return data.decode("utf-8-sig").splitlines()
    except UnicodeDecodeError as error:
        raise ConvertError(
            f"{path}: not UTF-8 text (byte 0x{data[error.start]:02x} at offset {error.start})"
        ) from None


def _number(text: str, where: str, what: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise ConvertError(f"{where}: {what} {text!r} is not a number") from None
    if not math.isfinite(value):
        raise ConvertError(f"{where}: {what} {text!r} is not a finite number")
    return value


def _folder(path: PathLike) -> str:
    folder = os.fspath(path)
    if not os.path.isdir(folder):
        exists = os.path.exists(folder)
        raise ConvertError(f"{folder}: not a folder" if exists else f"{folder}: no such folder")
    return folder


def _images_by_stem(image_dir: str) -> dict[str, str]:
    found: dict[str, str] = {}
    for name in sorted(os.listdir(image_dir)):
        stem, suffix = os.path.splitext(name)
        if suffix.lower() not in IMAGE_SUFFIXES or not os.path.isfile(
            os.path.join(image_dir, name)
        ):
            continue
        if stem in found:
            raise ConvertError(f"{image_dir}: two images for {stem}: {found[stem]} and {name}")
        found[stem] = name
    return found


# ---- DOTA


def dota_ground_truth(
    label_dir: PathLike,
    image_dir: PathLike | None = None,
    categories: Sequence[str] | None = None,
) -> dict[str, Any]:
    """The COCO dataset dict of a folder of DOTA label files.

    Each ``NAME.txt`` in ``label_dir`` is one image (sorted by name, ids from 1);
    each line of it with at least nine fields, ``x1 y1 x2 y2 x3 y3 x4 y4 class
    [difficult]``, one object (ids from 1). Shorter lines (the ``imagesource:`` and
    ``gsd:`` headers, blank lines) are skipped; fields past the tenth are ignored.

    An annotation has ``bbox`` (the eight corner coordinates, as written), ``area``
    (the quadrilateral's area), ``iscrowd`` 0 and ``difficult`` (0 or 1; 0 when the
    field is absent). COCO's protocol has no notion of difficult objects: a COCO
    evaluation counts them as any other.

    With ``image_dir``, each image's ``file_name`` is the file found there with the
    label file's name and a PNG, JPEG, TIFF or BMP suffix, and ``width`` and
    ``height`` are read from its header; a missing image is an error. Without it,
    ``file_name`` is ``NAME.png`` and the images carry no size.

    ``categories`` gives the class names and their order (ids from 1); a class not
    in it is an error. By default the classes found, sorted by name: pass
    :data:`DOTA_V1_CLASSES` (or your list) so that separate splits agree on ids.

    Raises :class:`ConvertError` naming the folder, file or line at fault.
    """
    labels = _folder(label_dir)
    images_dir = _folder(image_dir) if image_dir is not None else None
    files = sorted(
        name
        for name in os.listdir(labels)
        if name.endswith(".txt") and os.path.isfile(os.path.join(labels, name))
    )
    if not files:
        raise ConvertError(f"{labels}: no .txt label files")
    on_disk = _images_by_stem(images_dir) if images_dir is not None else {}

    images: list[dict[str, Any]] = []
    objects: list[tuple[int, list[float], str, int]] = []  # image id, corners, class, difficult
    where_seen: dict[str, str] = {}  # a class: the first line naming it
    for image_id, name in enumerate(files, start=1):
        stem = name[: -len(".txt")]
        path = os.path.join(labels, name)
        image: dict[str, Any] = {"id": image_id, "file_name": stem + ".png"}
        if images_dir is not None:
            if stem not in on_disk:
                raise ConvertError(
                    f"{path}: no image {stem} in {images_dir} "
                    f"(looked for {', '.join(IMAGE_SUFFIXES)})"
                )
            image["file_name"] = on_disk[stem]
            image_path = os.path.join(images_dir, on_disk[stem])
            try:
                image["width"], image["height"] = image_size(image_path)
            except OSError as error:
                raise ConvertError(f"{image_path}: {error.strerror or error}") from None
        images.append(image)
        for number, line in enumerate(_lines(path), start=1):
            fields = line.split()
            if len(fields) < 9:
                continue
            where = f"{path}:{number}"
            corners = [_number(t, where, c) for t, c in zip(fields[:8], CORNERS)]
            difficult = 0
            if len(fields) > 9:
                if fields[9] not in ("0", "1"):
                    raise ConvertError(f"{where}: difficult {fields[9]!r} is not 0 or 1")
                difficult = int(fields[9])
            where_seen.setdefault(fields[8], where)
            objects.append((image_id, corners, fields[8], difficult))

    if categories is None:
        names = sorted(where_seen)
    else:
        names = list(categories)
        if len(set(names)) != len(names):
            raise ConvertError("categories: a class name is listed twice")
        unknown = [c for c in where_seen if c not in set(names)]
        if unknown:
            raise ConvertError(
                f"{where_seen[unknown[0]]}: class {unknown[0]!r} is not in categories"
            )
    ids = {name: i for i, name in enumerate(names, start=1)}
    annotations = [
        {
            "id": ann_id,
            "image_id": image_id,
            "category_id": ids[cls],
            "bbox": corners,
            "area": polygon_area(corners),
            "iscrowd": 0,
            "difficult": difficult,
        }
        for ann_id, (image_id, corners, cls, difficult) in enumerate(objects, start=1)
    ]
    return {
        "images": images,
        "annotations": annotations,
        "categories": [{"id": i, "name": name, "supercategory": ""} for name, i in ids.items()],
    }


def _result_files(
    results: PathLike | Iterable[PathLike] | Mapping[str, PathLike],
) -> list[tuple[str, str | None]]:
    """(path, class name or None for the file name's) of each result file."""
    if isinstance(results, Mapping):
        return [(os.fspath(path), str(cls)) for cls, path in results.items()]
    paths = [results] if isinstance(results, (str, os.PathLike)) else list(results)
    out: list[tuple[str, str | None]] = []
    for entry in paths:
        path = os.fspath(entry)
        if os.path.isdir(path):
            names = sorted(
                n for n in os.listdir(path) if n.startswith(RESULT_PREFIX) and n.endswith(".txt")
            )
            if not names:
                raise ConvertError(f"{path}: no {RESULT_PREFIX}<class>.txt result files")
            out += [(os.path.join(path, n), None) for n in names]
        elif not os.path.exists(path):
            raise ConvertError(f"{path}: no such file or folder")
        else:
            out.append((path, None))
    if not out:
        raise ConvertError("no result files given")
    return out


def _ground_truth(ground_truth: Mapping[str, Any] | PathLike) -> Mapping[str, Any]:
    if isinstance(ground_truth, Mapping):
        return ground_truth
    path = os.fspath(ground_truth)
    try:
        with open(path, "rb") as handle:
            dataset = json.load(handle)
    except OSError as error:
        raise ConvertError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise ConvertError(f"{path}: not JSON ({error})") from None
    if not isinstance(dataset, dict):
        raise ConvertError(f"{path}: the ground truth must be a JSON object")
    return dataset


def dota_results(
    results: PathLike | Iterable[PathLike] | Mapping[str, PathLike],
    ground_truth: Mapping[str, Any] | PathLike,
) -> list[dict[str, Any]]:
    """The COCO result dicts of DOTA result files (task 1: quadrilaterals).

    ``results`` is a file, a folder (its ``Task1_<class>.txt`` files), a list of
    them, or a mapping ``{class name: file}``. Each file holds one class's
    detections, one a line: ``image score x1 y1 x2 y2 x3 y3 x4 y4``; blank lines are
    skipped. A file's class is the mapping's key, else its name without the
    ``Task1_`` prefix and ``.txt`` suffix.

    ``ground_truth`` (a COCO dataset dict, such as :func:`dota_ground_truth`
    returns, or the path of its JSON file) gives the ids: an image is named by its
    ``file_name`` without the suffix (or with it), a class by its category's name.

    Each result has ``image_id``, ``category_id``, ``bbox`` (the eight corner
    coordinates) and ``score``, in the order of the files and their lines.
    Raises :class:`ConvertError` naming the file and line of an unknown image or
    class, a line that is not ten numbers and names, or a missing file.
    """
    files = _result_files(results)
    dataset = _ground_truth(ground_truth)
    for key in ("images", "categories"):
        if not isinstance(dataset.get(key), list):
            raise ConvertError(f'the ground truth has no "{key}" list')
    image_ids: dict[str, int | None] = {}  # None: two images answer to the name
    for image in dataset["images"]:
        name = os.path.basename(str(image.get("file_name", "")))
        for key in {name, os.path.splitext(name)[0]}:
            image_ids[key] = None if key in image_ids else image["id"]
    category_ids = {str(c.get("name")): c["id"] for c in dataset["categories"]}

    out: list[dict[str, Any]] = []
    for path, cls in files:
        if cls is None:
            stem = os.path.splitext(os.path.basename(path))[0]
            cls = stem[len(RESULT_PREFIX) :] if stem.startswith(RESULT_PREFIX) else stem
        if cls not in category_ids:
            raise ConvertError(
                f"{path}: no class {cls!r} in the ground truth (a file's class is its "
                f"name, {RESULT_PREFIX}<class>.txt, or the key of a mapping {{class: file}})"
            )
        category_id = category_ids[cls]
        for number, line in enumerate(_lines(path), start=1):
            fields = line.split()
            if not fields:
                continue
            where = f"{path}:{number}"
            if len(fields) != 10:
                raise ConvertError(
                    f"{where}: expected 10 fields (image score x1 y1 x2 y2 x3 y3 x4 y4), "
                    f"got {len(fields)}"
                )
            if fields[0] not in image_ids:
                raise ConvertError(f"{where}: no image {fields[0]!r} in the ground truth")
            image_id = image_ids[fields[0]]
            if image_id is None:
                raise ConvertError(
                    f"{where}: image {fields[0]!r} names two images of the ground truth"
                )
            score = _number(fields[1], where, "score")
            corners = [_number(t, where, c) for t, c in zip(fields[2:], CORNERS)]
            out.append(
                {"image_id": image_id, "category_id": category_id, "bbox": corners, "score": score}
            )
    return out
