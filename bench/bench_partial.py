"""Evaluation split across processes: what each process sends and what the merge
costs, against gathering the detections to one process.

`python bench_partial.py [coco] [segm] [lvis]` (all three by default).

- coco: the box workload of bench_eval.py (5,000 images, about 36,000 ground
  truths, up to 100 detections per image), split by image over 8 shards.
- segm: the same images with mask detections (compressed RLE, up to 30 per image).
- lvis: an LVIS-like box workload in the federated mode: 1,203 categories, 300
  detections per image, detection cap 300, 2,000 images (LVIS val has about 20,000;
  the per-detection figures do not depend on the image count).

For each it prints the bytes per detection of the shards' partial states
(PartialEvaluation.to_bytes) against pickling the shards' detection dicts (what a
training loop gathers to rank 0 otherwise) and, with pycocotools installed, against
pickling its per-image records (evalImgs, which the torchvision and DETR reference
scripts gather) on a subset; and the time of the merge (from_bytes of every shard +
merge_partials) against one process evaluating all detections (construction +
run). Shards are evaluated one after the other in this process; each uses the
whole thread pool.
"""

import argparse
import contextlib
import io
import pickle
import time

import numpy as np
from bench_eval import AREA_RNG, IOU_THRS, REC_THRS, dataset, prepared_results

from tallyframe import _korrel, params

SHARDS = 8


def evaluator(gt, results, max_dets, lvis=None):
    ev = _korrel.Evaluator(
        gt["annotations"],
        results,
        {im["id"]: (im["height"], im["width"]) for im in gt["images"]},
        sorted(im["id"] for im in gt["images"]),
        sorted(c["id"] for c in gt["categories"]),
        IOU_THRS,
        REC_THRS,
        max_dets,
        AREA_RNG,
        True,
        "segm" if "segmentation" in (results[0] if results else {}) else "bbox",
        [],
    )
    if lvis is not None:
        ev.configure_lvis(*lvis)
    return ev


def lvis_like(images=2000, per_image=300, categories=1203, seed=0):
    """Boxes only: a few categories per image, detections mostly of other ones."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, categories + 1) ** 0.9
    weights /= weights.sum()
    gt = {"images": [], "annotations": [], "categories": [{"id": c + 1} for c in range(categories)]}
    results, non_exhaustive = [], []
    for index in range(images):
        image_id = index + 1
        gt["images"].append({"id": image_id, "width": 640, "height": 480})
        cats = rng.choice(categories, size=rng.integers(1, 8), p=weights) + 1
        boxes = []
        for cat in cats:
            for _ in range(rng.integers(1, 4)):
                w, h = np.exp(rng.normal(np.log(60), 0.9, 2)).clip(2, 400)
                x, y = rng.uniform(0, 640 - w), rng.uniform(0, 480 - h)
                box = [
                    round(float(x), 2),
                    round(float(y), 2),
                    round(float(w), 2),
                    round(float(h), 2),
                ]
                gt["annotations"].append(
                    {
                        "id": len(gt["annotations"]) + 1,
                        "image_id": image_id,
                        "category_id": int(cat),
                        "bbox": box,
                        "area": box[2] * box[3],
                        "iscrowd": 0,
                    }
                )
                boxes.append((int(cat), box))
        if rng.random() < 0.3:
            non_exhaustive.append((image_id, int(cats[0])))
        for k in range(per_image):
            if k < 2 * len(boxes):
                cat, (x, y, w, h) = boxes[k % len(boxes)]
                box = [x + rng.normal(0, 0.1) * w, y + rng.normal(0, 0.1) * h, w, h]
                score = rng.beta(4, 2)
            else:
                cat = int(rng.choice(categories, p=weights)) + 1
                w, h = np.exp(rng.normal(np.log(50), 1.0, 2)).clip(2, 400)
                box = [rng.uniform(0, 640 - w), rng.uniform(0, 480 - h), w, h]
                score = rng.beta(1, 6)
            results.append(
                {
                    "image_id": image_id,
                    "category_id": cat,
                    "bbox": [round(float(v), 2) for v in box],
                    "score": round(float(score), 4),
                }
            )
    return gt, results, non_exhaustive


def evalimgs_bytes_per_detection(gt, results, iou_type, images=300):
    """pickle size of pycocotools' evalImgs per detection, on the first images."""
    try:
        from pycocotools.coco import COCO
        from pycocotools.cocoeval import COCOeval
    except ImportError:
        return None
    keep = {im["id"] for im in gt["images"][:images]}
    sub_gt = dict(gt, images=[im for im in gt["images"] if im["id"] in keep])
    sub_gt["annotations"] = [a for a in gt["annotations"] if a["image_id"] in keep]
    sub_dt = [dict(r) for r in results if r["image_id"] in keep]
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO()
        coco.dataset = sub_gt
        coco.createIndex()
        e = COCOeval(coco, coco.loadRes(sub_dt), iou_type)
        e.evaluate()
    return len(pickle.dumps(e.evalImgs, protocol=pickle.HIGHEST_PROTOCOL)) / len(sub_dt)


