"""tallyframe.ytvis against the YouTube-VIS API, run as a black box from ../shared on
seeded random video sets: stats, every cell of the eval arrays, evalImgs and the
printed lines; and the API's faults that the drop-in does not have."""

import contextlib
import copy
import gzip
import io
import json
import re
import sys

import numpy as np
import pytest

from tallyframe import ytvis

pycocotools_mask = pytest.importorskip("pycocotools.mask")


def random_mask(rng, h, w, near=None):
    """A rectangle (or, with ``near``, a jittered copy of that rectangle)."""
    if near is None:
        y0, x0 = rng.integers(0, h - 2), rng.integers(0, w - 2)
        y1, x1 = rng.integers(y0 + 1, h + 1), rng.integers(x0 + 1, w + 1)
    else:
        y0, x0, y1, x1 = (int(v + rng.integers(-1, 2)) for v in near)
        y0, x0 = min(max(y0, 0), h - 1), min(max(x0, 0), w - 1)
        y1, x1 = min(max(y1, y0 + 1), h), min(max(x1, x0 + 1), w)
    m = np.zeros((h, w), dtype=np.uint8)
    m[y0:y1, x0:x1] = 1
    return m, (int(y0), int(x0), int(y1), int(x1))


def compressed(m):
    rle = pycocotools_mask.encode(np.asfortranarray(m))
    return {"size": rle["size"], "counts": rle["counts"].decode()}


def uncompressed(m):
    flat = m.flatten(order="F").astype(np.int64)
    edges = np.flatnonzero(np.diff(np.concatenate([[0], flat, [1 - flat[-1]]])))
    return np.diff(np.concatenate([[0], edges])).tolist()


def polygon(box):
    y0, x0, y1, x1 = box
    return [
        [float(x0), float(y0), float(x1), float(y0), float(x1), float(y1), float(x0), float(y1)]
    ]


def video_set(seed, videos=6, categories=3, absent=0.2, crowd=0.15):
    """(ground truth, results) of a seeded random video set: videos of several
    lengths and sizes, tracks absent from some frames, polygon, RLE and
    uncompressed ground truth, crowds, results of other lengths than their
    video, tied scores and areas from the file that differ from the masks'."""
    rng = np.random.default_rng(seed)
    cats = [{"id": c, "name": f"c{c}", "supercategory": "s"} for c in range(1, categories + 1)]
    vids, gts, dts = [], [], []
    for v in range(1, videos + 1):
        big = rng.random() < 0.3
        h, w = (int(rng.integers(100, 300)) if big else int(rng.integers(12, 40)) for _ in "hw")
        length = int(rng.integers(1, 9))
        vids.append(
            {
                "id": v * 10,
                "width": w,
                "height": h,
                "length": length,
                "file_names": [f"{v}/{f}.jpg" for f in range(length)],
            }
        )
        for _ in range(int(rng.integers(0, 5))):
            cat = int(rng.integers(1, categories + 1))
            segs, areas, boxes = [], [], []
            for _ in range(length):
                if rng.random() < absent:
                    segs.append(None)
                    areas.append(None)
                    boxes.append(None)
                    continue
                m, box = random_mask(rng, h, w)
                kind = rng.integers(0, 3)
                if kind == 0:
                    segs.append(polygon(box))
                elif kind == 1:
                    segs.append(compressed(m))
                else:
                    segs.append({"size": [h, w], "counts": uncompressed(m)})
                # Areas as a file may have them: sometimes not the mask's own.
                area = float(m.sum()) * (1.0 if rng.random() < 0.7 else rng.uniform(5, 900))
                areas.append(area if rng.random() < 0.9 else 0)
                boxes.append([box[1], box[0], box[3] - box[1], box[2] - box[0]])
            gts.append(
                {
                    "id": len(gts) + 1,
                    "video_id": v * 10,
                    "category_id": cat,
                    "iscrowd": int(rng.random() < crowd),
                    "segmentations": segs,
                    "areas": areas,
                    "bboxes": boxes,
                    "height": h,
                    "width": w,
                    "length": 1,
                }
            )
        own = [g for g in gts if g["video_id"] == v * 10]
        for _ in range(int(rng.integers(0, 10))):
            template = own[int(rng.integers(0, len(own)))] if own and rng.random() < 0.85 else None
            cat = (
                template["category_id"]
                if template and rng.random() < 0.8
                else int(rng.integers(1, categories + 1))
            )
            frames = max(1, length + int(rng.integers(-2, 3)))
            segs = []
            for f in range(frames):
                if rng.random() < absent / 2:
                    segs.append(None)
                    continue
                box = template["bboxes"][f] if template and f < length else None
                near = None
                if box is not None and rng.random() < 0.9:
                    near = (box[1], box[0], box[1] + box[3], box[0] + box[2])
                m, _ = random_mask(rng, h, w, near)
                segs.append(compressed(m))
            dts.append(
                {
                    "video_id": v * 10,
                    "category_id": cat,
                    "score": round(float(rng.random()), 1),
                    "segmentations": segs,
                }
            )
    return {"videos": vids, "annotations": gts, "categories": cats}, dts


