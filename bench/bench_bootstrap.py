"""The bootstrap's cost against the whole drop-in script: `python
bench_bootstrap.py [images] [resamples] [repeats]` (5,000 images, 1,000 resamples,
3 repeats by default; the box workload of bench_eval, written by bench_dropin).

Each repeat runs, one process each and alternating, the drop-in script from the
JSON files to the printed summary, and a script that evaluates the same files and
then times `tallyframe.bootstrap.bootstrap(E, resamples)` alone. Prints the
medians and their ratio: what 1,000 resamples cost in drop-in scripts.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import bench_dropin  # noqa: E402
import bench_eval  # noqa: E402

BOOTSTRAP = """
import sys, time
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval
from tallyframe import bootstrap
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, "bbox"); E.params.imgIds = sorted(gt.getImgIds())
E.evaluate(); E.accumulate(); E.summarize()
start = time.perf_counter()
ci = bootstrap.bootstrap(E, int(sys.argv[3]), seed=0)
print("ELAPSED", time.perf_counter() - start)
print("FIRST", ci.keys[0], ci.value[0], ci.low[0], ci.high[0])
"""


def bootstrap_seconds(gt_path, dt_path, resamples):
    done = subprocess.run(
        [sys.executable, "-c", BOOTSTRAP, gt_path, dt_path, str(resamples)],
        capture_output=True,
        text=True,
        check=True,
    )
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    return float(lines["ELAPSED"]), lines["FIRST"]


def main():
    images = int(sys.argv[1]) if len(sys.argv) > 1 else bench_eval.IMAGES
    resamples = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            [sys.executable, bench_dropin.__file__, "--write", "bbox", str(images),
             str(bench_eval.MASK_DETECTIONS), folder],
            check=True,
        )  # fmt: skip
        gt_path, dt_path = os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json")
        script, resampling = [], []
        for _ in range(repeats):
            script.append(bench_dropin.run("tallyframe", gt_path, dt_path, "bbox")[0])
            seconds, ap = bootstrap_seconds(gt_path, dt_path, resamples)
            resampling.append(seconds)
    whole, boot = statistics.median(script), statistics.median(resampling)
    print(f"drop-in script, files to summary: {whole:.2f} s (median of {repeats})")
    print(f"bootstrap, {resamples} resamples: {boot:.2f} s (median of {repeats})")
    print(f"ratio: {boot / whole:.1f}x the drop-in script (first number, value, low, high: {ap})")


if __name__ == "__main__":
    main()
