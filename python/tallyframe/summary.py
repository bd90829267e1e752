"""The summary numbers of every protocol: one table of rows, and their format.

Each protocol's summary is a table of ``Row``\\ s: the row's name (its key with
the protocol's default parameters: "AP50", "APs", "AR@100", "APr"), whether it
averages precision (AP) or recall (AR), its IoU threshold (None: the whole
range), its area label, how its cap is chosen from ``maxDets`` and, for LVIS, its
frequency group. Everything that shows summary numbers reads these tables: the
drop-ins' ``summarize()``, ``stats``, ``per_category()`` and ``results``, the
reports, the command line's JSON keys and table columns. A row added here is a
number added everywhere.

``plan(p)`` resolves a COCO table against the parameters actually set (custom
caps and area labels fall back as pycocotools' layout does), ``numbers`` gives
the values, ``keys`` their names, and ``line`` prints one of them character for
character as pycocotools does.
"""

from typing import NamedTuple

import numpy as np

# The tables (COCO, KEYPOINTS, LVIS, CATEGORY, PANOPTIC), HEADLINE and VOC_HEADLINE are read by name.
__all__ = [
    "Cap",
    "Number",
    "PanopticRow",
    "Row",
    "Table",
    "key",
    "keys",
    "line",
    "numbers",
    "panoptic_lines",
    "plan",
    "faster_table",
    "in_faster_stats",
    "table_for",
    "value",
    "voc_lines",
]


class Cap(NamedTuple):
    """How a row picks its cap from the sorted ``maxDets``: ``prefer`` when it is
    among them, else the cap at ``index`` (the last one when fewer are set; -1
    is the last); ``index`` None: always ``prefer``, set or not (its number is
    then -1)."""

    prefer: int | None
    index: int | None

    def pick(self, caps):
        """The cap of this rule among ``caps`` (ints), None when there are none."""
        if self.index is None:
            return self.prefer
        if not caps:
            return None
        if self.prefer is not None and self.prefer in caps:
            return self.prefer
        return caps[min(self.index, len(caps) - 1)]


class Row(NamedTuple):
    """One summary number: ``name`` (its key with the default parameters), AP or
    AR, IoU (None: the whole range), area label, cap rule (None: the protocol's
    one cap) and LVIS frequency group (None: every category)."""

    name: str
    ap: bool
    iou: float | None
    area: str
    cap: Cap | None
    group: str | None = None


class Table(NamedTuple):
    """A protocol's summary: its rows, in print order, whether the keys of
    recall rows carry the cap ("AR@100") or not ("AR"), and whether each row
    keeps its own area label whatever labels are set (``fixed``; a label that is
    not set gives -1) rather than falling back as pycocotools' layout does."""

    rows: tuple
    capped_keys: bool
    fixed: bool = False


#: The name of the headline number: AP over the IoU range, every area.
HEADLINE = "AP"

_LARGEST = Cap(None, 2)  # pycocotools' third cap, 100 by default

#: COCO bbox, segm and boundary: pycocotools' twelve numbers.
COCO = Table(
    (
        Row("AP", True, None, "all", Cap(100, 2)),
        Row("AP50", True, 0.5, "all", _LARGEST),
        Row("AP75", True, 0.75, "all", _LARGEST),
        Row("APs", True, None, "small", _LARGEST),
        Row("APm", True, None, "medium", _LARGEST),
        Row("APl", True, None, "large", _LARGEST),
        Row("AR@1", False, None, "all", Cap(None, 0)),
        Row("AR@10", False, None, "all", Cap(None, 1)),
        Row("AR@100", False, None, "all", _LARGEST),
        Row("ARs@100", False, None, "small", _LARGEST),
        Row("ARm@100", False, None, "medium", _LARGEST),
        Row("ARl@100", False, None, "large", _LARGEST),
    ),
    capped_keys=True,
)

_TOP = Cap(20, -1)  # keypoints: 20 when set, else the largest cap

#: COCO keypoints: pycocotools' ten numbers.
KEYPOINTS = Table(
    (
        Row("AP", True, None, "all", _TOP),
        Row("AP50", True, 0.5, "all", _TOP),
        Row("AP75", True, 0.75, "all", _TOP),
        Row("APm", True, None, "medium", _TOP),
        Row("APl", True, None, "large", _TOP),
        Row("AR", False, None, "all", _TOP),
        Row("AR50", False, 0.5, "all", _TOP),
        Row("AR75", False, 0.75, "all", _TOP),
        Row("ARm", False, None, "medium", _TOP),
        Row("ARl", False, None, "large", _TOP),
    ),
    capped_keys=False,
)

