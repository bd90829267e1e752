"""The tallyframe command, run as a user runs it: the console script in a subprocess."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tallyframe as tf
from tallyframe import report, sample

GT, DT = sample.paths()
SUMMARY_KEYS = ["AP", "AP50", "AP75", "APs", "APm", "APl"]
SUMMARY_KEYS += ["AR@1", "AR@10", "AR@100", "ARs@100", "ARm@100", "ARl@100"]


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
        assert float(got["F1_score"]) == want["F1_score"]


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
        assert "traffic light" in out and "F1_score" in out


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
