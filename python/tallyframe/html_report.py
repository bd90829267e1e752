"""One self-contained HTML file that shows where a detector fails.

``build(evals)`` gathers the data of the page from evaluated ``COCOeval``
objects (the summary, the per-category table, the PR curves, the error analysis,
the confusion matrix and every image's verdicts); ``render(data)`` lays it into
one HTML file with its script and styles inline (no network, no server);
``write(path, evals)`` does both and replaces ``path`` only once complete.

Large columns travel as typed arrays (base64 of little-endian arrays) rather than
JSON objects, and the image browser keeps, per image and model, only the
detections scoring at least ``score_floor``, at most ``max_per_image`` of them
(both stated in the page). Masks travel as COCO compressed RLE strings that the
page decodes when it draws an image.

The page is drawn with plain SVG and canvas by the script in
``report_assets/``: no chart library to vendor, nothing to fetch, a few tens of
kB for the whole viewer.
"""

import base64
import html
import io
import json
import math
import mimetypes
import os
import time
from importlib import resources

import numpy as np

from tallyframe import __version__, analysis, report, summary
from tallyframe import bootstrap as intervals

__all__ = [
    "DEFAULT_MAX_PER_IMAGE",
    "DEFAULT_SCORE_FLOOR",
    "build",
    "render",
    "write",
]

#: Detections below this score are left out of the image browser.
DEFAULT_SCORE_FLOOR = 0.05
#: At most this many detections per image and model in the image browser.
DEFAULT_MAX_PER_IMAGE = 100
#: The longest side of an image embedded as a thumbnail.
THUMBNAIL_SIDE = 640

#: A detection's IoU travels as round(IoU * IOU_SCALE) in 16 bits.
IOU_SCALE = 65535

#: The detection verdicts in the page, by their code in the packed columns.
DT_TYPES = ("tp", "cls", "loc", "both", "dupe", "bkg", "ignored")
#: A ground truth's verdict: taken by a detection of its category; missed; not
#: taken but pointed at by a cls or loc detection; a crowd region or ignored.
GT_STATES = ("tp", "miss", "near", "ignored")


def _pack(values, dtype):
    """A column as {"t": type, "b": base64 of its little-endian bytes}."""
    array = np.ascontiguousarray(values, dtype=np.dtype(dtype).newbyteorder("<"))
    return {"t": np.dtype(dtype).name, "b": base64.b64encode(array.tobytes()).decode("ascii")}


def _keys(values):
    """Ids as an array that sorts and compares: integers as int64, anything
    else (string ids, the object arrays of mapped ids) as strings."""
    array = values if isinstance(values, np.ndarray) else np.asarray(list(values))
    if array.dtype.kind in "iub":
        return array.astype(np.int64, copy=False)
    if array.dtype.kind == "f" and not array.size:
        return array.astype(np.int64)
    if array.dtype == object and all(isinstance(v, (int, np.integer)) for v in array.tolist()):
        return array.astype(np.int64)
    return array.astype(str)


def _pack_ids(ids):
    """Ids for the page: a uint32 or float64 column while they are integers
    that fit, else a list of strings."""
    if ids.dtype.kind == "i" and (not ids.size or 0 <= ids.min() <= ids.max() < 2**32):
        return _pack(ids, np.uint32)
    if ids.dtype.kind == "i" and int(np.abs(ids).max()) < 2**53:
        return _pack(ids, np.float64)
    return {"list": [str(v) for v in ids.tolist()]}


def _index(values):
    """A lookup table of ``values`` for ``_lookup``."""
    order = np.argsort(values, kind="stable")
    return {"sorted": values[order], "order": order}


def _lookup(index, values):
    """The row of each of ``values`` in the indexed array; -1 where absent."""
    keys = index["sorted"]
    if not keys.size:
        return np.full(values.size, -1, dtype=np.int64)
    at = np.minimum(np.searchsorted(keys, values), keys.size - 1)
    return np.where(keys[at] == values, index["order"][at], -1)


