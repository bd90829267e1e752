"""The VOC/DOTA AP (tallyframe.voc) against the devkit's procedure written out
here in plain NumPy (one stable ranking per class, best IoU without fall back,
difficult objects, both interpolations), a hand-worked case, the iou types, the
command line and the errors."""

import contextlib
import io
import json
import math

import numpy as np
import pytest

import tallyframe
from tallyframe import _korrel, cli
from tallyframe.voc import VocResult, voc_ap

# ---- the devkit's procedure, independently -------------------------------------


def _box_iou(d, gts, crowd):
    """IoU of one [x, y, w, h] box against several; a crowd's overlap is over the
    detection's area (COCO's crowd regions)."""
    g = np.asarray(gts, dtype=np.float64).reshape(-1, 4)
    x1 = np.maximum(d[0], g[:, 0])
    y1 = np.maximum(d[1], g[:, 1])
    x2 = np.minimum(d[0] + d[2], g[:, 0] + g[:, 2])
    y2 = np.minimum(d[1] + d[3], g[:, 1] + g[:, 3])
    inter = np.clip(x2 - x1, 0, None) * np.clip(y2 - y1, 0, None)
    union = np.where(crowd, d[2] * d[3], d[2] * d[3] + g[:, 2] * g[:, 3] - inter)
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)


def _rotated_iou(d, gts, crowd):
    return _korrel.rotated_iou([d], list(gts), list(crowd))[0]


def _devkit_ap(rec, prec, use_07):
    if use_07:
        ap = 0.0
        for t in np.arange(0.0, 1.1, 0.1):
            p = 0 if np.sum(rec >= t) == 0 else np.max(prec[rec >= t])
            ap = ap + p / 11.0
        return ap
    mrec = np.concatenate(([0.0], rec, [1.0]))
    mpre = np.concatenate(([0.0], prec, [0.0]))
    for i in range(mpre.size - 1, 0, -1):
        mpre[i - 1] = np.maximum(mpre[i - 1], mpre[i])
    i = np.where(mrec[1:] != mrec[:-1])[0]
    return np.sum((mrec[i + 1] - mrec[i]) * mpre[i + 1])


def _difficult(ann):
    return bool(ann.get("difficult") or ann.get("ignore") or ann.get("iscrowd"))


def devkit(gt_anns, dt_anns, cat_ids, iou_fn, thr=0.5, use_07=True, key="bbox"):
    """{category id: AP} (NaN without ground truth that is not difficult) and the
    mean over the others; iou_fn(detection, ground truths, crowd flags) reads the
    annotations' `key`."""
    out = {}
    for cat in cat_ids:
        recs = {}
        for a in gt_anns:
            if a["category_id"] == cat:
                recs.setdefault(a["image_id"], []).append(a)
        npos = sum(not _difficult(a) for objs in recs.values() for a in objs)
        taken = {image: np.zeros(len(objs), bool) for image, objs in recs.items()}
        dets = [d for d in dt_anns if d["category_id"] == cat]
        conf = np.array([d["score"] for d in dets], dtype=np.float64)
        order = np.argsort(-conf, kind="stable")
        tp = np.zeros(len(dets))
        fp = np.zeros(len(dets))
        for n, idx in enumerate(order):
            d = dets[idx]
            objs = recs.get(d["image_id"], [])
            ovmax = -np.inf
            if objs:
                overlaps = iou_fn(
                    d[key], [a[key] for a in objs], [bool(a.get("iscrowd")) for a in objs]
                )
                ovmax, jmax = np.max(overlaps), np.argmax(overlaps)
            if ovmax > thr:
                if not _difficult(objs[jmax]):
                    if not taken[d["image_id"]][jmax]:
                        tp[n] = 1.0
                        taken[d["image_id"]][jmax] = True
                    else:
                        fp[n] = 1.0
            else:
                fp[n] = 1.0
        if npos == 0:
            out[cat] = math.nan
            continue
        fp, tp = np.cumsum(fp), np.cumsum(tp)
        rec = tp / float(npos)
        prec = tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
        out[cat] = float(_devkit_ap(rec, prec, use_07))
    counted = [ap for ap in out.values() if not math.isnan(ap)]
    return out, (float(np.mean(counted)) if counted else math.nan)


# ---- seeded sets -----------------------------------------------------------------

CATS = [1, 2, 3, 4, 5]  # 4: no ground truth, 5: no detections


