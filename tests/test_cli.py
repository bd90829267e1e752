"""The tallyframe command, run as a user runs it: the console script in a subprocess."""

import argparse
import contextlib
import copy
import csv
import gzip
import io
import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tallyframe as tf
from tallyframe import report, sample

GT, DT = sample.paths()
SUMMARY_KEYS = ["AP", "AP50", "AP75", "APs", "APm", "APl"]
SUMMARY_KEYS += ["AR@1", "AR@10", "AR@100", "ARs@100", "ARm@100", "ARl@100"]
ERROR_TYPES = ["cls", "loc", "both", "dupe", "bkg", "miss", "false_pos", "false_neg"]


def command():
    """The console script beside this interpreter, else ``python -m tallyframe``."""
    script = shutil.which("tallyframe", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "tallyframe"]


def run(*args, cwd=None):
    done = subprocess.run(
        command() + [str(a) for a in args], capture_output=True, text=True, cwd=cwd, timeout=120
    )
    return done.returncode, done.stdout, done.stderr


def dropin(iou_type="bbox", gt=GT, dt=DT, **params):
    coco = tf.COCO(gt, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(dt), iou_type, verbose=False)
    for name, value in params.items():
        setattr(E.params, name, value)
    E.evaluate()
    E.accumulate()
    return E


def printed_summary(E):
    out = io.StringIO()
    E.verbose = True
    sys_stdout, sys.stdout = sys.stdout, out
    try:
        E.summarize()
    finally:
        sys.stdout = sys_stdout
    return out.getvalue().splitlines()


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_eval_prints_the_dropin_summary(iou_type):
    status, out, err = run("eval", GT, DT, "--iou-type", iou_type, "--quiet")
    assert status == 0, err
    assert out.splitlines() == printed_summary(dropin(iou_type))
    assert err == ""


def test_eval_options_reach_the_evaluation(tmp_path):
    ids = tmp_path / "ids.txt"
    ids.write_text("3 5, 8\n13\n")
    status, out, err = run(
        "eval", GT, DT, "--quiet", "--max-dets", "1,5,20", "--iou-thrs", "0.5:0.7:0.1",
        "--area-rng", "all=0:1e10", "--area-rng", "small=0:1024", "--area-rng", "medium=1024:9216",
        "--area-rng", "large=9216:1e10", "--img-ids", ids, "--cat-ids", "1,2,4", "--threads", "2",
    )  # fmt: skip
    assert status == 0, err
    E = dropin(
        maxDets=[1, 5, 20],
        iouThrs=np.array([0.5, 0.6, 0.7]),
        imgIds=[3, 5, 8, 13],
        catIds=[1, 2, 4],
        areaRng=[[0, 1e10], [0, 1024], [1024, 9216], [9216, 1e10]],
    )
    assert out.splitlines() == printed_summary(E)
    assert "IoU=0.50:0.70" in out and "maxDets= 20" in out


def test_no_cats_matches_across_categories():
    status, out, _ = run("eval", GT, DT, "--quiet", "--no-cats")
    assert status == 0
    assert out.splitlines() == printed_summary(dropin(useCats=0))


def test_json_round_trips_with_the_documented_keys():
    status, out, err = run("eval", GT, DT, "--format", "json", "--per-category", "--quiet")
    assert status == 0, err
    doc = json.loads(out)
    assert set(doc) == {
        "tool",
        "version",
        "gt",
        "dt",
        "summary",
        "params",
        "timings",
        "per_category",
    }
    assert doc["version"] == tf.__version__
    assert list(doc["summary"]) == SUMMARY_KEYS
    E = dropin()
    assert list(doc["summary"].values()) == pytest.approx(list(map(float, printed_and_stats(E))))
    assert doc["params"]["iou_type"] == "bbox" and doc["params"]["max_dets"] == [1, 10, 100]
    assert doc["timings"]["evaluate_s"] > 0
    rows = doc["per_category"]
    assert [r["AP"] for r in rows] == sorted((r["AP"] for r in rows), reverse=True)
    assert list(rows[0]) == report.category_columns(E)
    by_id = {r["id"]: r for r in rows}
    for cat_id, numbers in E.per_category().items():
        assert by_id[cat_id]["AP"] == pytest.approx(numbers["AP"], abs=1e-15)
        assert by_id[cat_id]["AR@100"] == pytest.approx(numbers["AR"], abs=1e-15)