def _index_type(count):
    """The smallest unsigned type that holds indexes below ``count``."""
    return np.uint16 if count <= 2**16 else np.uint32


def _check_evals(evals):
    if not evals:
        raise ValueError("a report needs at least one evaluation")
    first = evals[0]
    for E in evals:
        if hasattr(E, "lvis_gt"):
            raise ValueError("the HTML report takes COCO evaluations (COCOeval), not LVISEval")
        if not E.eval or getattr(E, "evaluator", None) is None:
            raise ValueError("each COCOeval must be evaluated and accumulated (natively) first")
        p = E._paramsEval
        if p.iouType not in analysis.IOU_TYPES:
            raise ValueError(
                f"the HTML report draws iouType {', '.join(analysis.IOU_TYPES)}, not {p.iouType!r}"
            )
        if not p.useCats:
            raise ValueError("the HTML report needs params.useCats = 1")
        q = first._paramsEval
        if (
            (E.cocoGt is not first.cocoGt and set(E.cocoGt.anns) != set(first.cocoGt.anns))
            or list(p.imgIds) != list(q.imgIds)
            or list(p.catIds) != list(q.catIds)
            or p.iouType != q.iouType
        ):
            raise ValueError(
                "the evaluations of one report must share the ground truth, images, "
                "categories and iou type"
            )


def _image_source(info, images, base, embed):
    """The page's reference to an image file: a path relative to the report's
    folder, or a data URI (a JPEG thumbnail when Pillow is there); None when
    the file is not found."""
    name = info.get("file_name")
    if images is None or not isinstance(name, str):
        return None
    path = os.path.join(images, name)
    if not os.path.isfile(path):
        return None
    if not embed:
        return os.path.relpath(path, base).replace(os.sep, "/")
    try:
        from PIL import Image

        with Image.open(path) as image:
            image = image.convert("RGB")
            image.thumbnail((THUMBNAIL_SIDE, THUMBNAIL_SIDE))
            buffer = io.BytesIO()
            image.save(buffer, format="JPEG", quality=80)
        data, kind = buffer.getvalue(), "image/jpeg"
    except ImportError:
        with open(path, "rb") as handle:
            data = handle.read()
        kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
    return f"data:{kind};base64," + base64.b64encode(data).decode("ascii")


def _rle(coco, ann):
    counts = coco.annToRLE(ann)["counts"]
    return counts.decode("ascii") if isinstance(counts, bytes) else str(counts)


def _geometry(coco, anns, masks):
    """(boxes (N, 4 or 5) float32, masks joined by spaces or None)."""
    width = 5 if anns and len(anns[0]["bbox"]) == 5 else 4
    boxes = np.array([a["bbox"] for a in anns], dtype=np.float32).reshape(-1, width)
    return boxes, (" ".join(_rle(coco, a) for a in anns) if masks else None)


def _ground_truth(E):
    """The ground truths the browser draws: those of the evaluated images and
    categories, by image."""
    p = E._paramsEval
    cats = set(p.catIds)
    return [
        a
        for image_id in p.imgIds
        for a in E.cocoGt.imgToAnns.get(image_id, [])
        if a["category_id"] in cats
    ]


