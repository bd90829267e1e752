"""Rotated boxes as a user runs them: one whole script per process, from the JSON
files to the printed summary. `python bench_rotated.py [images]` (5,000 by
default) times

- tallyframe's drop-in with iouType "rotated" on boxes turned by random angles;
- the reference users have today: pycocotools' COCOeval with computeIoU replaced
  by a polygon IoU from shapely (vectorised), on the same files;
- tallyframe "rotated" and "bbox" on the same boxes at angle 0, which must give
  the same summary: the price of the rotated kernel over the axis-aligned one;
- the VOC/DOTA AP (tallyframe.voc) against the devkit's procedure in NumPy with
  shapely's polygons, one Python step per detection as DOTA's devkit takes, which
  must give the same AP per category.

Each tallyframe script runs ``--repeat`` times (5), in turn, and its median run is
printed; the reference runs once.

The boxes are bench_eval's box workload, each turned about its centre; the
detections keep their jitter and get a jittered angle.
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import bench_dropin  # noqa: E402
import bench_eval  # noqa: E402

# detectron2's way: pycocotools' COCOeval with a rotated IoU in computeIoU.
REFERENCE = """
import numpy as np, shapely
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval as _COCOeval

def polygons(boxes):
    b = np.asarray(boxes, dtype=np.float64).reshape(-1, 5)
    # Counter-clockwise on screen, where y runs down: the width axis turns to (cos, -sin).
    t = -np.deg2rad(b[:, 4])
    c, s = np.cos(t), np.sin(t)
    dx = np.array([-0.5, 0.5, 0.5, -0.5])[None, :] * b[:, 2:3]
    dy = np.array([-0.5, -0.5, 0.5, 0.5])[None, :] * b[:, 3:4]
    x = b[:, 0:1] + dx * c[:, None] - dy * s[:, None]
    y = b[:, 1:2] + dx * s[:, None] + dy * c[:, None]
    return shapely.polygons(np.stack([x, y], axis=-1))

class COCOeval(_COCOeval):
    def __init__(self, gt, dt, iou_type):
        super().__init__(gt, dt, "bbox")

    def computeIoU(self, imgId, catId):
        p = self.params
        if p.useCats:
            gt, dt = self._gts[imgId, catId], self._dts[imgId, catId]
        else:
            gt = [g for c in p.catIds for g in self._gts[imgId, c]]
            dt = [d for c in p.catIds for d in self._dts[imgId, c]]
        if len(gt) == 0 and len(dt) == 0:
            return []
        order = np.argsort([-d["score"] for d in dt], kind="mergesort")
        dt = [dt[i] for i in order][: p.maxDets[-1]]
        if len(gt) == 0 or len(dt) == 0:
            return []
        d, g = polygons([x["bbox"] for x in dt]), polygons([x["bbox"] for x in gt])
        inter = shapely.area(shapely.intersection(d[:, None], g[None, :]))
        da, ga = shapely.area(d)[:, None], shapely.area(g)[None, :]
        crowd = np.array([x["iscrowd"] for x in gt], dtype=bool)[None, :]
        union = np.where(crowd, da, da + ga - inter)
        return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)
"""
bench_dropin.TOOLS["pycocotools+shapely"] = REFERENCE

# The VOC/DOTA AP in bench_dropin's script: a COCOeval stand-in whose evaluate()
# computes it and whose summarize() prints each category's AP as a line the runner
# compares.
VOC_PRINT = """
class Params:
    imgIds = None

class COCOeval:
    def __init__(self, gt, dt, iou_type):
        self.gt, self.dt, self.iou_type, self.params = gt, dt, iou_type, Params()

    def accumulate(self):
        pass

    def summarize(self):
        for cat, ap in zip(sorted(self.gt.getCatIds()), self.aps):
            print(f" Average VOC AP of category {cat} = {ap:.10f}")
"""
VOC_TALLYFRAME = (
    """
from tallyframe.coco import COCO
from tallyframe.voc import voc_ap
"""
    + VOC_PRINT
    + """