def printed_and_stats(E):
    printed_summary(E)
    return E.stats


def test_csv_parses_into_the_per_category_table():
    status, out, _ = run("eval", GT, DT, "--format", "csv", "--per-category", "--quiet")
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(out)))
    expected = report.category_rows(dropin())
    assert [r["category"] for r in rows] == [r["category"] for r in expected]
    for got, want in zip(rows, expected):
        assert float(got["AP"]) == want["AP"] and int(got["TP50"]) == want["TP50"]
        assert float(got["score@F1"]) == want["score@F1"]


def test_markdown_table_has_one_row_per_category():
    status, out, _ = run("eval", GT, DT, "--format", "markdown", "--per-category", "--quiet")
    assert status == 0
    table = [line for line in out.splitlines() if line.startswith("| ")]
    assert len(table) == 2 + 1 + len(
        sample.CATEGORIES
    )  # summary header and row, table header, rows
    assert out.splitlines()[0].startswith("| AP | AP50 |")


def test_out_file_and_progress_lines(tmp_path):
    target = tmp_path / "report.json"
    status, out, err = run("eval", GT, DT, "--format", "json", "--out", target)
    assert status == 0 and out == ""
    assert json.loads(target.read_text())["dt"] == DT
    assert "results evaluated in" in err


@pytest.mark.parametrize(
    "content, where",
    [
        ('{"images": [], "annotations": [}', "at line 1 column 32"),
        ('[{"image_id": 1,\n  "category_id": 1, "bbox": [1, 2, 3, 4], "score": 0.5,]', "at line 2"),
    ],
)
def test_bad_json_names_the_file_and_position(write, content, where):
    bad = write(content, "bad.json")
    gt, dt = (bad, DT) if content.startswith("{") else (GT, bad)
    status, out, err = run("eval", gt, dt)
    assert status == 1 and out == ""
    lines = [line for line in err.splitlines() if line.startswith("tallyframe: error:")]
    assert len(lines) == 1 and err.count("\n") <= 2, err
    assert lines[0].startswith(f"tallyframe: error: {bad}: ") and where in lines[0]


@pytest.mark.parametrize(
    "args, message",
    [
        (["eval", "missing.json", DT], "missing.json: No such file or directory"),
        (["eval", DT, DT], "the ground truth must be a JSON object"),
        (["eval", GT, GT], "results must be a JSON list of detections"),
        (["eval", GT, "{numbers}"], "numbers.json: not COCO results ("),
    ],
)
def test_bad_input_exits_1_with_one_line(tmp_path, args, message):
    (tmp_path / "numbers.json").write_text("[1, 2]")
    files = {"numbers": tmp_path / "numbers.json"}
    status, _, err = run(*(str(a).format(**files) for a in args), "--quiet")
    assert status == 1
    assert err.count("\n") == 1 and message in err, err


@pytest.mark.parametrize(
    "args",
    [
        ["eval", GT],
        ["eval"],
        [],
        ["eval", GT, DT, "--format", "xml"],
        ["eval", GT, DT, "--threads", "0"],
        ["eval", GT, DT, "--iou-thrs", "0.5:bad"],
        ["eval", GT, DT, "--area-rng", "small"],
        ["eval", GT, DT, "--no-cats", "--per-category"],
        ["compare", GT, DT],
        ["eval", GT, DT, "--errors", "--iou-type", "keypoints"],
        ["eval", GT, DT, "--lvis", "--plot", "plots"],
    ],
)
def test_usage_errors_exit_2(args):
    status, out, err = run(*args)
    assert status == 2 and out == ""
    assert "usage:" in err


