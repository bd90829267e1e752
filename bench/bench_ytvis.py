"""Video instance segmentation at the YouTube-VIS 2021 valid shape: tallyframe.ytvis
against the YouTube-VIS API, each as a whole script from the two JSON files to the
printed summary, in separate processes.

`python bench/bench_ytvis.py [--videos 421] [--repeat 3] [--peer-memory-gb 16]`

Workload (made once with a fixed seed and kept in $TMPDIR/tallyframe-bench-ytvis):
421 videos of 720 x 1280 pixels and 20 to 36 frames, 40 categories, one to four
ground-truth tracks per video (compressed RLE per frame, some frames null, a few
crowds, the file's areas), 10 to 100 result tracks per video (uniformly drawn):
40 % follow a ground-truth track with jitter (mostly of its category), the rest
wander over the frame in any category; scores rounded to two decimals half the
time (ties), about 5 % of result frames null.

Each side runs `YTVOS(gt)`, `loadRes(results)`, `YTVOSeval(...)` with
`evaluate()`, `accumulate()`, `summarize()` in a fresh interpreter. Reported: the
wall time of the script after its imports (the median of `--repeat` runs per
side, the sides alternating; each run and the load average are printed too),
the peak resident set of the process, and the
native parse of both files without building anything (`parse_json_only`, also
in a process of its own in the same rotation) as the floor a reader of these
files cannot go below. Both sides' summary lines are
compared.

The API is run from ../shared/third_party/ytvis-api (beside pycocotools); without
it only tallyframe's side runs.
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CATEGORIES = 40
HEIGHT, WIDTH = 720, 1280
SEED = 0
REFERENCE = pathlib.Path(__file__).resolve().parents[2] / "shared" / "third_party" / "ytvis-api"

CHILD = r"""
import sys
side, gt_path, res_path, reference = sys.argv[1:5]
if side == "parse":
    import time
    from tallyframe import _korrel
    start = time.perf_counter()
    _korrel.parse_json_only(gt_path)
    _korrel.parse_json_only(res_path)
    print(f"#seconds {time.perf_counter() - start:.3f}")
    print("#peak_mb 0")
    raise SystemExit
if side == "peer":
    sys.path.insert(0, reference)
    from ytvis_ref.ytvos import YTVOS
    from ytvis_ref.ytvoseval import YTVOSeval
else:
    from tallyframe.ytvis import YTVOS, YTVOSeval
