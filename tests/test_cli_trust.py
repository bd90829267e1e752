"""The command line's options about the numbers themselves: --use-ignore,
--ties, --bootstrap (eval and compare), their output in each format and their
errors."""

import contextlib
import io
import json
import subprocess
import sys

import coco_helpers as ch
import numpy as np
import pytest

import tallyframe as tf
from tallyframe import bootstrap, cli, ties


def _main(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main([str(a) for a in args])
        except SystemExit as exit:
            status = exit.code
    return status, out.getvalue(), err.getvalue()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("trust")
    gt, results = ch.random_box_dataset(4)
    for n, ann in enumerate(gt["annotations"]):
        if n % 5 == 0:
            ann["ignore"] = 1
    (root / "gt.json").write_text(json.dumps(gt))
    (root / "a.json").write_text(json.dumps(results))
    rng = np.random.default_rng(0)
    (root / "b.json").write_text(json.dumps([{**r, "score": float(rng.random())} for r in results]))
    return root / "gt.json", root / "a.json", root / "b.json"


def _dropin(gt, dt, **params):
    coco = tf.COCO(str(gt), verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(str(dt)), "bbox", verbose=False)
    for name, value in params.items():
        setattr(E.params, name, value)
    E.evaluate()
    E.accumulate()
    return E


def test_eval_json_holds_ties_rank_bounds_and_intervals(files):
    gt, a, _ = files
    status, out, err = _main(
        "eval", gt, a, "--ties", "--bootstrap", 50, "--seed", 3, "--format", "json", "--quiet"
    )
    assert status == 0
    doc = json.loads(out)
    E = _dropin(gt, a)
    bounds = ties.rank_bounds(E)
    counts = ties.tie_counts(E, warn=False)
    assert doc["ties"]["detections"] == counts.detections and doc["ties"]["tied"] == counts.tied
    assert doc["ties"]["rank_bounds"]["AP"] == [bounds.low[0], bounds.high[0]]
    ci = bootstrap.bootstrap(E, 50, 3)
    assert doc["bootstrap"] == json.loads(json.dumps(ci.to_dict()))
    # Many ties here: the warning names the file.
    assert f"tallyframe: warning: {a}: " in err and "share their score with another" in err


def test_eval_text_and_markdown_sections(files):
    gt, a, _ = files
    status, out, _ = _main("eval", gt, a, "--ties", "--bootstrap", 20, "--quiet", "--no-warnings")
    assert status == 0
    assert "Rank bounds, with the matches held: tied true positives ranked last and first" in out
    assert "95% percentile intervals: bootstrap over images, 20 resamples, seed 0" in out
    status, out, _ = _main(
        "eval", gt, a, "--bootstrap", 20, "--level", 0.9, "--interval", "basic",
        "--format", "markdown", "--quiet",
    )  # fmt: skip
    assert status == 0
    assert "**90% basic intervals: bootstrap over images, 20 resamples, seed 0**" in out
    assert "| metric | value | low | high | bias |" in out


def test_use_ignore_reaches_the_evaluation(files):
    gt, a, _ = files
    _, plain, _ = _main("eval", gt, a, "--format", "json", "--quiet")
    status, honoured, _ = _main("eval", gt, a, "--use-ignore", "--format", "json", "--quiet")
    assert status == 0
    ours = json.loads(honoured)["summary"]
    assert ours != json.loads(plain)["summary"]
    E = _dropin(gt, a, useIgnore=1)
    E.summarize()
    assert list(ours.values()) == pytest.approx(list(E.stats), abs=0)


def test_compare_pairs_each_file_with_the_first(files):
    gt, a, b = files
    status, out, _ = _main(
        "compare", gt, a, b, "--bootstrap", 40, "--seed", 5, "--format", "json", "--quiet"
    )
    assert status == 0
    doc = json.loads(out)
    paired = bootstrap.paired_bootstrap(_dropin(gt, a), _dropin(gt, b), 40, 5)
    assert doc["bootstrap"][str(b)] == json.loads(json.dumps(paired.to_dict()))
    status, out, _ = _main("compare", gt, a, b, "--bootstrap", 40, "--quiet")
    assert (
        "b.json - a.json: 95% percentile intervals of the difference and the share of resamples"
        in out
    )
    assert "wins" in out


@pytest.mark.parametrize(
    "args, message",
    [
        (["eval", "--lvis", "--ties"], "--ties evaluate by the COCO protocol: drop --lvis"),
        (
            ["eval", "--lvis", "--use-ignore", "--bootstrap", "5"],
            "--use-ignore and --bootstrap evaluate by the COCO protocol: drop --lvis",
        ),
        (
            ["eval", "--ties", "--format", "csv"],
            "--format csv writes one table: --ties write text, markdown or json",
        ),
        (
            ["compare", "--bootstrap", "5", "--format", "csv"],
            "--format csv writes one table: --bootstrap write text, markdown or json",
        ),
        (["eval", "--voc-ap", "--ties"], "--voc-ap takes none of --ties"),
        (
            ["eval", "--bootstrap", "0"],
            "argument --bootstrap: expected a positive integer, got '0'",
        ),
        (["eval", "--seed", "-2"], "argument --seed: expected an integer in [0, 2**64), got '-2'"),
        (
            ["eval", "--level", "95"],
            "argument --level: expected a number between 0 and 1, got '95'",
        ),
    ],
)
def test_option_errors(files, args, message):
    gt, a, b = files
    paths = [gt, a, b] if args[0] == "compare" else [gt, a]
    status, _, err = _main(args[0], *paths, *args[1:])
    assert status == 2
    assert err.strip().splitlines()[-1].endswith(f"error: {message}")


def test_as_a_user_runs_it(files):
    gt, a, _ = files
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "tallyframe",
            "eval",
            str(gt),
            str(a),
            "--bootstrap",
            "10",
            "--quiet",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "95% percentile intervals: bootstrap over images, 10 resamples, seed 0" in done.stdout