def seeded(seed, kind, crowds=False):
    """A dataset of 25 images and results with difficult objects, ignored ones,
    ties in scores (one decimal), near copies and misses; category 4 has only
    detections, category 5 only ground truth."""
    rng = np.random.default_rng(seed)
    images = [{"id": i, "width": 200, "height": 200} for i in range(1, 26)]
    anns, dets = [], []

    def box():
        x, y = rng.uniform(0, 150, 2)
        w, h = rng.uniform(5, 50, 2)
        if kind == "rotated":
            return [x + w / 2, y + h / 2, w, h, float(rng.uniform(-180, 360))]
        return [float(x), float(y), float(w), float(h)]

    def jitter(b):
        b = list(b)
        scale = rng.uniform(0, 6)
        for k in range(2):
            b[k] += float(rng.normal(0, scale))
        if kind == "rotated":
            b[4] += float(rng.normal(0, 10))
        return b

    for image in images:
        for cat in (1, 2, 3, 5):
            for _ in range(int(rng.integers(0, 4))):
                ann = {
                    "id": len(anns) + 1,
                    "image_id": image["id"],
                    "category_id": cat,
                    "bbox": box(),
                    "iscrowd": int(crowds and rng.random() < 0.08),
                    "difficult": int(rng.random() < 0.2),
                }
                if rng.random() < 0.05:
                    ann["ignore"] = 1
                w, h = ann["bbox"][2], ann["bbox"][3]
                ann["area"] = w * h
                anns.append(ann)
                if cat != 5:
                    for _ in range(int(rng.integers(0, 3))):  # duplicates too
                        dets.append((image["id"], cat, jitter(ann["bbox"])))
        for _ in range(int(rng.integers(0, 3))):
            dets.append((image["id"], int(rng.choice([1, 2, 3, 4])), box()))
    order = rng.permutation(len(dets))  # results in no particular order
    results = [
        {
            "image_id": dets[i][0],
            "category_id": dets[i][1],
            "bbox": dets[i][2],
            "score": float(np.round(rng.uniform(0, 1), 1)),
        }
        for i in order
    ]
    dataset = {
        "images": images,
        "categories": [{"id": c, "name": f"class-{c}"} for c in CATS],
        "annotations": anns,
    }
    return dataset, results


IOU_FN = {"bbox": _box_iou, "rotated": _rotated_iou}


@pytest.mark.parametrize("kind", ["bbox", "rotated"])
@pytest.mark.parametrize("interpolation", ["11point", "all"])
@pytest.mark.parametrize("seed, thr", [(0, 0.5), (1, 0.5), (2, 0.3), (3, 0.7)])
def test_equals_the_devkit_procedure(kind, interpolation, seed, thr):
    dataset, results = seeded(seed, kind, crowds=kind == "bbox")
    expected, mean = devkit(
        dataset["annotations"], results, CATS, IOU_FN[kind], thr, interpolation == "11point"
    )
    got = voc_ap(tallyframe.COCO(dataset), results, kind, iou=thr, interpolation=interpolation)
    assert got.category_ids.tolist() == CATS
    assert np.isnan(got.ap[3]) and got.npos[3] == 0 and got.detections[3] > 0
    assert got.detections[4] == 0 and got.npos[4] > 0 and got.ap[4] == 0
    np.testing.assert_allclose(got.ap, [expected[c] for c in CATS], rtol=0, atol=1e-12)
    assert got.mean == pytest.approx(mean, abs=1e-12)
    if interpolation == "11point":  # the same sum in the same order: exact
        assert got.ap[:3].tolist() == [expected[c] for c in CATS[:3]]