import resource, time
start = time.perf_counter()
gt = YTVOS(gt_path)
E = YTVOSeval(gt, gt.loadRes(res_path), "segm")
E.evaluate()
E.accumulate()
E.summarize()
print(f"#seconds {time.perf_counter() - start:.3f}")
print(f"#peak_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}", flush=True)
"""


def box_counts(y0, x0, y1, x1):
    """Uncompressed column-major run lengths of a filled box in the frame."""
    cols = x1 - x0
    ones = y1 - y0
    counts = np.empty(2 * cols + 1, dtype=np.int64)
    counts[0] = x0 * HEIGHT + y0
    counts[1::2] = ones
    counts[2:-1:2] = HEIGHT - ones
    counts[-1] = HEIGHT - y1 + (WIDTH - x1) * HEIGHT
    return counts.tolist()


def track_boxes(rng, frames, near=None):
    """One box per frame moving linearly; with ``near``, a jittered copy of it."""
    if near is None:
        w = float(np.clip(rng.lognormal(np.log(150), 0.7), 8, WIDTH - 10))
        h = float(np.clip(rng.lognormal(np.log(120), 0.7), 8, HEIGHT - 10))
        start = np.array([rng.uniform(0, HEIGHT - h), rng.uniform(0, WIDTH - w)])
        step = rng.normal(0, 4, 2)
        boxes = []
        for f in range(frames):
            y, x = start + step * f
            y, x = float(np.clip(y, 0, HEIGHT - h)), float(np.clip(x, 0, WIDTH - w))
            boxes.append((int(y), int(x), int(y + h), int(x + w)))
        return boxes
    out = []
    for y0, x0, y1, x1 in near:
        d = rng.normal(0, 0.06, 4) * np.array([y1 - y0, x1 - x0, y1 - y0, x1 - x0])
        a = int(np.clip(y0 + d[0], 0, HEIGHT - 2))
        b = int(np.clip(x0 + d[1], 0, WIDTH - 2))
        out.append(
            (a, b, int(np.clip(y1 + d[2], a + 1, HEIGHT)), int(np.clip(x1 + d[3], b + 1, WIDTH)))
        )
    return out


def compressed(boxes):
    """Compressed RLE dicts of the boxes, encoded in one native call."""
    from tallyframe import mask

    rles = mask.frPyObjects(
        [{"size": [HEIGHT, WIDTH], "counts": box_counts(*box)} for box in boxes], HEIGHT, WIDTH
    )
    return [{"size": [HEIGHT, WIDTH], "counts": r["counts"].decode()} for r in rles]


def write_dataset(folder, n_videos):
    gt_path = folder / f"gt_{n_videos}.json"
    res_path = folder / f"res_{n_videos}.json"
    if gt_path.exists() and res_path.exists():
        return gt_path, res_path
    rng = np.random.default_rng(SEED)
    videos, anns = [], []
    with open(res_path, "w") as res:
        res.write("[")
        first = True
        for v in range(1, n_videos + 1):
            frames = int(rng.integers(20, 37))
            videos.append(
                {
                    "id": v,
                    "width": WIDTH,
                    "height": HEIGHT,
                    "length": frames,
                    "file_names": [f"{v:05d}/{f:05d}.jpg" for f in range(frames)],
                }
            )
            tracks = []
            for _ in range(int(rng.integers(1, 5))):
                boxes = track_boxes(rng, frames)
                present = rng.uniform(size=frames) > 0.08
                segs = compressed(boxes)
                anns.append(
                    {
                        "id": len(anns) + 1,
                        "video_id": v,
                        "category_id": int(rng.integers(1, CATEGORIES + 1)),
                        "iscrowd": int(rng.uniform() < 0.02),
                        "segmentations": [s if p else None for s, p in zip(segs, present)],
                        "areas": [
                            (b[2] - b[0]) * (b[3] - b[1]) if p else None
                            for b, p in zip(boxes, present)
                        ],
                        "bboxes": [
                            [b[1], b[0], b[3] - b[1], b[2] - b[0]] if p else None
                            for b, p in zip(boxes, present)
                        ],
                        "width": WIDTH,
                        "height": HEIGHT,
                        "length": 1,
                    }
                )
                tracks.append((anns[-1]["category_id"], boxes))
            for _ in range(int(rng.integers(10, 101))):
                if rng.uniform() < 0.4:
                    cat, boxes = tracks[int(rng.integers(0, len(tracks)))]
                    boxes = track_boxes(rng, frames, near=boxes)
                    if rng.uniform() < 0.2:
                        cat = int(rng.integers(1, CATEGORIES + 1))
                    score = rng.uniform(0.3, 1.0)
                else:
                    cat, boxes = int(rng.integers(1, CATEGORIES + 1)), track_boxes(rng, frames)
                    score = rng.uniform(0.0, 0.7)
                score = round(score, 2) if rng.uniform() < 0.5 else round(score, 6)
                present = rng.uniform(size=frames) > 0.05
                segs = [s if p else None for s, p in zip(compressed(boxes), present)]
                record = {"video_id": v, "category_id": cat, "score": score, "segmentations": segs}
                res.write(("" if first else ",\n") + json.dumps(record))
                first = False
        res.write("]")
    cats = [
        {"id": c, "name": f"category {c}", "supercategory": "object"}
        for c in range(1, CATEGORIES + 1)
    ]
    gt_path.write_text(json.dumps({"videos": videos, "annotations": anns, "categories": cats}))
    return gt_path, res_path


def run_side(side, gt_path, res_path, memory_gb=None):
    """(seconds after imports, peak RSS in MB, summary lines, status) of one process."""

    def limit():
        if memory_gb is not None:
            size = int(memory_gb * 2**30)
            resource.setrlimit(resource.RLIMIT_AS, (size, size))

    process = subprocess.run(
        [sys.executable, "-c", CHILD, side, str(gt_path), str(res_path), str(REFERENCE)],
        capture_output=True,
        text=True,
        preexec_fn=limit,
    )
    out = process.stdout.splitlines()
    seconds = [float(x.split()[1]) for x in out if x.startswith("#seconds")]
    peaks = [float(x.split()[1]) for x in out if x.startswith("#peak_mb")]
    lines = [x for x in out if x.startswith(" Average")]
    if process.returncode != 0:
        status = (
            "MemoryError (limit)"
            if "MemoryError" in process.stderr
            else (f"failed: {process.stderr.strip()[-300:]}")
        )
        return float("nan"), float("nan"), lines, status
    return seconds[0], peaks[0], lines, "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--videos", type=int, default=421)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-memory-gb", type=float, default=16.0)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.gettempdir()) / "tallyframe-bench-ytvis"
    folder.mkdir(exist_ok=True)
    made = time.perf_counter()
    gt_path, res_path = write_dataset(folder, args.videos)
    made = time.perf_counter() - made
    size = (gt_path.stat().st_size + res_path.stat().st_size) / 2**20
    print(
        f"{args.videos} videos, {CATEGORIES} categories, {HEIGHT}x{WIDTH}: "
        f"{size:.0f} MB of JSON (prepared in {made:.1f} s)"
    )
    peer_present = (REFERENCE / "ytvis_ref").is_dir()
    print("  load average at the start: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
    ours, peer, parses = [], [], []
    for _ in range(args.repeat):
        parses.append(run_side("parse", gt_path, res_path)[0])
        ours.append(run_side("ours", gt_path, res_path))
        if peer_present:
            peer.append(run_side("peer", gt_path, res_path, args.peer_memory_gb))
    print("  load average at the end:   {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
    runs = [("parse_json_only", parses), ("tallyframe.ytvis", [r[0] for r in ours])]
    if peer_present:
        runs.append(("YouTube-VIS API", [r[0] for r in peer]))
    for name, seconds in runs:
        print(f"  {name} runs: " + ", ".join(f"{x:.2f}" for x in seconds) + " s")
    floor = statistics.median(parses)
    ours_s = statistics.median(r[0] for r in ours)
    ours_mb = max(r[1] for r in ours)
    print(f"  parse_json_only (both files) {floor:8.2f} s")
    print(
        f"  tallyframe.ytvis             {ours_s:8.2f} s  peak {ours_mb:7.0f} MB  "
        f"{ours[0][3]}  ({ours_s / floor:.2f}x parse_json_only)"
    )
    if not peer_present:
        print("  YouTube-VIS API              not run (../shared is absent)")
        return
    peer_s = statistics.median(r[0] for r in peer)
    peer_mb = max(r[1] for r in peer)
    print(f"  YouTube-VIS API              {peer_s:8.2f} s  peak {peer_mb:7.0f} MB  {peer[0][3]}")
    if peer[0][3] == "ok":
        print(
            f"  speed ratio {peer_s / ours_s:.1f}x, peak memory {ours_mb / peer_mb:.2f} of the "
            f"API's; summary lines identical: {ours[0][2] == peer[0][2]}"
        )
        for line in ours[0][2]:
            print("   ", line)


if __name__ == "__main__":
    main()