def _model(E, errors, gt, gt_ids, image_ids, cat_index, floor, cap, masks):
    """The page's data of one evaluation."""
    lines, values = report.summary(E)
    n_images = image_ids["sorted"].size
    det = errors.detections
    image_of = _lookup(image_ids, _keys(det["image_id"]))
    score = np.asarray(det["score"], dtype=np.float64)
    code = {t: i for i, t in enumerate(DT_TYPES)}
    names = np.array(DT_TYPES)
    by_name = np.argsort(names)
    types = by_name[np.searchsorted(names, det["type"], sorter=by_name)].astype(np.uint8)
    wrong = (types != code["tp"]) & (types != code["ignored"])

    # Per image: what it costs, the score of each false positive plus one per miss.
    miss_image = _lookup(image_ids, _keys(errors.missed["image_id"]))
    cost = np.bincount(image_of[wrong], weights=score[wrong], minlength=n_images)
    cost += np.bincount(miss_image, minlength=n_images)
    errors_per_image = np.bincount(image_of[wrong], minlength=n_images)
    errors_per_image += np.bincount(miss_image, minlength=n_images)

    # The browser's detections: by image, best score first, above the floor, capped.
    order = np.lexsort((-score, image_of))
    first = np.searchsorted(image_of[order], np.arange(n_images))
    rank = np.arange(order.size) - first[image_of[order]]
    keep = order[(score[order] >= floor) & (rank < cap)]
    kept_images = image_of[keep]
    offsets = np.concatenate([[0], np.cumsum(np.bincount(kept_images, minlength=n_images))])
    dt_anns = [E.cocoDt.anns[int(i)] for i in np.asarray(det["dt_id"])[keep]]
    boxes, dt_masks = _geometry(E.cocoDt, dt_anns, masks)
    gt_row = _lookup(gt_ids, _keys(det["gt_id"])[keep])

    # Each ground truth's verdict.
    ids = gt["ids"]
    taken = _keys(det["gt_id"])[types == code["tp"]]
    state = np.full(ids.size, GT_STATES.index("near"), dtype=np.uint8)
    state[np.isin(ids, taken)] = GT_STATES.index("tp")
    state[np.isin(ids, _keys(errors.missed["gt_id"]))] = GT_STATES.index("miss")
    state[gt["crowd"]] = GT_STATES.index("ignored")

    # Per category: the count of each error type, and the AP each fix gains.
    K = cat_index["sorted"].size
    cat_of = _lookup(cat_index, _keys(det["category_id"]))
    miss_cat = _lookup(cat_index, _keys(errors.missed["category_id"]))
    per_category = {
        t: np.bincount(cat_of[types == code[t]], minlength=K).tolist() for t in DT_TYPES[:-1]
    }
    per_category["miss"] = np.bincount(miss_cat, minlength=K).tolist()

    curves = E.pr_curves()
    cm = analysis.confusion_matrix(E)
    return {
        "lines": lines,
        "summary": values,
        "rows": report.category_rows(E),
        "precision": _pack(curves["precision"], np.float32),
        "scores": _pack(curves["scores"], np.float32),
        "errors": {
            **errors.to_dict(),
            "per_category": per_category,
            "dAP_category": {fix: v.tolist() for fix, v in errors.dAP_category.items()},
        },
        "confusion": {"matrix": _pack(cm["matrix"], np.int32), "n": int(cm["matrix"].shape[0])},
        "image_cost": _pack(cost, np.float32),
        "image_errors": _pack(errors_per_image, np.int32),
        "dt": {
            "offsets": _pack(offsets, np.uint32),
            "cat": _pack(cat_of[keep], _index_type(K)),
            "score": _pack(score[keep], np.float32),
            "box": _pack(boxes, np.float32),
            "box_width": int(boxes.shape[1]) if boxes.ndim == 2 else 4,
            "type": _pack(types[keep], np.uint8),
            "gt": _pack(gt_row, np.int32),
            # shown with three decimals: 16 bits are plenty
            "iou": _pack(np.round(np.clip(det["iou"][keep], 0, 1) * IOU_SCALE), np.uint16),
            "ids": _pack_ids(_keys(det["dt_id"])[keep]),
            "masks": dt_masks,
            "count": int(keep.size),
            "evaluated": int(score.size),
        },
        "gt_state": _pack(state, np.uint8),
        "params": _params(E),
    }