def test_hand_worked_case():
    # Image 1: objects A (plain) and B (difficult); image 2: object C.
    # Ranked: 0.9 on C (hit), 0.8 on B (difficult: neither), 0.8 on A (hit),
    # 0.7 a second hit on A (taken: false positive, though it overlaps C's image
    # nothing else), 0.6 a miss. npos 2; recall .5 1 1 1, precision 1 1 2/3 1/2.
    dataset = {
        "images": [{"id": 1}, {"id": 2}],
        "categories": [{"id": 1, "name": "car"}],
        "annotations": [
            {"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100},
            {"id": 2, "image_id": 1, "category_id": 1, "bbox": [30, 0, 10, 10], "area": 100,
             "difficult": 1},
            {"id": 3, "image_id": 2, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100},
        ],
    }  # fmt: skip
    results = [
        {"image_id": 1, "category_id": 1, "bbox": [30, 0, 10, 10], "score": 0.8},
        {"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.8},
        {"image_id": 2, "category_id": 1, "bbox": [1, 0, 10, 10], "score": 0.9},
        {"image_id": 1, "category_id": 1, "bbox": [1, 1, 10, 10], "score": 0.7},
        {"image_id": 2, "category_id": 1, "bbox": [50, 50, 10, 10], "score": 0.6},
    ]
    eleven = voc_ap(tallyframe.COCO(dataset), results)
    assert eleven.ap.tolist() == [sum([1.0 / 11] * 11)]
    assert (eleven.npos[0], eleven.detections[0], eleven.true_positives[0]) == (2, 5, 2)
    assert eleven.difficult_matches[0] == 1
    assert voc_ap(tallyframe.COCO(dataset), results, interpolation="all").ap.tolist() == [1.0]
    # Without the difficult flag B counts: 0.8 on B is a hit first, recall 1/3 2/3 1.
    for ann in dataset["annotations"]:
        ann.pop("difficult", None)
    plain = voc_ap(tallyframe.COCO(dataset), results, interpolation="all")
    assert plain.ap.tolist() == [1.0] and plain.npos.tolist() == [3]


def test_segm_on_the_engine_mask_ious():
    # The reference's IoUs from the mask toolkit; results carry RLEs, as loadRes wants.
    dataset, results = seeded(5, "bbox")
    for n, d in enumerate([*dataset["annotations"], *results]):
        x, y, w, h = d.pop("bbox")
        polygon = [[x, y, x + w, y, x + w, y + h, x, y + h]]
        is_result = n >= len(dataset["annotations"])
        d["segmentation"] = tallyframe.frPyObjects(polygon, 200, 200)[0] if is_result else polygon

    def mask_iou(d, gts, crowd):
        masks = [g if isinstance(g, dict) else tallyframe.frPyObjects(g, 200, 200)[0]
                 for g in [d, *gts]]  # fmt: skip
        return tallyframe.iou(masks[:1], masks[1:], [int(c) for c in crowd])[0]

    expected, _ = devkit(dataset["annotations"], results, CATS, mask_iou, key="segmentation")
    gt = tallyframe.COCO(dataset)
    got = voc_ap(gt, gt.loadRes(results), "segm")
    np.testing.assert_allclose(got.ap, [expected[c] for c in CATS], rtol=0, atol=1e-12)


def test_difficult_ignore_and_crowd_flags():
    base = {"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100}
    dt = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.5}]
    for extra, npos, difficult_matches in [
        ({}, 1, 0),
        ({"difficult": 1}, 0, 1),
        ({"difficult": True}, 0, 1),
        ({"ignore": 1}, 0, 1),
        ({"iscrowd": 1}, 0, 1),
        ({"difficult": 0, "ignore": 0, "iscrowd": 0}, 1, 0),
    ]:
        got = voc_ap([dict(base, **extra)], dt, img_ids=[1], cat_ids=[1])
        assert (got.npos[0], got.difficult_matches[0]) == (npos, difficult_matches), extra


def test_result_surface_and_table():
    dataset, results = seeded(0, "bbox")
    got = voc_ap(tallyframe.COCO(dataset), results)
    assert isinstance(got, VocResult)
    assert list(got.per_category()) == [f"class-{c}" for c in CATS]
    assert math.isnan(got.per_category()["class-4"])
    record = got.to_dict()
    assert record["mAP"] == got.mean and record["categories"][3]["ap"] is None
    json.dumps(record, allow_nan=False)
    lines = str(got).splitlines()
    assert lines[0] == "VOC AP at IoU > 0.50, 11-point interpolation"
    assert lines[3].startswith("+-")
    assert (
        lines[7] == "| class-4 |      0 | " + f"{int(got.detections[3]):>6}" + " |      - |     - |"
    )
    assert lines[-2] == f"| mAP     |        |        |        | {got.mean:.3f} |"
    assert repr(got).startswith("VocResult(iou_type='bbox', iou=0.5, interpolation='11point'")


def test_paths_and_rotated_dota_form(tmp_path):
    # DOTA's quadrilaterals, from files, as tallyframe.convert writes them.
    dataset, results = seeded(4, "rotated")
    for d in [*dataset["annotations"], *results]:
        cx, cy, w, h, a = d["bbox"]
        t = math.radians(a)
        c, s = math.cos(t), math.sin(t)
        corners = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)]
        d["bbox"] = [v for x, y in corners for v in (cx + x * c + y * s, cy - x * s + y * c)]
    expected, mean = devkit(dataset["annotations"], results, CATS, _rotated_iou)
    (tmp_path / "gt.json").write_text(json.dumps(dataset))
    (tmp_path / "dt.json").write_text(json.dumps(results))
    got = voc_ap(str(tmp_path / "gt.json"), str(tmp_path / "dt.json"), "rotated")
    np.testing.assert_allclose(got.ap, [expected[c] for c in CATS], rtol=0, atol=1e-12)
    # The dataset dict itself, as tallyframe.convert returns it.
    assert voc_ap(dataset, results, "rotated").ap.tobytes() == got.ap.tobytes()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"iou": 1.5}, ValueError, "iou must be a number in [0, 1], got 1.5"),
        ({"iou": "0.5"}, ValueError, "iou must be a number in [0, 1], got '0.5'"),
        ({"iou": True}, ValueError, "iou must be a number in [0, 1], got True"),
        ({"interpolation": "voc12"}, ValueError,
         "interpolation must be one of 11point, all; got 'voc12'"),
        ({"iou_type": "obb"}, ValueError,
         "iou_type must be one of segm, bbox, keypoints, boundary, rotated; got 'obb'"),
    ],
)  # fmt: skip
def test_errors(kwargs, error, message):
    dataset, results = seeded(0, "bbox")
    with pytest.raises(error) as info:
        voc_ap(tallyframe.COCO(dataset), results, **kwargs)
    assert str(info.value) == message