#: CrowdPose (iouType "keypoints_crowd", as xtcocotools has it): the keypoint
#: numbers on the whole area range, then the AP of the images of each crowd band
#: (their ``crowdIndex`` below 0.2, from 0.2 to below 0.8, and from 0.8), rounded
#: to four decimals; the band is the row's group.
CROWDPOSE = Table(
    (
        Row("AP", True, None, "all", _TOP),
        Row("AP50", True, 0.5, "all", _TOP),
        Row("AP75", True, 0.75, "all", _TOP),
        Row("AR", False, None, "all", _TOP),
        Row("AR50", False, 0.5, "all", _TOP),
        Row("AR75", False, 0.75, "all", _TOP),
        Row("AP", True, None, "all", _TOP, "easy"),
        Row("AP", True, None, "all", _TOP, "medium"),
        Row("AP", True, None, "all", _TOP, "hard"),
    ),
    capped_keys=False,
)

#: The crowd bands of ``CROWDPOSE``: (name, lowest crowdIndex, first above it).
CROWD_BANDS = (("easy", 0.0, 0.2), ("medium", 0.2, 0.8), ("hard", 0.8, float("inf")))

#: LVIS: lvis-api's thirteen numbers, at its one cap (300 by default).
LVIS = Table(
    (
        Row("AP", True, None, "all", None),
        Row("AP50", True, 0.5, "all", None),
        Row("AP75", True, 0.75, "all", None),
        Row("APs", True, None, "small", None),
        Row("APm", True, None, "medium", None),
        Row("APl", True, None, "large", None),
        Row("APr", True, None, "all", None, "r"),
        Row("APc", True, None, "all", None, "c"),
        Row("APf", True, None, "all", None, "f"),
        Row("AR@300", False, None, "all", None),
        Row("ARs@300", False, None, "small", None),
        Row("ARm@300", False, None, "medium", None),
        Row("ARl@300", False, None, "large", None),
    ),
    capped_keys=True,
)

_LAST = Cap(None, -1)

#: The numbers of one category (``COCOeval.per_category()``, the per-category
#: table), at the largest cap; an area label that is not set gives -1.
CATEGORY = Table(
    (
        Row("AP", True, None, "all", _LAST),
        Row("AP50", True, 0.5, "all", _LAST),
        Row("AP75", True, 0.75, "all", _LAST),
        Row("APs", True, None, "small", _LAST),
        Row("APm", True, None, "medium", _LAST),
        Row("APl", True, None, "large", _LAST),
        Row("AR", False, None, "all", _LAST),
    ),
    capped_keys=False,
)

#: YouTube-VIS (``tallyframe.ytvis``): COCO's twelve numbers at the labels and
#: caps the YouTube-VIS API asks for by name: the headline at a cap of 100 and
#: the sized rows at "small", "medium" and "large", set or not.
YTVIS = Table(
    (
        Row("AP", True, None, "all", Cap(100, None)),
        *COCO.rows[1:],
    ),
    capped_keys=True,
    fixed=True,
)

#: The two numbers ``tallyframe.explain`` gives of each AP definition: AP at IoU
#: 0.5 and AP over 0.50:0.95 (None for a definition with one threshold).
EXPLAIN_AP50 = "AP50"
EXPLAIN_AP = "AP50:95"

#: The VOC/DOTA summary's one number, the mean of the categories' APs
#: (``tallyframe.voc``): its key in the command line's JSON and its printed row.
VOC_HEADLINE = "mAP"
# faster-coco-eval's key of each row name: its sized rows are named by their area
# label ("AP_small"), its three recalls of the whole range by their place.
_FASTER_KEYS = {
    "AP": "AP_all",
    "AP50": "AP_50",
    "AP75": "AP_75",
    "AR@1": "AR_all",
    "AR@10": "AR_second",
    "AR@100": "AR_third",
    "AR": "AR_all",
    "AR50": "AR_50",
    "AR75": "AR_75",
    "APr": "APr",
    "APc": "APc",
    "APf": "APf",
}


