"""Test helpers: COCO datasets as Evaluator arguments, the COCO summary numbers,
and seeded random COCO datasets.

`evaluator_args` prepares a ground-truth dict and a result list the way the COCO
reference does (results get ids from 1, box results their box area, keypoint
results the box and area of their keypoints' extent) and sets the reference's
default parameters: sorted image and category ids, ten IoU thresholds, 101 recall
thresholds, detection caps [1, 10, 100] and four area ranges (keypoints: cap 20
and three area ranges).
"""

import copy
import random

import numpy as np

from tallyframe import _korrel, params

IOU_THRS = params.IOU_THRS
REC_THRS = params.REC_THRS
AREA_RNG = dict(zip(params.AREA_RNG_LBL, (list(r) for r in params.AREA_RNG)))
BOX_AREAS = list(params.AREA_RNG_LBL)
KEYPOINT_AREAS = list(params.KEYPOINT_AREA_RNG_LBL)
PERSON_SIGMAS = params.KPT_OKS_SIGMAS


def prepare_results(results, iou_type):
    """Copies of the results with "id", "iscrowd", "area" (and "bbox") filled in."""
    prepared = []
    for i, result in enumerate(copy.deepcopy(results)):
        result["id"] = i + 1
        result["iscrowd"] = 0
        if iou_type == "bbox":
            x, y, w, h = result["bbox"]
            result["area"] = w * h
        elif iou_type in ("segm", "boundary"):
            rle = result["segmentation"]
            result["area"] = float(_korrel.area([rle])[0])
            if "bbox" not in result:
                result["bbox"] = [float(v) for v in _korrel.toBbox([rle])[0]]
        elif iou_type == "keypoints":
            xs, ys = result["keypoints"][0::3], result["keypoints"][1::3]
            x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
            result["area"] = (x1 - x0) * (y1 - y0)
            result["bbox"] = [x0, y0, x1 - x0, y1 - y0]
        prepared.append(result)
    return prepared


def evaluator_args(gt, results, iou_type, use_cats=True, max_dets=None):
    """Keyword arguments of Evaluator for a COCO ground-truth dict and result list."""
    keypoints = iou_type == "keypoints"
    areas = KEYPOINT_AREAS if keypoints else BOX_AREAS
    if max_dets is None:
        max_dets = params.KEYPOINT_MAX_DETS if keypoints else params.MAX_DETS
    return dict(
        gt_anns=list(gt["annotations"]),
        dt_anns=prepare_results(results, iou_type),
        img_sizes={img["id"]: (img["height"], img["width"]) for img in gt["images"]},
        img_ids=sorted(img["id"] for img in gt["images"]),
        cat_ids=sorted(cat["id"] for cat in gt["categories"]),
        iou_thrs=IOU_THRS.tolist(),
        rec_thrs=REC_THRS.tolist(),
        max_dets=list(max_dets),
        area_rng=[AREA_RNG[name] for name in areas],
        use_cats=use_cats,
        iou_type=iou_type,
        kpt_sigmas=PERSON_SIGMAS.tolist() if keypoints else [],
    )


def summary_numbers(result, args):
    """The COCO summary (twelve numbers, ten for keypoints) of a run() result."""
    iou_thrs = np.asarray(args["iou_thrs"])
    max_dets = list(args["max_dets"])
    areas = KEYPOINT_AREAS if args["iou_type"] == "keypoints" else BOX_AREAS
    categories = list(range(result["counts"][2]))

    def number(ap, iou=None, area="all", max_det=100):
        array = result["precision"] if ap else result["recall"]
        thresholds = (
            list(range(len(iou_thrs))) if iou is None else np.where(iou_thrs == iou)[0].tolist()
        )
        if area not in areas or max_det not in max_dets:
            return -1.0
        values = _korrel.summary_values(
            array, thresholds, categories, areas.index(area), max_dets.index(max_det)
        )
        return float(np.mean(values)) if values.size else -1.0

    if args["iou_type"] == "keypoints":
        return [
            number(1, max_det=20),
            number(1, 0.5, max_det=20),
            number(1, 0.75, max_det=20),
            number(1, area="medium", max_det=20),
            number(1, area="large", max_det=20),
            number(0, max_det=20),
            number(0, 0.5, max_det=20),
            number(0, 0.75, max_det=20),
            number(0, area="medium", max_det=20),
            number(0, area="large", max_det=20),
        ]
    # As the reference: the first number always uses a cap of 100, the others the third cap.
    last = max_dets[2] if len(max_dets) > 2 else -1
    return [
        number(1),
        number(1, 0.5, max_det=last),
        number(1, 0.75, max_det=last),
        number(1, area="small", max_det=last),
        number(1, area="medium", max_det=last),
        number(1, area="large", max_det=last),
        number(0, max_det=max_dets[0]),
        number(0, max_det=max_dets[1]),
        number(0, max_det=last),
        number(0, area="small", max_det=last),
        number(0, area="medium", max_det=last),
        number(0, area="large", max_det=last),
    ]


# ---- Seeded random datasets