def test_lists_need_their_ids():
    with pytest.raises(TypeError, match=r"^voc_ap\(\) needs cat_ids and img_ids"):
        voc_ap([], [])
    with pytest.raises(TypeError, match=r"^voc_ap\(\) needs img_ids"):
        voc_ap([], [], cat_ids=[1])


def test_native_method_refusals():
    gt = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100}]
    dt = [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "score": 0.5}] * 3
    args = ({}, [1], [1], [0.5], [0.0], [2], [[0, 1e10]], True, "bbox", [])
    engine = _korrel.Evaluator(gt, dt, *args)
    flags = np.zeros(1, bool)
    for call, message in [
        (lambda: engine.voc_ap(flags),
         "VOC AP ranks every detection: the largest of max_dets must be at least the "
         "detection count, 3"),
        (lambda: engine.voc_ap(np.zeros(2, bool)), "difficult has 2 flags for 1 ground truths"),
        (lambda: engine.voc_ap(np.zeros((1, 1), bool)), "difficult must be a 1-D bool array"),
        (lambda: engine.voc_ap(flags, 0.5, "xx"),
         "interpolation must be '11point' or 'all'; got 'xx'"),
    ]:  # fmt: skip
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError):
        engine.voc_ap([False])


# ---- the command line ------------------------------------------------------------


def _run(argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = cli.main(argv)
    return status, out.getvalue()


@pytest.fixture
def files(tmp_path):
    dataset, results = seeded(0, "rotated")
    (tmp_path / "gt.json").write_text(json.dumps(dataset))
    (tmp_path / "dt.json").write_text(json.dumps(results))
    return str(tmp_path / "gt.json"), str(tmp_path / "dt.json"), dataset, results


def test_cli_table_and_json(files):
    gt, dt, dataset, results = files
    expected = voc_ap(gt, dt, "rotated", iou=0.6, interpolation="all")
    status, text = _run(["eval", gt, dt, "--iou-type", "rotated", "--voc-ap", "--voc-iou", "0.6",
                         "--voc-interpolation", "all"])  # fmt: skip
    assert status == 0
    assert text.splitlines() == expected.lines()
    status, text = _run(["eval", gt, dt, "--iou-type", "rotated", "--voc-ap", "--format", "json"])
    assert status == 0
    doc = json.loads(text)
    assert doc.pop("iou_type") == "rotated" and (doc.pop("gt"), doc.pop("dt")) == (gt, dt)
    assert doc.pop("tool") == "tallyframe" and doc.pop("version") == tallyframe.__version__
    assert doc == json.loads(json.dumps(voc_ap(gt, dt, "rotated").to_dict()))


@pytest.mark.parametrize(
    "options, message",
    [
        (["--voc-iou", "0.6"], "--voc-iou and --voc-interpolation need --voc-ap"),
        (["--voc-ap", "--voc-iou", "2"], "argument --voc-iou: expected a number in [0, 1], got '2'"),
        (["--voc-ap", "--no-cats", "--per-category"],
         "--voc-ap takes none of --no-cats, --per-category"),
        (["--voc-ap", "--max-dets", "1,10"], "--voc-ap takes none of --max-dets"),
        (["--voc-ap", "--format", "csv"], "--voc-ap writes --format text or json"),
        (["--voc-ap", "--angle-unit", "radians"],
         "--angle-unit and --angle-sense are for --iou-type rotated"),
    ],
)  # fmt: skip
def test_cli_usage_errors(files, capsys, options, message):
    gt, dt, _, _ = files
    with pytest.raises(SystemExit) as info:
        cli.main(["eval", gt, dt, *options])
    assert info.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"tallyframe eval: error: {message}"


def test_cli_input_error(files, tmp_path, capsys):
    gt, _, _, _ = files
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps([{"image_id": 1, "category_id": 1, "bbox": [1, 2], "score": 1}]))
    assert cli.main(["eval", gt, str(bad), "--voc-ap", "--quiet"]) == 1
    assert capsys.readouterr().err.startswith("tallyframe: error: ")
