"""The drop-in as a user runs it: one whole script per process, from the JSON
files to the printed summary, for tallyframe.coco/cocoeval, pycocotools and
faster-coco-eval's drop-in. `python bench_dropin.py [bbox|segm|keypoints] [images] [tool ...]
[--mask-detections=N]` (bbox, 5,000 images and all three tools by default; the
workload is bench_eval's, with at most N mask detections per image, 30 by default).

Prints wall time and peak resident memory of each process, and the ratios
peer / tallyframe (above 1: tallyframe is faster or smaller). The printed
summary lines of the three are compared as well. Each process also reports the
time from the end of its imports to the printed summary ("after imports"),
which leaves out the interpreter's start and NumPy's import that every tool
pays alike. `--repeat N` runs every tool N times, in turn, and keeps medians;
the floor line compares tallyframe's time after imports with `parse_json_only`
of the same two files (median of N runs in a process of its own).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import bench_eval  # noqa: E402

SCRIPT = """
import sys, time
start = time.perf_counter()
{imports}
imported = time.perf_counter()
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, sys.argv[3]); E.params.imgIds = sorted(gt.getImgIds())
E.evaluate(); E.accumulate(); E.summarize()
print("ELAPSED", time.perf_counter() - start)
print("AFTER_IMPORTS", time.perf_counter() - imported)
"""
FLOOR = """
import sys, time
import tallyframe._korrel as _korrel
start = time.perf_counter()
for path in sys.argv[1:]:
    _korrel.parse_json_only(path)
print("PARSED", time.perf_counter() - start)
"""
TOOLS = {
    "tallyframe": "from tallyframe.coco import COCO\nfrom tallyframe.cocoeval import COCOeval",
    "pycocotools": "from pycocotools.coco import COCO\nfrom pycocotools.cocoeval import COCOeval",
    "faster-coco-eval": "from faster_coco_eval import COCO\n"
    "from faster_coco_eval import COCOeval_faster as COCOeval",
}


def run(tool, gt_path, dt_path, iou_type):
    """(wall seconds, peak resident KB, summary lines) of one tool's script, run in
    a process of its own: the peak is that process's own, read from wait4."""
    return run_split(tool, gt_path, dt_path, iou_type)[:3]


def _reported(out, name):
    """The number a script printed after ``name``, or None."""
    for line in out.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def run_split(tool, gt_path, dt_path, iou_type):
    """``run``'s (wall, peak, lines) and the seconds from the end of the script's
    imports to its printed summary."""
    code = SCRIPT.format(imports=TOOLS[tool])
    wall, peak, out = run_code(code, [gt_path, dt_path, iou_type], tool)
    lines = [line for line in out.splitlines() if line.startswith(" Average")]
    return wall, peak, lines, _reported(out, "AFTER_IMPORTS")