def shifted(tmp_path, name, dx=0.0, keep=1.0, image_offset=0):
    results = json.loads(open(DT).read())
    results = results[: int(len(results) * keep)]
    for r in results:
        r["bbox"][0] += dx
        r["image_id"] += image_offset
    path = tmp_path / name
    path.write_text(json.dumps(results))
    return str(path)


def test_compare_shows_summaries_and_category_deltas(tmp_path):
    other = shifted(tmp_path, "shifted.json", dx=3.0)
    status, out, err = run(
        "compare", GT, DT, other, "--per-category", "--format", "json", "--quiet"
    )
    assert status == 0, err
    doc = json.loads(out)
    first, second = doc["summaries"][DT], doc["summaries"][other]
    assert first["AP"] == pytest.approx(printed_and_stats(dropin())[0])
    assert second["AP"] < first["AP"]
    rows = doc["per_category"]
    assert all(
        r["dAP shifted.json"]
        == pytest.approx(r["AP shifted.json"] - r[f"AP {os.path.basename(DT)}"])
        for r in rows
    )
    status, out, _ = run("compare", GT, DT, other, "--quiet")
    assert status == 0
    assert out.splitlines()[0].split() == [
        "metric",
        os.path.basename(DT),
        "shifted.json",
        f"shifted.json-{os.path.basename(DT)}",
    ]


def test_compare_refuses_results_of_another_ground_truth(tmp_path):
    foreign = shifted(tmp_path, "foreign.json", image_offset=10_000)
    status, out, err = run("compare", GT, DT, foreign, "--quiet")
    assert status == 1 and out == ""
    assert err.count("\n") == 1
    assert f"{foreign}: results made against another ground truth than {GT}" in err


# ---- Failures a user meets: one stderr line or the subcommand's usage


