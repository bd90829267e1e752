"""Figures of an evaluation, drawn with matplotlib (the ``plot`` extra:
``pip install "tallyframe[plot]"``).

``pr_curves(E, path)``: the mean precision-recall curves AP@[.5:.95], AP50 and
AP75 beside the per-category AP bars, to a PNG. ``confusion_matrix(cm, path)``:
the matrix of ``tallyframe.analysis.confusion_matrix``. Both return the data they
drew, read back from the figure, and replace an existing file only once the new
one is complete.
"""

import io

import numpy as np

try:
    import matplotlib

    matplotlib.use("Agg", force=False)  # files only; no display needed
    from matplotlib.figure import Figure
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError('tallyframe.plot needs matplotlib: pip install "tallyframe[plot]"') from error

from tallyframe import report, summary

__all__ = ["confusion_matrix", "pr_curves"]

SIZE = (12.0, 5.0)  # inches
DPI = 100


def _save(figure, path):
    """The figure as a PNG at ``path``, replaced only once complete (an open
    file object is written as it is)."""
    if hasattr(path, "write"):
        figure.savefig(path, format="png")
        return
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    report.write_file(path, buffer.getvalue())


def pr_curves(E, path, area="all"):
    """Draw the PR curves of an accumulated ``COCOeval`` (area ``area``, the
    largest ``maxDets``) and its per-category AP bars into the PNG ``path``.

    Returns {"curves": {label: (recall, precision)}, "bars": {category name:
    AP}}, the arrays of the drawn lines and bars. A curve is the mean over the
    categories (and thresholds) with data at each recall threshold, as
    ``tallyframe.report.mean_curve`` gives it.
    """
    curves = report.pr_curves(E)
    thrs = curves["iou_thrs"]
    # a curve per AP row of the whole area: the IoU range, and each threshold set
    series = [
        (f"AP@[{thrs[0]:.2f}:{thrs[-1]:.2f}]" if row.iou is None else row.name, row.iou)
        for row in summary.CATEGORY.rows
        if row.ap and row.area == "all" and (row.iou is None or np.isclose(thrs, row.iou).any())
    ]
    figure = Figure(figsize=SIZE, dpi=DPI)
    left, right = figure.subplots(1, 2, gridspec_kw={"width_ratios": [1, 1.3]})
    for label, iou in series:
        precision = report.mean_curve(curves, iou=iou, area=area)
        ap = np.nanmean(precision) if np.isfinite(precision).any() else float("nan")
        left.plot(curves["rec_thrs"], precision, label=f"{label} = {ap:.3f}", gid=label)
    left.set(xlabel="recall", ylabel="precision", xlim=(0, 1), ylim=(0, 1.02))
    left.set_title(f"precision-recall, area {area}, maxDets {curves['max_det']}")
    left.grid(alpha=0.3)
    left.legend(loc="lower left")

    p = E.eval["params"]
    names, aps = [], []
    if p.useCats:
        for name, ap in report.category_ap(E, area):
            names.append(name)
            aps.append(ap)
    y = np.arange(len(names))
    right.barh(y, np.maximum(aps, 0), color="tab:blue")
    right.set_yticks(y, names, fontsize=max(4, min(9, 400 // max(len(names), 1))))
    right.invert_yaxis()
    right.set(xlabel=f"AP@[{thrs[0]:.2f}:{thrs[-1]:.2f}]", xlim=(0, 1))
    right.set_title("AP per category")
    right.grid(axis="x", alpha=0.3)
    figure.tight_layout()
    _save(figure, path)
    drawn = {
        "curves": {
            line.get_gid(): (np.asarray(line.get_xdata()), np.asarray(line.get_ydata()))
            for line in left.get_lines()
        },
        "bars": {name: float(patch.get_width()) for name, patch in zip(names, right.patches)},
    }
    return drawn


def confusion_matrix(cm, path):
    """Draw ``cm`` (from ``tallyframe.analysis.confusion_matrix``) as a heat map
    with its counts into the PNG ``path``; returns the drawn matrix."""
    matrix = np.asarray(cm["matrix"])
    n = max(matrix.shape)
    side = min(20.0, 3.0 + 0.45 * n)
    figure = Figure(figsize=(side, side), dpi=DPI)
    axes = figure.subplots()
    image = axes.imshow(np.log1p(matrix), cmap="Blues")
    axes.set_xticks(range(matrix.shape[1]), cm["columns"], rotation=90)
    axes.set_yticks(range(matrix.shape[0]), cm["rows"])
    axes.set(xlabel="detected category", ylabel="ground-truth category")
    if n <= 30:
        for (i, j), value in np.ndenumerate(matrix):
            if value:
                axes.text(j, i, str(value), ha="center", va="center", fontsize=7)
    figure.colorbar(image, ax=axes, label="log(1 + count)", shrink=0.7)
    figure.tight_layout()
    _save(figure, path)
    return np.expm1(np.asarray(image.get_array())).round().astype(np.int64)
