"""Panoptic quality as a user runs it: one whole script per process, from the JSON
files and PNG folders to the printed PQ/SQ/RQ table. `python bench_panoptic.py
[images] [--repeat N]` (5,000 images by default: COCO panoptic val's shape, 640 x 480
with about 20 segments each over 133 categories, 80 things and 53 stuff) times

- tallyframe's pq_compute on one thread, on 4 and 8 threads and on every thread;
- tallyframe's tally_arrays on one thread, on batches of 100 id maps held in memory,
  the counts merged (a training loop's case: the timed part is the counting, not
  the PNG reading);
- panopticapi's pq_compute on one process, and with its default pool (a process
  per CPU).

`--only WORD` (repeated) keeps the tools whose name holds WORD ("pool", "1 thread").
`--folder DIR` writes the set there once and reuses it on later runs (writing
5,000 pairs takes minutes). Each tool runs `--repeat` times (3 by default),
alternating; the medians are printed: the timed call's wall time, the whole
process's wall time and CPU time (user + system, its pool's processes included),
and the peak memory (for the pool, the proportional set size of all its
processes together); then the ratios panopticapi / tallyframe and how
tallyframe's time scales with threads. The printed tables must be the same, and
every number of the returned dicts within 1e-12. The machine's load average is
printed before and after, as other work on it moves every number.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))
import bench_dropin  # noqa: E402

SCRIPT = """
import json as _json, sys, time
{setup}
start = time.perf_counter()
{call}
print("ELAPSED", globals().get("elapsed", time.perf_counter() - start))
print("RESULT", _json.dumps(r, default=float))
"""
FILES = "r = pq_compute(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])"
ARRAYS_SETUP = """
import json, numpy as np, os, tallyframe
from PIL import Image
from tallyframe.panoptic import tally_arrays
from tallyframe.summary import panoptic_lines
tallyframe.set_num_threads(1)
gt, pred = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
def ids(path):
    rgb = np.asarray(Image.open(path), dtype=np.uint32)
    return rgb[:, :, 0] + 256 * rgb[:, :, 1] + 65536 * rgb[:, :, 2]
by_image = {a["image_id"]: a for a in pred["annotations"]}
"""
# A training loop's evaluation: batches of id maps in memory, their counts merged,
# the averages taken once; only the counting is timed, not the PNG reading.
ARRAYS_CALL = """
elapsed, counts, annotations = 0.0, None, gt["annotations"]
for first in range(0, len(annotations), 100):
    pairs = []
    for g in annotations[first : first + 100]:
        p = by_image[g["image_id"]]
        pairs.append((ids(os.path.join(sys.argv[3], g["file_name"])), g["segments_info"],
                      ids(os.path.join(sys.argv[4], p["file_name"])), p["segments_info"]))
    batch_start = time.perf_counter()
    batch = tally_arrays(pairs, gt["categories"])
    counts = batch if counts is None else counts + batch
    elapsed += time.perf_counter() - batch_start
