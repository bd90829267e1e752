"""The drop-in as a user runs it: one whole script per process, from the JSON
files to the printed summary, for tallyframe.coco/cocoeval, pycocotools and
faster-coco-eval's drop-in. `python bench_dropin.py [bbox|segm|keypoints] [images] [tool ...]
[--mask-detections=N] [--repeat=N] [--threads=1,2,4,8,15]` (bbox, 5,000 images and all
three tools by default; the workload is bench_eval's, with at most N mask detections
per image, 30 by default).

Prints wall time and peak resident memory of each process, and the ratios
peer / tallyframe (above 1: tallyframe is faster or smaller). The printed
summary lines of the three are compared as well. With --repeat, the tools run
in turn that many times and the medians are printed. Then the floor: the time
of tallyframe's script after its imports against `parse_json_only` of the same
two files, each in a process of its own. With --threads, tallyframe's script
is run again pinned to that many CPUs (the first ones of this process's
affinity), counts taken in turn, and each count's median time after imports is
printed with its speed-up over the smallest count.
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
# The floor: reading and checking the two files' JSON, building nothing.
PARSE_ONLY = """
import sys, time
from tallyframe import _korrel
start = time.perf_counter()
_korrel.parse_json_only(sys.argv[1]); _korrel.parse_json_only(sys.argv[2])
print("AFTER_IMPORTS", time.perf_counter() - start)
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
    return run_timed(tool, gt_path, dt_path, iou_type)[:3]


def run_timed(tool, gt_path, dt_path, iou_type, cpus=None):
    """run()'s three and the script's seconds after its imports, in a process of its
    own (on the CPUs `cpus` when given)."""
    code = SCRIPT.format(imports=TOOLS[tool])
    wall, peak, out = run_code(code, [gt_path, dt_path, iou_type], tool, cpus=cpus)
    lines = [line for line in out.splitlines() if line.startswith(" Average")]
    return wall, peak, lines, _after_imports(out)


def _after_imports(out):
    return float(next(line.split()[1] for line in out.splitlines() if line.startswith("AFTER_")))


def parse_only(gt_path, dt_path):
    """Seconds of parse_json_only over the two files, in a process of its own."""
    return _after_imports(run_code(PARSE_ONLY, [gt_path, dt_path], "parse_json_only")[2])


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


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


def run_code(code, args, label, tree=False, cpus=None):
    """(wall seconds, peak memory KB, standard output) of `python -c code args` in a
    process of its own (pinned to the CPUs `cpus` when given). The peak is the
    process's own resident peak (wait4), or with `tree` the largest proportional
    set size of it and its children together, sampled every 20 ms (for a tool that
    starts a pool of processes)."""
    pin = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
    with tempfile.TemporaryFile("w+") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(
            [sys.executable, "-c", code, *args],
            stdout=subprocess.PIPE,
            stderr=errors,
            text=True,
            preexec_fn=pin,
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
    parser.add_argument("--repeat", type=int, default=1, metavar="N")
    parser.add_argument(
        "--threads", default="", metavar="N,N,...", help="thread counts for a sweep"
    )
    options = parser.parse_args()
    unknown = [t for t in options.tools if t not in TOOLS]
    if unknown:
        parser.error(f"unknown tool {unknown[0]!r}: choose from {', '.join(TOOLS)}")
    available = sorted(os.sched_getaffinity(0))
    try:
        counts = [int(n) for n in options.threads.split(",") if n]
    except ValueError:
        parser.error(f"--threads takes thread counts separated by commas, not {options.threads!r}")
    if any(n < 1 or n > len(available) for n in counts):
        parser.error(f"--threads: each count must be 1 to {len(available)}, the CPUs available")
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
            turn = round_ % len(tools)
            for tool in tools[turn:] + tools[:turn]:
                if tool in runs:
                    try:
                        runs[tool].append(run_timed(tool, gt_path, dt_path, iou_type))
                    except (subprocess.CalledProcessError, FileNotFoundError) as error:
                        print(f"{tool}: not run ({error})")
                        del runs[tool]
            floors.append(parse_only(gt_path, dt_path))
        sweep = {n: [] for n in counts}
        for _ in range(max(1, options.repeat)):
            for n in counts:
                sweep[n].append(
                    run_timed("tallyframe", gt_path, dt_path, iou_type, available[:n])[3]
                )
    measured = {
        tool: (
            median([r[0] for r in done]),
            median([r[1] for r in done]),
            done[0][2],
            median([r[3] for r in done]),
        )
        for tool, done in runs.items()
    }
    ours = measured["tallyframe"]
    for tool, (wall, peak, lines, _) in measured.items():
        ratio = "" if tool == "tallyframe" else f"  {wall / ours[0]:.1f}x slower than tallyframe"
        memory = f"peak {peak / 1024:5.0f} MB ({peak / ours[1]:.1f}x)"
        if not lines:  # faster-coco-eval logs its summary instead of printing it
            same = "no summary on stdout"
        else:
            same = "same summary" if lines == ours[2] else "summary differs"
        print(f"{tool:>17}: {wall:7.2f} s, {memory}, {same}{ratio}")
    for tool, (_, _, _, after) in measured.items():
        if tool != "tallyframe":
            print(f"{tool:>17}: after imports {after:.3f} s, {after / ours[3]:.1f}x tallyframe's")
    floor = median(floors)
    print(
        f"floor: tallyframe after imports {ours[3]:.3f} s, parse_json_only {floor:.3f} s, "
        f"{ours[3] / floor:.2f}x (medians of {max(1, options.repeat)})"
    )
    if counts:
        base = median(sweep[counts[0]])
        for n in counts:
            seconds = median(sweep[n])
            print(
                f"threads {n:3d}: after imports {seconds:.3f} s, "
                f"{base / seconds:.2f}x the {counts[0]}-thread run"
            )


if __name__ == "__main__":
    main()
