"""JSON loading against json.load and orjson on COCO-scale files.

Writes a ground-truth file shaped like val2017 (5,000 images, 80 categories,
36,000 annotations with polygon segmentations) and a results file of 500,000 box
detections, and the same shapes at a fifth of the size (1,000 images and 7,200
annotations, 3.4 MB; 100,000 detections, 10 MB), where fixed costs weigh more,
then times in one run: json.load, orjson.loads, load_json,
parse_json_only, read_file_only and load_compact_bbox. Ratios are against
json.load (higher is faster). Memory: peak traced Python allocations of
load_compact_bbox against json.load on the results file.

Usage: python bench/bench_json.py [--repeat N] [--dir PATH]
"""

import argparse
import gc
import json
import os
import random
import tempfile
import time
import tracemalloc

from tallyframe import _korrel

try:
    import orjson
except ImportError:  # the peer is optional; its rows are left out
    orjson = None


def ground_truth(rng, image_count=5000, annotation_count=36000):
    images = [
        {
            "license": rng.randint(1, 8),
            "file_name": f"{i:012d}.jpg",
            "coco_url": f"http://images.example/val2017/{i:012d}.jpg",
            "height": rng.randint(240, 640),
            "width": rng.randint(240, 640),
            "date_captured": "2013-11-14 17:02:52",
            "flickr_url": f"http://farm.example/{i}.jpg",
            "id": i,
        }
        for i in range(1, image_count + 1)
    ]
    categories = [
        {"supercategory": f"super{c // 10}", "id": c, "name": f"category {c}"} for c in range(1, 81)
    ]
    annotations = []
    for a in range(1, annotation_count + 1):
        x, y = rng.uniform(0, 500), rng.uniform(0, 400)
        w, h = rng.uniform(1, 140), rng.uniform(1, 140)
        points = rng.randint(8, 40)
        polygon = [round(rng.uniform(0, 640), 2) for _ in range(2 * points)]
        annotations.append(
            {
                "segmentation": [polygon],
                "area": round(w * h, 4),
                "iscrowd": 0,
                "image_id": rng.randint(1, image_count),
                "bbox": [round(x, 2), round(y, 2), round(w, 2), round(h, 2)],
                "category_id": rng.randint(1, 80),
                "id": a,
            }
        )
    return {
        "info": {"description": "synthetic val2017-like", "version": "1.0", "year": 2017},
        "licenses": [{"url": "http://licenses.example/1", "id": 1, "name": "license"}],
        "images": images,
        "annotations": annotations,
        "categories": categories,
    }


def results(rng, count=500_000):
    return [
        {
            "image_id": rng.randint(1, 5000),
            "category_id": rng.randint(1, 80),
            "bbox": [
                round(rng.uniform(0, 500), 2),
                round(rng.uniform(0, 400), 2),
                round(rng.uniform(1, 140), 2),
                round(rng.uniform(1, 140), 2),
            ],
            "score": round(rng.random(), 5),
        }
        for _ in range(count)
    ]


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - start)
        del value
    return min(times)


def json_load(path):
    with open(path, "rb") as f:
        return json.load(f)


def orjson_load(path):
    with open(path, "rb") as f:
        return orjson.loads(f.read())


def peak_traced(fn):
    gc.collect()
    tracemalloc.start()
    value = fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del value
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    rng = random.Random(20240611)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        gt_path = os.path.join(tmp, "instances_val.json")
        dt_path = os.path.join(tmp, "detections.json")
        small_gt_path = os.path.join(tmp, "instances_small.json")
        small_dt_path = os.path.join(tmp, "detections_small.json")
        with open(gt_path, "w") as f:
            json.dump(ground_truth(rng), f, separators=(",", ":"))
        with open(dt_path, "w") as f:
            json.dump(results(rng), f)
        with open(small_gt_path, "w") as f:
            json.dump(ground_truth(rng, 1000, 7200), f, separators=(",", ":"))
        with open(small_dt_path, "w") as f:
            json.dump(results(rng, 100_000), f)

        for label, path, results_file in (
            ("ground truth", gt_path, False),
            ("results", dt_path, True),
            ("small ground truth", small_gt_path, False),
            ("small results", small_dt_path, True),
        ):
            size = os.path.getsize(path)
            rows = [("json.load", lambda: json_load(path))]
            if orjson is not None:
                rows.append(("orjson.loads", lambda: orjson_load(path)))
            rows += [
                ("load_json", lambda: _korrel.load_json(path)),
                ("parse_json_only", lambda: _korrel.parse_json_only(path)),
                ("read_file_only", lambda: _korrel.read_file_only(path)),
                (
                    "load_compact_bbox",
                    lambda: _korrel.load_compact_bbox(path, results=results_file),
                ),
            ]
            timings = {name: best_of(args.repeat, fn) for name, fn in rows}
            base = timings["json.load"]
            print(f"{label}: {size / 1e6:.1f} MB, best of {args.repeat}")
            for name, seconds in timings.items():
                print(
                    f"  {name:18s} {seconds * 1e3:9.1f} ms  {size / seconds / 1e6:8.0f} MB/s  "
                    f"x{base / seconds:6.2f} vs json.load"
                )
            if orjson is not None:
                print(
                    f"  load_json vs orjson: x{timings['orjson.loads'] / timings['load_json']:.2f}"
                )

        json_peak = peak_traced(lambda: json_load(dt_path))
        compact_peak = peak_traced(lambda: _korrel.load_compact_bbox(dt_path, results=True))
        _, store = _korrel.load_compact_bbox(dt_path, results=True)
        print("memory, results file (Python allocations traced by tracemalloc):")
        print(f"  json.load          peak {json_peak / 1e6:8.1f} MB")
        print(
            f"  load_compact_bbox  peak {compact_peak / 1e6:8.3f} MB  (native: snapshot "
            f"{store.snapshot_bytes / 1e6:.1f} MB + columns {store.column_bytes / 1e6:.1f} MB)"
        )


if __name__ == "__main__":
    main()
