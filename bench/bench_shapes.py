"""The shapes users report breaking every tool, scaled to fit this machine: each
tool's whole script (files to printed summary) in a process of its own, under an
address-space cap and a time limit, beside `parse_json_only` of the same files.

`python bench_shapes.py [crowded|vocabulary] [--images N] [--tools ...]
[--memory-gb 12] [--timeout 900]`

- crowded: scenes of up to 2,000 objects (a heavy-tailed count per image, about
  100 on average; faster-coco-eval#57 had 20,000 images and 2M annotations), as
  many detections per image as objects plus a few, `maxDets` [10, 100, 2000].
  2,000 images by default.
- vocabulary: 13,204 categories (V3Det's), about 5 objects per image, 300
  detections per image over many categories; 3,000 images by default (V3Det has
  about 30,000).

The workload grows linearly with `--images`; the peers' cost per image does not
depend on it, so their time scales by the same factor. Prints wall time, peak
resident memory and the ratio to tallyframe for each tool, the parse time of the
inputs, and whether the summaries agree.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

SCRIPT = """
import sys, time
{imports}
imported = time.perf_counter()
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, "bbox"); E.params.imgIds = sorted(gt.getImgIds())
E.params.maxDets = {max_dets}
E.evaluate(); E.accumulate(); E.summarize()
print("AFTER_IMPORTS", time.perf_counter() - imported)
"""
TOOLS = {
    "tallyframe": "from tallyframe.coco import COCO\nfrom tallyframe.cocoeval import COCOeval",
    "pycocotools": "from pycocotools.coco import COCO\nfrom pycocotools.cocoeval import COCOeval",
    "faster-coco-eval": "from faster_coco_eval import COCO\n"
    "from faster_coco_eval import COCOeval_faster as COCOeval",
}
SHAPES = {
    # (default images, categories, maxDets)
    "crowded": (2000, 1, [10, 100, 2000]),
    "vocabulary": (3000, 13204, [1, 10, 100]),
}


def boxes(rng, n, width, height):
    wh = np.exp(rng.uniform(np.log(4), np.log(min(width, height) / 3), (n, 2)))
    xy = rng.uniform(0, 1, (n, 2)) * (np.array([width, height]) - wh)
    return np.round(np.column_stack([xy, wh]), 2)


def write_files(shape, images, folder):
    """gt.json and dt.json of the shape, seeded; returns (ground truths, detections)."""
    rng = np.random.default_rng(57)
    _, categories, _ = SHAPES[shape]
    gt = {
        "images": [],
        "annotations": [],
        "categories": [{"id": c, "name": f"c{c}"} for c in range(1, categories + 1)],
    }
    results = []
    for image_id in range(1, images + 1):
        width, height = 1920, 1080
        gt["images"].append({"id": image_id, "width": width, "height": height})
        if shape == "crowded":
            count = int(min(2000, rng.pareto(1.2) * 30 + 5))
        else:
            count = int(rng.integers(1, 10))
        truth = boxes(rng, count, width, height)
        cats = rng.integers(1, categories + 1, count)
        for box, cat in zip(truth.tolist(), cats.tolist()):
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": image_id,
                    "category_id": cat,
                    "bbox": box,
                    "area": box[2] * box[3],
                    "iscrowd": 0,
                }
            )
        found = truth[rng.random(count) < 0.8]
        jitter = rng.normal(0, 0.05, found.shape) * np.repeat(found[:, 2:], 2, axis=1)
        extra = 5 if shape == "crowded" else 300 - len(found)
        dets = np.vstack([found + jitter, boxes(rng, max(extra, 0), width, height)])
        det_cats = np.concatenate(
            [cats[: len(found)], rng.integers(1, categories + 1, max(extra, 0))]
        )
        scores = np.round(rng.random(len(dets)), 3)
        for box, cat, score in zip(dets.tolist(), det_cats.tolist(), scores.tolist()):
            results.append({"image_id": image_id, "category_id": cat, "bbox": box, "score": score})
    pathlib.Path(folder, "gt.json").write_text(json.dumps(gt))
    pathlib.Path(folder, "dt.json").write_text(json.dumps(results))
    return len(gt["annotations"]), len(results)


def run(tool, shape, folder, memory_gb, timeout):
    """(wall seconds, peak resident KB, summary lines, seconds after the imports) or
    why it did not finish. The peak is the child's own, read by GNU time."""
    code = SCRIPT.format(imports=TOOLS[tool], max_dets=SHAPES[shape][2])

    def limit():
        size = int(memory_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    paths = [os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json")]
    with tempfile.NamedTemporaryFile("r") as peak_file:
        command = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name, sys.executable]
        start = time.perf_counter()
        try:
            done = subprocess.run(
                [*command, "-c", code, *paths],
                capture_output=True,
                text=True,
                timeout=timeout,
                preexec_fn=limit,
            )
        except subprocess.TimeoutExpired:
            return f"did not finish within {timeout:g} s"
        wall = time.perf_counter() - start
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["?"])[-1]
            return f"failed ({last[:120]})"
        peak = int(peak_file.read().split()[-1])
    after = [
        float(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("AFTER")
    ]
    lines = [line for line in done.stdout.splitlines() if line.startswith(" Average")]
    return wall, peak, lines, after[0] if after else float("nan")


def parse_time(folder):
    code = (
        "import sys, time\nfrom tallyframe import _korrel\nt = time.perf_counter()\n"
        "for p in sys.argv[1:]: _korrel.parse_json_only(p)\nprint(time.perf_counter() - t)"
    )
    paths = [os.path.join(folder, name) for name in ("gt.json", "dt.json")]
    return float(
        subprocess.run(
            [sys.executable, "-c", code, *paths], capture_output=True, text=True, check=True
        ).stdout
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("shape", nargs="?", default="crowded", choices=SHAPES)
    parser.add_argument("--images", type=int)
    parser.add_argument("--tools", nargs="*", default=list(TOOLS), choices=TOOLS)
    parser.add_argument("--memory-gb", type=float, default=12)
    parser.add_argument("--timeout", type=float, default=900)
    options = parser.parse_args()
    images = options.images or SHAPES[options.shape][0]
    with tempfile.TemporaryDirectory() as folder:
        annotations, detections = write_files(options.shape, images, folder)
        size = sum(os.path.getsize(os.path.join(folder, n)) for n in ("gt.json", "dt.json"))
        parsed = parse_time(folder)
        print(
            f"{options.shape}: {images} images, {annotations} ground truths, {detections} "
            f"detections, {size / 2**20:.0f} MB of JSON; parse_json_only {parsed:.2f} s"
        )
        measured = {}
        for tool in options.tools:
            measured[tool] = run(tool, options.shape, folder, options.memory_gb, options.timeout)
    ours = measured.get("tallyframe")
    for tool, result in measured.items():
        if isinstance(result, str):
            print(f"{tool:>17}: {result}")
            continue
        wall, peak, lines, after = result
        ratio = ""
        if tool != "tallyframe" and isinstance(ours, tuple):
            same = "same summary" if lines == ours[2] else "summary DIFFERS"
            ratio = f"  {wall / ours[0]:.1f}x tallyframe's time, {peak / ours[1]:.1f}x its memory, {same}"
        print(
            f"{tool:>17}: {wall:7.2f} s (after imports {after:.2f} s, {after / parsed:.1f}x the "
            f"parse), peak {peak / 1024:6.0f} MB{ratio}"
        )


if __name__ == "__main__":
    main()
