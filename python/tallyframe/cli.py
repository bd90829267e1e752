"""The ``tallyframe`` command: ``eval``, ``compare``, ``report``, ``demo`` and ``convert``.

Exit status 0 on success, 2 on a usage error (argparse's), 1 on bad input, with
one line on stderr naming the file (and, for JSON, the line and column). Input
warnings (``tallyframe.coco.InputWarning``) are one stderr line each.
"""

import argparse
import contextlib
import errno
import io
import json
import math
import os
import sys
import tempfile
import time
import warnings

import numpy as np

import tallyframe as tf
from tallyframe import analysis, convert, lvis, params, report, voc
from tallyframe.summary import HEADLINE

__all__ = ["build_parser", "main"]

FORMATS = ("text", "json", "csv", "markdown")
# Bounds of the numeric options: far past any real use, small enough that the
# engine's arrays and integers hold them.
MAX_IOU_THRS = 1000
MAX_CAP = 2**31 - 1
MAX_THREADS = 65536
PLOTS = ("pr_curves.png", "confusion_matrix.png")
ERROR_LEGEND = [  # what each row of the error table counts and fixes
    ("cls", "false positive on an object of another category, IoU >= 0.5"),
    ("loc", "false positive on an object of its category, 0.1 <= IoU < 0.5"),
    ("both", "false positive on an object of another category, 0.1 <= IoU < 0.5"),
    ("dupe", "false positive on an object of its category taken by a higher score"),
    ("bkg", "false positive on no object (IoU < 0.1 with every one)"),
    ("miss", "object that no detection found"),
    ("false_pos", "all false positives at once"),
    ("false_neg", "all objects left unmatched at once"),
]
ERROR_NOTE = "dAP50, dAP: what fixing them adds to AP at IoU 0.5 and to AP@[.5:.95]"


class InputError(Exception):
    """Bad input: reported as one line on stderr, exit status 1."""


def _spoken(names):
    """ "a, b or c"."""
    return " or ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


def _plural(count, noun, nouns=None):
    return f"{count} {noun if count == 1 else nouns or noun + 's'}"


# ---- Arguments