def evaluate(self):
    self.aps = voc_ap(self.gt, self.dt, self.iou_type).ap.tolist()

COCOeval.evaluate = evaluate
"""
)
# DOTA's devkit as users run it: per class, the detections ranked, then one Python
# step per detection against its image's polygons (IoUs from shapely, per image and
# class at once), the 11-point interpolation.
VOC_REFERENCE = (
    REFERENCE.split("class COCOeval")[0]
    + VOC_PRINT
    + """
def evaluate(self):
    gts, dts = {}, {}
    for a in self.gt.dataset["annotations"]:
        gts.setdefault(a["category_id"], {}).setdefault(a["image_id"], []).append(a)
    for d in self.dt.dataset["annotations"]:
        dts.setdefault(d["category_id"], []).append(d)
    self.aps = []
    for cat in sorted(self.gt.getCatIds()):
        objects = gts.get(cat, {})
        # Crowd regions count as difficult, with COCO's overlap (over the detection).
        hard = {i: [bool(a.get("difficult") or a.get("ignore") or a.get("iscrowd"))
                    for a in objs] for i, objs in objects.items()}  # fmt: skip
        crowd = {i: np.array([bool(a.get("iscrowd")) for a in objs]) for i, objs in objects.items()}
        npos = sum(not h for flags in hard.values() for h in flags)
        dets = dts.get(cat, [])
        order = np.argsort([-d["score"] for d in dets], kind="stable")
        ious = {}
        for image, objs in objects.items():
            ious[image] = polygons([a["bbox"] for a in objs])
        taken = {image: np.zeros(len(objs), bool) for image, objs in objects.items()}
        tp, fp = np.zeros(len(dets)), np.zeros(len(dets))
        for n, i in enumerate(order):
            d = dets[i]
            objs = objects.get(d["image_id"])
            if not objs:
                fp[n] = 1
                continue
            p, g = polygons([d["bbox"]])[0], ious[d["image_id"]]
            inter = shapely.area(shapely.intersection(p, g))
            area = shapely.area(p)
            union = np.where(crowd[d["image_id"]], area, area + shapely.area(g) - inter)
            overlaps = inter / union
            j = int(np.argmax(overlaps))
            if overlaps[j] > 0.5:
                if not hard[d["image_id"]][j]:
                    if not taken[d["image_id"]][j]:
                        tp[n], taken[d["image_id"]][j] = 1, True
                    else:
                        fp[n] = 1
            else:
                fp[n] = 1
        tp, fp = np.cumsum(tp), np.cumsum(fp)
        rec = tp / float(npos)
        prec = tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
        ap = 0.0
        for t in np.arange(0.0, 1.1, 0.1):
            ap = ap + (0 if np.sum(rec >= t) == 0 else np.max(prec[rec >= t])) / 11.0
        self.aps.append(ap)

