"""xtcocotools' options as mmpose uses them, against xtcocotools itself (a black
box run in a subprocess of its own venv, since its wheel needs NumPy below 2):
``COCOeval(gt, dt, iouType, sigmas, use_area)``, CrowdPose's
``keypoints_crowd`` summary and COCO-WholeBody's part iou types.

The venv's Python is ``$TALLYFRAME_XTCOCOTOOLS_PYTHON``, else
``.venv-xtcocotools/bin/python`` in the repository; the comparisons skip
without one (``python -m venv .venv-xtcocotools && .venv-xtcocotools/bin/pip
install "numpy<2" xtcocotools``)."""

import contextlib
import io
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

from tallyframe import params
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval

ROOT = pathlib.Path(__file__).resolve().parent.parent

PARTS = {
    "keypoints": 17,
    "foot_kpts": 6,
    "face_kpts": 68,
    "lefthand_kpts": 21,
    "righthand_kpts": 21,
}
POINTS = {
    "keypoints": 17,
    "keypoints_crowd": 17,
    "keypoints_body": 17,
    "keypoints_foot": 6,
    "keypoints_face": 68,
    "keypoints_lefthand": 21,
    "keypoints_righthand": 21,
    "keypoints_wholebody": 133,
}

# One evaluation as mmpose runs it; prints the stats as JSON, then the lines.
SCRIPT = """
import contextlib, io, json, sys
import numpy as np
from {module}.coco import COCO
from {module}.cocoeval import COCOeval
gt_path, dt_path, iou_type, sigmas, use_area = sys.argv[1:6]
out = io.StringIO()
with contextlib.redirect_stdout(out):
    gt = COCO(gt_path)
    dt = gt.loadRes(dt_path)
    e = COCOeval(gt, dt, iou_type, np.array(json.loads(sigmas)), use_area == "1")
    e.evaluate()
    e.accumulate()
    e.summarize()
print(json.dumps([float(x) for x in e.stats]))
"""


@pytest.fixture(scope="module")
def xtcocotools_python():
    python = os.environ.get("TALLYFRAME_XTCOCOTOOLS_PYTHON") or str(
        ROOT / ".venv-xtcocotools" / "bin" / "python"
    )
    if not pathlib.Path(python).exists():
        pytest.skip("no venv with xtcocotools (see this module's docstring)")
    probe = subprocess.run(
        [python, "-c", "import xtcocotools.cocoeval"], capture_output=True, check=False
    )
    if probe.returncode != 0:
        pytest.skip("xtcocotools does not import in its venv")
    return python


def wholebody_dataset(seed, images=15):
    """(ground truth, results) with COCO-WholeBody's fields, CrowdPose's
    ``crowdIndex`` on every image, some crowds and some parts unlabelled."""
    rng = np.random.default_rng(seed)
    gts, dts = [], []
    for image in range(1, images + 1):
        for _ in range(int(rng.integers(0, 4))):
            x, y = rng.uniform(0, 400, 2)
            w, h = rng.uniform(10, 150, 2)
            ann = {
                "id": len(gts) + 1,
                "image_id": image,
                "category_id": 1,
                "bbox": [float(x), float(y), float(w), float(h)],
                "area": float(w * h * rng.uniform(0.4, 0.9)),
                "iscrowd": int(rng.random() < 0.08),
            }
            det = {"image_id": image, "category_id": 1, "score": float(np.round(rng.random(), 2))}
            for field, k in PARTS.items():
                xs, ys = x + rng.uniform(0, w, k), y + rng.uniform(0, h, k)
                vis = rng.choice([0, 1, 2], k, p=[0.3, 0.2, 0.5])
                if rng.random() < 0.25:
                    vis[:] = 0
                ann[field] = np.stack([xs, ys, vis], 1).ravel().tolist()
                noise = rng.normal(0, rng.uniform(1, 12), (k, 2))
                det[field] = np.c_[np.stack([xs, ys], 1) + noise, np.ones(k)].ravel().tolist()
                if field != "keypoints" and rng.random() < 0.5:  # a part's own score
                    det[field.replace("_kpts", "_score")] = float(rng.random())
            ann["num_keypoints"] = int(np.count_nonzero(np.array(ann["keypoints"][2::3])))
            gts.append(ann)
            if rng.random() < 0.8:
                dts.append(det)
            if rng.random() < 0.3:  # a false positive
                dts.append(dict(det, keypoints=rng.uniform(0, 500, 51).tolist(), score=0.5))
    bands = [0.05, 0.1999, 0.2, 0.5, 0.7999, 0.8, 0.95]
    images = [
        {"id": i, "width": 640, "height": 480, "crowdIndex": bands[int(rng.integers(len(bands)))]}
        for i in range(1, images + 1)
    ]
    cats = [{"id": 1, "name": "person", "keypoints": [f"p{i}" for i in range(17)]}]
    return {"images": images, "annotations": gts, "categories": cats}, dts


