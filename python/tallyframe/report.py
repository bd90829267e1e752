"""Reports of an evaluation: summary numbers, the per-category table, PR curves.

``summary(E)`` gives the printed summary lines and the numbers by name for a
``COCOeval`` or an ``LVISEval``; ``category_rows(E)`` the per-category table,
best AP first; ``pr_curves(E)`` the precision-recall curves behind the AP.
``text_table``, ``csv_table`` and ``markdown_table`` lay rows out;
``write_file`` replaces a file only with complete contents.
"""

import contextlib
import csv
import io
import os
import stat
import tempfile

import numpy as np

from tallyframe import analysis
from tallyframe import summary as summary_rows

__all__ = [
    "category_ap",
    "category_columns",
    "category_rows",
    "csv_table",
    "markdown_table",
    "mean_curve",
    "pr_curves",
    "summary",
    "text_table",
    "write_file",
]

F1_IOU = 0.5  # the IoU of the TP/FP counts and the best F1


def _is_lvis(E):
    return hasattr(E, "lvis_gt")


# ---- Summary


def summary(E):
    """(printed lines, {name: value}) of an accumulated ``COCOeval`` (the twelve
    numbers of ``stats``, ten for keypoints) or an ``LVISEval`` (its results).
    The lines are what ``summarize()`` / ``print_results()`` print, less the
    rows of areas that are not set (fewer area ranges than the layout's)."""
    out = io.StringIO()
    if _is_lvis(E):
        if not E.results:
            E.summarize()
        with contextlib.redirect_stdout(out):
            E.print_results()
        values = {k: float(v) for k, v in E.results.items()}
        return out.getvalue().splitlines(), values
    verbose, E.verbose = E.verbose, True
    try:
        with contextlib.redirect_stdout(out):
            E.summarize()
    finally:
        E.verbose = verbose
    lines = out.getvalue().splitlines()
    crowd = getattr(E, "crowd_summary", False) and E.params.iouType == "keypoints"
    keys = summary_rows.keys(E.params, summary_rows.CROWDPOSE if crowd else None)
    kept = [i for i, key in enumerate(keys) if key is not None]
    if len(lines) == len(keys):
        lines = [lines[i] for i in kept]
    values = {keys[i]: float(E.stats[i]) for i in kept}
    return lines, values


# ---- Per-category table


# The per-category table's precision columns: the area-wide AP rows of one
# category's numbers; its recall columns are the AR of the whole range at each cap.
_CATEGORY_AP = [row for row in summary_rows.CATEGORY.rows if row.ap]
_RECALL = next(row for row in summary_rows.COCO.rows if not row.ap and row.area == "all")


def _recall_key(cap):
    return summary_rows.key(summary_rows.COCO, _RECALL, "all", "all", cap)


def category_columns(E):
    """The keys of ``category_rows(E)``, in table order."""
    if _is_lvis(E):
        recall = [_recall_key(E.params.max_dets)]
        group = ["freq"]
    else:
        recall = [_recall_key(int(m)) for m in E.params.maxDets]
        group = []
    return (
        ["category", "id"]
        + group
        + [row.name for row in _CATEGORY_AP]
        + recall
        + ["gt", "dt", "TP50", "FP50", "F1", "score@F1"]
    )


def _plain(value):
    """A NumPy scalar as the Python number it holds (ids from np.unique)."""
    return value.item() if isinstance(value, np.generic) else value


def _mean_valid(values):
    valid = values[values > -1]
    return float(valid.mean()) if valid.size else -1.0


