"""How the whole script's time grows with the number of images: the drop-in's
script (files to printed summary) in a fresh process at several sizes, and the
exponent b of time = a * images**b fitted by least squares on the logarithms.

`python bench_growth.py [--sizes 2500 5000 10000 20000] [--iou bbox] [--repeats 3]`

The workload is bench_eval's (COCO-like: about 7 ground truths and 62 detections
per image, 80 categories) at each size, written once per size by a process of its
own into $TMPDIR/tallyframe-bench-growth. The sizes are run in turn, `--repeats`
rounds, and each size's median is fitted. Two times are fitted: the script after
its imports (what grows with the input) and the whole process (start-up and
imports included, a constant that flattens the exponent). `parse_json_only` of
the same files is timed beside it, so the ratio to the floor shows at each size.
Linear growth is an exponent of 1; the goal is at most 1.05.
"""

import argparse
import math
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).parent

SCRIPT = """
import sys, time
start = time.perf_counter()
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval
imported = time.perf_counter()
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, sys.argv[3]); E.params.imgIds = sorted(gt.getImgIds())
E.evaluate(); E.accumulate(); E.summarize()
print("AFTER_IMPORTS", time.perf_counter() - imported)
"""

WRITE = """
import json, pathlib, sys
sys.path.insert(0, {here!r})
import bench_eval
bench_eval.IMAGES = int(sys.argv[1])
gt, results = bench_eval.dataset(sys.argv[2])
pathlib.Path(sys.argv[3]).write_text(json.dumps(gt))
pathlib.Path(sys.argv[4]).write_text(json.dumps(results))
print(len(gt["annotations"]), len(results))
"""

PARSE = """
import sys, time
from tallyframe import _korrel
start = time.perf_counter()
for path in sys.argv[1:]:
    _korrel.parse_json_only(path)
print(time.perf_counter() - start)
"""


def files(folder, images, iou_type):
    gt = folder / f"gt_{iou_type}_{images}.json"
    dt = folder / f"dt_{iou_type}_{images}.json"
    if not (gt.exists() and dt.exists()):
        code = WRITE.format(here=str(HERE))
        out = subprocess.run(
            [sys.executable, "-c", code, str(images), iou_type, str(gt), str(dt)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        print(f"  wrote {images} images: {out[0]} ground truths, {out[1]} detections")
    return gt, dt


def run_script(gt, dt, iou_type):
    """(whole process seconds, seconds after imports) of one fresh process."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(gt), str(dt), iou_type],
        capture_output=True,
        text=True,
        check=True,
    )
    wall = time.perf_counter() - start
    after = next(
        float(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("AFTER")
    )
    return wall, after


def parse_time(gt, dt):
    out = subprocess.run(
        [sys.executable, "-c", PARSE, str(gt), str(dt)], capture_output=True, text=True, check=True
    )
    return float(out.stdout)


def exponent(sizes, times):
    """The least-squares slope of log(time) on log(size)."""
    xs = [math.log(s) for s in sizes]
    ys = [math.log(t) for t in times]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("--sizes", type=int, nargs="+", default=[2500, 5000, 10000, 20000])
    parser.add_argument("--iou", default="bbox", choices=["bbox", "segm"])
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    if len(options.sizes) < 2:
        parser.error("a fit needs at least two sizes")
    folder = pathlib.Path(tempfile.gettempdir()) / "tallyframe-bench-growth"
    folder.mkdir(exist_ok=True)
    paths = {n: files(folder, n, options.iou) for n in options.sizes}
    measured = {n: [] for n in options.sizes}
    parsed = {n: [] for n in options.sizes}
    for _ in range(options.repeats):
        for n in options.sizes:
            measured[n].append(run_script(*paths[n], options.iou))
            parsed[n].append(parse_time(*paths[n]))
    print(f"{options.iou}, medians of {options.repeats}:")
    print(f"{'images':>8} {'whole s':>8} {'after imports s':>16} {'parse s':>8} {'x parse':>8}")
    walls, afters = [], []
    for n in options.sizes:
        wall = statistics.median(w for w, _ in measured[n])
        after = statistics.median(a for _, a in measured[n])
        parse = statistics.median(parsed[n])
        walls.append(wall)
        afters.append(after)
        print(f"{n:>8} {wall:8.2f} {after:16.2f} {parse:8.3f} {after / parse:8.1f}")
    print(f"exponent after imports: {exponent(options.sizes, afters):.3f}")
    print(f"exponent of the whole process: {exponent(options.sizes, walls):.3f}")


if __name__ == "__main__":
    main()
