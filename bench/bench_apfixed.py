"""LVIS AP-fixed (at most a fixed number of detections per category over the
whole set, no per-image cap) at the LVIS v1 val shape, scaled to fit this
machine: each tool's whole script (files to printed results) in a process of its
own, under an address-space cap and a time limit, beside `parse_json_only` of the
same files.

`python bench_apfixed.py [--images 2500 ...] [--tools ...] [--memory-gb 12]
[--timeout 1200]`

LVIS v1 val has 19,809 images and 1,203 categories (337 rare, 461 common, 405
frequent), about 12 ground truths per image, and AP-fixed keeps 10,000
detections per category. The workload scales both with `--images`: the cap is
10,000 x images / 19,809, so the share of each category's detections that the
cap keeps, and the number of detections per image (about 400 after the cap),
stay those of the full shape. The detector's raw output is 800 boxes per image
(jittered ground truths, false positives in listed and in other categories,
frequent categories far more often than rare ones); the results file holds each
category's best `cap` of them, as an AP-fixed detector writes it, so every tool
reads the same file: tallyframe with `max_dets=-1, max_dets_per_cat=cap`, lvis-api
with `max_dets=-1`, faster-coco-eval with `lvis_style=True`. The time covers the
whole process; cost grows linearly with the images (the detections per image
and the category shares stay fixed), so the full shape costs about
19,809 / images times the time shown.
"""

import argparse
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

FULL_IMAGES = 19809
FULL_CAP = 10000
CATEGORIES = 1203
FREQUENCY_COUNTS = {"r": 337, "c": 461, "f": 405}
RAW_PER_IMAGE = 800
SEED = 9

SCRIPTS = {
    "tallyframe": """
import sys
from tallyframe.lvis import LVIS, LVISEval, LVISResults
import time; imported = time.perf_counter()
gt = LVIS(sys.argv[1])
dt = LVISResults(gt, sys.argv[2], max_dets=-1, max_dets_per_cat=int(sys.argv[3]))
E = LVISEval(gt, dt, "bbox"); E.run(); E.print_results()
print("AFTER_IMPORTS", time.perf_counter() - imported)
""",
    "lvis-api": """
import sys
import numpy
numpy.float = float
from lvis import LVIS, LVISEval, LVISResults
import time; imported = time.perf_counter()
gt = LVIS(sys.argv[1])
E = LVISEval(gt, LVISResults(gt, sys.argv[2], max_dets=-1), "bbox"); E.run(); E.print_results()
print("AFTER_IMPORTS", time.perf_counter() - imported)
""",
    "faster-coco-eval": """
import sys
from faster_coco_eval import COCO, COCOeval_faster
import time; imported = time.perf_counter()
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval_faster(gt, dt, "bbox", lvis_style=True, print_function=print)
E.params.maxDets = [300]
E.evaluate(); E.accumulate(); E.summarize()
print("AFTER_IMPORTS", time.perf_counter() - imported)
""",
}