def parse_floor(paths):
    """Seconds that ``parse_json_only`` takes over ``paths``, after imports, in a
    process of its own."""
    return _reported(run_code(FLOOR, paths, "parse_json_only")[2], "PARSED")


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def _tree_pss_kb(root):
    """The proportional set size, in KB, of process `root` and its descendants
    (0 for a process gone meanwhile): the memory a pool of processes holds, shared
    pages counted once."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total


def run_code(code, args, label, tree=False):
    """(wall seconds, peak memory KB, standard output) of `python -c code args` in a
    process of its own. The peak is the process's own resident peak (wait4), or
    with `tree` the largest proportional set size of it and its children together,
    sampled every 20 ms (for a tool that starts a pool of processes)."""
    with tempfile.TemporaryFile("w+") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(
            [sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=errors, text=True
        )
        sampled = [0]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                sampled[0] = max(sampled[0], _tree_pss_kb(child.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        if tree:
            sampler.start()
        out = child.stdout.read()
        child.stdout.close()
        done.set()
        if tree:
            sampler.join()
        # wait4 rather than wait: it gives this child's own resource usage.
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            errors.seek(0)
            raise subprocess.CalledProcessError(child.returncode, label, out, errors.read())
    peak = max(sampled[0], usage.ru_maxrss) if tree else usage.ru_maxrss  # KB on Linux
    return wall, peak, out


def write_files(iou_type, images, mask_detections, folder):
    """The workload's two JSON files, written by a process of its own: a child's
    peak resident memory includes what its parent held when it was started, so
    the parent must never hold the dataset."""
    bench_eval.IMAGES = images
    bench_eval.MASK_DETECTIONS = mask_detections
    gt, results = bench_eval.dataset(iou_type)
    pathlib.Path(folder, "gt.json").write_text(json.dumps(gt))
    pathlib.Path(folder, "dt.json").write_text(json.dumps(results))
    print(
        f"{iou_type}: {len(gt['images'])} images, {len(gt['annotations'])} ground truths, "
        f"{len(results)} detections"
    )


def main():
    if sys.argv[1:2] == ["--write"]:
        write_files(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument(
        "iou_type", nargs="?", default="bbox", choices=("bbox", "segm", "keypoints")
    )
    parser.add_argument("images", nargs="?", type=int, default=bench_eval.IMAGES)
    parser.add_argument("tools", nargs="*", metavar="tool", help=f"any of {', '.join(TOOLS)}")
    parser.add_argument(
        "--mask-detections", type=int, default=bench_eval.MASK_DETECTIONS, metavar="N"
    )
    parser.add_argument(
        "--repeat", type=int, default=1, metavar="N", help="runs of every tool, in turn (medians)"
    )
    options = parser.parse_args()
    unknown = [t for t in options.tools if t not in TOOLS]
    if unknown:
        parser.error(f"unknown tool {unknown[0]!r}: choose from {', '.join(TOOLS)}")
    iou_type, images, mask_detections = options.iou_type, options.images, options.mask_detections
    tools = options.tools or list(TOOLS)
    if "tallyframe" not in tools:
        tools.insert(0, "tallyframe")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            [
                sys.executable,
                __file__,
                "--write",
                iou_type,
                str(images),
                str(mask_detections),
                folder,
            ],
            check=True,
        )
        gt_path, dt_path = os.path.join(folder, "gt.json"), os.path.join(folder, "dt.json")
        runs = {tool: [] for tool in tools}
        floors = []
        for round_ in range(max(1, options.repeat)):
            # Each round starts at the next tool, so that no tool always runs first:
            # the first process of a round ran slower here.
            order = list(runs)
            order = order[round_ % len(order) :] + order[: round_ % len(order)]
            for tool in order:
                try:
                    runs[tool].append(run_split(tool, gt_path, dt_path, iou_type))
                except (subprocess.CalledProcessError, FileNotFoundError) as error:
                    print(f"{tool}: not run ({error})")
                    del runs[tool]
            floors.append(parse_floor([gt_path, dt_path]))
    measured = {
        tool: (
            _median([r[0] for r in results]),
            _median([r[1] for r in results]),
            results[0][2],
            _median([r[3] for r in results]),
        )
        for tool, results in runs.items()
        if results
    }
    ours = measured["tallyframe"]
    for tool, (wall, peak, lines, after) in measured.items():
        ratio = (
            ""
            if tool == "tallyframe"
            else f"  {wall / ours[0]:.1f}x slower than tallyframe ({after / ours[3]:.1f}x after imports)"
        )
        memory = f"peak {peak / 1024:5.0f} MB ({peak / ours[1]:.1f}x)"
        if not lines:  # faster-coco-eval logs its summary instead of printing it
            same = "no summary on stdout"
        else:
            same = "same summary" if lines == ours[2] else "summary differs"
        print(f"{tool:>17}: {wall:7.2f} s ({after:.3f} s after imports), {memory}, {same}{ratio}")
    floor = _median(floors)
    print(
        f"            floor: parse_json_only of both files {floor:.3f} s; tallyframe after "
        f"imports {ours[3] / floor:.2f}x of it"
    )


if __name__ == "__main__":
    main()