def _params(E):
    p = E._paramsEval
    out = {
        "iou_type": p.iouType,
        "iou_thrs": [float(t) for t in p.iouThrs],
        "max_dets": [int(m) for m in p.maxDets],
        "area_rng": {label: [float(v) for v in r] for label, r in zip(p.areaRngLbl, p.areaRng)},
        "images": len(p.imgIds),
        "categories": len(p.catIds),
    }
    if p.iouType == "rotated":
        out["angle_unit"], out["angle_sense"] = p.angleUnit, p.angleSense
    return out


def build(
    evals,
    labels=None,
    *,
    images=None,
    base=".",
    embed_images=False,
    score_floor=DEFAULT_SCORE_FLOOR,
    max_per_image=DEFAULT_MAX_PER_IMAGE,
    timings=None,
    title="tallyframe report",
    bootstrap=0,
    seed=0,
    level=0.95,
):
    """The data of the page (a JSON-ready dict) of one or more evaluated
    ``COCOeval`` objects over the same ground truth, images and categories
    (bbox, segm or rotated, with categories).

    ``labels``: a name per evaluation (default: "model 1", ...). ``images``: a
    folder of the image files, referenced relative to the folder ``base`` of
    the report (or embedded as data URIs with ``embed_images``); without it an
    image is a blank canvas of its size. ``score_floor`` and ``max_per_image``
    choose the detections the image browser keeps. ``timings``: seconds per
    evaluation, shown in the page. ``bootstrap``: that many resamples of the
    images (``tallyframe.bootstrap``, with ``seed`` and ``level``) give each
    summary number its interval, and each later evaluation's difference to the
    first its paired interval and how often it wins; 0: no intervals.
    """
    evals = list(evals)
    _check_evals(evals)
    if not 0.0 <= float(score_floor) <= 1.0 or not np.isfinite(score_floor):
        raise ValueError(f"score_floor must be in [0, 1], got {score_floor!r}")
    if isinstance(max_per_image, bool) or not isinstance(max_per_image, int) or max_per_image < 0:
        raise ValueError(f"max_per_image must be a whole number >= 0, got {max_per_image!r}")
    labels = list(labels) if labels is not None else [f"model {i + 1}" for i in range(len(evals))]
    if len(labels) != len(evals):
        raise ValueError(f"{len(labels)} labels for {len(evals)} evaluations")
    start = time.perf_counter()
    first = evals[0]
    p = first._paramsEval
    gt_coco = first.cocoGt
    masks = p.iouType == "segm"

    img_ids = _keys(p.imgIds)
    image_ids = _index(img_ids)
    cat_ids = list(p.catIds)
    cat_index = _index(_keys(cat_ids))

    gt_anns = _ground_truth(first)
    gt_image = _lookup(image_ids, _keys([a["image_id"] for a in gt_anns]))
    gt_ids = _keys([a["id"] for a in gt_anns])
    gt_boxes, gt_masks = _geometry(gt_coco, gt_anns, masks)
    gt = {
        "ids": gt_ids,
        "crowd": np.array([bool(a.get("iscrowd", 0)) for a in gt_anns], dtype=bool),
    }
    gt_index = _index(gt_ids)
    # the ground truths by image: they are gathered image by image already
    gt_offsets = np.concatenate([[0], np.cumsum(np.bincount(gt_image, minlength=img_ids.size))])

    if isinstance(bootstrap, bool) or not isinstance(bootstrap, int) or bootstrap < 0:
        raise ValueError(f"bootstrap must be a whole number of resamples >= 0, got {bootstrap!r}")
    models = []
    for E, label in zip(evals, labels):
        errors = analysis.errors(E)
        model = _model(
            E, errors, gt, gt_index, image_ids, cat_index, score_floor, max_per_image, masks
        )
        model["label"] = str(label)
        if timings is not None:
            model["seconds"] = float(timings[len(models)])
        if bootstrap:
            model["intervals"] = intervals.bootstrap(E, bootstrap, seed, level).to_dict()
            if models:
                paired = intervals.paired_bootstrap(first, E, bootstrap, seed, level)
                model["paired"] = paired.to_dict()["delta"]
        models.append(model)

    infos = [gt_coco.imgs.get(i, {}) for i in p.imgIds]
    sources = [_image_source(info, images, base, embed_images) for info in infos]
    curves = first.pr_curves()
    data = {
        "title": str(title),
        "version": __version__,
        "created": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
        "options": {
            "score_floor": float(score_floor),
            "max_per_image": int(max_per_image),
            "images": None if images is None else str(images),
            "embed_images": bool(embed_images),
            "bootstrap": (
                {"resamples": bootstrap, "seed": int(seed), "level": float(level)}
                if bootstrap
                else None
            ),
        },
        "summary_keys": [k for k in summary.keys(p) if k is not None],
        "headline": summary.HEADLINE,
        "category_columns": report.category_columns(first),
        "iou_thrs": [float(t) for t in curves["iou_thrs"]],
        "rec_thrs": [float(r) for r in curves["rec_thrs"]],
        "area_labels": list(curves["area_labels"]),
        "max_det": int(curves["max_det"]),
        "categories": [
            {"id": c, "name": str(gt_coco.cats.get(c, {}).get("name", c))} for c in cat_ids
        ],
        "error_types": list(analysis.ERROR_TYPES),
        "dt_types": list(DT_TYPES),
        "iou_scale": IOU_SCALE,
        "gt_states": list(GT_STATES),
        "images": {
            "ids": _pack_ids(img_ids),
            "width": _pack([info.get("width", 0) or 0 for info in infos], np.float32),
            "height": _pack([info.get("height", 0) or 0 for info in infos], np.float32),
            "names": [str(info.get("file_name", "")) for info in infos],
            "sources": sources,
        },
        "gt": {
            "offsets": _pack(gt_offsets, np.uint32),
            "cat": _pack(
                _lookup(cat_index, _keys([a["category_id"] for a in gt_anns])),
                _index_type(len(cat_ids)),
            ),
            "box": _pack(gt_boxes, np.float32),
            "box_width": int(gt_boxes.shape[1]),
            "ids": _pack_ids(gt_ids),
            "area": _pack([a.get("area", 0.0) for a in gt_anns], np.float32),
            "masks": gt_masks,
        },
        "models": models,
    }
    data["build_seconds"] = time.perf_counter() - start
    return data


