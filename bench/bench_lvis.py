"""LVIS-scale evaluation: tallyframe.lvis against lvis-api, each as a whole script
from the two JSON files to the printed summary, in separate processes.

`python bench_lvis.py [--images 5000 20000] [--iou bbox] [--peer-up-to 5000]
[--peer-memory-gb 12]`

Workload (made once with a fixed seed and kept in $TMPDIR/tallyframe-bench-lvis):
LVIS v1's shape with N images, 1,203 categories (337 rare, 461 common, 405
frequent), about 12 ground truths per image with polygon segmentations, every
image with negative and not-exhaustive category lists, and 300 detections per
image: jittered ground truths, false positives in verified and unverified
categories, scores rounded to two decimals 40 % of the time (ties). The
results carry boxes only: with `--iou segm` each side takes a detection's box
as its mask (lvis-api through a box polygon), against polygon ground truth.

Each side runs `LVIS(gt)`, `LVISResults(gt, results)`, `LVISEval(gt, dt,
iou).run()` and `print_results()` in a fresh interpreter; the wall time covers
the whole process (start-up and imports included) and the peak is the
process's maximum resident set. Both sides' printed lines are compared.

lvis-api needs tens of minutes and more than 12 GB at 20,000 images, so by
default it runs only up to 5,000 images (`--peer-up-to`), always under an
address-space limit (`--peer-memory-gb`): a run that hits the limit is reported
as such.
"""

import argparse
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

CATEGORIES = 1203
FREQUENCY_COUNTS = {"r": 337, "c": 461, "f": 405}
GT_PER_IMAGE = 12
DETECTIONS_PER_IMAGE = 300
SEED = 0

CHILD = r"""
import sys
side, iou_type, gt_path, res_path = sys.argv[1:5]
if side == "peer":
    import numpy
    numpy.float = float
    from lvis import LVIS, LVISEval, LVISResults
else:
    from tallyframe.lvis import LVIS, LVISEval, LVISResults
gt = LVIS(gt_path)
evaluator = LVISEval(gt, LVISResults(gt, res_path), iou_type)
evaluator.run()
evaluator.print_results()
import resource
print(f"#peak_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}", flush=True)
"""


def frequencies(rng):
    labels = [f for f, n in FREQUENCY_COUNTS.items() for _ in range(n)]
    rng.shuffle(labels)
    return labels


def write_dataset(folder, n_images):
    """Writes gt_N.json and res_N.json (once) and returns their paths."""
    gt_path = folder / f"gt_{n_images}.json"
    res_path = folder / f"res_{n_images}.json"
    if gt_path.exists() and res_path.exists():
        return gt_path, res_path
    rng = np.random.default_rng(SEED)
    labels = frequencies(rng)
    # Frequent categories occur in many images, rare ones in few.
    weight = np.array([{"r": 0.2, "c": 1.0, "f": 6.0}[f] for f in labels])
    weight /= weight.sum()
    cats = ",".join(
        f'{{"id":{c + 1},"name":"c{c + 1}","frequency":"{f}"}}' for c, f in enumerate(labels)
    )
    images, anns, results = [], [], []
    ann_id = 0
    for i in range(1, n_images + 1):
        h, w = int(rng.integers(240, 640)), int(rng.integers(320, 640))
        n_gt = int(rng.poisson(GT_PER_IMAGE - 1)) + 1
        pos = (
            rng.choice(CATEGORIES, size=min(n_gt, int(rng.integers(1, 7))), replace=False, p=weight)
            + 1
        )
        neg = np.setdiff1d(rng.choice(CATEGORIES, size=8, replace=False) + 1, pos)
        not_exhaustive = pos[: int(rng.integers(0, 2))]
        images.append(
            f'{{"id":{i},"height":{h},"width":{w},"neg_category_ids":{neg.tolist()},'
            f'"not_exhaustive_category_ids":{not_exhaustive.tolist()}}}'
        )
        bw = np.minimum(rng.lognormal(3.5, 0.9, n_gt), w - 2)
        bh = np.minimum(bw * rng.uniform(0.5, 2.0, n_gt), h - 2)
        x = rng.uniform(0, w - bw)
        y = rng.uniform(0, h - bh)
        gt_cat = rng.choice(pos, size=n_gt)
        for k in range(n_gt):
            ann_id += 1
            x0, y0, x1, y1 = x[k], y[k], x[k] + bw[k], y[k] + bh[k]
            xm, ym = (x0 + x1) / 2, (y0 + y1) / 2
            poly = f"[[{x0:.2f},{ym:.2f},{xm:.2f},{y0:.2f},{x1:.2f},{ym:.2f},{xm:.2f},{y1:.2f}]]"
            anns.append(
                f'{{"id":{ann_id},"image_id":{i},"category_id":{gt_cat[k]},'
                f'"bbox":[{x[k]:.2f},{y[k]:.2f},{bw[k]:.2f},{bh[k]:.2f}],'
                f'"area":{bw[k] * bh[k] / 2:.2f},"segmentation":{poly}}}'
            )
        n = DETECTIONS_PER_IMAGE
        kind = rng.uniform(size=n)
        src = rng.integers(0, n_gt, n)
        jit = rng.normal(0, 0.12, (n, 4))
        dx = np.where(kind < 0.4, x[src] + jit[:, 0] * bw[src], rng.uniform(0, w * 0.8, n))
        dy = np.where(kind < 0.4, y[src] + jit[:, 1] * bh[src], rng.uniform(0, h * 0.8, n))
        dw = np.where(kind < 0.4, bw[src] * np.exp(jit[:, 2]), rng.lognormal(3.3, 0.9, n))
        dh = np.where(kind < 0.4, bh[src] * np.exp(jit[:, 3]), rng.lognormal(3.3, 0.9, n))
        listed = np.concatenate([pos, neg])
        dc = np.where(
            kind < 0.4,
            gt_cat[src],
            np.where(kind < 0.7, rng.choice(listed, n), rng.integers(1, CATEGORIES + 1, n)),
        )
        score = rng.uniform(size=n) * np.where(kind < 0.4, 1.0, 0.7)
        score = np.where(rng.uniform(size=n) < 0.4, np.round(score, 2), np.round(score, 5))
        results += [
            f'{{"image_id":{i},"category_id":{dc[k]},"bbox":[{dx[k]:.2f},{dy[k]:.2f},'
            f'{dw[k]:.2f},{dh[k]:.2f}],"score":{score[k]}}}'
            for k in range(n)
        ]
    gt_path.write_text(
        f'{{"images":[{",".join(images)}],"annotations":[{",".join(anns)}],"categories":[{cats}]}}'
    )
    res_path.write_text("[" + ",\n".join(results) + "]")
    return gt_path, res_path