def _best_f1(precision, scores, rec_thrs):
    """(max of 2PR/(P+R) over one curve, the score where it is reached); (-1,
    -1) for a curve without data."""
    valid = precision > -1
    if not valid.any():
        return -1.0, -1.0
    p, r = np.where(valid, precision, 0.0), np.asarray(rec_thrs, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        f1 = np.where(p + r > 0, 2 * p * r / (p + r), 0.0)
    best = int(np.argmax(f1))
    return float(f1[best]), float(scores[best]) if f1[best] > 0 else -1.0


def _counts(dets, gts, cat_ids):
    """Per category: (ground truths not ignored, detections evaluated, TP, FP)."""
    index = {c: k for k, c in enumerate(cat_ids)}
    K = len(cat_ids)

    def per_category(values, mask):
        ks = np.array([index.get(c, K) for c in values[mask].tolist()], dtype=np.int64)
        return np.bincount(ks, minlength=K + 1)[:K]

    gt_n = per_category(gts["category_id"], ~gts["ignore"])
    dt_n = per_category(dets["category_id"], np.ones(dets["dt_id"].size, bool))
    tp = per_category(dets["category_id"], (dets["gt_id"] >= 0) & ~dets["ignore"])
    fp = per_category(dets["category_id"], (dets["gt_id"] < 0) & ~dets["ignore"])
    return gt_n, dt_n, tp, fp


def category_rows(E):
    """One dict per category (keys of ``category_columns(E)``), best AP first:
    AP over the IoU thresholds, at 0.5 and 0.75, per area, AR at each cap (LVIS:
    its cap and the frequency group), the ground truths and detections counted,
    the true and false positives at IoU 0.5 (area "all", the largest cap) and the
    best F1 over the PR curve at IoU 0.5 ("F1") with the detection score where it
    is reached ("score@F1").
    -1 marks a number without data. Needs ``useCats=1``."""
    if _is_lvis(E):
        return _lvis_rows(E)
    if not E.eval:
        raise ValueError("run evaluate() and accumulate() first")
    p = E.eval["params"]
    if not p.useCats:
        raise ValueError("a per-category table needs params.useCats = 1")
    single = analysis.single_threshold(E, F1_IOU)
    dets, gts = analysis.verdicts(E, F1_IOU, single)
    cat_ids = list(p.catIds)
    gt_n, dt_n, tp, fp = _counts(dets, gts, cat_ids)
    by_category = E.per_category()
    recall = E.eval["recall"]
    thrs = np.asarray(p.iouThrs, dtype=np.float64)
    labels = list(p.areaRngLbl)
    whole = labels.index("all") if "all" in labels else 0
    top = len(p.maxDets) - 1
    caps = [int(m) for m in p.maxDets]

    rows = []
    for k, cat_id in enumerate(cat_ids):
        rk = recall[:, k : k + 1]
        f1, f1_score = _best_f1(
            single.eval["precision"][0, :, k, 0, top],
            single.eval["scores"][0, :, k, 0, top],
            p.recThrs,
        )
        numbers = by_category[cat_id]
        row = {
            "category": str(E.cocoGt.cats.get(cat_id, {}).get("name", cat_id)),
            "id": _plain(cat_id),
            **{row.name: numbers[row.name] for row in _CATEGORY_AP},
        }
        for m, cap in enumerate(caps):
            row[_recall_key(cap)] = summary_rows.value(rk, thrs, None, whole, m)
        row.update(
            gt=int(gt_n[k]),
            dt=int(dt_n[k]),
            TP50=int(tp[k]),
            FP50=int(fp[k]),
            F1=f1,
        )
        row["score@F1"] = f1_score
        rows.append(row)
    rows.sort(key=lambda r: -r[summary_rows.HEADLINE])  # stable: equal APs keep the id order
    return rows


def _lvis_rows(E):
    if not E.eval:
        raise ValueError("run evaluate() and accumulate() first")
    p = E.params
    evaluator = E.evaluator
    arrays = evaluator.run()
    thrs = np.asarray(p.iou_thrs, dtype=np.float64)
    t50 = int(np.argmin(np.abs(thrs - F1_IOU)))
    if abs(thrs[t50] - F1_IOU) > 1e-9:
        raise ValueError("the LVIS table needs 0.5 among the IoU thresholds")
    dets, gts = evaluator.per_instance(t50, 0, 2**62)
    cat_ids = list(p.cat_ids)
    gt_n, dt_n, tp, fp = _counts(dets, gts, cat_ids)
    precision, recall = arrays["precision"], arrays["recall"]
    labels = list(p.area_rng_lbl)
    cats = E.lvis_gt.cats
    rows = []
    for k, cat_id in enumerate(cat_ids):
        pk, rk = precision[:, :, k, :, 0], recall[:, k, :, 0]

        def ap(t=None, label="all", pk=pk):
            s = pk if t is None else pk[[int(np.argmin(np.abs(thrs - t)))]]
            return _mean_valid(s[..., labels.index(label)])

        f1, f1_score = _best_f1(
            precision[t50, :, k, 0, 0], arrays["scores"][t50, :, k, 0, 0], p.rec_thrs
        )
        rows.append(
            {
                "category": str(cats.get(cat_id, {}).get("name", cat_id)),
                "id": _plain(cat_id),
                "freq": cats.get(cat_id, {}).get("frequency", ""),
                **{row.name: ap(row.iou, row.area) for row in _CATEGORY_AP},
                _recall_key(p.max_dets): _mean_valid(rk[:, labels.index("all")]),
                "gt": int(gt_n[k]),
                "dt": int(dt_n[k]),
                "TP50": int(tp[k]),
                "FP50": int(fp[k]),
                "F1": f1,
                "score@F1": f1_score,
            }
        )
    rows.sort(key=lambda r: -r[summary_rows.HEADLINE])
    return rows


# ---- Precision-recall curves


def pr_curves(E):
    """The precision-recall curves of an accumulated ``COCOeval``, at its largest
    ``maxDets``: {"iou_thrs" (T,), "rec_thrs" (R,), "cat_ids" (K), "area_labels"
    (A), "max_det", "precision" (T, R, K, A), "scores" (T, R, K, A)}, copies of
    ``eval``; -1 marks a curve without ground truth (``E.pr_curves()``)."""
    return E.pr_curves()


def category_ap(E, area="all"):
    """[(category name, AP over the IoU thresholds)] of an accumulated
    ``COCOeval`` at one area label and the largest cap, best first; -1 for a
    category without ground truth."""
    curves = pr_curves(E)
    precision = curves["precision"][..., curves["area_labels"].index(area)]
    cats = E.cocoGt.cats if E.cocoGt is not None else {}
    out = []
    for k, cat_id in enumerate(curves["cat_ids"]):
        name = str(cats.get(cat_id, {}).get("name", cat_id))
        out.append((name, _mean_valid(precision[:, :, k])))
    out.sort(key=lambda item: -item[1])
    return out


def mean_curve(curves, iou=None, area="all", category=None):
    """The mean precision at each recall threshold over the curves with data:
    all IoU thresholds (or the one equal to ``iou``), all categories (or the one
    id ``category``), one area label. NaN where no curve has data."""
    precision = curves["precision"][..., curves["area_labels"].index(area)]
    if iou is not None:
        t = np.flatnonzero(np.isclose(curves["iou_thrs"], iou, rtol=0, atol=1e-9))
        if t.size == 0:
            raise ValueError(f"IoU {iou} is not among the thresholds")
        precision = precision[t]
    if category is not None:
        k = curves["cat_ids"].index(category)
        precision = precision[:, :, k : k + 1]
    valid = precision > -1
    count = valid.sum(axis=(0, 2))
    total = np.where(valid, precision, 0.0).sum(axis=(0, 2))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(count > 0, total / np.maximum(count, 1), np.nan)


# ---- Layout


def _cell(value, text):
    if isinstance(value, float):
        if text and value == -1.0:
            return "-"
        return f"{value:.3f}" if text else repr(value)
    return str(value)


def text_table(rows, columns):
    """Rows as an aligned text table: names left, numbers right."""
    cells = [[_cell(r[c], True) for c in columns] for r in rows]
    widths = [max([len(c)] + [len(row[i]) for row in cells]) for i, c in enumerate(columns)]
    numeric = [bool(rows) and not isinstance(rows[0][c], str) for c in columns]

    def line(values):
        return "  ".join(
            v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)
        ).rstrip()

    return "\n".join([line(columns), line(["-" * w for w in widths])] + [line(r) for r in cells])