def faster_table(iou_type, labels, frequency_groups=False):
    """faster-coco-eval's summary for ``iou_type`` over the area labels ``labels``:
    (Table, its keys in ``stats_as_dict`` order). Box, mask and boundary types
    print COCO's rows, one sized row per label other than "all", and the recall
    at IoU 0.5 and 0.75; with ``frequency_groups`` the AP of the LVIS frequency
    groups follows the AP rows (their keys come last). Keypoints print their own
    ten rows; "keypoints_crowd" the rows of ``CROWDPOSE`` (the bands' keys
    "AP_easy", "AP_medium", "AP_hard")."""
    sized = [label for label in labels if label != "all"]
    if iou_type == "keypoints_crowd":
        crowd = CROWDPOSE.rows
        return CROWDPOSE, [
            f"AP_{row.group}" if row.group else _FASTER_KEYS[row.name] for row in crowd
        ]
    if iou_type == "keypoints":
        base = KEYPOINTS.rows
        ap_rows = [row for row in base if row.ap and row.area == "all"]
        ar_rows = [row for row in base if not row.ap and row.area == "all"]
        rows = (
            ap_rows
            + [Row("AP", True, None, label, _TOP) for label in sized]
            + ar_rows
            + [Row("AR", False, None, label, _TOP) for label in sized]
        )
        table = Table(tuple(rows), capped_keys=False)
    else:
        whole_ap = [row for row in COCO.rows if row.ap and row.area == "all"]
        whole_ar = [row for row in COCO.rows if not row.ap and row.area == "all"]
        groups = [row._replace(cap=_LARGEST) for row in LVIS.rows if row.group]
        groups = groups if frequency_groups else []
        rows = (
            whole_ap
            + [Row("AP", True, None, label, _LARGEST) for label in sized]
            + groups
            + whole_ar
            + [Row("AR", False, None, label, _LARGEST) for label in sized]
            + [Row("AR50", False, 0.5, "all", _LARGEST), Row("AR75", False, 0.75, "all", _LARGEST)]
        )
        table = Table(tuple(rows), capped_keys=True)

    def name(row):
        if row.area != "all":
            return f"{'AP' if row.ap else 'AR'}_{row.area}"
        return _FASTER_KEYS[row.name]

    ordered = [row for row in table.rows if not row.group] + [r for r in table.rows if r.group]
    return table, [name(row) for row in ordered]


def in_faster_stats(row):
    """Whether faster-coco-eval's ``stats`` holds a row of ``faster_table``: all
    but the frequency groups and the recall at IoU 0.5 and 0.75 that its box,
    mask and boundary summaries add (pycocotools' twelve with the default ranges)."""
    return not row.group and row.name not in ("AR50", "AR75")


_SIZE_KEYS = {"small": "s", "medium": "m", "large": "l"}


def table_for(iou_type):
    """The COCO summary table of an iou type."""
    return KEYPOINTS if iou_type == "keypoints" else COCO


def crowd_line(iou_thrs, band, max_det, value):
    """One printed CrowdPose band line, as xtcocotools prints it ("type=  easy")."""
    return line(True, iou_thrs, None, band, max_det, value).replace("| area=", "| type=")


def line(ap, iou_thrs, iou, area_label, max_det, value):
    """One printed summary line, character for character as pycocotools prints it.

    ``ap`` is true for precision, ``iou`` one threshold or None for the whole
    range ``iou_thrs[0]:iou_thrs[-1]``.
    """
    title = "Average Precision" if ap else "Average Recall"
    kind = "(AP)" if ap else "(AR)"
    if iou is None:
        iou_text = f"{iou_thrs[0]:0.2f}:{iou_thrs[-1]:0.2f}"
    else:
        iou_text = f"{iou:0.2f}"
    return (
        f" {title:<18} {kind} @[ IoU={iou_text:<9} | area={area_label:>6s} | "
        f"maxDets={max_det:>3d} ] = {value:0.3f}"
    )


def value(precision_or_recall, iou_thrs, iou, area_index, max_index):
    """Mean of the valid (> -1) cells at one IoU (None: all), area and cap index;
    -1 when there is none. ``precision_or_recall`` has 5 or 4 axes."""
    s = precision_or_recall
    if area_index is None or max_index is None:
        return -1.0
    if iou is not None:
        thrs = np.asarray(iou_thrs, dtype=np.float64)
        t = np.where(iou == thrs)[0]
        if t.size == 0:  # thresholds computed another way, such as np.arange
            t = np.where(np.isclose(thrs, iou, rtol=0, atol=1e-9))[0]
        # A slice where one threshold matches: a view, not a copy of the array.
        s = s[t[0] : t[0] + 1] if t.size == 1 else s[t]
    # Views as well; the valid cells come out in the same order as pycocotools'
    # copies give them, so their mean is the same to the last bit.
    s = s[..., area_index, max_index]
    valid = s[s > -1]
    return -1.0 if valid.size == 0 else float(np.mean(valid))


def _whole(labels):
    return "all" if "all" in labels else (labels[0] if labels else None)


def plan(p, table=None):
    """[(row, area label, cap)] of the COCO summary of the parameters ``p``
    (default table: that of ``p.iouType``), from the caps and area labels that
    are set: when the table's size labels are not all set, its sized rows take
    the labels after the first, in order (None past the end); the whole-range
    rows take "all", else the first label."""
    table = table_for(p.iouType) if table is None else table
    caps = [int(m) for m in p.maxDets]
    if table.fixed:
        return [(row, row.area, row.cap.pick(caps)) for row in table.rows]
    labels = list(p.areaRngLbl)
    whole = _whole(labels)
    sized = list(dict.fromkeys(row.area for row in table.rows if row.area != "all"))
    if not set(sized) <= set(labels):
        fallback = (labels[1:] + [None] * len(sized))[: len(sized)]
        sized_label = dict(zip(sized, fallback))
    else:
        sized_label = {label: label for label in sized}
    return [
        (row, whole if row.area == "all" else sized_label[row.area], row.cap.pick(caps))
        for row in table.rows
    ]