def run_side(side, iou_type, gt_path, res_path, memory_gb=None):
    """(wall seconds, peak RSS in MB, printed lines, status) of one fresh process."""

    def limit():
        if memory_gb is not None:
            size = int(memory_gb * 2**30)
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    start = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, side, iou_type, str(gt_path), str(res_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=limit,
    )
    out, err = process.communicate()
    wall = time.perf_counter() - start
    lines = [line for line in out.splitlines() if not line.startswith("#")]
    peaks = [float(line.split()[1]) for line in out.splitlines() if line.startswith("#peak_mb")]
    peak_mb = peaks[0] if peaks else float("nan")
    if process.returncode != 0:
        status = "MemoryError (limit)" if "MemoryError" in err else f"failed: {err.strip()[-300:]}"
        return wall, peak_mb, lines, status
    return wall, peak_mb, lines, "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, nargs="+", default=[5000, 20000])
    parser.add_argument("--iou", default="bbox", choices=["bbox", "segm"])
    parser.add_argument("--peer-up-to", type=int, default=5000)
    parser.add_argument("--peer-memory-gb", type=float, default=12.0)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.gettempdir()) / "tallyframe-bench-lvis"
    folder.mkdir(exist_ok=True)
    print(f"LVIS {args.iou}: {CATEGORIES} categories, {DETECTIONS_PER_IMAGE} detections per image")
    for n_images in args.images:
        made = time.perf_counter()
        gt_path, res_path = write_dataset(folder, n_images)
        made = time.perf_counter() - made
        size = (gt_path.stat().st_size + res_path.stat().st_size) / 2**20
        print(f"\n{n_images} images ({size:.0f} MB of JSON, prepared in {made:.1f} s)")
        ours = run_side("ours", args.iou, gt_path, res_path)
        print(f"  tallyframe.lvis  {ours[0]:8.2f} s  peak {ours[1]:7.0f} MB  {ours[3]}")
        if n_images > args.peer_up_to:
            print("  lvis-api         not run (more than --peer-up-to images)")
            continue
        peer = run_side("peer", args.iou, gt_path, res_path, args.peer_memory_gb)
        print(
            f"  lvis-api         {peer[0]:8.2f} s  peak {peer[1]:7.0f} MB  {peer[3]} "
            f"(address space limited to {args.peer_memory_gb:g} GB)"
        )
        if peer[3] == "ok":
            print(
                f"  ratio {peer[0] / ours[0]:.1f}x; printed lines identical: {ours[2] == peer[2]}"
            )
            for line in ours[2]:
                print("   ", line)


if __name__ == "__main__":
    main()