def _random_box(rng, width, height, scale):
    w = min(width - 1.0, max(1.0, rng.uniform(0.3, 1.0) * scale))
    h = min(height - 1.0, max(1.0, rng.uniform(0.3, 1.0) * scale))
    return [
        round(rng.uniform(0, width - w), 2),
        round(rng.uniform(0, height - h), 2),
        round(w, 2),
        round(h, 2),
    ]


def _jitter(rng, box, amount):
    x, y, w, h = box
    return [
        round(x + rng.gauss(0, amount * w), 2),
        round(y + rng.gauss(0, amount * h), 2),
        round(max(0.5, w * rng.uniform(1 - amount, 1 + amount)), 2),
        round(max(0.5, h * rng.uniform(1 - amount, 1 + amount)), 2),
    ]


def random_box_dataset(seed, images=40, categories=(3, 1, 7, 12, 5)):
    """A ground-truth dict and a box result list covering the cases that matter:
    images without annotations, crowd ground truth, ground truth outside some area
    ranges, equal scores within and across images, duplicate detections and more
    than 100 detections on some images."""
    rng = random.Random(seed)
    gt = {
        "images": [],
        "annotations": [],
        "categories": [{"id": c, "name": f"c{c}"} for c in categories],
    }
    results = []
    for index in range(images):
        image_id = 1 + index * 3  # sparse ids
        width, height = rng.choice([(640, 480), (320, 240), (500, 375), (200, 600)])
        gt["images"].append({"id": image_id, "width": width, "height": height})
        if index % 7 == 3:
            continue  # no annotations at all
        for _ in range(rng.randint(0, 8)):
            box = _random_box(rng, width, height, rng.choice([12, 30, 60, 150, 300]))
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": image_id,
                    "category_id": rng.choice(categories),
                    "bbox": box,
                    "area": round(box[2] * box[3] * rng.uniform(0.5, 1.0), 2),
                    "iscrowd": 1 if rng.random() < 0.08 else 0,
                }
            )
        image_gt = [a for a in gt["annotations"] if a["image_id"] == image_id]
        for ann in image_gt:
            for _ in range(rng.choice([0, 1, 1, 2, 3])):
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": ann["category_id"]
                        if rng.random() < 0.9
                        else rng.choice(categories),
                        "bbox": _jitter(rng, ann["bbox"], 0.15),
                        "score": round(rng.random(), 2),  # two decimals: many ties
                    }
                )
        for _ in range(rng.randint(0, 6)):  # false positives
            results.append(
                {
                    "image_id": image_id,
                    "category_id": rng.choice(categories),
                    "bbox": _random_box(rng, width, height, rng.choice([20, 80, 200])),
                    "score": round(rng.random() * 0.6, 1),
                }
            )
        if results and rng.random() < 0.2:
            results.append(dict(results[-1]))  # an exact duplicate
        if index % 11 == 5:  # a crowded image: more than 100 detections
            for _ in range(130):
                base = (
                    rng.choice(image_gt)["bbox"]
                    if image_gt
                    else _random_box(rng, width, height, 50)
                )
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": rng.choice(categories[:2]),
                        "bbox": _jitter(rng, base, 0.3),
                        "score": round(rng.random(), 1),
                    }
                )
    return gt, results


def random_keypoint_dataset(seed, images=25, keypoints=17):
    """Person keypoints: visible and invisible points, ground truth without any
    visible keypoint (num_keypoints 0), crowd regions and scattered detections."""
    rng = random.Random(seed)
    gt = {"images": [], "annotations": [], "categories": [{"id": 1, "name": "person"}]}
    results = []
    for index in range(images):
        image_id = index + 1
        width, height = rng.choice([(640, 480), (480, 640)])
        gt["images"].append({"id": image_id, "width": width, "height": height})
        if index % 6 == 2:
            continue
        people = []
        for _ in range(rng.randint(0, 6)):
            box = _random_box(rng, width, height, rng.choice([40, 100, 250]))
            points = []
            visible = 0
            invisible_person = rng.random() < 0.15
            for _ in range(keypoints):
                v = 0 if invisible_person or rng.random() < 0.25 else rng.choice([1, 2])
                x = round(box[0] + rng.uniform(0, box[2]), 1) if v else 0
                y = round(box[1] + rng.uniform(0, box[3]), 1) if v else 0
                points += [x, y, v]
                visible += v > 0
            crowd = 1 if rng.random() < 0.05 else 0
            ann = {
                "id": len(gt["annotations"]) + 1,
                "image_id": image_id,
                "category_id": 1,
                "bbox": box,
                "area": round(box[2] * box[3] * rng.uniform(0.4, 0.9), 2),
                "iscrowd": crowd,
                "keypoints": points,
                "num_keypoints": visible,
            }
            gt["annotations"].append(ann)
            people.append(ann)
        for person in people:
            for _ in range(rng.choice([0, 1, 1, 2])):
                x, y, w, h = person["bbox"]
                points = []
                for k in range(keypoints):
                    gx, gy, gv = person["keypoints"][3 * k : 3 * k + 3]
                    if not gv:
                        gx, gy = x + rng.uniform(0, w), y + rng.uniform(0, h)
                    points += [
                        round(gx + rng.gauss(0, 0.05 * w), 2),
                        round(gy + rng.gauss(0, 0.05 * h), 2),
                        1,
                    ]
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": 1,
                        "keypoints": points,
                        "score": round(rng.random(), 2),
                    }
                )
        for _ in range(rng.randint(0, 3)):
            box = _random_box(rng, width, height, 120)
            points = []
            for _ in range(keypoints):
                points += [
                    round(box[0] + rng.uniform(0, box[2]), 2),
                    round(box[1] + rng.uniform(0, box[3]), 2),
                    1,
                ]
            results.append(
                {
                    "image_id": image_id,
                    "category_id": 1,
                    "keypoints": points,
                    "score": round(rng.random() * 0.5, 2),
                }
            )
    return gt, results


