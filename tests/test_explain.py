"""tallyframe.explain: COCO's, VOC's and ultralytics' AP of the same boxes side
by side, and ``tallyframe explain``.

Ultralytics' own functions (its validator's matching and ``ap_per_class``) are
run as a black box only when ``$TALLYFRAME_ULTRALYTICS_PYTHON`` names a Python
with ultralytics installed (it needs torch: not part of the default run)."""

import contextlib
import io
import json
import os
import subprocess

import numpy as np
import pytest

from tallyframe import cli, explain, voc
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval


def box_dataset(seed, images=20, cats=(1, 2, 3, 4)):
    """(ground truth, results): category 3 has ground truth and no detections,
    category 4 detections and no ground truth; a few crowds and crowded images."""
    rng = np.random.default_rng(seed)
    gts, dts = [], []
    for image in range(1, images + 1):
        for _ in range(int(rng.integers(0, 6))):
            cat = int(rng.choice([1, 2, 3]))
            x, y = rng.uniform(0, 500, 2)
            w, h = rng.uniform(5, 120, 2)
            gts.append(
                {
                    "id": len(gts) + 1,
                    "image_id": image,
                    "category_id": cat,
                    "bbox": [float(x), float(y), float(w), float(h)],
                    "area": float(w * h),
                    "iscrowd": int(rng.random() < 0.05),
                }
            )
            for _ in range(int(rng.integers(0, 3))):
                if cat == 3:
                    continue
                j = rng.normal(0, 0.15, 4) * [w, h, w, h]
                dts.append(
                    {
                        "image_id": image,
                        "category_id": cat,
                        "bbox": [
                            float(x + j[0]),
                            float(y + j[1]),
                            float(w + j[2]),
                            float(h + j[3]),
                        ],
                        "score": float(rng.random()),
                    }
                )
        for _ in range(int(rng.integers(0, 3))):  # false positives, some of category 4
            x, y = rng.uniform(0, 500, 2)
            dts.append(
                {
                    "image_id": image,
                    "category_id": int(rng.choice([1, 2, 4])),
                    "bbox": [float(x), float(y), 40.0, 30.0],
                    "score": float(rng.random()),
                }
            )
    images = [{"id": i, "width": 640, "height": 640} for i in range(1, images + 1)]
    categories = [{"id": c, "name": f"c{c}"} for c in cats]
    return {"images": images, "annotations": gts, "categories": categories}, dts


def quiet_coco_stats(gt, dts):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = gt
        coco.createIndex()
        E = COCOeval(coco, coco.loadRes(dts), "bbox")
        E.evaluate()
        E.accumulate()
        E.summarize()
    return E.stats


def test_numbers_are_each_tools_own():
    gt, dts = box_dataset(0)
    result = explain.explain(gt, dts)
    stats = quiet_coco_stats(gt, dts)
    assert result.numbers["COCO"] == {"AP50": stats[1], "AP50:95": stats[0]}
    for name, interpolation in (("VOC07 11-point", "11point"), ("VOC all-point", "all")):
        expected = voc.voc_ap(gt, dts, "bbox", interpolation=interpolation).mean
        assert result.numbers[name] == {"AP50": expected, "AP50:95": None}
    ultra = explain.ultralytics_map(gt, dts)
    assert result.numbers["ultralytics"] == {"AP50": ultra["mAP50"], "AP50:95": ultra["mAP50-95"]}
    # Category 3 has labels and no predictions: AP 0, counted; category 4 none.
    assert sorted(ultra["ap"]) == [1, 2, 3]
    assert ultra["ap"][3].tolist() == [0.0] * 10


def box(x, y, w, h):
    return [float(x), float(y), float(w), float(h)]


@pytest.mark.parametrize(
    "gts, dts, map50",
    [
        # One label, a prediction that covers it and a worse-scored duplicate: the
        # duplicate is a false positive after the match; the step at recall 1 falls
        # to the added (1, 0) point, so the last trapezoid is half.
        ([box(0, 0, 10, 10)], [(box(0, 0, 10, 10), 0.9), (box(0, 0, 10, 10), 0.8)], 0.995),
        # The only prediction misses: AP 0.
        ([box(0, 0, 10, 10)], [(box(50, 50, 10, 10), 0.9)], 0.0),
        # Half the labels found by the best prediction: the step is 1 below recall
        # 0.5 and 0 from it, so the trapezoids give 0.495.
        ([box(0, 0, 10, 10), box(100, 100, 10, 10)], [(box(0, 0, 10, 10), 0.9)], 0.495),
    ],
)
def test_ultralytics_rules_on_small_cases(gts, dts, map50):
    gt = {
        "images": [{"id": 1}],
        "categories": [{"id": 1}],
        "annotations": [
            {"id": n + 1, "image_id": 1, "category_id": 1, "bbox": b, "area": b[2] * b[3]}
            for n, b in enumerate(gts)
        ],
    }
    results = [{"image_id": 1, "category_id": 1, "bbox": b, "score": s} for b, s in dts]
    assert explain.ultralytics_map(gt, results)["mAP50"] == pytest.approx(map50, abs=1e-12)