class Number(NamedTuple):
    """A summary number: its row, the area label and cap it was taken at (None
    where none is set) and its value (-1 without data)."""

    row: Row
    area: str | None
    cap: int | None
    value: float


def numbers(precision, recall, p, table=None):
    """The ``Number``\\ s of the COCO summary of the ``precision`` and ``recall``
    arrays evaluated with the parameters ``p``."""
    labels = list(p.areaRngLbl)
    caps = [int(m) for m in p.maxDets]
    iou_thrs = np.asarray(p.iouThrs, dtype=np.float64)
    out = []
    for row, area, cap in plan(p, table):
        area_index = labels.index(area) if area in labels else None
        max_index = caps.index(cap) if cap in caps else None
        number = value(precision if row.ap else recall, iou_thrs, row.iou, area_index, max_index)
        out.append(Number(row, area, cap, number))
    return out


def key(table, row, area, whole, cap):
    """The name of ``row``'s number taken at the area label ``area`` (``whole``:
    the label of the whole range) and ``cap``: "AP50", "APs", "AR@100", "APr";
    an area other than COCO's sizes is named by its label, "AP[tiny]"; None for
    a sized row without an area label."""
    kind = "AP" if row.ap else "AR"
    if area == whole and row.area != "all" and not table.capped_keys:
        return row.name  # a sized row on the whole range's label keeps its own name
    if area == whole:
        name = kind + (f"{round(row.iou * 100)}" if row.iou is not None else "")
    elif area is None:
        return None
    else:
        name = kind + (_SIZE_KEYS[area] if area in _SIZE_KEYS else f"[{area}]")
    name += row.group or ""
    if table.capped_keys and not row.ap:
        name += f"@{cap or 0}"
    return name


def keys(p, table=None):
    """The names of the COCO summary numbers of the parameters ``p`` (the order
    of ``stats``), None for a row without an area label."""
    table = table_for(p.iouType) if table is None else table
    whole = _whole(list(p.areaRngLbl))
    return [key(table, row, area, whole, cap) for row, area, cap in plan(p, table)]


def voc_lines(names, npos, detections, recall, ap, mean, iou, interpolation):
    """The printed VOC/DOTA table: a title, one row per category (ground truths
    that are not difficult, detections, final recall, AP; "-" for a category
    without ground truth, which the mean leaves out) and the mean."""

    def number(x):
        return "-" if x != x else f"{x:.3f}"

    width = max([5, len(VOC_HEADLINE)] + [len(name) for name in names])
    rule = f"+-{'-' * width}-+--------+--------+--------+-------+"
    method = "11-point" if interpolation == "11point" else "all-point"
    out = [
        f"VOC AP at IoU > {iou:.2f}, {method} interpolation",
        rule,
        f"| {'class':<{width}} | {'gts':>6} | {'dets':>6} | {'recall':>6} | {'ap':>5} |",
        rule,
    ]
    for row in zip(names, npos, detections, recall, ap):
        name, gts, dets, rec, value_ = row
        out.append(
            f"| {name:<{width}} | {gts:>6} | {dets:>6} | {number(rec):>6} | {number(value_):>5} |"
        )
    out += [
        rule,
        f"| {VOC_HEADLINE:<{width}} | {'':>6} | {'':>6} | {'':>6} | {number(mean):>5} |",
        rule,
    ]
    return out


class PanopticRow(NamedTuple):
    """One line of the panoptic summary: its name and which categories it
    averages (``isthing`` True, False, or None for all)."""

    name: str
    isthing: bool | None


#: panopticapi's summary: PQ, SQ and RQ over all categories, things and stuff.
PANOPTIC = (PanopticRow("All", None), PanopticRow("Things", True), PanopticRow("Stuff", False))


def panoptic_lines(results):
    """The PQ/SQ/RQ table of ``pq_compute``'s results, as panopticapi prints it."""
    out = ["{:10s}| {:>5s}  {:>5s}  {:>5s} {:>5s}".format("", "PQ", "SQ", "RQ", "N")]
    out.append("-" * (10 + 7 * 4))
    for row in PANOPTIC:
        r = results[row.name]
        out.append(
            "{:10s}| {:5.1f}  {:5.1f}  {:5.1f} {:5d}".format(
                row.name, 100 * r["pq"], 100 * r["sq"], 100 * r["rq"], r["n"]
            )
        )
    return out