COCOeval.evaluate = evaluate
"""
)
bench_dropin.TOOLS["tallyframe VOC AP"] = VOC_TALLYFRAME
bench_dropin.TOOLS["devkit-style VOC AP"] = VOC_REFERENCE
# (tool of bench_dropin's runner, files, iouType)
RUNS = {
    "tallyframe": ("tallyframe", "turned", "rotated"),
    "pycocotools+shapely": ("pycocotools+shapely", "turned", "rotated"),
    "tallyframe at angle 0": ("tallyframe", "level", "rotated"),
    "tallyframe bbox, same boxes": ("tallyframe", "axis", "bbox"),
    "tallyframe VOC AP": ("tallyframe VOC AP", "turned", "rotated"),
    "devkit-style VOC AP": ("devkit-style VOC AP", "turned", "rotated"),
}


def write_files(images, folder):
    """Three pairs of files: the boxes turned (turned_*), the same boxes at angle
    0 in the rotated form (level_*) and in COCO's [x, y, w, h] (axis_*)."""
    bench_eval.IMAGES = images
    gt, results = bench_eval.dataset("bbox")
    rng = np.random.default_rng(7)
    angles = {a["id"]: float(rng.uniform(-180, 180)) for a in gt["annotations"]}
    jitter = rng.normal(0, 6, len(results))

    def rotated(box, angle):
        x, y, w, h = box
        return [x + w / 2, y + h / 2, w, h, angle]

    variants = {
        "turned": lambda box, angle: rotated(box, angle),
        "level": lambda box, angle: rotated(box, 0.0),
        "axis": lambda box, angle: list(box),
    }
    # Each detection takes the angle of the nearest ground truth of its image, jittered.
    by_image = {}
    for a in gt["annotations"]:
        by_image.setdefault(a["image_id"], []).append(a)
    detection_angles = []
    for r, j in zip(results, jitter):
        candidates = by_image.get(r["image_id"], [])
        cx, cy = r["bbox"][0] + r["bbox"][2] / 2, r["bbox"][1] + r["bbox"][3] / 2
        nearest = min(
            candidates,
            key=lambda a: math.hypot(
                a["bbox"][0] + a["bbox"][2] / 2 - cx, a["bbox"][1] + a["bbox"][3] / 2 - cy
            ),
            default=None,
        )
        detection_angles.append((angles[nearest["id"]] if nearest else 0.0) + float(j))
    for name, form in variants.items():
        dataset = dict(gt)
        dataset["annotations"] = [
            dict(a, bbox=form(a["bbox"], angles[a["id"]]), area=a["bbox"][2] * a["bbox"][3])
            for a in gt["annotations"]
        ]
        rows = [dict(r, bbox=form(r["bbox"], t)) for r, t in zip(results, detection_angles)]
        pathlib.Path(folder, f"{name}_gt.json").write_text(json.dumps(dataset))
        pathlib.Path(folder, f"{name}_dt.json").write_text(json.dumps(rows))
    print(
        f"{len(gt['images'])} images, {len(gt['annotations'])} ground truths, {len(results)} detections"
    )


def _median(results):
    """The run of median wall time among (wall, peak, summary) results."""
    return sorted(results, key=lambda result: result[0])[len(results) // 2]


def main():
    if sys.argv[1:2] == ["--write"]:
        write_files(int(sys.argv[2]), sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("images", nargs="?", type=int, default=bench_eval.IMAGES)
    parser.add_argument(
        "--repeat", type=int, default=5, metavar="N", help="runs of each tallyframe script"
    )
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        # A child writes the files, so that no measured process inherits the dataset.
        subprocess.run(
            [sys.executable, __file__, "--write", str(options.images), folder], check=True
        )
        # The tallyframe runs take a fraction of a second, where the machine's noise
        # shows: each is run `repeat` times, in turn with the others, and its median
        # kept. The reference takes a minute and runs once.
        runs = {name: [] for name in RUNS}
        for round_ in range(options.repeat):
            for name, (tool, files, iou_type) in RUNS.items():
                if round_ > 0 and not tool.startswith("tallyframe"):
                    continue
                gt_path = os.path.join(folder, f"{files}_gt.json")
                dt_path = os.path.join(folder, f"{files}_dt.json")
                try:
                    runs[name].append(bench_dropin.run(tool, gt_path, dt_path, iou_type))
                except (subprocess.CalledProcessError, FileNotFoundError) as error:
                    print(f"{name}: not run ({error})")
        measured = {name: _median(results) for name, results in runs.items() if results}
    if "tallyframe" not in measured:
        return
    ours = measured["tallyframe"]
    for name, (wall, peak, _) in measured.items():
        ratio = "" if name == "tallyframe" else f"  {wall / ours[0]:.1f}x tallyframe's time"
        print(f"{name:>28}: {wall:7.2f} s, peak {peak / 1024:5.0f} MB{ratio}")
    pairs = [
        ("tallyframe", "pycocotools+shapely"),
        ("tallyframe at angle 0", "tallyframe bbox, same boxes"),
        ("tallyframe VOC AP", "devkit-style VOC AP"),
    ]
    for a, b in pairs:
        if a in measured and b in measured:
            same = "the same summary" if measured[a][2] == measured[b][2] else "summaries DIFFER"
            print(f"{a} and {b}: {same}")


if __name__ == "__main__":
    main()