@pytest.fixture
def workdir(tmp_path):
    """A folder with copies of the sample and broken inputs, for relative names."""
    shutil.copy(GT, tmp_path / "gt.json")
    shutil.copy(DT, tmp_path / "dt.json")
    (tmp_path / "deep.json").write_text("[" * 100_000 + "]" * 100_000)
    packed = gzip.compress(open(DT, "rb").read())
    (tmp_path / "cut.json.gz").write_bytes(packed[: len(packed) // 2])
    (tmp_path / "noise.json.gz").write_bytes(packed[:10] + bytes(range(7, 250, 3)))
    lvis = json.loads(open(GT).read())
    for cat in lvis["categories"]:
        cat["frequency"] = "f"
    (tmp_path / "lvis.json").write_text(json.dumps(lvis))
    (tmp_path / "ids.txt").write_bytes(b"\xff\xfe 1 2")
    (tmp_path / "big.json").write_text(f"[1, {2**65}]")
    results = json.loads(open(DT).read())
    del results[3]["bbox"][3]
    (tmp_path / "box3.json").write_text(json.dumps(results))
    os.symlink("gt.json", tmp_path / "link.json")
    (tmp_path / "folder").mkdir()
    return tmp_path


@pytest.mark.parametrize(
    "args, line",
    [
        (["eval", "gt.json", "box3.json"],
         'box3.json: not COCO results (result 3: "bbox" must have 4 numbers, got 3)'),
        (["eval", "gt.json", "dt.json", "--lvis"],
         'gt.json: not an LVIS ground truth: category 1 needs a "frequency" of r, c or f, has none'),
        (["eval", "gt.json", "dt.json", "--img-ids", "ids.txt"],
         "ids.txt: not UTF-8 text (byte 0xff at offset 0)"),
        (["eval", "gt.json", "dt.json", "--img-ids", "/dev/null"], "/dev/null: no image ids"),
        (["eval", "gt.json", "dt.json", "--img-ids", "big.json"],
         f"big.json: image id {2**65} is out of the 64-bit range"),
        (["eval", "gt.json", "dt.json", "--plot", "gt.json/plots"], "gt.json/plots: Not a directory"),
        (["eval", "gt.json", "dt.json", "--out", "gt.json"],
         "gt.json: --out is the same file as the ground truth gt.json"),
        (["eval", "gt.json", "dt.json", "--out", "link.json"],
         "link.json: --out is the same file as the ground truth gt.json"),
        (["compare", "link.json", "dt.json", "gt.json", "--out", "dt.json"],
         "dt.json: --out is the same file as the results dt.json"),
        (["eval", "gt.json", "dt.json", "--img-ids", "ids.txt", "--out", "ids.txt"],
         "ids.txt: --out is the same file as the --img-ids file ids.txt"),
        (["eval", "gt.json", "dt.json", "--out", "missing/report.txt"],
         "missing/report.txt: No such file or directory"),
        (["eval", "gt.json", "dt.json", "--out", "folder"], "folder: Is a directory"),
    ],
)  # fmt: skip
def test_bad_input_is_one_line_before_any_output(workdir, args, line):
    before = {p.name: p.read_bytes() for p in workdir.iterdir() if p.is_file()}
    status, out, err = run(*args, "--quiet", cwd=workdir)
    assert (status, out, err) == (1, "", f"tallyframe: error: {line}\n")
    assert {p.name: p.read_bytes() for p in workdir.iterdir() if p.is_file()} == before


@pytest.mark.parametrize("name", ["deep.json", "cut.json.gz", "noise.json.gz"])
@pytest.mark.parametrize(
    "args",
    [["eval", "gt.json", "{}"], ["eval", "{}", "dt.json"], ["eval", "lvis.json", "{}", "--lvis"]],
    ids=["results", "ground truth", "lvis results"],
)
def test_unreadable_files_are_one_line(workdir, name, args):
    """Whatever the reader raises (RecursionError, EOFError, zlib.error, ...)."""
    status, out, err = run(*(a.format(name) for a in args), "--quiet", cwd=workdir)
    assert (status, out) == (1, "")
    assert err.startswith(f"tallyframe: error: {name}: ") and err.count("\n") == 1, err


@pytest.mark.parametrize(
    "args, message",
    [
        (["eval", GT, DT, "--iou-thrs", "0.5:0.95:1e-7"],
         "argument --iou-thrs: at most 1000 IoU thresholds, got 4500001 from '0.5:0.95:1e-7'"),
        (["eval", GT, DT, "--iou-thrs", "0.5,nan"],
         "argument --iou-thrs: IoU thresholds must lie in [0, 1], got '0.5,nan'"),
        (["eval", GT, DT, "--max-dets", str(2**64)],
         f"argument --max-dets: expected integers up to 2147483647, got '{2**64}'"),
        (["eval", GT, DT, "--threads", str(2**64)],
         f"argument --threads: expected a number of threads from 1 to 65536, got '{2**64}'"),
        (["eval", GT, DT, "--area-rng", "all=nan:1e10"],
         "argument --area-rng: expected 0 <= lo <= hi, got 'all=nan:1e10'"),
        (["eval", GT, DT, "--area-rng", "all=0:nan"],
         "argument --area-rng: expected 0 <= lo <= hi, got 'all=0:nan'"),
        (["eval", GT, DT, "--format", "csv", "--errors", "--per-category"],
         "--format csv writes one table: --per-category or --errors, not both"),
        (["eval", GT, DT, "--lvis", "--plot", "plots"], "--plot draws COCO evaluations only"),
        (["eval", GT, DT, "--bogus"], "unrecognized arguments: --bogus"),
        (["compare", GT, DT, DT, "--plot", "plots"],
         "compare draws no plots: run eval --plot for each file"),
        (["compare", GT, DT], "compare needs at least two result files"),
    ],
)  # fmt: skip
def test_usage_errors_print_the_subcommand_usage(args, message):
    status, out, err = run(*args)
    assert (status, out) == (2, "")
    assert err.startswith(f"usage: tallyframe {args[0]} [-h]"), err
    assert err.splitlines()[-1] == f"tallyframe {args[0]}: error: {message}"


def test_help_gives_every_option_its_text_the_exit_statuses_and_examples():
    from tallyframe import cli

    _, subparsers = cli.build_parser()
    for name, parser in subparsers.items():
        for action in parser._actions:
            if action.help == argparse.SUPPRESS:
                continue
            assert action.help, (name, action.dest)
            takes_value = action.nargs != 0 and action.option_strings and action.dest != "help"
            if takes_value:
                assert "(default: " in action.help, (name, action.dest)
        status, out, _ = run(*name.split(), "--help")
        assert status == 0
        assert "exit status:\n  0  success\n  1  bad input" in out
        examples = out.split("examples:\n")[1].splitlines()
        assert [line.startswith(f"  tallyframe {name}") for line in examples] == [True, True]


# ---- Writing outputs


def limited_run(limit, *args, cwd):
    """The command with files capped at ``limit`` bytes: a write fails half-way
    (EFBIG) as on a full disk."""

    def cap():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run(
        command() + [str(a) for a in args], capture_output=True, text=True, cwd=cwd,
        timeout=120, preexec_fn=cap,
    )  # fmt: skip
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize(
    "args, target",
    [
        (["--out", "report.json", "--format", "json"], "report.json"),
        (["--plot", "plots"], "plots/pr_curves.png"),
    ],
)
def test_a_failed_write_keeps_the_existing_file(workdir, args, target):
    if target.endswith(".png"):
        pytest.importorskip("matplotlib")
    (workdir / "plots").mkdir()
    old = b"the previous report\n" * 10
    (workdir / target).write_bytes(old)
    status, _, err = limited_run(1000, "eval", "gt.json", "dt.json", *args, "--quiet", cwd=workdir)
    assert (status, err) == (1, f"tallyframe: error: {target}: File too large\n")
    assert (workdir / target).read_bytes() == old
    assert [p.name for p in workdir.rglob("*.tmp")] == []  # no temporary file left


def test_out_replaces_the_file_a_link_names_and_keeps_its_mode(workdir):
    real = workdir / "report.txt"
    real.write_text("old\n")
    real.chmod(0o640)
    os.symlink("report.txt", workdir / "latest.txt")
    status, out, err = run(
        "eval", "gt.json", "dt.json", "--out", "latest.txt", "--quiet", cwd=workdir
    )
    assert (status, out, err) == (0, "", "")
    assert (workdir / "latest.txt").is_symlink()
    assert real.read_text().splitlines() == printed_summary(dropin())
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    status, _, _ = run("eval", "gt.json", "dt.json", "--out", "new.txt", "--quiet", cwd=workdir)
    umask = os.umask(0o022)
    os.umask(umask)
    assert status == 0 and stat.S_IMODE((workdir / "new.txt").stat().st_mode) == 0o666 & ~umask
    status, out, _ = run(
        "eval", "gt.json", "dt.json", "--out", "/dev/stdout", "--quiet", cwd=workdir
    )
    assert status == 0 and out.splitlines() == printed_summary(dropin())  # a device: in place


# ---- Report contents


def test_compare_labels_are_short_and_a_repeated_file_keeps_its_entries(workdir):
    for name in ("a", "b"):
        (workdir / name).mkdir()
        shutil.copy(DT, workdir / name / "dt.json")
    dts = [str(workdir / "a" / "dt.json"), str(workdir / "b" / "dt.json")]
    status, out, err = run("compare", GT, *dts, dts[0], "--quiet")
    assert status == 0, err
    assert out.splitlines()[0].split() == [
        "metric", "a/dt.json", "b/dt.json", "a/dt.json#2", "b/dt.json-a/dt.json",
        "a/dt.json#2-a/dt.json",
    ]  # fmt: skip
    status, out, _ = run("compare", GT, dts[0], dts[0], "--format", "json", "--errors", "--quiet")
    doc = json.loads(out)
    assert doc["dt"] == [dts[0], dts[0]]
    for key in ("summaries", "timings", "errors"):
        assert list(doc[key]) == [dts[0], f"{dts[0]}#2"], key
    assert doc["errors"][dts[0]] == doc["errors"][f"{dts[0]}#2"]


def test_compare_takes_the_error_analysis_per_file(tmp_path):
    other = shifted(tmp_path, "shifted.json", dx=3.0)
    status, out, err = run("compare", GT, DT, other, "--errors", "--format", "csv", "--quiet")
    assert status == 0, err
    rows = list(csv.DictReader(io.StringIO(out)))
    first = tf.analysis.errors(dropin())
    assert [r["error"] for r in rows] == ERROR_TYPES
    by_type = {r["error"]: r for r in rows}
    base = os.path.basename(DT)
    for name in ("cls", "loc", "bkg", "false_neg"):
        assert int(by_type[name][f"count {base}"]) == first.counts[name]
        assert float(by_type[name][f"dAP {base}"]) == first.dAP[name]
    assert by_type["loc"]["count shifted.json"] != by_type["loc"][f"count {base}"]


@pytest.mark.parametrize("fmt", ["csv", "text", "markdown"])
def test_error_table_in_every_format_with_its_legend(fmt):
    status, out, err = run("eval", GT, DT, "--errors", "--format", fmt, "--quiet")
    assert status == 0, err
    errors = tf.analysis.errors(dropin())
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out)))
        assert [r["error"] for r in rows] == ERROR_TYPES
        assert all(int(r["count"]) == errors.counts[r["error"]] for r in rows)
        assert all(float(r["dAP50"]) == errors.dAP_pos[r["error"]] for r in rows)
        return
    lead = "- `dupe`: " if fmt == "markdown" else "dupe       "
    assert f"{lead}false positive on an object of its category taken by a higher score" in out
    assert "dAP50, dAP: what fixing them adds to AP at IoU 0.5 and to AP@[.5:.95]" in out


