"""The drop-in as a user runs it: one whole script per process, from the JSON
files to the printed summary, for tallyframe.coco/cocoeval, pycocotools and
faster-coco-eval's drop-in. `python bench_dropin.py [bbox|segm] [images]`
(bbox and 5,000 images by default; the workload is bench_eval's).

Prints wall time and peak resident memory of each process, and the ratios
peer / tallyframe (above 1: tallyframe is faster or smaller). The printed
summary lines of the three are compared as well.
"""

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import bench_eval  # noqa: E402

SCRIPT = """
import sys, time
start = time.perf_counter()
{imports}
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, sys.argv[3]); E.params.imgIds = sorted(gt.getImgIds())
E.evaluate(); E.accumulate(); E.summarize()
print("ELAPSED", time.perf_counter() - start)
"""
TOOLS = {
    "tallyframe": "from tallyframe.coco import COCO\nfrom tallyframe.cocoeval import COCOeval",
    "pycocotools": "from pycocotools.coco import COCO\nfrom pycocotools.cocoeval import COCOeval",
    "faster-coco-eval": "from faster_coco_eval import COCO\n"
    "from faster_coco_eval import COCOeval_faster as COCOeval",
}


def run(tool, gt_path, dt_path, iou_type):
    code = SCRIPT.format(imports=TOOLS[tool])
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    out = subprocess.run(
        [sys.executable, "-c", code, gt_path, dt_path, iou_type],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KB, the largest child so far
    lines = [line for line in out.splitlines() if line.startswith(" Average")]
    return wall, peak if peak > before else None, lines


def main():
    iou_type = sys.argv[1] if len(sys.argv) > 1 else "bbox"
    bench_eval.IMAGES = int(sys.argv[2]) if len(sys.argv) > 2 else bench_eval.IMAGES
    gt, results = bench_eval.dataset(iou_type)
    with tempfile.TemporaryDirectory() as folder:
        gt_path, dt_path = os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json")
        pathlib.Path(gt_path).write_text(json.dumps(gt))
        pathlib.Path(dt_path).write_text(json.dumps(results))
        print(
            f"{iou_type}: {len(gt['images'])} images, {len(gt['annotations'])} ground truths, "
            f"{len(results)} detections"
        )
        # tallyframe first: the children's peak only grows, so later peers report theirs
        # only when it is larger.
        measured = {}
        for tool in TOOLS:
            try:
                measured[tool] = run(tool, gt_path, dt_path, iou_type)
            except (subprocess.CalledProcessError, FileNotFoundError) as error:
                print(f"{tool}: not run ({error})")
    ours = measured["tallyframe"]
    for tool, (wall, peak, lines) in measured.items():
        ratio = "" if tool == "tallyframe" else f"  {wall / ours[0]:.1f}x slower than tallyframe"
        memory = f"peak {peak / 1024:.0f} MB" if peak else "peak below an earlier process"
        same = "same summary" if lines == ours[2] else "summary differs"
        print(f"{tool:>17}: {wall:7.2f} s, {memory}, {same}{ratio}")


if __name__ == "__main__":
    main()
