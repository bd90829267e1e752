"""The small COCO and LVIS files that the documentation's examples read.

``write(folder)`` writes, with a fixed seed:

- ``instances_val.json``: 8 images, 3 categories, about 40 ground truths with polygon
  masks and areas, one crowd region;
- ``detections.json``: box results with scores (some good, some loose, some wrong);
- ``segm_detections.json``: the same results with RLE masks;
- ``lvis_val.json`` and ``lvis_results.json``: an LVIS-style pair with category
  frequencies and the negative and not-exhaustive lists of each image;
- ``panoptic_val.json`` with the folder ``panoptic_val/`` and ``panoptic_pred.json``
  with ``panoptic_pred/``: a COCO panoptic pair of three 12 x 8 images (PNG files of
  segment ids), two thing categories and one stuff category.
"""

import json
import math
import os
import random

CATEGORIES = [
    {"id": 1, "name": "person", "supercategory": "person"},
    {"id": 2, "name": "bicycle", "supercategory": "vehicle"},
    {"id": 3, "name": "dog", "supercategory": "animal"},
]


def _ring(rng, x, y, w, h, points=10):
    cx, cy = x + w / 2, y + h / 2
    ring = []
    for k in range(points):
        angle = 2 * math.pi * k / points
        radius = rng.uniform(0.7, 1.0)
        ring += [
            round(cx + radius * w / 2 * math.cos(angle), 2),
            round(cy + radius * h / 2 * math.sin(angle), 2),
        ]
    return ring


def _box_of(ring):
    xs, ys = ring[0::2], ring[1::2]
    return [
        round(min(xs), 2),
        round(min(ys), 2),
        round(max(xs) - min(xs), 2),
        round(max(ys) - min(ys), 2),
    ]


def _polygon_area(ring):
    xs, ys = ring[0::2], ring[1::2]
    n = len(xs)
    return abs(sum(xs[i] * ys[(i + 1) % n] - xs[(i + 1) % n] * ys[i] for i in range(n))) / 2


def coco_pair(seed=7, images=8):
    rng = random.Random(seed)
    gt = {
        "info": {"description": "tallyframe documentation sample"},
        "images": [],
        "annotations": [],
        "categories": CATEGORIES,
    }
    results = []
    for image_id in range(1, images + 1):
        width, height = rng.choice([(640, 480), (500, 375), (320, 240)])
        gt["images"].append(
            {"id": image_id, "file_name": f"{image_id:06d}.jpg", "width": width, "height": height}
        )
        for _ in range(rng.randint(2, 7)):
            w, h = rng.uniform(12, width / 2), rng.uniform(12, height / 2)
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            ring = _ring(rng, x, y, w, h)
            ann = {
                "id": len(gt["annotations"]) + 1,
                "image_id": image_id,
                "category_id": rng.choice(CATEGORIES)["id"],
                "segmentation": [ring],
                "area": round(_polygon_area(ring), 2),
                "bbox": _box_of(ring),
                "iscrowd": 0,
            }
            gt["annotations"].append(ann)
            kind = rng.random()
            if kind < 0.85:  # found, more or less tightly
                jitter = 0.02 if kind < 0.6 else 0.08
                bx, by, bw, bh = ann["bbox"]
                box = [
                    round(bx + rng.gauss(0, jitter * bw), 2),
                    round(by + rng.gauss(0, jitter * bh), 2),
                    round(bw * (1 + rng.gauss(0, jitter)), 2),
                    round(bh * (1 + rng.gauss(0, jitter)), 2),
                ]
                category = (
                    ann["category_id"] if rng.random() < 0.9 else rng.choice(CATEGORIES)["id"]
                )
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": category,
                        "bbox": box,
                        "score": round(rng.uniform(0.3, 1.0), 3),
                    }
                )
        for _ in range(rng.randint(0, 3)):  # background detections
            w, h = rng.uniform(10, 80), rng.uniform(10, 80)
            box = [
                round(rng.uniform(0, width - w), 2),
                round(rng.uniform(0, height - h), 2),
                round(w, 2),
                round(h, 2),
            ]
            results.append(
                {
                    "image_id": image_id,
                    "category_id": rng.choice(CATEGORIES)["id"],
                    "bbox": box,
                    "score": round(rng.uniform(0.05, 0.6), 3),
                }
            )
    # A crowd region on the first image, as an uncompressed RLE over the whole image.
    first = gt["images"][0]
    h, w = first["height"], first["width"]
    counts = [h * 20, h * 60, h * (w - 80)]
    gt["annotations"].append(
        {
            "id": len(gt["annotations"]) + 1,
            "image_id": 1,
            "category_id": 1,
            "segmentation": {"size": [h, w], "counts": counts},
            "area": float(h * 60),
            "bbox": [20.0, 0.0, 60.0, float(h)],
            "iscrowd": 1,
        }
    )
    return gt, results