def _ring(rng, box, points=None):
    """A star-shaped polygon ring inside (and possibly beyond) the box."""
    import math

    x, y, w, h = box
    cx, cy = x + w / 2, y + h / 2
    points = points or rng.randint(3, 9)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(points))
    ring = []
    for a in angles:
        r = rng.uniform(0.5, 0.75)
        ring += [round(cx + r * w * math.cos(a), 2), round(cy + r * h * math.sin(a), 2)]
    return ring


def uncompressed_rle(mask):
    """The uncompressed RLE dict of a 2-D 0/1 array (column-major runs from a zero run)."""
    flat = np.asarray(mask, dtype=np.uint8).flatten(order="F")
    changes = np.flatnonzero(np.diff(flat)) + 1
    bounds = np.concatenate([[0], changes, [flat.size]])
    counts = np.diff(bounds).tolist()
    if flat.size and flat[0] == 1:
        counts = [0] + counts
    return {"size": [int(mask.shape[0]), int(mask.shape[1])], "counts": counts}


def random_mask_dataset(seed, images=16, categories=(2, 4, 9)):
    """Ground truth as polygons (one or several rings, some crossing the image
    border) and crowd regions as uncompressed RLE; detections as compressed RLE
    (str or bytes counts) of jittered polygons or of boxes clipped at the border."""
    rng = random.Random(seed)
    gt = {
        "images": [],
        "annotations": [],
        "categories": [{"id": c, "name": f"c{c}"} for c in categories],
    }
    results = []
    for index in range(images):
        image_id = index + 1
        width, height = rng.choice([(64, 48), (120, 80), (33, 97), (150, 150), (320, 240)])
        gt["images"].append({"id": image_id, "width": width, "height": height})
        if index % 5 == 4:
            continue
        image_gt = []
        for _ in range(rng.randint(0, 5)):
            scale = rng.choice([6, 15, 40, 90, 200])
            box = _random_box(rng, width, height, scale)
            if rng.random() < 0.2:  # reaching over the border
                box[0] = round(width - box[2] / 2, 2)
            category = rng.choice(categories)
            if rng.random() < 0.1:
                mask = np.zeros((height, width), dtype=np.uint8)
                x0, y0 = int(box[0]), int(box[1])
                mask[y0 : y0 + max(1, int(box[3])), x0 : x0 + max(1, int(box[2]))] = 1
                segmentation, crowd = uncompressed_rle(mask), 1
            else:
                rings = [_ring(rng, box)]
                if rng.random() < 0.3:
                    rings.append(_ring(rng, _jitter(rng, box, 0.8)))
                segmentation, crowd = rings, 0
            ann = {
                "id": len(gt["annotations"]) + 1,
                "image_id": image_id,
                "category_id": category,
                "bbox": box,
                "area": round(box[2] * box[3] * rng.uniform(0.4, 0.9), 2),
                "iscrowd": crowd,
                "segmentation": segmentation,
            }
            gt["annotations"].append(ann)
            image_gt.append(ann)
        candidates = [(a, a["category_id"]) for a in image_gt]
        candidates += [(None, rng.choice(categories)) for _ in range(2)]
        for ann, category in candidates:
            base = ann["bbox"] if ann else _random_box(rng, width, height, 30)
            for _ in range(rng.choice([0, 1, 1, 2])):
                if ann and not ann["iscrowd"] and rng.random() < 0.7:
                    ring = ann["segmentation"][0]
                    noise = rng.choice([0.02, 0.05, 0.15]) * max(base[2], base[3])
                    ring = [round(v + rng.gauss(0, noise), 2) for v in ring]
                    rle = _korrel.merge(_korrel.frPyObjects([ring], height, width))
                else:
                    x, y, w, h = _jitter(rng, base, 0.15)
                    rle = _korrel.frBbox([[x, y, w, h]], height, width)[0]
                counts = rle["counts"].decode("ascii") if rng.random() < 0.5 else rle["counts"]
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": category if rng.random() < 0.9 else rng.choice(categories),
                        "segmentation": {"size": [height, width], "counts": counts},
                        "score": round(rng.random(), 2),
                    }
                )
    return gt, results