def write_files(images, folder):
    """gt.json and dt.json of the scaled shape, seeded; returns (ground truths,
    detections, cap)."""
    cap = max(1, round(FULL_CAP * images / FULL_IMAGES))
    rng = np.random.default_rng(SEED)
    labels = [f for f, n in FREQUENCY_COUNTS.items() for _ in range(n)]
    rng.shuffle(labels)
    weight = np.array([{"r": 0.2, "c": 1.0, "f": 6.0}[f] for f in labels])
    weight /= weight.sum()
    cats = ",".join(
        f'{{"id":{c + 1},"name":"c{c + 1}","frequency":"{f}"}}' for c, f in enumerate(labels)
    )
    image_records, anns = [], []
    columns = {k: [] for k in ("image", "cat", "x", "y", "w", "h", "score")}
    for i in range(1, images + 1):
        h, w = int(rng.integers(240, 640)), int(rng.integers(320, 640))
        n_gt = int(rng.poisson(11)) + 1
        pos = rng.choice(
            CATEGORIES, size=min(n_gt, int(rng.integers(1, 7))), replace=False, p=weight
        )
        pos += 1
        neg = np.setdiff1d(rng.choice(CATEGORIES, size=8, replace=False) + 1, pos)
        image_records.append(
            f'{{"id":{i},"height":{h},"width":{w},"neg_category_ids":{neg.tolist()},'
            f'"not_exhaustive_category_ids":{pos[: int(rng.integers(0, 2))].tolist()}}}'
        )
        bw = np.minimum(rng.lognormal(3.5, 0.9, n_gt), w - 2)
        bh = np.minimum(bw * rng.uniform(0.5, 2.0, n_gt), h - 2)
        x, y = rng.uniform(0, w - bw), rng.uniform(0, h - bh)
        gt_cat = rng.choice(pos, size=n_gt)
        for k in range(n_gt):
            anns.append(
                f'{{"id":{len(anns) + 1},"image_id":{i},"category_id":{gt_cat[k]},'
                f'"bbox":[{x[k]:.2f},{y[k]:.2f},{bw[k]:.2f},{bh[k]:.2f}],'
                f'"area":{bw[k] * bh[k]:.2f}}}'
            )
        n = RAW_PER_IMAGE
        kind = rng.uniform(size=n)
        near = kind < 0.3
        src = rng.integers(0, n_gt, n)
        jit = rng.normal(0, 0.12, (n, 4))
        columns["image"].append(np.full(n, i))
        columns["x"].append(
            np.where(near, x[src] + jit[:, 0] * bw[src], rng.uniform(0, w * 0.8, n))
        )
        columns["y"].append(
            np.where(near, y[src] + jit[:, 1] * bh[src], rng.uniform(0, h * 0.8, n))
        )
        columns["w"].append(np.where(near, bw[src] * np.exp(jit[:, 2]), rng.lognormal(3.3, 0.9, n)))
        columns["h"].append(np.where(near, bh[src] * np.exp(jit[:, 3]), rng.lognormal(3.3, 0.9, n)))
        listed = np.concatenate([pos, neg])
        other = rng.choice(CATEGORIES, size=n, p=weight) + 1
        columns["cat"].append(
            np.where(near, gt_cat[src], np.where(kind < 0.5, rng.choice(listed, n), other))
        )
        columns["score"].append(np.round(rng.uniform(size=n) * np.where(near, 1.0, 0.7), 6))
    raw = {k: np.concatenate(v) for k, v in columns.items()}
    # Each category's best `cap` (by score, ties by position), kept in image order.
    order = np.lexsort((np.arange(len(raw["score"])), -raw["score"], raw["cat"]))
    cats_sorted = raw["cat"][order]
    first = np.searchsorted(cats_sorted, cats_sorted, side="left")
    keep = np.sort(order[np.arange(len(order)) - first < cap])
    kept = {k: v[keep] for k, v in raw.items()}
    results = [
        f'{{"image_id":{a},"category_id":{c},"bbox":[{p:.2f},{q:.2f},{r:.2f},{s:.2f}],"score":{t}}}'
        for a, c, p, q, r, s, t in zip(
            kept["image"].tolist(),
            kept["cat"].tolist(),
            kept["x"].tolist(),
            kept["y"].tolist(),
            kept["w"].tolist(),
            kept["h"].tolist(),
            kept["score"].tolist(),
        )
    ]
    pathlib.Path(folder, "gt.json").write_text(
        f'{{"images":[{",".join(image_records)}],"annotations":[{",".join(anns)}],'
        f'"categories":[{cats}]}}'
    )
    pathlib.Path(folder, "dt.json").write_text("[" + ",\n".join(results) + "]")
    return len(anns), len(results), cap


def run(tool, folder, cap, memory_gb, timeout):
    """(wall seconds, peak resident KB, printed lines, seconds after the imports) or
    why it did not finish. The peak is the child's own, read by GNU time."""

    def limit():
        size = int(memory_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    paths = [os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json")]
    with tempfile.NamedTemporaryFile("r") as peak_file:
        command = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name, sys.executable]
        start = time.perf_counter()
        try:
            done = subprocess.run(
                [*command, "-c", SCRIPTS[tool], *paths, str(cap)],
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
    lines = [line.split("]", 1)[-1] for line in done.stdout.splitlines() if "Average" in line]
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
    parser.add_argument("--images", type=int, nargs="+", default=[2500])
    parser.add_argument("--tools", nargs="*", default=list(SCRIPTS), choices=SCRIPTS)
    parser.add_argument("--memory-gb", type=float, default=12)
    parser.add_argument("--timeout", type=float, default=1200)
    options = parser.parse_args()
    for images in options.images:
        with tempfile.TemporaryDirectory() as folder:
            annotations, detections, cap = write_files(images, folder)
            size = sum(os.path.getsize(os.path.join(folder, n)) for n in ("gt.json", "dt.json"))
            parsed = parse_time(folder)
            print(
                f"AP-fixed: {images} images, {annotations} ground truths, {detections} detections "
                f"(at most {cap} per category), {size / 2**20:.0f} MB of JSON; "
                f"parse_json_only {parsed:.2f} s"
            )
            measured = {
                tool: run(tool, folder, cap, options.memory_gb, options.timeout)
                for tool in options.tools
            }
        ours = measured.get("tallyframe")
        for tool, result in measured.items():
            if isinstance(result, str):
                print(f"{tool:>17}: {result}")
                continue
            wall, peak, lines, after = result
            ratio = ""
            if tool != "tallyframe" and isinstance(ours, tuple):
                same = ""
                if tool == "lvis-api":
                    same = ", same results" if lines == ours[2] else ", results DIFFER"
                ratio = f"  {wall / ours[0]:.1f}x tallyframe's time, {peak / ours[1]:.1f}x its memory{same}"
            print(
                f"{tool:>17}: {wall:7.2f} s (after imports {after:.2f} s, {after / parsed:.1f}x "
                f"the parse), peak {peak / 1024:6.0f} MB{ratio}"
            )


if __name__ == "__main__":
    main()