def measure(name, gt, results, max_dets, lvis=None, iou_type="bbox"):
    img_ids = sorted(im["id"] for im in gt["images"])
    shard_of = {image: i % SHARDS for i, image in enumerate(img_ids)}
    shards = [[] for _ in range(SHARDS)]
    for r in results:
        shards[shard_of[r["image_id"]]].append(r)

    start = time.perf_counter()
    single = evaluator(gt, results, max_dets, lvis).run()
    t_single = time.perf_counter() - start

    blobs, t_shards, gathered = [], [], 0
    for shard in shards:
        gathered += len(pickle.dumps(shard, protocol=pickle.HIGHEST_PROTOCOL))
        start = time.perf_counter()
        blobs.append(evaluator(gt, shard, max_dets, lvis).partial().to_bytes())
        t_shards.append(time.perf_counter() - start)

    start = time.perf_counter()
    merged = _korrel.merge_partials([_korrel.PartialEvaluation.from_bytes(b) for b in blobs])
    t_merge = time.perf_counter() - start
    exact = all(np.array_equal(merged[k], single[k]) for k in ("precision", "recall", "scores"))

    n = len(results)
    sent = sum(len(b) for b in blobs)
    print(f"{name}: {len(img_ids)} images, {n} detections, {SHARDS} shards; merge exact: {exact}")
    print(f"  partial states  {sent / n:7.1f} bytes per detection ({sent / 1e6:.1f} MB in all)")
    print(
        f"  detection dicts {gathered / n:7.1f} bytes per detection ({gathered / 1e6:.1f} MB): "
        f"{gathered / sent:.1f}x the partial states"
    )
    per_evalimg = evalimgs_bytes_per_detection(gt, results, iou_type) if lvis is None else None
    if per_evalimg is not None:
        print(
            f"  pycocotools evalImgs {per_evalimg:7.1f} bytes per detection (first 300 images): "
            f"{per_evalimg / (sent / n):.0f}x the partial states"
        )
    print(
        f"  one process, all detections: {t_single:.3f} s; shards: {min(t_shards):.3f}-"
        f"{max(t_shards):.3f} s each; merge of {SHARDS}: {t_merge:.3f} s "
        f"({t_single / t_merge:.0f}x less than the single evaluation)"
    )


def main(workloads):
    if "coco" in workloads:
        gt, results = dataset("bbox")
        measure("coco bbox", gt, prepared_results(results, "bbox"), list(params.MAX_DETS))
    if "segm" in workloads:
        gt, results = dataset("segm")
        measure(
            "coco segm",
            gt,
            prepared_results(results, "segm"),
            list(params.MAX_DETS),
            iou_type="segm",
        )
    if "lvis" in workloads:
        gt, results, non_exhaustive = lvis_like()
        lvis = ([False] * len(gt["annotations"]), non_exhaustive)
        measure("lvis-like bbox", gt, prepared_results(results, "bbox"), [300], lvis=lvis)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument(
        "workloads", nargs="*", metavar="WORKLOAD", help="any of coco, segm, lvis (default: all)"
    )
    workloads = parser.parse_args().workloads
    unknown = [w for w in workloads if w not in ("coco", "segm", "lvis")]
    if unknown:
        parser.error(f"unknown workload {unknown[0]!r}: choose from coco, segm, lvis")
    main(workloads or ["coco", "segm", "lvis"])
