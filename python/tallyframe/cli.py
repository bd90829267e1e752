"""The ``tallyframe`` command: ``eval``, ``compare`` and ``demo``.

Exit status 0 on success, 2 on a usage error (argparse's), 1 on bad input, with
one line on stderr naming the file (and, for JSON, the line and column).
"""

import argparse
import contextlib
import io
import json
import os
import pathlib
import sys
import time
import warnings

import numpy as np

import tallyframe as tf
from tallyframe import report

__all__ = ["main"]

FORMATS = ("text", "json", "csv", "markdown")
IOU_TYPES = ("bbox", "segm", "keypoints", "boundary")


class InputError(Exception):
    """Bad input: reported as one line on stderr, exit status 1."""


# ---- Arguments


def _int_list(text):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected integers separated by commas, got {text!r}"
        ) from None
    if not values or any(v < 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected non-negative integers, got {text!r}")
    return values


def _iou_thrs(text):
    """ "0.5:0.95:0.05" (start:stop:step, stop included) or "0.5,0.75"."""
    try:
        if ":" in text:
            start, stop, step = (float(v) for v in text.split(":"))
            if step <= 0 or stop < start:
                raise ValueError
            values = np.linspace(start, stop, int(np.round((stop - start) / step)) + 1)
        else:
            values = np.array([float(v) for v in text.split(",")])
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected start:stop:step or numbers separated by commas, got {text!r}"
        ) from None
    if values.size == 0 or np.any((values < 0) | (values > 1)):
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
    if pair[0] > pair[1] or pair[0] < 0:
        raise argparse.ArgumentTypeError(f"expected 0 <= lo <= hi, got {text!r}")
    return name, pair


