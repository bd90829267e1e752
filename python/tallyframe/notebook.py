"""The rich display of an evaluation in a notebook: ``COCOeval._repr_html_`` and
``LVISEval._repr_html_`` call ``evaluation_html``. It reads the evaluation's
arrays and the summary tables only, so that the drop-ins can import it.
"""

import html

import numpy as np

from tallyframe import summary

__all__ = ["evaluation_html"]


def _mean_over(precision, thrs, iou, area):
    """The mean precision (T, R, K, A) at each recall threshold over the curves
    with data at one area index: every IoU threshold or the one equal to ``iou``."""
    s = precision[..., area]
    if iou is not None:
        s = s[np.isclose(thrs, iou, rtol=0, atol=1e-9)]
    valid = s > -1
    count = valid.sum(axis=(0, 2))
    total = np.where(valid, s, 0.0).sum(axis=(0, 2))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(count > 0, total / np.maximum(count, 1), np.nan)


def _curve_svg(rec_thrs, curves, width=240, height=170):
    """A small inline SVG of ``curves`` ([(label, precision per recall threshold)])."""
    left, bottom, top, right = 30, 22, 6, 8
    w, h = width - left - right, height - top - bottom
    colours = ("#2563eb", "#dc2626", "#16a34a")
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'class="tallyframe-curve" role="img" aria-label="precision-recall curves">',
        f'<rect x="{left}" y="{top}" width="{w}" height="{h}" fill="none" stroke="#bbb"/>',
    ]
    for v in (0.0, 0.5, 1.0):
        y = top + (1 - v) * h
        parts.append(
            f'<text x="{left - 4}" y="{y + 3:.1f}" font-size="9" text-anchor="end">{v:g}</text>'
            f'<text x="{left + v * w:.1f}" y="{height - 10}" font-size="9" '
            f'text-anchor="middle">{v:g}</text>'
        )
    parts.append(
        f'<text x="{left + w / 2}" y="{height - 1}" font-size="9" text-anchor="middle">recall</text>'
    )
    for n, (label, precision) in enumerate(curves):
        points = " ".join(
            f"{left + r * w:.1f},{top + (1 - p) * h:.1f}"
            for r, p in zip(rec_thrs, precision)
            if np.isfinite(p)
        )
        colour = colours[n % len(colours)]
        if points:
            parts.append(
                f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="1.5">'
                f"<title>{html.escape(label)}</title></polyline>"
            )
        parts.append(
            f'<text x="{left + w - 2}" y="{top + 11 + 11 * n}" font-size="9" '
            f'text-anchor="end" fill="{colour}">{html.escape(label)}</text>'
        )
    parts.append("</svg>")
    return "".join(parts)


def evaluation_html(E):
    """Rich HTML of an accumulated ``COCOeval`` or ``LVISEval``: its summary
    numbers as a table beside a small SVG of its mean PR curves (AP over the
    IoU thresholds, AP50, AP75; area "all", the largest cap). None before
    ``accumulate()``, so that a notebook shows the plain repr."""
    if not getattr(E, "eval", None):
        return None
    if hasattr(E, "lvis_gt"):
        if not E.results:
            E.summarize()
        values = {k: float(v) for k, v in E.results.items()}
        p = E.params
        thrs, rec, labels = np.asarray(p.iou_thrs, float), p.rec_thrs, list(p.area_rng_lbl)
        precision = E.eval["precision"]
        kind = f"LVISEval ({p.iou_type})"
    else:
        p = E.eval["params"]
        numbers = summary.numbers(E.eval["precision"], E.eval["recall"], p)
        values = {k: float(n.value) for k, n in zip(summary.keys(p), numbers) if k is not None}
        thrs, rec, labels = np.asarray(p.iouThrs, float), p.recThrs, list(p.areaRngLbl)
        precision = E.eval["precision"][..., -1]
        kind = f"COCOeval ({p.iouType})"
    area = labels.index("all") if "all" in labels else 0
    # a curve per AP row of the whole area: the IoU range, and each threshold set
    curves = [
        (f"AP@[{thrs[0]:.2f}:{thrs[-1]:.2f}]" if row.iou is None else row.name, row.iou)
        for row in summary.CATEGORY.rows
        if row.ap and row.area == "all"
    ]
    drawn = [
        (label, _mean_over(precision, thrs, iou, area))
        for label, iou in curves
        if iou is None or np.isclose(thrs, iou, rtol=0, atol=1e-9).any()
    ]
    rows = "".join(
        f"<tr><td style='text-align:left'>{html.escape(str(k))}</td>"
        f"<td style='text-align:right'>{'-' if v == -1 else f'{v:.3f}'}</td></tr>"
        for k, v in values.items()
    )
    return (
        "<div class='tallyframe-summary' style='display:flex;gap:16px;align-items:flex-start'>"
        f"<table><caption>{html.escape(kind)}</caption>"
        f"<thead><tr><th>metric</th><th>value</th></tr></thead><tbody>{rows}</tbody></table>"
        f"{_curve_svg(rec, drawn)}</div>"
    )