def markdown_table(rows, columns):
    """Rows as a Markdown (GitHub) table."""
    numeric = [bool(rows) and not isinstance(rows[0][c], str) for c in columns]
    out = ["| " + " | ".join(columns) + " |"]
    out.append("|" + "|".join("---:" if n else "---" for n in numeric) + "|")
    for r in rows:
        out.append("| " + " | ".join(_cell(r[c], True) for c in columns) + " |")
    return "\n".join(out)


def csv_table(rows, columns):
    """Rows as CSV text with a header line; numbers at full precision, -1 where
    a number has no data."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for r in rows:
        writer.writerow([_cell(r[c], False) for c in columns])
    return out.getvalue()


# ---- Files


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_file(path, data):
    """Write ``data`` (str, as UTF-8, or bytes) to the file ``path`` through a
    temporary file in the same folder, renamed over ``path`` once complete: a
    failure leaves an existing file as it was and no temporary file behind.

    A link is followed (the file it points to is replaced); an existing file
    keeps its permission bits, a new one gets those the umask allows. A device
    or a pipe (``/dev/stdout``) is written in place. Raises ``OSError``.
    """
    if isinstance(data, str):
        data = data.encode("utf-8")
    path = os.fspath(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(path, "wb") as handle:
            handle.write(data)
        return
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, stat.S_IMODE(mode) if mode is not None else 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