def sigmas_for(iou_type):
    if POINTS[iou_type] == 17:
        return params.KPT_OKS_SIGMAS.tolist()
    return np.linspace(0.03, 0.1, POINTS[iou_type]).tolist()


def files(tmp_path, seed):
    gt, dts = wholebody_dataset(seed)
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    gt_path.write_text(json.dumps(gt))
    dt_path.write_text(json.dumps(dts))
    return str(gt_path), str(dt_path)


def peer_stats(python, gt_path, dt_path, iou_type, sigmas, use_area):
    done = subprocess.run(
        [python, "-c", SCRIPT.format(module="xtcocotools"), gt_path, dt_path, iou_type]
        + [json.dumps(sigmas), "1" if use_area else "0"],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.splitlines()[0])


def our_run(gt_path, dt_path, iou_type, sigmas, use_area):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        gt = COCO(gt_path)
        e = COCOeval(gt, gt.loadRes(dt_path), iou_type, np.array(sigmas), use_area)
        e.evaluate()
        e.accumulate()
        e.summarize()
    return e, [line for line in out.getvalue().splitlines() if "Average" in line]


@pytest.mark.parametrize("use_area", [True, False])
@pytest.mark.parametrize("iou_type", list(POINTS))
def test_every_number_equals_xtcocotools(xtcocotools_python, tmp_path, iou_type, use_area):
    for seed in (1, 2):
        gt_path, dt_path = files(tmp_path, seed)
        sigmas = sigmas_for(iou_type)
        expected = peer_stats(xtcocotools_python, gt_path, dt_path, iou_type, sigmas, use_area)
        ours, _ = our_run(gt_path, dt_path, iou_type, sigmas, use_area)
        assert ours.stats.tolist() == expected, (iou_type, use_area, seed)


def test_crowd_summary_lines(tmp_path):
    gt_path, dt_path = files(tmp_path, 3)
    ours, lines = our_run(gt_path, dt_path, "keypoints_crowd", sigmas_for("keypoints"), True)
    assert len(ours.stats) == 9
    assert lines[-3:] == [
        f" Average Precision  (AP) @[ IoU=0.50:0.95 | type={band:>6} | maxDets= 20 ] = {v:0.3f}"
        for band, v in zip(("easy", "medium", "hard"), ours.stats[6:])
    ]
    # The bands split the images: by crowdIndex below 0.2, below 0.8, from 0.8.
    gt = json.loads(pathlib.Path(gt_path).read_text())
    bands = [[i["id"] for i in gt["images"] if lo <= i["crowdIndex"] < hi] for lo, hi in
             ((0, 0.2), (0.2, 0.8), (0.8, 2))]  # fmt: skip
    for band, value in zip(bands, ours.stats[6:]):
        with contextlib.redirect_stdout(io.StringIO()):
            coco = COCO(gt_path)
            alone = COCOeval(coco, coco.loadRes(dt_path), "keypoints")
            alone.params.imgIds = band
            alone.evaluate()
            alone.accumulate()
            alone.summarize()
        assert value == round(alone.stats[0], 4)


def test_defaults_unchanged_by_the_new_arguments(tmp_path):
    gt_path, dt_path = files(tmp_path, 4)
    ours, _ = our_run(gt_path, dt_path, "keypoints", sigmas_for("keypoints"), True)
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(gt_path)
        plain = COCOeval(coco, coco.loadRes(dt_path), "keypoints")
        plain.evaluate()
        plain.accumulate()
        plain.summarize()
    assert ours.stats.tolist() == plain.stats.tolist()


@pytest.mark.parametrize(
    "iou_type, edit, message",
    [
        (
            "keypoints_crowd",
            lambda gt, dts: gt["images"][1].pop("crowdIndex"),
            "keypoints_crowd needs a number 'crowdIndex' on every evaluated image; "
            "image 2 has None",
        ),
        (
            "keypoints_face",
            lambda gt, dts: gt["annotations"][0].pop("face_kpts"),
            "iouType keypoints_face needs 'face_kpts' on every annotation; the ground truth "
            "annotation 1 has none",
        ),
        (
            "keypoints_wholebody",
            lambda gt, dts: dts[0].pop("righthand_kpts"),
            "iouType keypoints_wholebody needs 'righthand_kpts' on every annotation; the "
            "detection annotation 1 has none",
        ),
    ],
)
def test_refused(tmp_path, iou_type, edit, message):
    gt, dts = wholebody_dataset(5)
    edit(gt, dts)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(dts))
    with pytest.raises(ValueError) as exc_info:
        our_run(str(tmp_path / "gt.json"), str(tmp_path / "dt.json"), iou_type,
                sigmas_for(iou_type), True)  # fmt: skip
    assert str(exc_info.value) == message