@pytest.fixture
def reference(third_party):
    sys.path.insert(0, str(third_party / "ytvis-api"))
    try:
        from ytvis_ref.ytvos import YTVOS
        from ytvis_ref.ytvoseval import YTVOSeval
    except ImportError as error:  # matplotlib, which the API imports, is missing
        pytest.skip(f"the YouTube-VIS API does not import here: {error}")
    finally:
        sys.path.remove(str(third_party / "ytvis-api"))
    return YTVOS, YTVOSeval


TIMING = re.compile(r"\(t=\d+\.\d+s\)")


def run(api, gt_path, dt_path, configure):
    YTVOS, YTVOSeval = api
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        gt = YTVOS(str(gt_path))
        dt = gt.loadRes(str(dt_path))
        E = YTVOSeval(gt, dt, "segm")
        configure(E.params)
        E.evaluate()
        E.accumulate()
        E.summarize()
    return E, TIMING.sub("(t=...)", out.getvalue()).splitlines()


def same_records(ours, theirs):
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert (a is None) == (b is None)
        if a is None:
            continue
        assert list(a) == list(b)
        for key in b:
            x, y = a[key], b[key]
            if isinstance(y, np.ndarray):
                assert isinstance(x, np.ndarray) and x.dtype == y.dtype, key
                assert x.shape == y.shape and np.array_equal(x, y), key
            else:
                assert x == y, key


def no_cats(p):
    p.useCats = 0


def custom_ranges(p):
    p.areaRng = [[0, 1e10], [0, 60], [60, 300], [300, 1e10], [100, 200]]
    p.areaRngLbl = ["all", "small", "medium", "large", "mid"]
    p.maxDets = [2, 1, 5]


def shifted_labels(p):
    p.areaRng = [[0, 1e10], [0, 100]]
    p.areaRngLbl = ["every", "tiny"]
    p.maxDets = [1, 3, 100]
    p.iouThrs = np.array([0.3, 0.5, 0.9])


def subset(p):
    p.vidIds = p.vidIds[1:4]
    p.catIds = p.catIds[:2]


def reordered_recall(p):
    p.recThrs = np.array([0.5, 0.0, 0.25, 1.0, 0.75])


@pytest.mark.parametrize(
    "configure",
    [lambda p: None, no_cats, custom_ranges, shifted_labels, subset, reordered_recall],
    ids=["defaults", "useCats0", "custom", "labels", "subset", "recall-order"],
)
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_numbers_arrays_records_and_lines_equal_the_api(reference, tmp_path, seed, configure):
    gt, dt = video_set(seed, videos=8 + seed, categories=2 + seed % 3)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    theirs, their_lines = run(reference, tmp_path / "gt.json", tmp_path / "dt.json", configure)
    ours, our_lines = run(
        (ytvis.YTVOS, ytvis.YTVOSeval), tmp_path / "gt.json", tmp_path / "dt.json", configure
    )
    assert our_lines == [line for line in their_lines if "may not match" not in line]
    np.testing.assert_array_equal(ours.stats, theirs.stats)
    for key in ("precision", "recall", "scores"):
        assert ours.eval[key].shape == theirs.eval[key].shape
        np.testing.assert_array_equal(ours.eval[key], theirs.eval[key], err_msg=key)
    assert ours.eval["counts"] == theirs.eval["counts"]
    same_records(ours.evalImgs, theirs.evalImgs)
    assert list(ours.params.catIds) == list(theirs.params.catIds)


