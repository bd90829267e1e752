"""A short tour of tallyframe: ``python -m tallyframe.demo``.

It writes a small COCO-style dataset (generated with a fixed seed, boxes and
polygon masks) to a temporary folder, loads it back with the JSON loaders,
evaluates the detections for bbox and segm, and prints the COCO summary and the
phase timings. Then it shows the mask toolkit.
"""

import json
import pathlib
import random
import tempfile
import time

import numpy as np

import tallyframe as tf
from tallyframe import cocoeval, params, summary

IOU_THRS = params.IOU_THRS.tolist()
REC_THRS = params.REC_THRS.tolist()
MAX_DETS = list(params.MAX_DETS)
AREA_RNG = [list(r) for r in params.AREA_RNG]


def polygon(rng, x, y, w, h, points=12):
    """A star-shaped ring inside the box."""
    cx, cy = x + w / 2, y + h / 2
    ring = []
    for k in range(points):
        angle = 2 * np.pi * k / points
        radius = rng.uniform(0.6, 1.0)
        ring += [
            round(cx + radius * w / 2 * np.cos(angle), 2),
            round(cy + radius * h / 2 * np.sin(angle), 2),
        ]
    return ring


def sample_dataset(seed=2026, images=300, categories=8):
    """Ground truth with polygon masks, and detections (boxes and RLE masks) near them."""
    rng = random.Random(seed)
    gt = {
        "images": [],
        "annotations": [],
        "categories": [{"id": c + 1, "name": f"class{c + 1}"} for c in range(categories)],
    }
    results = []
    for image_id in range(1, images + 1):
        width, height = rng.choice([(640, 480), (480, 640), (500, 375)])
        gt["images"].append({"id": image_id, "width": width, "height": height})
        for _ in range(rng.randint(0, 9)):
            w, h = rng.uniform(8, width / 2), rng.uniform(8, height / 2)
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            ring = polygon(rng, x, y, w, h)
            (rle,) = tf.frPyObjects([ring], height, width)
            category = rng.randint(1, categories)
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": image_id,
                    "category_id": category,
                    "bbox": [round(v, 2) for v in (x, y, w, h)],
                    "area": float(tf.area([rle])[0]),
                    "segmentation": [ring],
                    "iscrowd": 0,
                }
            )
            for _ in range(rng.choice([0, 1, 1, 2])):
                jitter = [rng.gauss(0, 0.08) * s for s in (w, h, w, h)]
                box = [
                    x + jitter[0],
                    y + jitter[1],
                    max(1.0, w + jitter[2]),
                    max(1.0, h + jitter[3]),
                ]
                (det,) = tf.frPyObjects([polygon(rng, *box)], height, width)
                det["counts"] = det["counts"].decode()
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": category
                        if rng.random() < 0.9
                        else rng.randint(1, categories),
                        "bbox": [round(v, 2) for v in box],
                        "segmentation": det,
                        "score": round(rng.random(), 3),
                    }
                )
    return gt, results


def evaluate(gt, results, iou_type):
    """Evaluate ``results`` against the dataset ``gt`` for ``iou_type`` with the
    engine directly and print the summary numbers and the phase timings."""
    detections = [
        dict(
            r,
            id=i + 1,
            iscrowd=0,
            area=(
                r["bbox"][2] * r["bbox"][3]
                if iou_type == "bbox"
                else float(tf.area([r["segmentation"]])[0])
            ),
        )
        for i, r in enumerate(results)
    ]
    evaluator = tf.Evaluator(
        gt["annotations"],
        detections,
        {img["id"]: (img["height"], img["width"]) for img in gt["images"]},
        sorted(img["id"] for img in gt["images"]),
        sorted(c["id"] for c in gt["categories"]),
        IOU_THRS,
        REC_THRS,
        MAX_DETS,
        AREA_RNG,
        True,
        iou_type,
        [],
    )
    start = time.perf_counter()
    arrays = evaluator.run()
    elapsed = time.perf_counter() - start
    print(
        f"\n{iou_type}: {len(gt['annotations'])} ground truths, {len(detections)} detections, run() in {1e3 * elapsed:.1f} ms"
    )
    p = cocoeval.Params(iou_type)
    for row, area, cap, value in summary.numbers(arrays["precision"], arrays["recall"], p):
        print(summary.line(row.ap, p.iouThrs, row.iou, area, cap, value))
    timings = evaluator.timings()
    print("timings (s):", ", ".join(f"{k} {v:.4f}" for k, v in timings.items()))


def main():
    """The tour: the sample written and loaded back, both evaluations, the mask toolkit."""
    print(f"tallyframe {tf.__version__}")
    gt, results = sample_dataset()
    with tempfile.TemporaryDirectory() as folder:
        gt_path = pathlib.Path(folder, "instances.json")
        dt_path = pathlib.Path(folder, "results.json")
        gt_path.write_text(json.dumps(gt))
        dt_path.write_text(json.dumps(results))
        start = time.perf_counter()
        gt = tf.load_json(str(gt_path))
        results = tf.load_json(str(dt_path))
        _, store = tf.load_compact_bbox(str(dt_path), results=True)
        print(
            f"loaded {gt_path.stat().st_size + dt_path.stat().st_size:,} bytes of JSON in "
            f"{1e3 * (time.perf_counter() - start):.1f} ms; compact store of {store.annotation_count} results"
        )
    evaluate(gt, results, "bbox")
    evaluate(gt, results, "segm")

    masks = np.zeros((480, 640, 2), dtype=np.uint8, order="F")
    masks[100:200, 50:300, 0] = 1
    masks[150:300, 200:400, 1] = 1
    rles = tf.encode(masks)
    print("\nmask toolkit: encode -> counts", rles[0]["counts"][:24], "...")
    print("area", tf.area(rles), "toBbox", tf.toBbox(rles).tolist())
    print("iou", tf.iou(rles, rles, [0, 0]).round(4).tolist())
    print("decode round trip exact:", bool((tf.decode(rles) == masks).all()))


if __name__ == "__main__":
    main()
