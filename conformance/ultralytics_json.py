"""ultralytics' JSON evaluation path (DetectionValidator.coco_evaluate, which
evaluates the saved predictions with faster-coco-eval) run once on
faster-coco-eval and once through tallyframe.use_as_faster_coco_eval(), each in a
process of its own, on a small seeded dataset: the metrics must be the same.

ultralytics turns any error of the evaluation into the warning "faster-coco-eval
unable to run" and keeps the metrics it had, so a broken shim would pass
silently: the run seeds every metric with a sentinel and asserts that each was
replaced. faster-coco-eval stays installed (ultralytics checks its metadata
first) and YOLO_AUTOINSTALL is off.

Usage: python conformance/ultralytics_json.py   (needs torch, torchvision,
ultralytics and faster-coco-eval; exits 0 with a "skipped" line without them)
"""

import json
import os
import subprocess
import sys
import tempfile

SENTINEL = -7.0

CHILD = r"""
import json, sys
from types import SimpleNamespace
shim, folder = sys.argv[1] == "tallyframe", sys.argv[2]
if shim:
    import tallyframe
    tallyframe.use_as_faster_coco_eval()
from ultralytics.models.yolo.detect.val import DetectionValidator
names = json.load(open(f"{folder}/names.json"))
out = {}
for lvis in (False, True):
    fake = SimpleNamespace(
        args=SimpleNamespace(save_json=True), jdict=[{}], is_coco=not lvis, is_lvis=lvis,
        gdict=None, training=False,
        dataloader=SimpleNamespace(dataset=SimpleNamespace(im_files=names)),
    )
    stats = {k: SENTINEL for k in json.load(open(f"{folder}/keys.json"))[lvis]}
    got = DetectionValidator.coco_evaluate(
        fake, stats, f"{folder}/predictions.json", f"{folder}/annotations.json",
        ["bbox", "segm"], ["Box", "Mask"],
    )
    out.update({f"{'lvis' if lvis else 'coco'} {k}": v for k, v in got.items()})
import faster_coco_eval
print(json.dumps({"stats": out, "module": getattr(faster_coco_eval, "__version__", "?")}))
""".replace("SENTINEL", repr(SENTINEL))


def dataset(folder, images=40, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    imgs = [
        {"id": i, "file_name": f"{i}.jpg", "width": 160, "height": 120}
        for i in range(1, images + 1)
    ]
    anns, preds = [], []
    for img in imgs:
        for _ in range(int(rng.integers(0, 6))):
            x, y, w, h = *rng.uniform(0, 100, 2), *rng.uniform(6, 50, 2)
            cat = int(rng.integers(1, 4))
            poly = [x, y, x + w, y, x + w, y + h, x, y + h * 0.7]
            anns.append(
                {
                    "id": len(anns) + 1,
                    "image_id": img["id"],
                    "category_id": cat,
                    "bbox": [x, y, w, h],
                    "area": w * h,
                    "iscrowd": 0,
                    "segmentation": [poly],
                }
            )
            for _ in range(int(rng.integers(0, 3))):
                dx, dy = rng.normal(0, 4, 2)
                bx = [x + dx, y + dy, w, h]
                preds.append(
                    {
                        "image_id": img["id"],
                        "category_id": cat,
                        "bbox": bx,
                        "score": float(rng.uniform()),
                        "segmentation": [
                            [bx[0], bx[1], bx[0] + w, bx[1], bx[0] + w, bx[1] + h, bx[0], bx[1] + h]
                        ],
                    }
                )
    cats = [{"id": c, "name": f"c{c}", "frequency": "rcf"[c - 1]} for c in (1, 2, 3)]
    with open(f"{folder}/annotations.json", "w") as f:
        json.dump({"images": imgs, "annotations": anns, "categories": cats}, f)
    with open(f"{folder}/predictions.json", "w") as f:
        json.dump(preds, f)
    with open(f"{folder}/names.json", "w") as f:
        json.dump([f"/data/images/{img['file_name']}" for img in imgs], f)
    coco = ["fitness"] + [
        f"metrics/{m}({s})"
        for s in "BM"
        for m in ("mAP50", "mAP50-95", "mAP_small", "mAP_medium", "mAP_large")
    ]
    lvis = coco + [f"metrics/AP{g}({s})" for s in "BM" for g in "rcf"]
    with open(f"{folder}/keys.json", "w") as f:
        json.dump([coco, lvis], f)
    return [f"coco {k}" for k in coco] + [f"lvis {k}" for k in lvis]


def main():
    try:
        import faster_coco_eval  # noqa: F401
        import torch  # noqa: F401
        import ultralytics  # noqa: F401
    except ImportError as error:
        print(f"skipped: {error}")
        return 0
    env = dict(os.environ, YOLO_AUTOINSTALL="false", YOLO_OFFLINE="true")
    with tempfile.TemporaryDirectory() as folder:
        keys = dataset(folder)
        results = {}
        for tool in ("faster-coco-eval", "tallyframe"):
            done = subprocess.run(
                [sys.executable, "-c", CHILD, tool, folder],
                env=env,
                capture_output=True,
                text=True,
                check=False,
            )
            if done.returncode != 0:
                print(done.stderr[-3000:])
                return 1
            if "unable to run" in done.stderr + done.stdout:
                print(f"{tool}: ultralytics fell back:\n{done.stderr[-3000:]}")
                return 1
            results[tool] = json.loads(done.stdout.strip().splitlines()[-1])
    ref, ours = results["faster-coco-eval"], results["tallyframe"]
    assert ours["module"].endswith("+tallyframe"), ours["module"]
    status = 0
    for key in keys:
        a, b = ref["stats"][key], ours["stats"][key]
        same = a == b and b != SENTINEL
        status |= not same
        print(
            f"{key:30s} faster-coco-eval {a:.12f}  tallyframe {b:.12f}  {'same' if same else 'DIFFERENT'}"
        )
    print(
        "ultralytics' JSON path through use_as_faster_coco_eval(): "
        + ("FAILED" if status else "same metrics")
    )
    return status


if __name__ == "__main__":
    sys.exit(main())