def test_empty_results_score_as_results_that_match_nothing(reference, tmp_path):
    # The API fails on an empty list (IndexError); a result of a category the
    # ground truth lacks is never evaluated, which is what no result at all means.
    gt, _ = video_set(5)
    foreign = [
        {
            "video_id": gt["videos"][0]["id"],
            "category_id": 999,
            "score": 0.5,
            "segmentations": [None],
        }
    ]
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "foreign.json").write_text(json.dumps(foreign))
    (tmp_path / "empty.json").write_text("[]")
    theirs, their_lines = run(reference, tmp_path / "gt.json", tmp_path / "foreign.json", no_cats)
    ours, our_lines = run(
        (ytvis.YTVOS, ytvis.YTVOSeval), tmp_path / "gt.json", tmp_path / "empty.json", no_cats
    )
    assert our_lines[-12:] == their_lines[-12:]
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.eval[key], theirs.eval[key])


def test_loading_and_evaluating_leave_the_callers_dicts_as_they_were(tmp_path):
    # The API adds areas, bboxes, id, avg_area and iscrowd to the caller's result
    # dicts and rewrites the ground truth's polygons as RLE in place.
    gt, dt = video_set(7)
    gt_before, dt_before = copy.deepcopy(gt), copy.deepcopy(dt)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    loaded = copy.deepcopy(truth.dataset)
    results = truth.loadRes(dt)
    E = ytvis.YTVOSeval(truth, results, verbose=False)
    E.evaluate()
    assert dt == dt_before and gt == gt_before
    assert truth.dataset == loaded
    first = results.loadAnns(1)[0]
    assert first["id"] == 1 and first["iscrowd"] == 0
    assert len(first["areas"]) == len(first["bboxes"]) == len(first["segmentations"])


@pytest.mark.parametrize(
    "act, error, message",
    [
        (
            lambda E: setattr(E.params, "iouType", "bbox") or E.evaluate(),
            ValueError,
            "YTVOSeval evaluates iouType 'segm' (track masks); got 'bbox'",
        ),
        (lambda E: E.accumulate(), RuntimeError, "Please run evaluate() first"),
        (lambda E: E.summarize(), RuntimeError, "Please run accumulate() first"),
        (
            lambda E: E.cocoGt.loadRes(
                [{"video_id": 12345, "category_id": 1, "score": 1.0, "segmentations": []}]
            ),
            AssertionError,
            "Results do not correspond to current coco set: results on videos [12345] that "
            "the ground truth does not have",
        ),
        (
            lambda E: ytvis.Params("track"),
            ValueError,
            "iouType must be one of segm, bbox, keypoints; got 'track'",
        ),
    ],
    ids=["bbox", "accumulate-first", "summarize-first", "foreign-video", "params"],
)
def test_mistakes_are_refused_with_a_message(tmp_path, act, error, message):
    gt, dt = video_set(8)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    E = ytvis.YTVOSeval(truth, truth.loadRes(dt), verbose=False)
    with pytest.raises(error) as caught:
        act(E)
    assert str(caught.value) == message


def track_ious_of(E):
    """{(result id, ground-truth id): track IoU} from the API's IoU matrices."""
    out = {}
    for (vid, cat), matrix in E.ious.items():
        if len(matrix) == 0:
            continue
        dts = E._dts[vid, cat]
        order = np.argsort([-d["score"] for d in dts], kind="mergesort")
        dts = [dts[i] for i in order][: E.params.maxDets[-1]]
        for i, d in enumerate(dts):
            for j, g in enumerate(E._gts[vid, cat]):
                out[d["id"], g["id"]] = matrix[i, j]
    return out