def test_facts_count_what_the_file_holds():
    gt, dts = box_dataset(1)
    crowds = sum(a["iscrowd"] for a in gt["annotations"])
    result = explain.explain(gt, dts)
    assert result.facts[0].startswith(f"{crowds} crowd region(s)")
    assert "1 category(ies) without ground truth" in "\n".join(result.facts)
    assert "1 category(ies) with ground truth but no detection" in "\n".join(result.facts)
    text = str(result)
    assert text.splitlines()[0].split() == ["definition", "AP50", "AP50:95"]
    assert json.loads(json.dumps(result.to_dict()))["numbers"]["VOC07 11-point"]["AP50:95"] is None


def test_command_line(tmp_path, capsys):
    gt, dts = box_dataset(2)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dts))
    args = ["explain", str(tmp_path / "gt.json"), str(tmp_path / "dt.json")]
    assert cli.main(args) == 0
    assert capsys.readouterr().out.strip() == str(explain.explain(gt, dts))
    assert cli.main(args + ["--format", "json"]) == 0
    assert (
        json.loads(capsys.readouterr().out)["numbers"]
        == explain.explain(gt, dts).to_dict()["numbers"]
    )
    assert cli.main(["explain", str(tmp_path / "gt.json"), str(tmp_path / "none.json")]) == 1
    assert "none.json" in capsys.readouterr().err


# The validator's matching and ap_per_class on one evaluation's arrays; prints
# mAP50, mAP50-95 and the classes' APs as JSON.
PEER = """
import json, sys
import numpy as np, torch
from ultralytics.engine.validator import BaseValidator
from ultralytics.utils.metrics import ap_per_class, box_iou

class Matcher(BaseValidator):
    def __init__(self):
        self.iouv = torch.linspace(0.5, 0.95, 10)

matcher = Matcher()
images = json.load(open(sys.argv[1]))
tps, confs, pcls, tcls = [], [], [], []
for image in images:
    labels = torch.tensor(image["labels"], dtype=torch.float64).reshape(-1, 5)
    preds = torch.tensor(image["preds"], dtype=torch.float64).reshape(-1, 6)
    tcls.append(labels[:, 0].numpy())
    if len(preds) == 0:
        continue
    if len(labels):
        iou = box_iou(labels[:, 1:], preds[:, 2:])
        correct = matcher.match_predictions(preds[:, 0], labels[:, 0], iou).numpy()
    else:
        correct = np.zeros((len(preds), 10), dtype=bool)
    tps.append(correct)
    confs.append(preds[:, 1].numpy())
    pcls.append(preds[:, 0].numpy())
out = ap_per_class(np.concatenate(tps), np.concatenate(confs), np.concatenate(pcls),
                   np.concatenate(tcls))
ap, classes = out[5], out[6]
print(json.dumps({"mAP50": float(ap[:, 0].mean()), "mAP50-95": float(ap.mean()),
                  "ap": {str(int(c)): ap[n].tolist() for n, c in enumerate(classes)}}))
"""


@pytest.fixture(scope="module")
def ultralytics_python():
    python = os.environ.get("TALLYFRAME_ULTRALYTICS_PYTHON")
    if not python:
        pytest.skip("set TALLYFRAME_ULTRALYTICS_PYTHON to a Python with ultralytics")
    return python


def peer_arrays(gt, dts):
    """The validator's inputs: per image, its labels (crowds left out, as
    ultralytics' converter leaves them) and its 300 best predictions."""
    out = []
    for image in gt["images"]:
        labels = [
            [a["category_id"], a["bbox"][0], a["bbox"][1], a["bbox"][0] + a["bbox"][2],
             a["bbox"][1] + a["bbox"][3]]
            for a in gt["annotations"] if a["image_id"] == image["id"] and not a["iscrowd"]
        ]  # fmt: skip
        mine = sorted((d for d in dts if d["image_id"] == image["id"]), key=lambda d: -d["score"])
        preds = [
            [d["category_id"], d["score"], d["bbox"][0], d["bbox"][1],
             d["bbox"][0] + d["bbox"][2], d["bbox"][1] + d["bbox"][3]]
            for d in mine[:300]
        ]  # fmt: skip
        out.append({"labels": labels, "preds": preds})
    return out


@pytest.mark.parametrize("seed", [0, 3, 4])
def test_equals_ultralytics_functions(ultralytics_python, tmp_path, seed):
    gt, dts = box_dataset(seed)
    if seed == 4:  # an image past the cap
        dts += [dict(dts[0], score=float(s)) for s in np.linspace(0.01, 0.02, 320)]
    (tmp_path / "arrays.json").write_text(json.dumps(peer_arrays(gt, dts)))
    done = subprocess.run(
        [ultralytics_python, "-c", PEER, str(tmp_path / "arrays.json")],
        capture_output=True,
        text=True,
        check=True,
    )
    expected = json.loads(done.stdout.strip().splitlines()[-1])
    ours = explain.ultralytics_map(gt, dts)
    assert ours["mAP50"] == pytest.approx(expected["mAP50"], rel=0, abs=1e-12)
    assert ours["mAP50-95"] == pytest.approx(expected["mAP50-95"], rel=0, abs=1e-12)
    assert sorted(int(c) for c in expected["ap"]) == sorted(ours["ap"])
    for c, values in expected["ap"].items():
        np.testing.assert_allclose(ours["ap"][int(c)], values, rtol=0, atol=1e-12)