def _int_list(text, bound=MAX_CAP):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected integers separated by commas, got {text!r}"
        ) from None
    if not values or any(v < 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected non-negative integers, got {text!r}")
    if any(v > bound for v in values):
        raise argparse.ArgumentTypeError(f"expected integers up to {bound}, got {text!r}")
    return values


def _id_list(text):
    return _int_list(text, bound=2**63 - 1)


def _iou_thrs(text):
    """ "0.5:0.95:0.05" (start:stop:step, stop included) or "0.5,0.75"."""
    try:
        if ":" in text:
            start, stop, step = (float(v) for v in text.split(":"))
            if not step > 0 or not stop >= start:
                raise ValueError
            count = int(np.round((stop - start) / step)) + 1
            if count > MAX_IOU_THRS:
                raise argparse.ArgumentTypeError(
                    f"at most {MAX_IOU_THRS} IoU thresholds, got {count} from {text!r}"
                )
            values = np.linspace(start, stop, count)
        else:
            values = np.array([float(v) for v in text.split(",")])
    except (ValueError, OverflowError):
        raise argparse.ArgumentTypeError(
            f"expected start:stop:step or numbers separated by commas, got {text!r}"
        ) from None
    if values.size > MAX_IOU_THRS:
        raise argparse.ArgumentTypeError(
            f"at most {MAX_IOU_THRS} IoU thresholds, got {values.size}"
        )
    if values.size == 0 or not np.all((values >= 0) & (values <= 1)):
        raise argparse.ArgumentTypeError(f"IoU thresholds must lie in [0, 1], got {text!r}")
    return values


def _area_range(text):
    """name=lo:hi, areas in square pixels."""
    name, sep, bounds = text.partition("=")
    lo, sep2, hi = bounds.partition(":")
    try:
        if not (sep and sep2 and name):
            raise ValueError
        pair = [float(lo), float(hi)]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected name=lo:hi, got {text!r}") from None
    if not 0 <= pair[0] <= pair[1]:  # also refuses NaN
        raise argparse.ArgumentTypeError(f"expected 0 <= lo <= hi, got {text!r}")
    return name, pair


def _threads(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if not 1 <= n <= MAX_THREADS:
        raise argparse.ArgumentTypeError(
            f"expected a number of threads from 1 to {MAX_THREADS}, got {text!r}"
        )
    return n


EXIT_STATUS = """\
exit status:
  0  success
  1  bad input: one line on stderr, "tallyframe: error: FILE: message"
  2  a usage error: the usage and the error on stderr
"""


# xtcocotools' keypoint iou types: CrowdPose's summary and COCO-WholeBody's parts.
KEYPOINT_MODES = ("keypoints_crowd", *params.KEYPOINT_PARTS)


def _add_keypoint_options(parser):
    parser.add_argument(
        "--kpt-sigmas",
        metavar="FILE",
        help="the keypoints' sigmas: a JSON list, or an object from category id to each "
        "category's list (skeletons of their own) (default: COCO's 17 person sigmas)",
    )
    parser.add_argument(
        "--no-use-area",
        action="store_true",
        help="scale OKS by 0.53 of each ground truth's box area, as xtcocotools' "
        "use_area=False, which the area ranges then test too (default: its area)",
    )


def _keypoint_sigmas(args, parser):
    """The sigmas of --kpt-sigmas (a list or {category id: list}), or None."""
    path = getattr(args, "kpt_sigmas", None)
    if path is None:
        return None
    if not (args.iou_type.startswith("keypoints")):
        parser.error("--kpt-sigmas and --no-use-area are for keypoint iou types")
    document = _load_json(path)
    if isinstance(document, dict):
        try:
            return {int(key): value for key, value in document.items()}
        except ValueError:
            raise InputError(f"{path}: the keys of a sigma object must be category ids") from None
    if not isinstance(document, list):
        raise InputError(f"{path}: sigmas must be a JSON list or an object of lists")
    return document


def _add_eval_options(parser):
    parser.add_argument(
        "--iou-type",
        choices=params.IOU_TYPES + KEYPOINT_MODES,
        default="bbox",
        help="what to evaluate; keypoints_crowd is CrowdPose's summary, keypoints_body to "
        "keypoints_wholebody COCO-WholeBody's parts, as xtcocotools has them (default: bbox)",
    )
    _add_keypoint_options(parser)
    parser.add_argument(
        "--angle-unit",
        choices=params.ANGLE_UNITS,
        help="the unit of a rotated box's angle, for --iou-type rotated (default: degrees)",
    )
    parser.add_argument(
        "--angle-sense",
        choices=params.ANGLE_SENSES,
        help="the sense a rotated box's angle turns on screen: ccw, as detectron2, or cw, "
        "as OpenCV's minAreaRect and ultralytics' xywhr, for --iou-type rotated (default: ccw)",
    )
    parser.add_argument(
        "--lvis",
        action="store_true",
        help=f"the LVIS federated protocol ({_spoken(lvis.IOU_TYPES)}) instead of COCO's",
    )
    parser.add_argument(
        "--max-dets",
        type=_int_list,
        metavar="1,10,100",
        help="detection caps per image (default: 1,10,100; keypoints 20; LVIS one cap, 300)",
    )
    parser.add_argument(
        "--iou-thrs",
        type=_iou_thrs,
        metavar="0.5:0.95:0.05",
        help=f"IoU thresholds as start:stop:step (stop included) or a list 0.5,0.75; "
        f"at most {MAX_IOU_THRS} (default: 0.5:0.95:0.05)",
    )
    parser.add_argument(
        "--area-rng",
        type=_area_range,
        action="append",
        metavar="NAME=LO:HI",
        default=None,
        help="an area range in square pixels, repeated; replaces the COCO ranges "
        "(default: all=0:1e10 small=0:1024 medium=1024:9216 large=9216:1e10)",
    )
    parser.add_argument(
        "--img-ids",
        metavar="FILE",
        help="evaluate these image ids only: a JSON list or ids separated by white space "
        "or commas (default: every image of the ground truth)",
    )
    parser.add_argument(
        "--cat-ids",
        type=_id_list,
        metavar="1,2,3",
        help="evaluate these category ids only (default: every category)",
    )
    parser.add_argument(
        "--no-cats", action="store_true", help="match across categories (useCats = 0)"
    )
    parser.add_argument("--per-category", action="store_true", help="add the per-category table")
    parser.add_argument(
        "--format",
        choices=FORMATS,
        default="text",
        help="text, json, csv (one table: the summary, the per-category table or the "
        "error table) or markdown (default: text)",
    )
    parser.add_argument(
        "--out",
        metavar="FILE",
        help="write the report to FILE, replaced only once complete; never an input "
        "(default: standard output)",
    )
    parser.add_argument(
        "--threads",
        type=_threads,
        metavar="N",
        help="cap the engine's threads (default: every core)",
    )
    parser.add_argument(
        "--quiet", action="store_true", help="no progress lines on stderr (warnings stay)"
    )
    parser.add_argument(
        "--no-warnings",
        action="store_true",
        help="do not print input warnings (results on unknown categories, ...)",
    )
    parser.add_argument(
        "--errors",
        action="store_true",
        help=f"add the TIDE-style error analysis (COCO {_spoken(analysis.IOU_TYPES)}, with categories)",
    )


def _add_panoptic_options(parser):
    group = parser.add_argument_group(
        "panoptic quality",
        "GT and DT are then COCO panoptic JSON files, scored as panopticapi's pq_compute",
    )
    group.add_argument(
        "--panoptic", action="store_true", help="PQ, SQ and RQ of panoptic segmentations"
    )
    group.add_argument(
        "--gt-folder",
        metavar="DIR",
        help="the ground truth's PNG files (default: GT without .json)",
    )
    group.add_argument(
        "--dt-folder", metavar="DIR", help="the predictions' PNG files (default: DT without .json)"
    )


def build_parser():
    """(the ``tallyframe`` parser, {subcommand name: its parser})."""
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="tallyframe",
        description="COCO-protocol evaluation from the command line.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe eval instances_val.json detections.json --per-category
  tallyframe compare instances_val.json run_a.json run_b.json --format markdown
""",
    )
    parser.add_argument("--version", action="version", version=f"tallyframe {tf.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    evaluate = commands.add_parser(
        "eval",
        help="evaluate one result file",
        description="Evaluate one result file against a ground truth and print the summary.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe eval instances_val.json detections.json --errors --plot plots --format json --out report.json
  tallyframe eval --panoptic panoptic_val.json predictions.json --gt-folder panoptic_val --dt-folder predictions --per-category
""",
    )
    evaluate.add_argument("gt", metavar="GT", help="ground truth (COCO or LVIS JSON, or .json.gz)")
    evaluate.add_argument("dt", metavar="DT", help="results (a JSON list, or .json.gz)")
    _add_eval_options(evaluate)
    _add_trust_options(evaluate, compare=False)
    _add_voc_options(evaluate)
    evaluate.add_argument(
        "--ytvis",
        action="store_true",
        help="the YouTube-VIS protocol (video instance segmentation): GT a video dataset, "
        "DT results with a mask per frame, as in: tallyframe eval --ytvis valid.json "
        "results.json.gz --per-category (default: the COCO or LVIS protocol)",
    )
    evaluate.add_argument(
        "--plot",
        metavar="DIR",
        help="write DIR/pr_curves.png (with --errors also DIR/confusion_matrix.png); "
        "needs matplotlib (default: no plots)",
    )
    _add_panoptic_options(evaluate)

    compare = commands.add_parser(
        "compare",
        help="compare result files side by side",
        description="Evaluate each result file with the same options and print the numbers\n"
        "side by side with their differences to the first file. Takes the options\n"
        "of eval except --plot (draw each file with eval --plot).",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe compare instances_val.json run_a.json run_b.json --quiet
  tallyframe compare instances_val.json a/dt.json b/dt.json --per-category --errors --format json
""",
    )
    compare.add_argument("gt", metavar="GT", help="ground truth (COCO or LVIS JSON, or .json.gz)")
    compare.add_argument("dts", metavar="DT", nargs="+", help="two or more result files")
    _add_eval_options(compare)
    _add_trust_options(compare, compare=True)
    compare.add_argument("--plot", metavar="DIR", help=argparse.SUPPRESS)  # refused with a reason

    demo = commands.add_parser(
        "demo",
        help="evaluate the bundled sample dataset",
        description="Evaluate the sample dataset shipped in the package, bbox and segm.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe demo
  tallyframe demo --errors --format markdown
""",
    )
    demo.add_argument(
        "--format",
        choices=("text", "json", "markdown"),
        default="text",
        help="text, json or markdown (default: text)",
    )
    demo.add_argument("--errors", action="store_true", help="add the error analysis")
    demo.add_argument(
        "--threads",
        type=_threads,
        metavar="N",
        help="cap the engine's threads (default: every core)",
    )
    converters = _add_convert(commands, formatter)
    explained = _add_explain(commands, formatter)
    html = _add_report(commands, formatter)
    return parser, {
        "eval": evaluate,
        "compare": compare,
        "demo": demo,
        "explain": explained,
        "report": html,
        **converters,
    }


def _add_explain(commands, formatter):
    explained = commands.add_parser(
        "explain",
        help="COCO's, VOC's and ultralytics' AP of one result file, side by side",
        description="Compute several AP definitions of the same box results (COCO's AP and\n"
        "AP50, the VOC AP 11-point and all-point, ultralytics' mAP50 and mAP50-95)\n"
        "and list what makes them differ on these files.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe explain instances_val.json detections.json
  tallyframe explain instances_val.json detections.json --format json --out why.json
""",
    )
    explained.add_argument("gt", metavar="GT", help="ground truth (COCO JSON, or .json.gz)")
    explained.add_argument("dt", metavar="DT", help="box results (a JSON list, or .json.gz)")
    explained.add_argument(
        "--format", choices=("text", "json"), default="text", help="text or json (default: text)"
    )
    explained.add_argument("--out", metavar="FILE", help="write to FILE (default: stdout)")
    return explained


def _cmd_explain(args, parser):
    from tallyframe import explain

    gt = _load_json(args.gt)
    if not isinstance(gt, dict):
        raise InputError(f"{args.gt}: the ground truth must be a COCO dataset object")
    dt = _load_json(args.dt)
    if not isinstance(dt, list):
        raise InputError(f"{args.dt}: results must be a JSON list of detections")
    try:
        result = explain.explain(gt, dt)
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise InputError(f"{args.gt}, {args.dt}: cannot explain: {_describe(error)}") from None
    if args.format == "json":
        doc = {"tool": "tallyframe", "version": tf.__version__, "gt": args.gt, "dt": args.dt}
        doc.update(result.to_dict())
        text = json.dumps(doc, indent=2, allow_nan=False)
    else:
        text = str(result)
    _write(text, args.out)
    return 0


def _add_convert(commands, formatter):
    """The ``convert`` parser and its own subcommands, keyed "convert SOURCE"."""
    examples = """
examples:
  tallyframe convert dota train/labelTxt --images train/images --out train.json
  tallyframe convert dota-results train.json results/ --out train_results.json
"""
    parent = commands.add_parser(
        "convert",
        help="convert another dataset's files into COCO JSON",
        description="Convert a dataset's labels or results into COCO JSON: the ground truth\n"
        "first, then results against it, which give them its image and category ids.",
        formatter_class=formatter,
        epilog=EXIT_STATUS + examples,
    )
    sources = parent.add_subparsers(
        dest="source", required=True, metavar="SOURCE", help="what to convert"
    )
    dota = sources.add_parser(
        "dota",
        help="DOTA label files into a COCO ground truth",
        description="Read a folder of DOTA label files (one NAME.txt per image, one object a\n"
        "line: x1 y1 x2 y2 x3 y3 x4 y4 class [difficult]) into a COCO ground truth\n"
        "whose boxes are the eight corner coordinates (iou type rotated).",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe convert dota train/labelTxt --images train/images --out train.json
  tallyframe convert dota val/labelTxt --classes plane,ship,harbor --out val.json
""",
    )
    dota.add_argument("labels", metavar="LABEL_DIR", help="the folder of label files")
    dota.add_argument(
        "--images",
        metavar="DIR",
        help="the folder of the images, to take their file names, widths and heights "
        "(default: file names NAME.png, no sizes)",
    )
    dota.add_argument(
        "--classes",
        metavar="NAMES",
        help="the class names separated by commas, in the order of their ids; 'dota-v1' "
        "for DOTA v1.0's fifteen (default: the classes found, sorted)",
    )
    results = sources.add_parser(
        "dota-results",
        help="DOTA result files into COCO results",
        description="Read DOTA task 1 result files (Task1_<class>.txt, one detection a line:\n"
        "image score x1 y1 x2 y2 x3 y3 x4 y4) into a COCO results list, with the\n"
        "image and category ids of a converted ground truth.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe convert dota-results val.json results/ --out val_results.json
  tallyframe convert dota-results val.json Task1_plane.txt Task1_ship.txt --out dt.json
""",
    )
    results.add_argument(
        "gt", metavar="GT", help="the ground truth that tallyframe convert dota wrote"
    )
    results.add_argument(
        "results", metavar="RESULTS", nargs="+", help="result files, or folders of them"
    )
    for parser in (dota, results):
        parser.add_argument(
            "--out", metavar="FILE", help="write the JSON to FILE (default: standard output)"
        )
        parser.add_argument("--quiet", action="store_true", help="no summary line on stderr")
    return {"convert": parent, "convert dota": dota, "convert dota-results": results}


# ---- Loading and evaluating


def _one_line(error):
    if isinstance(error, MemoryError):
        return "not enough memory"
    return " ".join(str(error).split()) or type(error).__name__


def _describe(error):
    if isinstance(error, KeyError):
        return f"an annotation has no {error}"
    return _one_line(error)


def _file_error(path, error):
    """The InputError of a file that could not be read, whatever the reader
    raised (OSError, ValueError, EOFError, RecursionError, zlib.error, ...)."""
    if isinstance(error, OSError) and error.strerror:
        return InputError(f"{path}: {error.strerror}")
    return InputError(f"{path}: {_describe(error)}")


def _load_json(path):
    try:
        return tf.coco.read_json(path)
    except Exception as error:  # any reader's failure is the file's; InternalFaultError is not
        raise _file_error(path, error) from None


def _read_img_ids(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise _file_error(path, error) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError(
            f"{path}: not UTF-8 text (byte 0x{data[error.start]:02x} at offset {error.start})"
        ) from None
    try:
        values = (
            json.loads(text) if text.lstrip().startswith("[") else text.replace(",", " ").split()
        )
        ids = [int(v) for v in values]
    except (ValueError, TypeError, RecursionError) as error:
        raise InputError(f"{path}: image ids must be integers ({_one_line(error)})") from None
    if not ids:
        raise InputError(f"{path}: no image ids")  # else every number is -1
    for image_id in ids:
        if not -(2**63) <= image_id < 2**63:
            raise InputError(f"{path}: image id {image_id} is out of the 64-bit range")
    return ids


class Run:
    """One evaluated result file: the evaluator object and its timings."""

    def __init__(self, path, evaluator, seconds):
        self.path, self.E, self.seconds = path, evaluator, seconds
        self.errors = None


@contextlib.contextmanager
def _warnings_of(path, show):
    """Each warning raised inside as one stderr line naming ``path``; input
    warnings every time they are raised, not once per place."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", tf.InputWarning)
        try:
            yield
        finally:
            for warning in caught if show else ():
                _warn(path, _one_line(warning.message))


def _warn(path, message):
    print(f"tallyframe: warning: {path}: {message}", file=sys.stderr)


def _coco_gt(path, dataset):
    if not isinstance(dataset, dict):
        raise InputError(f"{path}: the ground truth must be a JSON object")
    for key in ("images", "annotations", "categories"):
        if not isinstance(dataset.get(key), list):
            raise InputError(f'{path}: the ground truth has no "{key}" list')
    try:
        return tf.COCO(dataset, verbose=False)
    except (KeyError, TypeError, ValueError) as error:
        raise InputError(f"{path}: not a COCO ground truth ({_one_line(error)})") from None


def _add_trust_options(parser, compare):
    """The options about the numbers themselves: ignore flags, ties, intervals."""
    parser.add_argument(
        "--use-ignore",
        action="store_true",
        help='honour each ground truth\'s own "ignore" flag (params.useIgnore = 1: '
        "ignored when ignore or iscrowd is set; default: iscrowd alone, as pycocotools)",
    )
    if not compare:
        parser.add_argument(
            "--ties",
            action="store_true",
            help="count the detections that share a score within their category (a "
            "warning when many do) and add the rank bounds: each number with tied true "
            "positives ranked last and first",
        )
    parser.add_argument(
        "--bootstrap",
        type=_resamples,
        metavar="N",
        help="add percentile intervals from N resamples of the images"
        + (
            " (compare: of each file's difference to the first, and how often it wins)"
            if compare
            else ""
        )
        + " (default: none; 1000 is usual)",
    )
    parser.add_argument("--seed", type=_seed, default=0, help="the bootstrap's seed (default: 0)")
    parser.add_argument(
        "--level",
        type=_level,
        default=0.95,
        help="the share of resamples an interval covers, for --bootstrap (default: 0.95)",
    )
    parser.add_argument(
        "--interval",
        choices=("percentile", "basic"),
        default="percentile",
        help="percentile intervals, or basic: reflected about the value, which corrects "
        "AP's resampling bias over many categories, for --bootstrap (default: percentile)",
    )


def _resamples(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _seed(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(f"expected an integer in [0, 2**64), got {text!r}")
    return value


def _level(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}")
    return value


def _check_trust_options(args, parser):
    asked = [
        option
        for option, given in (
            ("--use-ignore", getattr(args, "use_ignore", False)),
            ("--ties", getattr(args, "ties", False)),
            ("--bootstrap", getattr(args, "bootstrap", None)),
        )
        if given
    ]
    if asked and args.lvis:
        parser.error(f"{' and '.join(asked)} evaluate by the COCO protocol: drop --lvis")
    tables = [option for option in asked if option != "--use-ignore"]
    if tables and args.format == "csv":
        parser.error(
            f"--format csv writes one table: {' and '.join(tables)} write text, markdown or json"
        )


def _trust_sections(run, args, show):
    """Tie counts and rank bounds (--ties), intervals (--bootstrap): JSON parts
    and table sections of one evaluated file."""
    from tallyframe import bootstrap, ties

    doc, sections = {}, []
    if getattr(args, "ties", False):
        with _warnings_of(run.path, show):
            counts = ties.tie_counts(run.E)
        bounds = ties.rank_bounds(run.E)
        doc["ties"] = {
            "detections": counts.detections,
            "tied": counts.tied,
            "rank_bounds": {
                k: [lo, hi] for k, lo, hi in zip(bounds.keys, bounds.low, bounds.high) if k
            },
        }
        rows = [
            {"metric": k, "value": v, "ties last": lo, "ties first": hi}
            for k, v, lo, hi in zip(bounds.keys, bounds.value, bounds.low, bounds.high)
            if k
        ]
        title = (
            f"Ties: {counts.tied} of {counts.detections} detections ({counts.share:.1%}) share "
            "their score with another of their category. Rank bounds, with the matches "
            "held: tied true positives ranked last and first"
        )
        sections.append((title, rows))
    if getattr(args, "bootstrap", None):
        ci = bootstrap.bootstrap(run.E, args.bootstrap, args.seed, args.level, args.interval)
        doc["bootstrap"] = ci.to_dict()
        rows = [
            {"metric": k, "value": v, "low": lo, "high": hi, "bias": b}
            for k, v, lo, hi, b in zip(ci.keys, ci.value, ci.low, ci.high, ci.bias)
            if k
        ]
        title = (
            f"{args.level:.0%} {args.interval} intervals: bootstrap over images, "
            f"{args.bootstrap} resamples, seed {args.seed}"
        )
        sections.append((title, rows))
    return doc, sections


def _paired_sections(runs, names, keys, args):
    """--bootstrap of compare: each later file against the first on the same draws."""
    from tallyframe import bootstrap

    doc, sections = {}, []
    for run, name, key in zip(runs[1:], names[1:], keys[1:]):
        paired = bootstrap.paired_bootstrap(
            runs[0].E, run.E, args.bootstrap, args.seed, args.level, args.interval
        )
        doc[key] = paired.to_dict()
        rows = [
            {"metric": k, f"{name}-{names[0]}": d, "low": lo, "high": hi, "wins": w}
            for k, d, lo, hi, w in zip(
                paired.keys, paired.delta, paired.low, paired.high, paired.wins
            )
            if k
        ]
        title = (
            f"{name} - {names[0]}: {args.level:.0%} {args.interval} intervals of the difference "
            "and the share "
            f"of resamples where {name} is higher (paired bootstrap over images, "
            f"{args.bootstrap} resamples, seed {args.seed})"
        )
        sections.append((title, rows))
    return doc, sections


def _section_text(sections, fmt):
    out = []
    for title, rows in sections:
        heading = f"**{title}**" if fmt == "markdown" else title
        out.append(heading + "\n\n" + _tables(rows, list(rows[0]) if rows else [], fmt))
    return out


def _apply_params(p, args, img_ids):
    if args.max_dets:
        p.maxDets = list(args.max_dets)
    if args.iou_thrs is not None:
        p.iouThrs = args.iou_thrs
    if args.area_rng:
        p.areaRngLbl = [name for name, _ in args.area_rng]
        p.areaRng = [pair for _, pair in args.area_rng]
    if img_ids is not None:
        p.imgIds = img_ids
    if args.cat_ids:
        p.catIds = list(args.cat_ids)
    if args.no_cats:
        p.useCats = 0
    if getattr(args, "angle_unit", None):
        p.angleUnit = args.angle_unit
    if getattr(args, "angle_sense", None):
        p.angleSense = args.angle_sense


def _load_results(gt, gt_path, dt_path):
    """The results file ``dt_path`` read against ``gt`` (``COCO.loadRes``)."""
    results = _load_json(dt_path)
    if not isinstance(results, list):
        raise InputError(f"{dt_path}: results must be a JSON list of detections")
    try:
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            # an empty list: AP 0 is the answer
            warnings.filterwarnings("ignore", "loadRes: the result list is empty")
            return gt.loadRes(results)
    except tf.coco.ResultsError as error:
        raise InputError(
            f"{dt_path}: results made against another ground truth than {gt_path} "
            f"({_one_line(error)})"
        ) from None
    except (KeyError, TypeError, ValueError, IndexError, MemoryError) as error:
        raise InputError(f"{dt_path}: not COCO results ({_describe(error)})") from None


def _evaluate_coco(gt, gt_path, dt_path, args, img_ids):
    start = time.perf_counter()
    dt = _load_results(gt, gt_path, dt_path)
    sigmas = getattr(args, "keypoint_sigmas", None)
    use_area = not getattr(args, "no_use_area", False)
    try:
        E = tf.COCOeval(gt, dt, args.iou_type, sigmas, use_area, verbose=False)
        _apply_params(E.params, args, img_ids)
        if getattr(args, "use_ignore", False):
            E.params.useIgnore = 1
        E.evaluate()
        E.accumulate()
    except (KeyError, TypeError, ValueError, IndexError, OverflowError, MemoryError) as error:
        raise InputError(
            f"{gt_path}, {dt_path}: cannot evaluate {args.iou_type}: {_describe(error)}"
        ) from None
    return Run(dt_path, E, time.perf_counter() - start)


FREQUENCIES = ("r", "c", "f")


def _lvis_gt(path):
    try:
        gt = lvis.LVIS(path)
    except Exception as error:  # any reader's failure is the file's
        raise _file_error(path, error) from None
    for cat_id, cat in gt.cats.items():
        if cat.get("frequency") not in FREQUENCIES:
            found = "none" if "frequency" not in cat else repr(cat["frequency"])
            raise InputError(
                f'{path}: not an LVIS ground truth: category {cat_id} needs a "frequency" '
                f"of r, c or f, has {found}"
            )
    return gt


def _evaluate_lvis(gt, gt_path, dt_path, args, img_ids):
    start = time.perf_counter()
    cap = {"max_dets": args.max_dets[-1]} if args.max_dets else {}  # else LVISResults' default
    try:
        dt = lvis.LVISResults(gt, dt_path, **cap)
    except Exception as error:  # reading the file or its records
        raise _file_error(dt_path, error) from None
    try:
        E = lvis.LVISEval(gt, dt, args.iou_type)
        if img_ids is not None:
            E.params.img_ids = img_ids
        if args.cat_ids:
            E.params.cat_ids = list(args.cat_ids)
        if args.iou_thrs is not None:
            E.params.iou_thrs = args.iou_thrs
        E.evaluate()
        E.accumulate()
        E.summarize()
    except (KeyError, TypeError, ValueError, IndexError, AssertionError, MemoryError) as error:
        raise InputError(f"{dt_path}: {_describe(error)}") from None
    return Run(dt_path, E, time.perf_counter() - start)


def _check_ytvis_options(args, parser):
    if not getattr(args, "ytvis", False):
        if args.iou_type == "track":
            parser.error(
                "--iou-type track is the YouTube-VIS protocol: use tallyframe eval --ytvis"
            )
        return
    if args.iou_type not in ("bbox", "track"):
        parser.error("--ytvis evaluates track masks: drop --iou-type")
    for flag, given in (
        ("--lvis", args.lvis),
        ("--errors", args.errors),
        ("--plot", getattr(args, "plot", None)),
        ("--img-ids", args.img_ids),
        ("--angle-unit", getattr(args, "angle_unit", None)),
        ("--angle-sense", getattr(args, "angle_sense", None)),
        ("--voc-ap", getattr(args, "voc_ap", False)),
        ("--use-ignore", getattr(args, "use_ignore", False)),
        ("--ties", getattr(args, "ties", False)),
        ("--bootstrap", getattr(args, "bootstrap", None)),
    ):
        if given:
            parser.error(f"--ytvis takes no {flag}")
    if args.no_cats and args.per_category:
        parser.error("--per-category needs categories: drop --no-cats")
    args.iou_type = "track"


def _check_options(args, parser):
    if getattr(args, "no_use_area", False) and not args.iou_type.startswith("keypoints"):
        parser.error("--kpt-sigmas and --no-use-area are for keypoint iou types")
    args.keypoint_sigmas = _keypoint_sigmas(args, parser)
    _check_ytvis_options(args, parser)
    _check_trust_options(args, parser)
    angles = getattr(args, "angle_unit", None) or getattr(args, "angle_sense", None)
    if angles and args.iou_type != "rotated":
        parser.error("--angle-unit and --angle-sense are for --iou-type rotated")
    if args.lvis and args.iou_type not in lvis.IOU_TYPES:
        parser.error(f"--lvis evaluates {_spoken(lvis.IOU_TYPES)}, not {args.iou_type}")
    if args.lvis and (args.no_cats or args.area_rng):
        parser.error("--lvis takes neither --no-cats nor --area-rng")
    if args.no_cats and args.per_category:
        parser.error("--per-category needs categories: drop --no-cats")
    if args.errors and (args.lvis or args.no_cats):
        parser.error("--errors needs the COCO protocol with categories")
    if args.errors and args.iou_type not in analysis.IOU_TYPES:
        parser.error(f"--errors analyses {_spoken(analysis.IOU_TYPES)} results")
    if args.format == "csv" and args.errors and args.per_category:
        parser.error("--format csv writes one table: --per-category or --errors, not both")
    if getattr(args, "plot", None) and args.lvis:
        parser.error("--plot draws COCO evaluations only")


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):  # missing (an output not yet written), or an odd name
        return False


def _writable_folder(path, create):
    """Raise InputError unless files can be made in the folder of ``path``
    (``path`` itself when ``create``: the nearest folder that exists)."""
    folder = os.path.abspath(path) if create else os.path.dirname(os.path.abspath(path))
    while create and not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    if create and not os.path.isdir(folder):
        raise InputError(f"{path}: {os.strerror(errno.ENOTDIR)}")
    try:
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as error:
        raise _file_error(path, error) from None


def _check_outputs(args, inputs):
    """Before any work: an output that is an input (also through a link or
    another name) is refused, and its folder must take new files."""
    outputs = []
    if args.out:
        outputs.append(("--out", args.out))
    plot = getattr(args, "plot", None)
    if plot:
        outputs += [("--plot", os.path.join(plot, name)) for name in PLOTS]
    for option, path in outputs:
        for role, source in inputs:
            if _same_file(path, source):
                raise InputError(f"{path}: {option} is the same file as the {role} {source}")
    if args.out and os.path.isdir(args.out):
        raise InputError(f"{args.out}: {os.strerror(errno.EISDIR)}")
    if args.out and not _is_special(args.out):
        _writable_folder(args.out, create=False)
    if plot:
        _writable_folder(plot, create=True)


def _is_special(path):
    """A device or a pipe (``/dev/stdout``), written in place."""
    try:
        return not os.path.isfile(path) and os.path.exists(path)
    except (OSError, ValueError):
        return False


def _inputs(args, dt_paths):
    out = [("ground truth", args.gt)] + [("results", p) for p in dt_paths]
    if args.img_ids:
        out.append(("--img-ids file", args.img_ids))
    return out


def _evaluate_ytvis(args, dt_path, say):
    """One YouTube-VIS evaluation of ``dt_path`` against ``args.gt``."""
    from tallyframe import ytvis

    start = time.perf_counter()
    try:
        gt = ytvis.YTVOS(args.gt, verbose=False)
    except (KeyError, TypeError, ValueError, AssertionError) as error:
        raise InputError(
            f"{args.gt}: not a YouTube-VIS ground truth ({_one_line(error)})"
        ) from None
    except Exception as error:  # any reader's failure is the file's
        raise _file_error(args.gt, error) from None
    say(
        f"{args.gt}: {_plural(len(gt.vids), 'video')}, {_plural(len(gt.anns), 'annotation')}, "
        f"{_plural(len(gt.cats), 'category', 'categories')} "
        f"({time.perf_counter() - start:.2f} s)"
    )
    start = time.perf_counter()
    try:
        dt = gt.loadRes(dt_path)
    except tf.coco.ResultsError as error:
        raise InputError(
            f"{dt_path}: results made against another ground truth than {args.gt} "
            f"({_one_line(error)})"
        ) from None
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise InputError(f"{dt_path}: not YouTube-VIS results ({_describe(error)})") from None
    except Exception as error:
        raise _file_error(dt_path, error) from None
    try:
        E = ytvis.YTVOSeval(gt, dt, verbose=False)
        p = E.params
        if args.max_dets:
            p.maxDets = list(args.max_dets)
        if args.iou_thrs is not None:
            p.iouThrs = args.iou_thrs
        if args.area_rng:
            p.areaRngLbl = [name for name, _ in args.area_rng]
            p.areaRng = [pair for _, pair in args.area_rng]
        if args.cat_ids:
            p.catIds = list(args.cat_ids)
        if args.no_cats:
            p.useCats = 0
        E.evaluate()
        E.accumulate()
    except (KeyError, TypeError, ValueError, IndexError, OverflowError) as error:
        raise InputError(f"{args.gt}, {dt_path}: cannot evaluate: {_describe(error)}") from None
    run = Run(dt_path, E, time.perf_counter() - start)
    say(f"{dt_path}: {_plural(len(dt.anns), 'result')} evaluated in {run.seconds:.2f} s")
    return run


def _ytvis_output(run, args):
    """The report of a YouTube-VIS evaluation: the summary lines (or values)
    and, with --per-category, one row per category."""
    E = run.E
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        E.verbose = True
        E.summarize()
    values = E.summary()
    categories = None
    if args.per_category:
        categories = [
            {"category": numbers.pop("name"), "id": cat_id, **numbers}
            for cat_id, numbers in E.per_category().items()
        ]
        categories.sort(key=lambda row: -row[HEADLINE])
    fmt = args.format
    if fmt == "json":
        p = E.params
        doc = {
            "tool": "tallyframe",
            "version": tf.__version__,
            "gt": args.gt,
            "dt": run.path,
            "summary": values,
            "params": {
                "protocol": "ytvis",
                "iou_type": "track",
                "iou_thrs": [float(t) for t in p.iouThrs],
                "max_dets": [int(m) for m in p.maxDets],
                "area_rng": dict(zip(p.areaRngLbl, ([float(v) for v in r] for r in p.areaRng))),
                "use_cats": bool(p.useCats),
                "videos": len(p.vidIds),
                "categories": len(p.catIds),
            },
            "timings": {"evaluate_s": run.seconds},
        }
        if categories is not None:
            doc["per_category"] = categories
        return json.dumps(doc, indent=2, default=_json_value)
    columns = None if categories is None else list(categories[0]) if categories else ["category"]
    if fmt == "csv":
        if categories is not None:
            return _tables(categories, columns, fmt)
        return _tables([values], list(values), fmt)
    parts = []
    if fmt == "markdown":
        parts.append(report.markdown_table([_summary_row(values)], list(values)))
    else:
        parts.append(out.getvalue().rstrip("\n"))
    if categories is not None:
        parts.append(_tables(categories, columns, fmt))
    return "\n\n".join(parts)


def _evaluate_all(args, dt_paths, say):
    if args.threads:
        tf.set_num_threads(args.threads)
    img_ids = _read_img_ids(args.img_ids) if args.img_ids else None
    show = not args.no_warnings
    runs = []
    start = time.perf_counter()
    with _warnings_of(args.gt, show):
        if args.lvis:
            gt = _lvis_gt(args.gt)
            counts = len(gt.imgs), len(gt.anns), len(gt.cats)
        else:
            gt = _coco_gt(args.gt, _load_json(args.gt))
            counts = len(gt.imgs), len(gt.anns), len(gt.cats)
    say(
        f"{args.gt}: {_plural(counts[0], 'image')}, {_plural(counts[1], 'annotation')}, "
        f"{_plural(counts[2], 'category', 'categories')} "
        f"({time.perf_counter() - start:.2f} s)"
    )
    for path in dt_paths:
        with _warnings_of(path, show):
            if args.lvis:
                run = _evaluate_lvis(gt, args.gt, path, args, img_ids)
                say(f"{path}: evaluated in {run.seconds:.2f} s")
            else:
                run = _evaluate_coco(gt, args.gt, path, args, img_ids)
                count = len(run.E.cocoDt.anns)
                say(f"{path}: {_plural(count, 'result')} evaluated in {run.seconds:.2f} s")
            if args.errors:
                run.errors = analysis.errors(run.E)
        runs.append(run)
    return runs


# ---- Output


def _params_dict(E):
    if hasattr(E, "lvis_gt"):
        p = E.params
        return {
            "protocol": "lvis",
            "iou_type": p.iou_type,
            "iou_thrs": [float(t) for t in p.iou_thrs],
            "max_dets": int(p.max_dets),
            "area_rng": dict(zip(p.area_rng_lbl, ([float(v) for v in r] for r in p.area_rng))),
            "images": len(p.img_ids),
            "categories": len(p.cat_ids),
        }
    p = E.params
    return {
        "protocol": "coco",
        "iou_type": p.iouType,
        "iou_thrs": [float(t) for t in p.iouThrs],
        "max_dets": [int(m) for m in p.maxDets],
        "area_rng": dict(zip(p.areaRngLbl, ([float(v) for v in r] for r in p.areaRng))),
        "use_cats": bool(p.useCats),
        "images": len(p.imgIds),
        "categories": len(p.catIds),
    }


ERROR_TYPES = [name for name, _ in ERROR_LEGEND]


def _error_rows(errors):
    """The error table: each type with its count, then the two special fixes."""
    return [
        {
            "error": name,
            "count": errors.counts[name],
            "dAP50": errors.dAP_pos[name],
            "dAP": errors.dAP[name],
        }
        for name in ERROR_TYPES
    ]


ERROR_COLUMNS = ["error", "count", "dAP50", "dAP"]


def _tables(rows, columns, fmt):
    if fmt == "markdown":
        return report.markdown_table(rows, columns)
    if fmt == "csv":
        return report.csv_table(rows, columns).rstrip("\n")
    return report.text_table(rows, columns)


def _error_legend(fmt):
    if fmt == "markdown":
        return "\n".join(
            [f"- `{name}`: {text}" for name, text in ERROR_LEGEND] + [f"- {ERROR_NOTE}"]
        )
    width = max(len(name) for name in ERROR_TYPES)
    return "\n".join([f"{name.ljust(width)}  {text}" for name, text in ERROR_LEGEND] + [ERROR_NOTE])


def _error_section(rows, columns, fmt):
    """An error table and its legend (text and markdown)."""
    return _tables(rows, columns, fmt) + "\n\n" + _error_legend(fmt)


def _eval_output(run, args, categories):
    E, errors = run.E, run.errors
    lines, values = report.summary(E)
    fmt = args.format
    trust, sections = _trust_sections(run, args, not getattr(args, "no_warnings", False))
    if fmt == "json":
        doc = {
            "tool": "tallyframe",
            "version": tf.__version__,
            "gt": args.gt,
            "dt": run.path,
            "summary": values,
            "params": _params_dict(E),
            "timings": _timings(run),
        }
        if categories is not None:
            doc["per_category"] = categories
        if errors is not None:
            doc["errors"] = errors.to_dict()
        doc.update(trust)
        return json.dumps(doc, indent=2, default=_json_value)
    if fmt == "csv":
        if categories is not None:
            return _tables(categories, report.category_columns(E), fmt)
        if errors is not None:
            return _tables(_error_rows(errors), ERROR_COLUMNS, fmt)
        return _tables([values], list(values), fmt)
    parts = []
    if fmt == "markdown":
        parts.append(report.markdown_table([_summary_row(values)], list(_summary_row(values))))
    else:
        parts.append("\n".join(lines))
    if categories is not None:
        parts.append(_tables(categories, report.category_columns(E), fmt))
    if errors is not None:
        parts.append(_error_section(_error_rows(errors), ERROR_COLUMNS, fmt))
    parts += _section_text(sections, fmt)
    return "\n\n".join(parts)


def _timings(run):
    """Seconds from loading the results to the accumulated arrays, and the
    engine's phase timings where the evaluation ran natively."""
    out = {"evaluate_s": run.seconds}
    if run.E.evaluator is not None:
        out["engine"] = dict(run.E.evaluator.timings())
    return out


def _json_value(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def _summary_row(values):
    return {k: float(v) for k, v in values.items()}


def _write(text, out):
    if out:
        try:
            report.write_file(out, text + "\n")
        except OSError as error:
            raise _file_error(out, error) from None
    else:
        sys.stdout.write(text + "\n")


def _plot_module():
    try:
        from tallyframe import plot
    except ImportError:
        raise InputError("--plot needs matplotlib: pip install 'tallyframe[plot]'") from None
    return plot


def _plots(run, folder, say):
    plot = _plot_module()
    path = folder
    try:
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, PLOTS[0])
        plot.pr_curves(run.E, path)
        say(f"wrote {path}")
        if run.errors is not None:
            path = os.path.join(folder, PLOTS[1])
            plot.confusion_matrix(analysis.confusion_matrix(run.E), path)
            say(f"wrote {path}")
    except OSError as error:
        raise _file_error(path, error) from None


def _progress(args):
    if args.quiet:
        return lambda line: None
    return lambda line: print(line, file=sys.stderr)


def _add_voc_options(parser):
    parser.add_argument(
        "--voc-ap",
        action="store_true",
        help="the VOC/DOTA AP per category and its mean (the devkit's matching, "
        "difficult objects left out) instead of COCO's summary",
    )
    parser.add_argument(
        "--voc-iou",
        type=_voc_iou,
        metavar="0.5",
        help="the IoU a match must exceed, for --voc-ap (default: 0.5)",
    )
    parser.add_argument(
        "--voc-interpolation",
        choices=voc.INTERPOLATIONS,
        help="11point (VOC2007, DOTA) or all (VOC2010 on), for --voc-ap (default: 11point)",
    )


def _voc_iou(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"expected a number in [0, 1], got {text!r}")
    return value


# COCO's options that the VOC/DOTA AP has no use for.
VOC_REFUSED = ("lvis", "no_cats", "per_category", "errors", "plot", "max_dets", "iou_thrs",
               "area_rng", "use_ignore", "ties", "bootstrap")  # fmt: skip


def _cmd_voc(args, parser):
    if not args.voc_ap:
        parser.error("--voc-iou and --voc-interpolation need --voc-ap")
    refused = [f"--{name.replace('_', '-')}" for name in VOC_REFUSED if getattr(args, name)]
    if refused:
        parser.error(f"--voc-ap takes none of {', '.join(refused)}")
    if args.format not in ("text", "json"):
        parser.error("--voc-ap writes --format text or json")
    _check_options(args, parser)
    _check_outputs(args, _inputs(args, [args.dt]))
    say = _progress(args)
    if args.threads:
        tf.set_num_threads(args.threads)
    img_ids = _read_img_ids(args.img_ids) if args.img_ids else None
    show = not args.no_warnings
    with _warnings_of(args.gt, show):
        gt = _coco_gt(args.gt, _load_json(args.gt))
    start = time.perf_counter()
    with _warnings_of(args.dt, show):
        dt = _load_results(gt, args.gt, args.dt)
        angles = {}
        if args.angle_unit:
            angles["angle_unit"] = args.angle_unit
        if args.angle_sense:
            angles["angle_sense"] = args.angle_sense
        try:
            result = voc.voc_ap(
                gt,
                dt,
                args.iou_type,
                iou=0.5 if args.voc_iou is None else args.voc_iou,
                interpolation=args.voc_interpolation or "11point",
                img_ids=img_ids,
                cat_ids=list(args.cat_ids) if args.cat_ids else None,
                **angles,
            )
        except (KeyError, TypeError, ValueError, IndexError, OverflowError) as error:
            raise InputError(
                f"{args.gt}, {args.dt}: cannot evaluate {args.iou_type}: {_describe(error)}"
            ) from None
    say(f"{args.dt}: VOC AP in {time.perf_counter() - start:.2f} s")
    if args.format == "json":
        doc = {"tool": "tallyframe", "version": tf.__version__, "gt": args.gt, "dt": args.dt}
        doc.update(iou_type=args.iou_type, **result.to_dict())
        text = json.dumps(doc, indent=2, allow_nan=False)
    else:
        text = "\n".join(result.lines())
    _write(text, args.out)
    return 0


# Options of the COCO protocols that panoptic quality has no use for.
_NOT_PANOPTIC = {
    "--lvis": "lvis",
    "--max-dets": "max_dets",
    "--iou-thrs": "iou_thrs",
    "--area-rng": "area_rng",
    "--img-ids": "img_ids",
    "--cat-ids": "cat_ids",
    "--no-cats": "no_cats",
    "--errors": "errors",
    "--plot": "plot",
    "--angle-unit": "angle_unit",
    "--angle-sense": "angle_sense",
}


def _cmd_eval_panoptic(args, parser):
    from tallyframe import panoptic, summary

    for option, name in _NOT_PANOPTIC.items():
        if getattr(args, name, None):
            parser.error(f"--panoptic takes no {option}")
    gt_folder = args.gt_folder or args.gt.replace(".json", "")
    dt_folder = args.dt_folder or args.dt.replace(".json", "")
    _check_outputs(args, [("ground truth", args.gt), ("results", args.dt)])
    if args.threads:
        tf.set_num_threads(args.threads)
    say = _progress(args)
    start = time.perf_counter()
    try:
        counts, cats = panoptic.tally_files(args.gt, args.dt, gt_folder, dt_folder)
    except OSError as error:
        if not error.filename:
            raise InputError(str(error)) from None
        raise _file_error(error.filename, error) from None
    except (ValueError, KeyError, TypeError) as error:
        raise InputError(_describe(error)) from None
    results = counts.results(cats)
    seconds = time.perf_counter() - start
    say(f"panoptic: {len(cats)} categories in {seconds:.2f} s")
    rows = None
    if args.per_category:
        rows = [
            {
                "category": cats[label].get("name", str(label)),
                "id": label,
                "isthing": int(cats[label].get("isthing", 0) == 1),
                "PQ": float(numbers["pq"]),
                "SQ": float(numbers["sq"]),
                "RQ": float(numbers["rq"]),
            }
            for label, numbers in results["per_class"].items()
        ]
    groups = [
        {
            "group": row.name,
            "PQ": results[row.name]["pq"],
            "SQ": results[row.name]["sq"],
            "RQ": results[row.name]["rq"],
            "N": results[row.name]["n"],
        }
        for row in summary.PANOPTIC
    ]
    if args.format == "json":
        doc = {
            "tool": "tallyframe",
            "version": tf.__version__,
            "gt": args.gt,
            "dt": args.dt,
            "gt_folder": gt_folder,
            "dt_folder": dt_folder,
            "summary": {row.name: results[row.name] for row in summary.PANOPTIC},
            "timings": {"evaluate_s": seconds},
        }
        if rows is not None:
            doc["per_category"] = rows
        text = json.dumps(doc, indent=2, default=_json_value)
    elif args.format == "csv":
        text = (
            _tables(rows, list(rows[0]) if rows else [], "csv")
            if rows is not None
            else (_tables(groups, list(groups[0]), "csv"))
        )
    else:
        parts = [
            "\n".join(summary.panoptic_lines(results))
            if args.format == "text"
            else _tables(groups, list(groups[0]), args.format)
        ]
        if rows:
            parts.append(_tables(rows, list(rows[0]), args.format))
        text = "\n\n".join(parts)
    _write(text, args.out)
    return 0


def _cmd_eval(args, parser):
    if args.panoptic:
        return _cmd_eval_panoptic(args, parser)
    if args.gt_folder or args.dt_folder:
        parser.error("--gt-folder and --dt-folder are for --panoptic")
    if args.voc_ap or args.voc_iou is not None or args.voc_interpolation:
        return _cmd_voc(args, parser)
    _check_options(args, parser)
    if args.plot:
        _plot_module()  # before the work, so a missing extra costs nothing
    _check_outputs(args, _inputs(args, [args.dt]))
    say = _progress(args)
    if getattr(args, "ytvis", False):
        if args.threads:
            tf.set_num_threads(args.threads)
        _write(_ytvis_output(_evaluate_ytvis(args, args.dt, say), args), args.out)
        return
    (run,) = _evaluate_all(args, [args.dt], say)
    categories = report.category_rows(run.E) if args.per_category else None
    _write(_eval_output(run, args, categories), args.out)
    if args.plot:
        _plots(run, args.plot, say)
    return 0


def _labels(paths):
    """Short distinct column labels: the fewest trailing path components that
    tell the files apart; a file given again gets "#2", "#3", ..."""
    parts = [os.path.normpath(p).split(os.sep) for p in paths]
    distinct = {tuple(p) for p in parts}
    depth = 1
    while len({tuple(p[-depth:]) for p in distinct}) < len(distinct):
        depth += 1
    return _numbered(["/".join(p[-depth:]) for p in parts])


def _numbered(names):
    """``names`` with the second, third, ... occurrence of a name marked "#2", "#3"."""
    seen = {}
    out = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        out.append(name if seen[name] == 1 else f"{name}#{seen[name]}")
    return out


def _cmd_compare(args, parser):
    _check_options(args, parser)
    if args.plot:
        parser.error("compare draws no plots: run eval --plot for each file")
    if len(args.dts) < 2:
        parser.error("compare needs at least two result files")
    _check_outputs(args, _inputs(args, args.dts))
    say = _progress(args)
    runs = _evaluate_all(args, args.dts, say)
    _check_same_images(runs, not args.no_warnings)
    names = _labels([r.path for r in runs])
    keys = _numbered([r.path for r in runs])  # JSON keys: the paths as given
    summaries = [report.summary(r.E)[1] for r in runs]
    rows = []
    for key in summaries[0]:
        row = {"metric": key}
        for name, values in zip(names, summaries):
            row[name] = values[key]
        for name, values in zip(names[1:], summaries[1:]):
            row[f"{name}-{names[0]}"] = _delta(values[key], summaries[0][key])
        rows.append(row)
    columns = list(rows[0])
    categories = None
    if args.per_category:
        per_run = [{r["id"]: r for r in report.category_rows(run.E)} for run in runs]
        categories = []
        for cat_id, first in per_run[0].items():  # best AP of the first file first
            row = {"category": first["category"], "id": cat_id}
            for name, table in zip(names, per_run):
                row[f"{HEADLINE} {name}"] = table[cat_id][HEADLINE]
            for name, table in zip(names[1:], per_run[1:]):
                row[f"d{HEADLINE} {name}"] = _delta(table[cat_id][HEADLINE], first[HEADLINE])
            categories.append(row)
    errors = None
    if args.errors:
        errors = []
        for name, *per_file in zip(ERROR_TYPES, *(_error_rows(r.errors) for r in runs)):
            row = {"error": name}
            for column in ERROR_COLUMNS[1:]:
                for label, numbers in zip(names, per_file):
                    row[f"{column} {label}"] = numbers[column]
            errors.append(row)
    paired, sections = _paired_sections(runs, names, keys, args) if args.bootstrap else ({}, [])
    if args.format == "json":
        doc = {
            "tool": "tallyframe",
            "version": tf.__version__,
            "gt": args.gt,
            "dt": [r.path for r in runs],
            "summaries": dict(zip(keys, summaries)),
            "params": _params_dict(runs[0].E),
            "timings": {key: _timings(r) for key, r in zip(keys, runs)},
        }
        if categories is not None:
            doc["per_category"] = categories
        if errors is not None:
            doc["errors"] = {key: r.errors.to_dict() for key, r in zip(keys, runs)}
        if paired:
            doc["bootstrap"] = paired
        text = json.dumps(doc, indent=2, default=_json_value)
    elif args.format == "csv":
        if categories is not None:
            text = _tables(categories, list(categories[0]) if categories else [], "csv")
        elif errors is not None:
            text = _tables(errors, list(errors[0]), "csv")
        else:
            text = _tables(rows, columns, "csv")
    else:
        parts = [_tables(rows, columns, args.format)]
        if categories is not None:
            parts.append(
                _tables(categories, list(categories[0]) if categories else [], args.format)
            )
        if errors is not None:
            parts.append(_error_section(errors, list(errors[0]), args.format))
        parts += _section_text(sections, args.format)
        text = "\n\n".join(parts)
    _write(text, args.out)
    return 0


def _delta(value, base):
    return value - base if value > -1 and base > -1 else -1.0


def _check_same_images(runs, show):
    """Result files of one ground truth: each file's images are in it (loadRes
    checks that); files whose image sets differ are compared with a warning."""
    if hasattr(runs[0].E, "lvis_gt"):
        return
    sets = [{a["image_id"] for a in r.E.cocoDt.anns.values()} for r in runs]
    for run, images in zip(runs[1:], sets[1:]):
        if images != sets[0] and show:
            _warn(
                run.path,
                f"results for {_plural(len(images), 'image')}, {runs[0].path} for {len(sets[0])}",
            )


def _cmd_demo(args, parser):
    from tallyframe import sample

    if args.threads:
        tf.set_num_threads(args.threads)
    gt_path, dt_path = sample.paths()
    print(f"tallyframe {tf.__version__}: the bundled sample dataset", file=sys.stderr)
    print(f"  {gt_path}\n  {dt_path}", file=sys.stderr)
    gt = _coco_gt(gt_path, _load_json(gt_path))
    parts = []
    for iou_type in ("bbox", "segm"):
        ns = argparse.Namespace(
            iou_type=iou_type,
            max_dets=None,
            iou_thrs=None,
            area_rng=None,
            cat_ids=None,
            no_cats=False,
            no_warnings=False,
            format=args.format,
            gt=gt_path,
        )
        run = _evaluate_coco(gt, gt_path, dt_path, ns, None)
        if args.errors:
            run.errors = analysis.errors(run.E)
        body = _eval_output(run, ns, report.category_rows(run.E))
        if args.format in ("text", "markdown"):
            title = (
                f"{iou_type}: {_plural(len(gt.imgs), 'image')}, "
                f"{_plural(len(gt.anns), 'ground truth', 'ground truths')}, "
                f"{_plural(len(run.E.cocoDt.anns), 'result')}, evaluated in {run.seconds:.3f} s"
            )
            body = (f"## {title}" if args.format == "markdown" else f"== {title}") + "\n\n" + body
        parts.append(json.loads(body) if args.format == "json" else body)
    if args.format == "json":
        _write(json.dumps(dict(zip(("bbox", "segm"), parts)), indent=2), None)
    else:
        _write("\n\n".join(parts), None)
    return 0


def _read_files(role, path, takes):
    """(role, file) of every file of the folder ``path`` that the converter reads
    (``takes(name)``), or of ``path`` itself: the inputs an output must not replace."""
    if not os.path.isdir(path):
        return [(role, path)]
    try:
        names = sorted(os.listdir(path))
    except OSError:
        return [(role, path)]  # the converter says why
    return [(role, os.path.join(path, name)) for name in names if takes(name)]


def _cmd_convert(args, parser):
    say = _progress(args)
    if args.source == "dota":
        inputs = _read_files("label file", args.labels, lambda name: name.endswith(".txt"))
        if args.images:
            suffixes = convert.IMAGE_SUFFIXES
            inputs += _read_files("image", args.images, lambda n: n.lower().endswith(suffixes))
        classes = None
        if args.classes == "dota-v1":
            classes = convert.DOTA_V1_CLASSES
        elif args.classes is not None:
            classes = [name.strip() for name in args.classes.split(",")]
            if not all(classes):
                parser.error(f"--classes: expected names separated by commas, got {args.classes!r}")
        _check_outputs(args, inputs)
        try:
            doc = convert.dota_ground_truth(args.labels, args.images, classes)
        except convert.ConvertError as error:
            raise InputError(str(error)) from None
        difficult = sum(ann["difficult"] for ann in doc["annotations"])
        summary = (
            f"{_plural(len(doc['images']), 'image')}, "
            f"{_plural(len(doc['annotations']), 'object')} ({difficult} difficult), "
            f"{_plural(len(doc['categories']), 'category', 'categories')}"
        )
    else:
        inputs = [("ground truth", args.gt)]
        for path in args.results:
            prefix = convert.RESULT_PREFIX
            inputs += _read_files(
                "results", path, lambda n: n.startswith(prefix) and n.endswith(".txt")
            )
        _check_outputs(args, inputs)
        gt = _load_json(args.gt)
        if not isinstance(gt, dict):
            raise InputError(f"{args.gt}: the ground truth must be a JSON object")
        for key in ("images", "categories"):
            if not isinstance(gt.get(key), list):
                raise InputError(f'{args.gt}: the ground truth has no "{key}" list')
        try:
            doc = convert.dota_results(args.results, gt)
        except convert.ConvertError as error:
            raise InputError(str(error)) from None
        summary = _plural(len(doc), "result")
    _write(json.dumps(doc), args.out)
    say(f"converted {summary}" + (f" into {args.out}" if args.out else ""))
    return 0


# ---- report: the HTML page


def _unit_number(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a score from 0 to 1, got {text!r}")
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= MAX_CAP:
        raise argparse.ArgumentTypeError(f"expected a count from 0 to {MAX_CAP}, got {text!r}")
    return value


def _add_report(commands, formatter):
    """The ``report`` parser: one HTML file of one or more result files."""
    from tallyframe import html_report

    parser = commands.add_parser(
        "report",
        help="write one self-contained HTML report",
        description="Evaluate each result file and write one HTML file that opens offline:\n"
        "the summary, the per-category table, PR curves, the error analysis, the\n"
        "confusion matrix and an image browser of every image's verdicts; with two\n"
        "or more result files, side by side.",
        formatter_class=formatter,
        epilog=EXIT_STATUS
        + """
examples:
  tallyframe report instances_val.json detections.json --out report.html
  tallyframe report instances_val.json a.json b.json --images val2017 --out report.html
""",
    )
    parser.add_argument("gt", metavar="GT", help="ground truth (COCO JSON, or .json.gz)")
    parser.add_argument("dts", metavar="DT", nargs="+", help="one or more result files")
    parser.add_argument(
        "--out",
        metavar="FILE",
        required=True,
        help="the HTML file to write, replaced only once complete; never an input "
        "(default: none, it is required)",
    )
    parser.add_argument(
        "--images",
        metavar="DIR",
        help="the folder of the images' file_name; referenced relative to the report "
        "(default: blank canvases of each image's size)",
    )
    parser.add_argument(
        "--embed-images",
        action="store_true",
        help="embed the images in the file (JPEG thumbnails with Pillow) instead",
    )
    parser.add_argument(
        "--score-floor",
        type=_unit_number,
        default=html_report.DEFAULT_SCORE_FLOOR,
        metavar="S",
        help="the image browser keeps detections scoring at least S "
        f"(default: {html_report.DEFAULT_SCORE_FLOOR})",
    )
    parser.add_argument(
        "--max-per-image",
        type=_count,
        default=html_report.DEFAULT_MAX_PER_IMAGE,
        metavar="N",
        help="and at most N per image and result file, best first "
        f"(default: {html_report.DEFAULT_MAX_PER_IMAGE})",
    )
    parser.add_argument(
        "--iou-type",
        choices=analysis.IOU_TYPES,
        default="bbox",
        help="what to evaluate (default: bbox)",
    )
    parser.add_argument(
        "--angle-unit",
        choices=params.ANGLE_UNITS,
        help="as eval's, for --iou-type rotated (default: degrees)",
    )
    parser.add_argument(
        "--angle-sense",
        choices=params.ANGLE_SENSES,
        help="as eval's, for --iou-type rotated (default: ccw)",
    )
    parser.add_argument(
        "--max-dets",
        type=_int_list,
        metavar="1,10,100",
        help="detection caps per image (default: 1,10,100)",
    )
    parser.add_argument(
        "--iou-thrs",
        type=_iou_thrs,
        metavar="0.5:0.95:0.05",
        help="IoU thresholds, as eval's (default: 0.5:0.95:0.05)",
    )
    parser.add_argument(
        "--area-rng",
        type=_area_range,
        action="append",
        metavar="NAME=LO:HI",
        help="an area range, repeated, as eval's (default: the COCO ranges)",
    )
    parser.add_argument(
        "--img-ids", metavar="FILE", help="evaluate these image ids only (default: every image)"
    )
    parser.add_argument(
        "--cat-ids",
        type=_id_list,
        metavar="1,2,3",
        help="evaluate these category ids only (default: every category)",
    )
    parser.add_argument(
        "--title", default="tallyframe report", help="the page's title (default: tallyframe report)"
    )
    _add_trust_options(parser, compare=True)  # --use-ignore, --bootstrap, --seed, --level
    parser.add_argument(
        "--threads",
        type=_threads,
        metavar="N",
        help="cap the engine's threads (default: every core)",
    )
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--no-warnings", action="store_true", help="do not print input warnings")
    # what the shared evaluation path reads; the report is COCO's, with categories
    parser.set_defaults(lvis=False, no_cats=False, errors=False, per_category=False, plot=None)
    parser.set_defaults(format="html")
    return parser


def _cmd_report(args, parser):
    from tallyframe import html_report

    _check_options(args, parser)
    if args.embed_images and not args.images:
        parser.error("--embed-images needs --images DIR")
    if args.images and not os.path.isdir(args.images):
        raise InputError(f"{args.images}: {os.strerror(errno.ENOTDIR)}")
    _check_outputs(args, _inputs(args, args.dts))
    say = _progress(args)
    runs = _evaluate_all(args, args.dts, say)
    _check_same_images(runs, not args.no_warnings)
    start = time.perf_counter()
    try:
        html_report.write(
            args.out,
            [r.E for r in runs],
            _labels([r.path for r in runs]),
            images=args.images,
            embed_images=args.embed_images,
            score_floor=args.score_floor,
            max_per_image=args.max_per_image,
            timings=[r.seconds for r in runs],
            title=args.title,
            bootstrap=args.bootstrap or 0,
            seed=args.seed,
            level=args.level,
        )
    except OSError as error:
        raise _file_error(args.out, error) from None
    say(
        f"wrote {args.out} ({os.path.getsize(args.out) / 1e6:.1f} MB, {time.perf_counter() - start:.2f} s)"
    )
    return 0


def main(argv=None):
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); returns
    the exit status."""
    parser, subparsers = build_parser()
    args, extra = parser.parse_known_args(argv)
    command = subparsers[" ".join(filter(None, (args.command, getattr(args, "source", None))))]
    if extra:
        command.error(f"unrecognized arguments: {' '.join(extra)}")
    commands = {
        "eval": _cmd_eval,
        "compare": _cmd_compare,
        "demo": _cmd_demo,
        "convert": _cmd_convert,
        "explain": _cmd_explain,
        "report": _cmd_report,
    }
    try:
        return commands[args.command](args, command)
    except InputError as error:
        print(f"tallyframe: error: {error}", file=sys.stderr)
        return 1
    except MemoryError:
        print("tallyframe: error: not enough memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