@pytest.mark.parametrize("seed", [0, 4])
def test_per_instance_verdicts_and_ious_are_the_apis(reference, tmp_path, seed):
    gt, dt = video_set(seed, videos=12)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    theirs, _ = run(reference, tmp_path / "gt.json", tmp_path / "dt.json", lambda p: None)
    ours, _ = run(
        (ytvis.YTVOS, ytvis.YTVOSeval), tmp_path / "gt.json", tmp_path / "dt.json", lambda p: None
    )
    dets, gts = ours.per_instance(0, 0)
    matched = {}
    for record in theirs.evalImgs:
        if record is not None and record["aRng"] == theirs.params.areaRng[0]:
            matched.update(zip(record["dtIds"], record["dtMatches"][0].tolist()))
    assert {int(d): max(int(g), 0) for d, g in zip(dets["dt_id"], dets["gt_id"])} == matched
    ious = track_ious_of(theirs)
    pairs = [
        (int(d), int(g), v) for d, g, v in zip(dets["dt_id"], dets["gt_id"], dets["iou"]) if g >= 0
    ]
    assert pairs and all(ious[d, g] == v for d, g, v in pairs)
    assert set(gts) >= {"video_id", "gt_id", "matched"}


@pytest.mark.parametrize("road", ["list", "file"])
@pytest.mark.parametrize("use_cats", [1, 0])
def test_videos_sharded_across_ranks_merge_to_the_single_process_numbers(tmp_path, use_cats, road):
    gt, dt = video_set(9, videos=15, categories=4)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    whole = ytvis.YTVOSeval(truth, truth.loadRes(dt), verbose=False)
    whole.params.useCats = use_cats
    whole.evaluate()
    whole.accumulate()
    whole.summarize()
    videos = sorted(v["id"] for v in gt["videos"])
    parts = []
    for rank in range(3):
        mine = videos[rank::3]
        E = ytvis.YTVOSeval(
            truth, truth.loadRes([d for d in dt if d["video_id"] in mine]), verbose=False
        )
        E.params.useCats = use_cats
        parts.append(E.partial(vidIds=mine))
    p = ytvis.Params()
    p.vidIds, p.catIds, p.useCats = videos, sorted(truth.getCatIds()), use_cats
    merged = ytvis.YTVOSeval.from_partials(truth, parts, params=p, verbose=False)
    merged.summarize()
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(merged.eval[key], whole.eval[key])
    np.testing.assert_array_equal(merged.stats, whole.stats)
    other = ytvis.Params()
    other.vidIds, other.catIds, other.useCats = videos[1:], p.catIds, use_cats
    with pytest.raises(ValueError) as caught:
        ytvis.YTVOSeval.from_partials(truth, parts, params=other, verbose=False)
    assert str(caught.value) == (
        "partial evaluation 0 was made with other parameters than this YTVOSeval's (video "
        "ids, category ids, thresholds, caps, area ranges, useCats)"
    )