def _asset(name):
    return resources.files("tallyframe").joinpath("report_assets", name).read_text("utf-8")


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def _finite(value):
    """``value`` with NaN and infinite numbers as None (JSON has neither)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    if isinstance(value, np.floating):
        return _finite(float(value))
    return value


def _script_json(data):
    """JSON safe inside a <script> element: no "</" can close it."""
    text = json.dumps(_finite(data), separators=(",", ":"), allow_nan=False, default=_plain)
    return text.replace("</", "<\\/")


def render(data):
    """The HTML page of ``build``'s data: one file, script and styles inline."""
    return (
        "<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'>\n"
        f"<title>{html.escape(data['title'])}</title>\n"
        "<meta name='viewport' content='width=device-width, initial-scale=1'>\n"
        f"<style>{_asset('report.css')}</style></head><body>\n"
        f"{_asset('report.html')}\n"
        f"<script type='application/json' id='tf-data'>{_script_json(data)}</script>\n"
        f"<script>{_asset('report.js')}</script>\n</body></html>\n"
    )


def write(path, evals, labels=None, **options):
    """Build and render the report of ``evals`` (see ``build``) into the file
    ``path``, replaced only once complete; images are referenced relative to
    the folder of ``path``. Returns the data of the page."""
    options.setdefault("base", os.path.dirname(os.path.abspath(os.fspath(path))))
    data = build(evals, labels, **options)
    report.write_file(path, render(data))
    return data