def segm_results(gt, results):
    """The box results with an RLE mask each: an ellipse inscribed in the box."""
    import tallyframe as tf

    sizes = {im["id"]: (im["height"], im["width"]) for im in gt["images"]}
    out = []
    for r in results:
        h, w = sizes[r["image_id"]]
        x, y, bw, bh = r["bbox"]
        ring = []
        for k in range(16):
            angle = 2 * math.pi * k / 16
            ring += [x + bw / 2 * (1 + math.cos(angle)), y + bh / 2 * (1 + math.sin(angle))]
        rle = tf.frPyObjects([ring], h, w)[0]
        out.append({**r, "segmentation": {"size": rle["size"], "counts": rle["counts"].decode()}})
    return out


def lvis_pair(gt, results):
    """An LVIS-style version of the COCO pair: frequencies, negative and not-exhaustive lists."""
    lvis = {
        "images": [],
        "annotations": [dict(a) for a in gt["annotations"] if not a["iscrowd"]],
        "categories": [dict(c, frequency=f) for c, f in zip(CATEGORIES, ["f", "c", "r"])],
    }
    for im in gt["images"]:
        present = {a["category_id"] for a in lvis["annotations"] if a["image_id"] == im["id"]}
        absent = sorted({c["id"] for c in CATEGORIES} - present)
        entry = dict(im, neg_category_ids=absent[:1], not_exhaustive_category_ids=[])
        if im["id"] % 3 == 0 and present:
            entry["not_exhaustive_category_ids"] = [min(present)]
        lvis["images"].append(entry)
    return lvis, [dict(r) for r in results]


def write(folder):
    gt, results = coco_pair()
    files = {
        "instances_val.json": gt,
        "detections.json": results,
        "segm_detections.json": segm_results(gt, results),
    }
    lvis, lvis_results = lvis_pair(gt, segm_results(gt, results))
    files["lvis_val.json"] = lvis
    files["lvis_results.json"] = lvis_results
    for name, content in files.items():
        with open(os.path.join(folder, name), "w") as f:
            json.dump(content, f)
    write_panoptic(folder)


PANOPTIC_CATEGORIES = [
    {"id": 1, "name": "person", "supercategory": "person", "isthing": 1},
    {"id": 2, "name": "dog", "supercategory": "animal", "isthing": 1},
    {"id": 3, "name": "grass", "supercategory": "plant", "isthing": 0},
]


def write_panoptic(folder):
    """The panoptic pair: per image, grass below, a person and a dog above it, the
    predictions shifted a little, one dog missed and one person predicted twice."""
    import numpy as np
    from PIL import Image

    def png(path, ids):
        rgb = np.stack([ids & 255, (ids >> 8) & 255, ids >> 16], axis=-1).astype(np.uint8)
        Image.fromarray(rgb).save(path)

    def segments(ids, labels):
        values, counts = np.unique(ids, return_counts=True)
        return [
            {"id": int(v), "category_id": labels[int(v)], "iscrowd": 0, "area": int(c)}
            for v, c in zip(values, counts)
            if v != 0
        ]

    sides = {"panoptic_val": [], "panoptic_pred": []}
    for name in sides:
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    for image in range(3):
        gt = np.zeros((8, 12), np.uint32)
        gt[5:, :] = 300  # grass
        gt[1:5, 1:4] = 1000 + image  # person
        gt[2:5, 6:10] = 2000 + image  # dog
        pred = np.zeros_like(gt)
        pred[5 + (image == 1) :, :] = 301
        pred[1:5, 2:4] = 1100
        if image != 2:
            pred[2:5, 6:9] = 2100
        if image == 0:
            pred[0:2, 9:12] = 1200  # a second person, on nothing
        labels = {300: 3, 301: 3, 1100: 1, 1200: 1, 2100: 2, 1000 + image: 1, 2000 + image: 2}
        file_name = f"{image:06d}.png"
        for name, ids in (("panoptic_val", gt), ("panoptic_pred", pred)):
            png(os.path.join(folder, name, file_name), ids)
            sides[name].append(
                {"image_id": image, "file_name": file_name, "segments_info": segments(ids, labels)}
            )
    images = [{"id": i, "file_name": f"{i:06d}.jpg", "width": 12, "height": 8} for i in range(3)]
    documents = {
        "panoptic_val": {
            "images": images,
            "annotations": sides["panoptic_val"],
            "categories": PANOPTIC_CATEGORIES,
        },
        "panoptic_pred": {"annotations": sides["panoptic_pred"]},
    }
    for name, content in documents.items():
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(content, f)


if __name__ == "__main__":
    import sys

    write(sys.argv[1] if len(sys.argv) > 1 else ".")