@pytest.mark.parametrize(
    "first", ["", "import pycocotools.mask", "import tallyframe; tallyframe.use_as_pycocotools()"]
)
def test_the_apis_module_names_give_the_drop_in(first):
    import subprocess

    code = (
        f"{first}\n"
        "from tallyframe.dropin import use_as_ytvis\n"
        "import tallyframe.ytvis as ours\n"
        "use_as_ytvis()\n"
        "from pycocotools.ytvos import YTVOS\n"
        "from pycocotools.ytvoseval import YTVOSeval, Params\n"
        "import pycocotools.ytvos\n"
        "from pycocotools import mask\n"
        "assert YTVOS is ours.YTVOS and YTVOSeval is ours.YTVOSeval and Params is ours.Params\n"
        "assert pycocotools.ytvos is ours and callable(mask.area)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.fixture
def video_files(tmp_path):
    gt, dt = video_set(2, videos=10, categories=4)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    with gzip.open(tmp_path / "dt.json.gz", "wt") as f:
        json.dump(dt, f)
    return str(tmp_path / "gt.json"), str(tmp_path / "dt.json.gz")


def test_the_command_line_prints_the_summary_and_the_per_category_table(video_files, capsys):
    from tallyframe import cli

    gt_path, dt_path = video_files
    E = ytvis.YTVOSeval(ytvis.YTVOS(gt_path, verbose=False), verbose=False)
    E.cocoDt = E.cocoGt.loadRes(dt_path)
    E.evaluate()
    E.accumulate()
    lines = io.StringIO()
    with contextlib.redirect_stdout(lines):
        E.verbose = True
        E.summarize()
    assert cli.main(["eval", "--ytvis", gt_path, dt_path, "--quiet", "--per-category"]) in (0, None)
    text = capsys.readouterr().out
    summary_text, table = text.split("\n\n")
    assert summary_text == lines.getvalue().rstrip("\n")
    header = table.splitlines()[0].split()
    assert header == ["category", "id", "AP", "AP50", "AP75", "APs", "APm", "APl", "AR"]
    assert len(table.splitlines()) == 2 + len(E.cocoGt.cats)
    cli.main(["eval", "--ytvis", gt_path, dt_path, "--quiet", "--format", "json"])
    doc = json.loads(capsys.readouterr().out)
    assert list(doc["summary"].values()) == E.stats.tolist()
    assert doc["params"]["protocol"] == "ytvis" and doc["params"]["videos"] == 10


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--ytvis", "--lvis"], "--ytvis takes no --lvis"),
        (["--ytvis", "--errors"], "--ytvis takes no --errors"),
        (["--ytvis", "--voc-ap"], "--ytvis takes no --voc-ap"),
        (["--ytvis", "--iou-type", "segm"], "--ytvis evaluates track masks: drop --iou-type"),
        (
            ["--iou-type", "track"],
            "--iou-type track is the YouTube-VIS protocol: use tallyframe eval --ytvis",
        ),
        (
            ["--ytvis", "--no-cats", "--per-category"],
            "--per-category needs categories: drop --no-cats",
        ),
    ],
)
def test_the_command_line_refuses_what_the_protocol_does_not_take(
    video_files, capsys, argv, message
):
    from tallyframe import cli

    with pytest.raises(SystemExit) as status:
        cli.main(["eval", *video_files, *argv])
    assert status.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"tallyframe eval: error: {message}"


def test_results_read_as_columns_give_the_apis_dicts_and_the_same_numbers_as_a_list(
    reference, tmp_path
):
    gt, dt = video_set(11, videos=10)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    YTVOS, _ = reference
    with contextlib.redirect_stdout(io.StringIO()):
        their_results = YTVOS(str(tmp_path / "gt.json")).loadRes(str(tmp_path / "dt.json"))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    by_file = truth.loadRes(str(tmp_path / "dt.json"))
    assert by_file.evaluation_tracks() is not None and len(by_file.evaluation_tracks()) == len(dt)
    arrays = []
    for results in (by_file, truth.loadRes(dt)):
        E = ytvis.YTVOSeval(truth, results, verbose=False)
        E.evaluate()
        E.accumulate()
        arrays.append(E.eval)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(arrays[0][key], arrays[1][key])
    # Reading the dicts builds them once, as the API's loadRes makes them.
    for ours, theirs in zip(
        by_file.loadAnns(sorted(by_file.anns)), their_results.loadAnns(sorted(their_results.anns))
    ):
        assert ours["id"] == theirs["id"] and ours["segmentations"] == theirs["segmentations"]
        assert ours["areas"] == [None if a is None else int(a) for a in theirs["areas"]]
        assert ours["avg_area"] == theirs["avg_area"]
        for a, b in zip(ours["bboxes"], theirs["bboxes"]):
            assert (a is None and b is None) or list(a) == list(b)
    assert by_file.evaluation_tracks() is None