batch_start = time.perf_counter()
r = counts.results(gt["categories"])
elapsed += time.perf_counter() - batch_start
print("\\n".join(panoptic_lines(r)))
"""
TOOLS = {
    "tallyframe, 1 thread": (
        "import tallyframe\ntallyframe.set_num_threads(1)\n"
        "from tallyframe.panoptic import pq_compute",
        FILES,
    ),
    "tallyframe, 4 threads": (
        "import tallyframe\ntallyframe.set_num_threads(4)\n"
        "from tallyframe.panoptic import pq_compute",
        FILES,
    ),
    "tallyframe, 8 threads": (
        "import tallyframe\ntallyframe.set_num_threads(8)\n"
        "from tallyframe.panoptic import pq_compute",
        FILES,
    ),
    "tallyframe, all threads": ("from tallyframe.panoptic import pq_compute", FILES),
    "tallyframe arrays, 1 thread": (ARRAYS_SETUP, ARRAYS_CALL),
    "panopticapi, 1 process": (
        "import multiprocessing\nmultiprocessing.cpu_count = lambda: 1\n"
        "from panopticapi.evaluation import pq_compute",
        FILES,
    ),
    "panopticapi, its pool": ("from panopticapi.evaluation import pq_compute", FILES),
}
# Which of ours each of panopticapi's is held against.
RATIOS = [
    ("panopticapi, 1 process", "tallyframe, 1 thread"),
    ("panopticapi, its pool", "tallyframe, all threads"),
    ("panopticapi, 1 process", "tallyframe arrays, 1 thread"),
]


def table(out):
    lines = out.splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip().startswith("|")), None)
    return lines[start : start + 5] if start is not None else []


def run(tool, paths):
    setup, call = TOOLS[tool]
    code = SCRIPT.format(setup=setup, call=call)
    before = os.times()
    wall, peak, out = bench_dropin.run_code(code, paths, tool, tree=tool.endswith("pool"))
    after = os.times()
    # The children's times: the tool's process and every process it waited for.
    cpu = (after.children_user - before.children_user) + (
        after.children_system - before.children_system
    )
    lines = out.splitlines()
    elapsed = float(next(line.split()[1] for line in lines if line.startswith("ELAPSED")))
    result = json.loads(next(line.split(" ", 1)[1] for line in lines if line.startswith("RESULT")))
    return elapsed, wall, peak, table(out), result, cpu


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def largest_difference(a, b):
    """The largest difference between the numbers of two pq_compute results (inf
    when their keys differ)."""
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return float("inf")
        return max((largest_difference(a[k], b[k]) for k in a), default=0.0)
    return abs(a - b)


def main():
    if sys.argv[1:2] == ["--write"]:
        import panoptic_synthetic

        images, folder = int(sys.argv[2]), pathlib.Path(sys.argv[3])
        panoptic_synthetic.write_set(folder, images, seed=2027, height=480, width=640, segments=18)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument("images", nargs="?", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--only", action="append", metavar="WORD", help="run the tools whose name has WORD"
    )
    parser.add_argument("--folder", help="write the set here once and reuse it")
    options = parser.parse_args()
    tools = [t for t in TOOLS if not options.only or any(w in t for w in options.only)]
    with tempfile.TemporaryDirectory() as scratch:
        folder = options.folder or scratch
        marker = os.path.join(folder, f"written-{options.images}")
        if not os.path.exists(marker):
            # Written by a child: a child's peak includes what its parent held at start.
            subprocess.run(
                [sys.executable, __file__, "--write", str(options.images), folder], check=True
            )
            pathlib.Path(marker).touch()
        paths = [os.path.join(folder, name) for name in ("gt.json", "pred.json", "gt", "pred")]
        print(f"{options.images} images of 640 x 480, 133 categories; {os.cpu_count()} CPUs")
        print(f"load average before: {load_average()}")
        measured = {tool: [] for tool in tools}
        for _ in range(options.repeat):
            for tool in tools:
                try:
                    measured[tool].append(run(tool, paths))
                except subprocess.CalledProcessError as error:
                    print(f"{tool}: not run ({error.stderr.strip().splitlines()[-1:]})")
        print(f"load average after: {load_average()}")
    medians = {}
    print(f"{'':>28}  {'call':>7}    {'process':>7}    {'CPU':>7}    {'peak':>7}")
    for tool, runs in measured.items():
        if not runs:
            continue
        elapsed = statistics.median(r[0] for r in runs)
        wall = statistics.median(r[1] for r in runs)
        peak = max(r[2] for r in runs)
        cpu = statistics.median(r[5] for r in runs)
        medians[tool] = (elapsed, wall, peak, runs[0][3], runs[0][4])
        print(f"{tool:>28}: {elapsed:7.2f} s  {wall:7.2f} s  {cpu:7.2f} s  {peak / 1024:7.0f} MB")
    reference = next((m for t, m in medians.items() if t.startswith("panopticapi")), None)
    for theirs, ours in RATIOS:
        if theirs in medians and ours in medians:
            speed = medians[theirs][0] / medians[ours][0]
            memory = medians[theirs][2] / medians[ours][2]
            same = "same table" if medians[ours][3] == reference[3] else "TABLE DIFFERS"
            difference = largest_difference(medians[ours][4], reference[4])
            print(
                f"{theirs} / {ours}: {speed:5.1f}x the speed, {memory:4.1f}x less memory, "
                f"{same}, numbers within {difference:.1e}"
            )
    one = medians.get("tallyframe, 1 thread")
    if one is not None:
        for tool in ("tallyframe, 4 threads", "tallyframe, 8 threads", "tallyframe, all threads"):
            if tool in medians:
                print(f"{tool} / 1 thread: {one[0] / medians[tool][0]:5.1f}x")


if __name__ == "__main__":
    main()