def _threads(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a positive number of threads, got {text!r}")
    return n


def _add_eval_options(parser):
    parser.add_argument("--iou-type", choices=IOU_TYPES, default="bbox")
    parser.add_argument("--lvis", action="store_true", help="the LVIS federated protocol")
    parser.add_argument("--max-dets", type=_int_list, metavar="1,10,100")
    parser.add_argument("--iou-thrs", type=_iou_thrs, metavar="0.5:0.95:0.05")
    parser.add_argument(
        "--area-rng", type=_area_range, action="append", metavar="NAME=LO:HI", default=None
    )
    parser.add_argument(
        "--img-ids", metavar="FILE", help="image ids: JSON list or whitespace-separated"
    )
    parser.add_argument("--cat-ids", type=_int_list, metavar="1,2,3")
    parser.add_argument("--no-cats", action="store_true", help="match across categories")
    parser.add_argument("--per-category", action="store_true")
    parser.add_argument("--format", choices=FORMATS, default="text")
    parser.add_argument("--out", metavar="FILE", help="write the report here instead of stdout")
    parser.add_argument("--threads", type=_threads, metavar="N", help="cap the engine's threads")
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")


def _parser():
    parser = argparse.ArgumentParser(
        prog="tallyframe", description="COCO-protocol evaluation from the command line."
    )
    parser.add_argument("--version", action="version", version=f"tallyframe {tf.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    evaluate = commands.add_parser("eval", help="evaluate one result file")
    evaluate.add_argument("gt", metavar="GT", help="ground truth (COCO or LVIS JSON)")
    evaluate.add_argument("dt", metavar="DT", help="results (a JSON list)")
    _add_eval_options(evaluate)
    evaluate.add_argument(
        "--plot", metavar="DIR", help="write PR curves (and the confusion matrix) as PNG"
    )
    evaluate.add_argument("--errors", action="store_true", help="TIDE-style error analysis")

    compare = commands.add_parser("compare", help="compare result files side by side")
    compare.add_argument("gt", metavar="GT")
    compare.add_argument("dts", metavar="DT", nargs="+", help="two or more result files")
    _add_eval_options(compare)

    demo = commands.add_parser("demo", help="evaluate the bundled sample dataset")
    demo.add_argument("--format", choices=("text", "json", "markdown"), default="text")
    demo.add_argument("--errors", action="store_true", help="add the error analysis")
    demo.add_argument("--threads", type=_threads, metavar="N")
    return parser


# ---- Loading and evaluating


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


def _describe(error):
    if isinstance(error, KeyError):
        return f"an annotation has no {error}"
    return _one_line(error)


def _load_json(path):
    try:
        return tf.coco.read_json(path)
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or _one_line(error)}") from None
    except ValueError as error:
        raise InputError(f"{path}: {_one_line(error)}") from None


def _read_img_ids(path):
    try:
        text = pathlib.Path(path).read_text()
    except OSError as error:
        raise InputError(f"{path}: {error.strerror}") from None
    try:
        values = (
            json.loads(text) if text.lstrip().startswith("[") else text.replace(",", " ").split()
        )
        return [int(v) for v in values]
    except (ValueError, TypeError) as error:
        raise InputError(f"{path}: image ids must be integers ({_one_line(error)})") from None


class Run:
    """One evaluated result file: the evaluator object and its timings."""

    def __init__(self, path, evaluator, seconds):
        self.path, self.E, self.seconds = path, evaluator, seconds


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


def _evaluate_coco(gt, gt_path, dt_path, args, img_ids):
    results = _load_json(dt_path)
    if not isinstance(results, list):
        raise InputError(f"{dt_path}: results must be a JSON list of detections")
    start = time.perf_counter()
    try:
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an empty list: AP 0 is the answer
            dt = gt.loadRes(results)
    except tf.coco.ResultsError as error:
        raise InputError(
            f"{dt_path}: results made against another ground truth than {gt_path} "
            f"({_one_line(error)})"
        ) from None
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise InputError(f"{dt_path}: not COCO results ({_describe(error)})") from None
    try:
        E = tf.COCOeval(gt, dt, args.iou_type, verbose=False)
        _apply_params(E.params, args, img_ids)
        E.evaluate()
        E.accumulate()
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise InputError(
            f"{gt_path}, {dt_path}: cannot evaluate {args.iou_type}: {_describe(error)}"
        ) from None
    return Run(dt_path, E, time.perf_counter() - start)


def _evaluate_lvis(gt_path, dt_path, args, img_ids):
    from tallyframe import lvis

    if args.iou_type not in ("bbox", "segm", "boundary"):
        raise InputError(f"--lvis evaluates bbox, segm or boundary, not {args.iou_type}")
    start = time.perf_counter()
    try:
        gt = lvis.LVIS(gt_path)
    except OSError as error:
        raise InputError(f"{gt_path}: {error.strerror or _one_line(error)}") from None
    except (KeyError, TypeError, ValueError) as error:
        raise InputError(f"{gt_path}: {_one_line(error)}") from None
    try:
        cap = {"max_dets": args.max_dets[-1]} if args.max_dets else {}  # else LVISResults' default
        dt = lvis.LVISResults(gt, dt_path, **cap)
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
    except OSError as error:
        raise InputError(f"{dt_path}: {error.strerror or _one_line(error)}") from None
    except (KeyError, TypeError, ValueError, IndexError, AssertionError) as error:
        raise InputError(f"{dt_path}: {_one_line(error)}") from None
    return Run(dt_path, E, time.perf_counter() - start)


def _check_options(args, parser):
    if args.lvis and (args.no_cats or args.area_rng):
        parser.error("--lvis takes neither --no-cats nor --area-rng")
    if args.no_cats and args.per_category:
        parser.error("--per-category needs categories: drop --no-cats")
    if getattr(args, "errors", False) and (args.lvis or args.no_cats):
        parser.error("--errors needs the COCO protocol with categories")
    if getattr(args, "errors", False) and args.iou_type not in ("bbox", "segm"):
        parser.error("--errors analyses bbox or segm results")
    if getattr(args, "plot", None) and args.lvis:
        parser.error("--plot draws COCO evaluations only")


def _evaluate_all(args, dt_paths, say):
    if args.threads:
        tf.set_num_threads(args.threads)
    img_ids = _read_img_ids(args.img_ids) if args.img_ids else None
    runs = []
    if args.lvis:
        for path in dt_paths:
            runs.append(_evaluate_lvis(args.gt, path, args, img_ids))
            say(f"{path}: evaluated in {runs[-1].seconds:.2f} s")
        return runs
    start = time.perf_counter()
    gt = _coco_gt(args.gt, _load_json(args.gt))
    say(
        f"{args.gt}: {len(gt.imgs)} images, {len(gt.anns)} annotations, "
        f"{len(gt.cats)} categories ({time.perf_counter() - start:.2f} s)"
    )
    for path in dt_paths:
        runs.append(_evaluate_coco(gt, args.gt, path, args, img_ids))
        say(f"{path}: {len(runs[-1].E.cocoDt.anns)} results evaluated in {runs[-1].seconds:.2f} s")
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


def _error_rows(errors):
    """The error table: each type with its count, then the two special fixes."""
    return [
        {
            "error": name,
            "count": errors.counts[name],
            "dAP50": errors.dAP_pos[name],
            "dAP": errors.dAP[name],
        }
        for name in ("cls", "loc", "both", "dupe", "bkg", "miss", "false_pos", "false_neg")
    ]


ERROR_COLUMNS = ["error", "count", "dAP50", "dAP"]


def _tables(rows, columns, fmt):
    if fmt == "markdown":
        return report.markdown_table(rows, columns)
    if fmt == "csv":
        return report.csv_table(rows, columns).rstrip("\n")
    return report.text_table(rows, columns)


def _eval_output(run, args, categories, errors):
    E = run.E
    lines, values = report.summary(E)
    fmt = args.format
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
        return json.dumps(doc, indent=2, default=_json_value)
    if fmt == "csv":
        if categories is None:
            return report.csv_table([values], list(values)).rstrip("\n")
        return report.csv_table(categories, report.category_columns(E)).rstrip("\n")
    parts = []
    if fmt == "markdown":
        parts.append(report.markdown_table([_summary_row(values)], list(_summary_row(values))))
    else:
        parts.append("\n".join(lines))
    if categories is not None:
        parts.append(_tables(categories, report.category_columns(E), fmt))
    if errors is not None:
        parts.append(_tables(_error_rows(errors), ERROR_COLUMNS, fmt))
    return "\n\n".join(parts)


def _timings(run):
    """Seconds from loading the results to the accumulated arrays, and the
    engine's phase timings where the evaluation ran natively."""
    out = {"evaluate_s": run.seconds}
    engine = getattr(run.E, "_engine", None) or (getattr(run.E, "_evaluator", None),)
    if engine[0] is not None:
        out["engine"] = dict(engine[0].timings())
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
            pathlib.Path(out).write_text(text + "\n")
        except OSError as error:
            raise InputError(f"{out}: {error.strerror}") from None
    else:
        sys.stdout.write(text + "\n")


def _plot_module():
    try:
        from tallyframe import plot
    except ImportError:
        raise InputError("--plot needs matplotlib: pip install 'tallyframe[plot]'") from None
    return plot


def _plots(run, folder, errors_wanted, say):
    plot = _plot_module()
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise InputError(f"{folder}: {error.strerror}") from None
    path = os.path.join(folder, "pr_curves.png")
    plot.pr_curves(run.E, path)
    say(f"wrote {path}")
    if errors_wanted:
        from tallyframe import analysis

        path = os.path.join(folder, "confusion_matrix.png")
        plot.confusion_matrix(analysis.confusion_matrix(run.E), path)
        say(f"wrote {path}")


def _cmd_eval(args, parser):
    _check_options(args, parser)
    if args.plot:
        _plot_module()  # before the work, so a missing extra costs nothing
    say = (lambda line: None) if args.quiet else (lambda line: print(line, file=sys.stderr))
    (run,) = _evaluate_all(args, [args.dt], say)
    categories = report.category_rows(run.E) if args.per_category else None
    errors = None
    if args.errors:
        from tallyframe import analysis

        errors = analysis.errors(run.E)
    _write(_eval_output(run, args, categories, errors), args.out)
    if args.plot:
        _plots(run, args.plot, args.errors, say)
    return 0


def _cmd_compare(args, parser):
    _check_options(args, parser)
    if len(args.dts) < 2:
        parser.error("compare needs at least two result files")
    say = (lambda line: None) if args.quiet else (lambda line: print(line, file=sys.stderr))
    runs = _evaluate_all(args, args.dts, say)
    _check_same_images(runs, say)
    names = _short_names([r.path for r in runs])
    summaries = [report.summary(r.E)[1] for r in runs]
    keys = list(summaries[0])
    rows = []
    for key in keys:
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
                row[f"AP {name}"] = table[cat_id]["AP"]
            for name, table in zip(names[1:], per_run[1:]):
                row[f"dAP {name}"] = _delta(table[cat_id]["AP"], first["AP"])
            categories.append(row)
    if args.format == "json":
        doc = {
            "tool": "tallyframe",
            "version": tf.__version__,
            "gt": args.gt,
            "dt": [r.path for r in runs],
            "summaries": dict(zip([r.path for r in runs], summaries)),
            "params": _params_dict(runs[0].E),
            "timings": {r.path: _timings(r) for r in runs},
        }
        if categories is not None:
            doc["per_category"] = categories
        text = json.dumps(doc, indent=2, default=_json_value)
    else:
        parts = [_tables(rows, columns, args.format)]
        if categories is not None:
            parts.append(
                _tables(categories, list(categories[0]) if categories else [], args.format)
            )
        text = "\n\n".join(parts)
    _write(text, args.out)
    return 0


def _delta(value, base):
    return value - base if value > -1 and base > -1 else -1.0


def _short_names(paths):
    names = [os.path.basename(p) for p in paths]
    if len(set(names)) < len(names):
        names = list(paths)
    if len(set(names)) < len(names):
        names = [f"{n}#{i + 1}" for i, n in enumerate(names)]
    return names


def _check_same_images(runs, say):
    """Result files of one ground truth: each file's images are in it (loadRes
    checks that); files whose image sets differ are compared with a warning."""
    if hasattr(runs[0].E, "lvis_gt"):
        return
    sets = [{a["image_id"] for a in r.E.cocoDt.anns.values()} for r in runs]
    for run, images in zip(runs[1:], sets[1:]):
        if images != sets[0]:
            say(
                f"warning: {run.path} has results for {len(images)} images, "
                f"{runs[0].path} for {len(sets[0])}"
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
            format=args.format,
            gt=gt_path,
        )
        run = _evaluate_coco(gt, gt_path, dt_path, ns, None)
        errors = None
        if args.errors:
            from tallyframe import analysis

            errors = analysis.errors(run.E)
        body = _eval_output(run, ns, report.category_rows(run.E), errors)
        if args.format in ("text", "markdown"):
            title = (
                f"{iou_type}: {len(gt.imgs)} images, {len(gt.anns)} ground truths, "
                f"{len(run.E.cocoDt.anns)} results, evaluated in {run.seconds:.3f} s"
            )
            body = (f"## {title}" if args.format == "markdown" else f"== {title}") + "\n\n" + body
        parts.append(json.loads(body) if args.format == "json" else body)
    if args.format == "json":
        _write(json.dumps(dict(zip(("bbox", "segm"), parts)), indent=2), None)
    else:
        _write("\n\n".join(parts), None)
    return 0


def main(argv=None):
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); returns
    the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    commands = {"eval": _cmd_eval, "compare": _cmd_compare, "demo": _cmd_demo}
    try:
        return commands[args.command](args, parser)
    except InputError as error:
        print(f"tallyframe: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