@pytest.mark.parametrize(
    "text, error, message",
    [
        (
            '[{"video_id": 999, "category_id": 1, "score": 1, "segmentations": []}]',
            AssertionError,
            "Results do not correspond to current coco set: results on videos [999] that the "
            "ground truth does not have",
        ),
        ('{"annotations": []}', AssertionError, "results in not an array of objects"),
        (
            # Refused where the API's loadRes counts the areas, not later.
            '[{"video_id": 10, "category_id": 1, "score": 1, "segmentations": '
            '[{"size": [4, 4], "counts": "0~"}]}]',
            ValueError,
            "RLE counts string has byte 0x7e at position 1, outside '0'..'o'",
        ),
    ],
    ids=["foreign-video", "not-a-list", "bad-counts"],
)
def test_results_files_that_do_not_belong_are_refused(tmp_path, text, error, message):
    gt, _ = video_set(8)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(text)
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    with pytest.raises(error) as caught:
        truth.loadRes(str(tmp_path / "dt.json"))
    assert str(caught.value) == message


def test_counts_strings_with_json_escapes_read_as_their_characters(tmp_path):
    # Writers may escape any character of a counts string; the columns keep the
    # file's text and undo the escapes where a mask is read.
    gt, dt = video_set(12, videos=8)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "plain.json").write_text(json.dumps(dt))

    def escaped(text):
        out = []
        for i, c in enumerate(text):
            if c == "\\":
                out.append("\\\\")
            elif i % 3 == 0:
                out.append(f"\\u{ord(c):04x}")
            elif c == "/":
                out.append("\\/")
            else:
                out.append(c)
        return '"' + "".join(out) + '"'

    def frame(seg):
        if seg is None:
            return "null"
        return f'{{"size": {json.dumps(seg["size"])}, "counts": {escaped(seg["counts"])}}}'

    records = [
        f'{{"video_id": {d["video_id"]}, "category_id": {d["category_id"]}, "score": {d["score"]}, '
        f'"segmentations": [{", ".join(frame(s) for s in d["segmentations"])}]}}'
        for d in dt
    ]
    (tmp_path / "escaped.json").write_text("[" + ",\n".join(records) + "]")
    assert json.loads((tmp_path / "escaped.json").read_text()) == dt
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    arrays = []
    for name in ("plain.json", "escaped.json"):
        E = ytvis.YTVOSeval(truth, truth.loadRes(str(tmp_path / name)), verbose=False)
        assert E.cocoDt.evaluation_tracks() is not None
        E.evaluate()
        E.accumulate()
        arrays.append(E.eval)
        assert E.cocoDt.loadAnns(1)[0]["segmentations"] == dt[0]["segmentations"]
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(arrays[0][key], arrays[1][key])


