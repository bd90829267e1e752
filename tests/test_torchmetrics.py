"""Framework conformance: torchmetrics' MeanAveragePrecision with its pycocotools
backend gives the same numbers when tallyframe is installed under the pycocotools
names. Skipped without torchmetrics (it needs torch and torchvision, which the
default test environment does not carry)."""

import json
import subprocess
import sys

import pytest

pytest.importorskip("torchmetrics")
pytest.importorskip("torchvision")
pytest.importorskip("pycocotools")

# Random boxes and masks on a few images, some detections close to a ground truth,
# a crowd, an empty image; torchmetrics turns them into COCO objects itself
# (COCO(), dataset = ..., createIndex()) and captures the printed summary.
SCRIPT = r"""
import json, sys
import numpy as np
import torch

if sys.argv[1] == "tallyframe":
    import tallyframe
    tallyframe.use_as_pycocotools()
from torchmetrics.detection import MeanAveragePrecision

rng = np.random.default_rng(7)
size = 64
preds, targets = [], []
for image in range(6):
    n_gt = 0 if image == 5 else int(rng.integers(1, 5))
    gt_boxes = []
    for _ in range(n_gt):
        x, y = rng.uniform(0, 40, 2)
        w, h = rng.uniform(4, 24, 2)
        gt_boxes.append([x, y, x + w, y + h])
    dt_boxes = [[b[0] + rng.normal(0, 2), b[1] + rng.normal(0, 2),
                 b[2] + rng.normal(0, 2), b[3] + rng.normal(0, 2)] for b in gt_boxes]
    for _ in range(int(rng.integers(0, 4))):
        x, y = rng.uniform(0, 40, 2)
        dt_boxes.append([x, y, x + rng.uniform(2, 20), y + rng.uniform(2, 20)])

    def masks(boxes):
        out = np.zeros((len(boxes), size, size), dtype=bool)
        for i, (x0, y0, x1, y1) in enumerate(boxes):
            out[i, max(int(y0), 0):int(np.ceil(y1)), max(int(x0), 0):int(np.ceil(x1))] = True
        return torch.from_numpy(out)

    gt_boxes = torch.tensor(gt_boxes, dtype=torch.float32).reshape(-1, 4)
    dt_boxes = torch.tensor(dt_boxes, dtype=torch.float32).reshape(-1, 4).clamp(0, size)
    gt_labels = torch.from_numpy(rng.integers(0, 3, len(gt_boxes)))
    dt_labels = torch.cat([gt_labels, torch.from_numpy(rng.integers(0, 3, len(dt_boxes) - len(gt_boxes)))])
    crowd = torch.zeros(len(gt_boxes), dtype=torch.long)
    if image == 2 and len(gt_boxes):
        crowd[0] = 1
    targets.append({"boxes": gt_boxes, "labels": gt_labels, "masks": masks(gt_boxes.tolist()),
                    "iscrowd": crowd})
    preds.append({"boxes": dt_boxes, "labels": dt_labels,
                  "scores": torch.from_numpy(rng.uniform(0.05, 1, len(dt_boxes))).float(),
                  "masks": masks(dt_boxes.tolist())})

out = {}
for iou_type in ("bbox", "segm"):
    metric = MeanAveragePrecision(backend="pycocotools", iou_type=iou_type, class_metrics=True)
    metric.update(preds, targets)
    out[iou_type] = {k: v.tolist() for k, v in metric.compute().items()}
import pycocotools.coco
out["module"] = pycocotools.coco.COCO.__module__
print("RESULT", json.dumps(out))
"""


def run(backend):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, backend], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    line = next(x for x in done.stdout.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT ") :])


def test_mean_average_precision_matches_pycocotools_backend():
    reference, ours = run("pycocotools"), run("tallyframe")
    assert reference.pop("module") == "pycocotools.coco"
    assert ours.pop("module") == "tallyframe.coco"
    assert ours == reference
    assert reference["bbox"]["map"] > 0.1 and reference["segm"]["map"] > 0.1
