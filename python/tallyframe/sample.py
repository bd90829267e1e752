"""The small sample dataset shipped in the package, and its generator.

``paths()`` gives the bundled ground truth and results files (COCO format,
about 120 images, 10 categories, polygon masks, box and mask results) that
``tallyframe demo`` evaluates. ``generate()`` makes them from a fixed seed:
objects of unequal frequency and size, results with scores that follow their
quality, some relabelled, duplicated or missing objects, boxes on background and
a few crowd regions. ``python -m tallyframe.sample DIR`` writes them again.
"""

import json
import pathlib
import random
import sys

import numpy as np

import tallyframe as tf
from tallyframe.demo import polygon

__all__ = ["CATEGORIES", "generate", "paths", "write"]

#: (name, supercategory, relative frequency, typical size as a fraction of the image)
CATEGORIES = [
    ("person", "person", 10, 0.30),
    ("car", "vehicle", 6, 0.20),
    ("bicycle", "vehicle", 2, 0.20),
    ("dog", "animal", 2, 0.25),
    ("cat", "animal", 2, 0.25),
    ("chair", "furniture", 3, 0.15),
    ("bottle", "kitchen", 3, 0.06),
    ("cup", "kitchen", 2, 0.05),
    ("traffic light", "outdoor", 1, 0.04),
    ("umbrella", "accessory", 1, 0.18),
]
GT_NAME = "sample_instances.json"
RESULTS_NAME = "sample_results.json"
DATA = pathlib.Path(__file__).resolve().parent / "data"


def paths():
    """(ground truth path, results path) of the bundled sample, as strings."""
    return str(DATA / GT_NAME), str(DATA / RESULTS_NAME)


def _rounded(values):
    return [round(v, 2) for v in values]


def generate(seed=12, images=120):
    """(ground truth dict, list of result dicts), the same for the same arguments."""
    rng = random.Random(seed)
    weights = [c[2] for c in CATEGORIES]
    gt = {
        "info": {"description": "tallyframe sample dataset (synthetic)", "version": "1.0"},
        "images": [],
        "annotations": [],
        "categories": [
            {"id": i + 1, "name": name, "supercategory": sup}
            for i, (name, sup, _, _) in enumerate(CATEGORIES)
        ],
    }
    results = []

    def add_result(image_id, category, box, quality, height, width):
        (rle,) = tf.frPyObjects([polygon(rng, *box)], height, width)
        score = min(0.999, max(0.001, rng.gauss(0.25 + 0.65 * quality, 0.12)))
        results.append(
            {
                "image_id": image_id,
                "category_id": category,
                "bbox": _rounded(box),
                "segmentation": {"size": rle["size"], "counts": rle["counts"].decode()},
                "score": round(score, 3),
            }
        )

    for image_id in range(1, images + 1):
        width, height = rng.choice([(640, 480), (480, 640), (640, 427), (500, 375)])
        gt["images"].append(
            {"id": image_id, "width": width, "height": height, "file_name": f"{image_id:06d}.jpg"}
        )
        for _ in range(rng.randint(1, 7)):
            k = rng.choices(range(len(CATEGORIES)), weights)[0]
            scale = CATEGORIES[k][3] * rng.lognormvariate(0, 0.6)
            w = min(width * 0.9, max(6.0, width * scale))
            h = min(height * 0.9, max(6.0, w * rng.uniform(0.5, 2.0)))
            x, y = rng.uniform(0, width - w), rng.uniform(0, height - h)
            crowd = k == 0 and rng.random() < 0.04
            ring = polygon(rng, x, y, w, h)
            (rle,) = tf.frPyObjects([ring], height, width)
            ann = {
                "id": len(gt["annotations"]) + 1,
                "image_id": image_id,
                "category_id": k + 1,
                "bbox": _rounded((x, y, w, h)),
                "area": float(tf.area([rle])[0]),
                "iscrowd": int(crowd),
            }
            if crowd:
                ann["segmentation"] = {"size": rle["size"], "counts": list(_counts(rle))}
            else:
                ann["segmentation"] = [ring]
            gt["annotations"].append(ann)
            if crowd:
                continue
            # Small objects are found less often and less precisely.
            found = 0.55 + 0.4 * min(1.0, (w * h) ** 0.5 / 96)
            for copy in range(2):
                if rng.random() > (found if copy == 0 else 0.12):
                    break
                spread = rng.choice([0.02, 0.05, 0.1, 0.2]) / (1 + copy)
                jitter = [rng.gauss(0, spread) * s for s in (w, h, w, h)]
                box = [
                    x + jitter[0],
                    y + jitter[1],
                    max(2.0, w + jitter[2]),
                    max(2.0, h + jitter[3]),
                ]
                box[0] = min(max(box[0], 0.0), width - box[2])
                box[1] = min(max(box[1], 0.0), height - box[3])
                quality = max(0.0, 1 - 3 * spread) * (0.7 if copy else 1.0)
                category = k + 1
                if rng.random() < 0.08:  # confused with a category of the same kind
                    same = [i + 1 for i, c in enumerate(CATEGORIES) if c[1] == CATEGORIES[k][1]]
                    category = rng.choice(same)
                    quality *= 0.5
                add_result(image_id, category, box, quality, height, width)
        for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):  # boxes on background
            w, h = rng.uniform(10, width / 4), rng.uniform(10, height / 4)
            box = [rng.uniform(0, width - w), rng.uniform(0, height - h), w, h]
            category = rng.choices(range(len(CATEGORIES)), weights)[0] + 1
            add_result(image_id, category, box, rng.uniform(0.0, 0.4), height, width)
    return gt, results


def _counts(rle):
    """Uncompressed run lengths of an RLE dict (crowd regions are stored so)."""
    flat = tf.decode([rle])[:, :, 0].flatten(order="F")
    bounds = np.concatenate(([0], np.flatnonzero(np.diff(flat)) + 1, [flat.size]))
    runs = np.diff(bounds).tolist()
    return ([0] + runs) if flat.size and flat[0] else runs


def write(folder, **kwargs):
    """Write the two files of ``generate(**kwargs)`` into ``folder``; returns their paths."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    gt, results = generate(**kwargs)
    gt_path, results_path = folder / GT_NAME, folder / RESULTS_NAME
    gt_path.write_text(json.dumps(gt, separators=(",", ":")) + "\n")
    results_path.write_text(json.dumps(results, separators=(",", ":")) + "\n")
    return str(gt_path), str(results_path)


if __name__ == "__main__":
    print("\n".join(write(sys.argv[1] if len(sys.argv) > 1 else DATA)))