def test_a_truncated_gz_results_file_is_refused_as_elsewhere(tmp_path):
    from tallyframe.coco import DecompressionError

    gt, dt = video_set(8)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    whole = gzip.compress(json.dumps(dt).encode())
    (tmp_path / "dt.json.gz").write_bytes(whole[: len(whole) // 2])
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    with pytest.raises(DecompressionError) as caught:
        truth.loadRes(str(tmp_path / "dt.json.gz"))
    assert str(caught.value) == "the gzip data ends before its end marker: the file is truncated"


def evaluated(truth, results, configure=lambda p: None):
    E = ytvis.YTVOSeval(truth, results, verbose=False)
    configure(E.params)
    E.evaluate()
    E.accumulate()
    return E


def add_track_of_a_new_category(truth):
    # A ground-truth track in a (video, category) pair that no track had when
    # the results were read.
    anns = truth.dataset["annotations"]
    have = {(a["video_id"], a["category_id"]) for a in anns}
    vid, cat = next(
        (v, c) for v in sorted(truth.vids) for c in sorted(truth.cats) if (v, c) not in have
    )
    extra = copy.deepcopy(next(a for a in anns if a["video_id"] == vid))
    extra.update(id=max(a["id"] for a in anns) + 1, category_id=cat)
    anns.append(extra)
    truth.createIndex()


@pytest.mark.parametrize(
    "change, complete",
    [
        (lambda E: None, False),
        (lambda E: no_cats(E.params), True),
        (lambda E: add_track_of_a_new_category(E.cocoGt), True),
        (lambda E: E.cocoDt.anns, None),
    ],
    ids=["by-category", "useCats-0", "ground-truth-edited", "dicts-read"],
)
def test_results_read_keeping_the_ground_truths_pairs_score_as_the_list(tmp_path, change, complete):
    # Read from a file, only results whose (video, category) the ground truth
    # holds keep their masks; whatever needs the others reads the file again.
    gt, dt = video_set(13, videos=10, categories=4)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    by_file = truth.loadRes(str(tmp_path / "dt.json"))
    assert not by_file.evaluation_tracks().complete
    E = ytvis.YTVOSeval(truth, by_file, verbose=False)
    change(E)
    E.evaluate()
    E.accumulate()
    use_cats = E.params.useCats
    expected = evaluated(truth, truth.loadRes(dt), lambda p: setattr(p, "useCats", use_cats))
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(E.eval[key], expected.eval[key])
    tracks = by_file.evaluation_tracks()
    assert (None if tracks is None else tracks.complete) == complete


@pytest.mark.parametrize(
    "change",
    [
        lambda path: path.write_text(path.read_text().replace('"score": 0.', '"score": 0.0')),
        lambda path: path.unlink(),
    ],
    ids=["rewritten", "removed"],
)
def test_results_whose_file_changed_since_loadres_are_refused_where_every_mask_is_needed(
    tmp_path, change
):
    gt, dt = video_set(13, videos=10, categories=4)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    truth = ytvis.YTVOS(str(tmp_path / "gt.json"), verbose=False)
    results = truth.loadRes(str(tmp_path / "dt.json"))
    change(tmp_path / "dt.json")
    message = (
        f"the results file {tmp_path / 'dt.json'} changed since loadRes read it; load it again"
    )
    for act in (lambda: evaluated(truth, results, no_cats), lambda: results.anns):
        with pytest.raises(AssertionError) as caught:
            act()
        assert str(caught.value) == message
    # What was read still serves an evaluation by category.
    expected = evaluated(truth, truth.loadRes(dt))
    np.testing.assert_array_equal(
        evaluated(truth, results).eval["precision"], expected.eval["precision"]
    )


def test_columns_read_without_some_masks_are_refused_where_those_are_needed(tmp_path):
    from tallyframe import _korrel

    gt, dt = video_set(13, videos=10, categories=4)
    (tmp_path / "dt.json").write_text(json.dumps(dt))
    first = dt[0]
    keep = np.array([[first["video_id"], first["category_id"]]], dtype=np.int64)
    tracks = _korrel.load_track_results(str(tmp_path / "dt.json"), keep)
    assert not tracks.complete and _korrel.load_track_results(str(tmp_path / "dt.json")).complete
    with pytest.raises(ValueError) as caught:
        tracks.records()
    assert str(caught.value) == (
        "these results were read keeping the masks of some videos and categories only: "
        "read them again keeping every mask for their records"
    )
    with pytest.raises(ValueError) as caught:
        _korrel.load_track_results(str(tmp_path / "dt.json"), np.zeros((2, 3), dtype=np.int64))
    assert str(caught.value) == "keep must hold (video id, category id) rows, shape (n, 2)"
    truth = ytvis.YTVOS(verbose=False)
    truth.dataset = gt
    truth.createIndex()
    E = ytvis.YTVOSeval(truth, truth.loadRes(dt), verbose=False)
    E._normalise_params()
    p = E.params
    with pytest.raises(ValueError) as caught:
        _korrel.Evaluator(
            gt["annotations"],
            tracks,
            {v["id"]: (v["height"], v["width"]) for v in gt["videos"]},
            [int(i) for i in p.vidIds],
            [int(c) for c in p.catIds],
            list(p.iouThrs),
            list(p.recThrs),
            list(p.maxDets),
            [list(a) for a in p.areaRng],
            True,
            "track",
            [],
        )
    row = next(
        i
        for i, d in enumerate(dt)
        if (d["video_id"], d["category_id"]) != (first["video_id"], first["category_id"])
        and any(d["segmentations"])
        and any(
            a["video_id"] == d["video_id"] and a["category_id"] == d["category_id"]
            for a in gt["annotations"]
        )
    )
    assert str(caught.value) == (
        f"result {row} (video {dt[row]['video_id']}, category {dt[row]['category_id']}) was read "
        "without its masks, which this evaluation needs: read the results again keeping every mask"
    )