def test_custom_area_ranges_leave_out_the_rows_without_a_range():
    ranges = ["--area-rng", "all=0:1e10", "--area-rng", "tiny=0:100"]
    status, out, err = run("eval", GT, DT, *ranges, "--quiet")
    assert status == 0, err
    E = dropin(areaRng=[[0, 1e10], [0, 100]], areaRngLbl=["all", "tiny"])
    printed = printed_summary(E)
    assert out.splitlines() == [line for line in printed if "area=       |" not in line]
    assert len(out.splitlines()) == 8 and out.count("area=  tiny") == 2
    status, out, _ = run("eval", GT, DT, *ranges, "--format", "json", "--quiet")
    summary = json.loads(out)["summary"]
    assert list(summary) == [
        "AP", "AP50", "AP75", "AP[tiny]", "AR@1", "AR@10", "AR@100", "AR[tiny]@100"
    ]  # fmt: skip
    assert summary["AP[tiny]"] == E.stats[3] and summary["AR[tiny]@100"] == E.stats[9]


def test_progress_lines_count_in_the_singular(tmp_path):
    gt = {
        "images": [{"id": 1, "width": 100, "height": 100}],
        "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20],
                         "area": 400, "iscrowd": 0}],
        "categories": [{"id": 1, "name": "thing"}],
    }  # fmt: skip
    dt = [{"image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.9}]
    (tmp_path / "gt1.json").write_text(json.dumps(gt))
    (tmp_path / "dt1.json").write_text(json.dumps(dt))
    status, _, err = run("eval", "gt1.json", "dt1.json", cwd=tmp_path)
    assert status == 0
    lines = err.splitlines()
    assert lines[0].startswith("gt1.json: 1 image, 1 annotation, 1 category (")
    assert lines[1].startswith("dt1.json: 1 result evaluated in ")


# ---- Input warnings: one stderr line each, the report unchanged


@pytest.mark.parametrize(
    "where, options, expected",
    [
        ("evaluate", [], ["progress", "progress", "tallyframe: warning: {dt}: 2 results look off"]),
        ("evaluate", ["--quiet"], ["tallyframe: warning: {dt}: 2 results look off"]),
        ("loadRes", ["--quiet"], ["tallyframe: warning: {dt}: 2 results look off"]),
        ("evaluate", ["--quiet", "--no-warnings"], []),
    ],
)
def test_input_warnings_are_one_line_each(monkeypatch, capsys, where, options, expected):
    from tallyframe import cli

    assert cli.main(["eval", GT, DT, "--quiet"]) == 0
    clean = capsys.readouterr().out
    cls = tf.COCO if where == "loadRes" else tf.COCOeval
    original = getattr(cls, where)

    def warning_first(self, *args, **kwargs):
        warnings.warn("2 results\n look off", tf.InputWarning, stacklevel=2)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(cls, where, warning_first)
    assert cli.main(["eval", GT, DT, *options]) == 0
    out, err = capsys.readouterr()
    assert out == clean
    lines = err.splitlines()
    assert len(lines) == len(expected)
    for line, want in zip(lines, expected):
        if want != "progress":
            assert line == want.format(dt=DT)


def test_compare_warns_of_files_on_other_images(tmp_path):
    half = shifted(tmp_path, "half.json", keep=0.5)
    for options, lines in [(["--quiet"], 1), (["--quiet", "--no-warnings"], 0)]:
        status, _, err = run("compare", GT, DT, half, *options)
        assert status == 0
        assert (
            err.splitlines()
            == [f"tallyframe: warning: {half}: results for 59 images, {DT} for 118"][:lines]
        )


def test_a_short_box_names_the_record(tmp_path):
    """The drop-in names the result and its field where pycocotools raises
    IndexError ("list index out of range"); five numbers stay accepted as there."""
    coco = tf.COCO(GT, verbose=False)
    cases = [
        (lambda r: r["bbox"].pop(), 'result 3: "bbox" must have 4 numbers, got 3'),
        (lambda r: r.pop("bbox"), 'result 3: no "bbox"'),
        (lambda r: r.update(bbox=5), 'result 3: "bbox" must be a list of 4 numbers, got 5'),
        (lambda r: r.update(bbox=[1, 2, "a", "b"]),
         "result 3: \"bbox\" must have 4 numbers, got [1, 2, 'a', 'b']"),
    ]  # fmt: skip
    for change, message in cases:
        results = json.loads(open(DT).read())
        change(results[3])
        path = tmp_path / "results.json"
        path.write_text(json.dumps(results))
        for source in (results, str(path)):
            with pytest.raises(ValueError) as caught:
                coco.loadRes(copy.deepcopy(source))
            assert str(caught.value) == message
    results = json.loads(open(DT).read())
    results[3]["bbox"].append(7.0)
    assert len(coco.loadRes(results).anns) == len(results)


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_demo_evaluates_the_bundled_sample(fmt):
    status, out, err = run("demo", "--format", fmt)
    assert status == 0, err
    if fmt == "json":
        doc = json.loads(out)
        assert list(doc) == ["bbox", "segm"]
        assert doc["segm"]["summary"]["AP"] == pytest.approx(printed_and_stats(dropin("segm"))[0])
        assert len(doc["bbox"]["per_category"]) == len(sample.CATEGORIES)
    else:
        assert out.count("Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all") == 2
        assert "traffic light" in out and "score@F1" in out


def test_errors_table_and_plots(tmp_path):
    pytest.importorskip("matplotlib")
    status, out, err = run("eval", GT, DT, "--errors", "--plot", tmp_path / "plots", "--quiet")
    assert status == 0, err
    assert "false_neg" in out and "dAP50" in out
    assert sorted(os.listdir(tmp_path / "plots")) == ["confusion_matrix.png", "pr_curves.png"]


def test_bundled_sample_is_what_the_generator_makes(tmp_path):
    gt_path, dt_path = sample.write(tmp_path)
    assert open(gt_path).read() == open(GT).read()
    assert open(dt_path).read() == open(DT).read()
    assert os.path.getsize(GT) + os.path.getsize(DT) < 600_000


def test_lvis_protocol(lvis_val_100):
    folder = lvis_val_100
    gt, dt = folder / "lvis_val_100.json", folder / "lvis_results_synth_100.json"
    status, out, err = run(
        "eval", gt, dt, "--lvis", "--per-category", "--format", "json", "--quiet"
    )
    assert status == 0, err
    doc = json.loads(out)
    from tallyframe.lvis import LVISEval

    E = LVISEval(str(gt), str(dt), "bbox")
    E.run()
    assert doc["summary"] == pytest.approx({k: float(v) for k, v in E.results.items()})
    assert {r["freq"] for r in doc["per_category"]} <= {"r", "c", "f"}


# ---- Panoptic quality


@pytest.fixture
def panoptic_files(tmp_path):
    from panoptic_synthetic import write_set

    return write_set(tmp_path, 6, seed=11)


def test_panoptic_prints_pq_computes_table_and_the_per_category_rows(panoptic_files):
    from tallyframe import panoptic, summary

    gt_json, pred_json, gt_dir, pred_dir = panoptic_files
    with contextlib.redirect_stdout(io.StringIO()):
        expected = panoptic.pq_compute(str(gt_json), str(pred_json))
    status, out, err = run(
        "eval", "--panoptic", gt_json, pred_json, "--gt-folder", gt_dir, "--dt-folder", pred_dir,
        "--per-category", "--quiet",
    )  # fmt: skip
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:5] == summary.panoptic_lines(expected)
    assert lines[5:7] == ["", "category   id  isthing     PQ     SQ     RQ"]
    assert len(lines) == 8 + len(expected["per_class"])


def test_panoptic_json_holds_the_summary_and_the_categories(panoptic_files, capsys):
    from tallyframe import cli, panoptic

    gt_json, pred_json, _, _ = panoptic_files
    with contextlib.redirect_stdout(io.StringIO()):
        expected = panoptic.pq_compute(str(gt_json), str(pred_json))
    assert cli.main(["eval", "--panoptic", str(gt_json), str(pred_json), "--format", "json",
                     "--per-category", "--quiet"]) == 0  # fmt: skip
    doc = json.loads(capsys.readouterr().out)
    assert doc["summary"] == {k: expected[k] for k in ("All", "Things", "Stuff")}
    assert [row["id"] for row in doc["per_category"]] == list(expected["per_class"])


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--panoptic", "--lvis"], 2, "tallyframe eval: error: --panoptic takes no --lvis"),
        (
            ["--panoptic", "--max-dets", "1,2"],
            2,
            "tallyframe eval: error: --panoptic takes no --max-dets",
        ),
        (
            ["--gt-folder", "x"],
            2,
            "tallyframe eval: error: --gt-folder and --dt-folder are for --panoptic",
        ),
        (
            ["--panoptic", "--dt-folder", "nowhere"],
            1,
            "tallyframe: error: the prediction folder 'nowhere' does not exist",
        ),
    ],
)
def test_panoptic_usage_and_input_errors(panoptic_files, args, status, message):
    gt_json, pred_json, _, _ = panoptic_files
    code, _, err = run("eval", gt_json, pred_json, *args, "--quiet", cwd=gt_json.parent)
    assert code == status
    assert err.splitlines()[-1] == message


def test_panoptic_refuses_a_wrong_ground_truth_area_in_one_line(panoptic_files):
    gt_json, pred_json, gt_dir, _ = panoptic_files
    gt = json.loads(gt_json.read_text())
    annotation = next(a for a in gt["annotations"] if a["segments_info"])
    segment = annotation["segments_info"][0]
    segment["area"] += 1
    gt_json.write_text(json.dumps(gt))
    status, _, err = run("eval", "--panoptic", gt_json, pred_json, "--quiet")
    assert status == 1
    assert err == (
        f"tallyframe: error: ground truth '{gt_dir}/{annotation['file_name']}' (image "
        f"{annotation['image_id']}): segment {segment['id']} has area {segment['area']} in the "
        f"JSON but {segment['area'] - 1} pixels in the PNG\n"
    )
