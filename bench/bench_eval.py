"""COCO-scale evaluation: tallyframe's Evaluator against pycocotools (and
faster-coco-eval when it is installed), on all cores and on one (taskset -c 0).
`python bench_eval.py [bbox] [segm] [boundary] [keypoints]` (bbox, segm and boundary
by default) measures the list road; `python bench_eval.py --files [workloads]` the
file road (bbox, segm and keypoints by default).

Box workload: 5,000 images, 80 categories, about 36,000 ground truths with COCO-like
sizes (about 40 % small, 35 % medium, 25 % large) and 1 % crowd regions, up to
100 detections per image scattered around the ground truth with detector-like
scores. Timed for tallyframe: construction from the annotation lists + run() +
the twelve summary numbers; for the peers: evaluate() + accumulate() +
summarize() (loading the results into the peer's COCO object is not timed, nor is
preparing ours). Each measurement runs in a fresh process, which also reports its
peak resident memory above what the process held before the timed part.

Prints the times, the ratios peer / tallyframe (above 1: tallyframe is faster),
the peak memory and tallyframe's timings() breakdown.

Scaling: run() alone (after construction) on 1, 2, 4, 8 and all CPUs of the machine
(taskset), each in a fresh process, the counts taking turns three times: the wall-clock time with its speed-up over one
CPU, and the CPU time of the process during run() (all pool threads) against the
CPU time on one CPU. A pool that spins or contends shows there as a CPU ratio well
above 1. Beside it, "independent": as many one-thread runs, one process per CPU,
all at once, their median CPU time over the one-CPU time. That is what the machine
itself adds when every CPU is busy (shared caches and memory bandwidth, other
tenants of the host), with no pool at all; the pool's own share is the CPU ratio
over it. `--no-scaling` leaves this part out.

File road (--files): the workload is written to a ground-truth file and a results
file once; timed from the files to the summary numbers: for tallyframe
load_compact_bbox on both + Evaluator(store, store, ...) + run() + the summary; for
the peers COCO(gt file) + loadRes(results file) + evaluate() + accumulate() +
summarize(). Peak memory is measured from before loading.

Keypoint workload: person keypoints (17 per person) on the same images, about 2.5
people per image, up to 20 detections per image carrying a box and their keypoints
(as detectron2 writes them).

Mask workloads (segm, boundary): the same ground truth with polygon
segmentations (crowd regions as uncompressed RLE) and up to 30 detections per
image as compressed RLE of jittered polygons. The peers have no boundary IoU, so
the boundary workload reports tallyframe alone.
"""

import argparse
import contextlib
import io
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tallyframe import distributed, params

IMAGES = 5000
CATEGORIES = 80
GT_PER_IMAGE = 7.3
SEED = 0
MASK_DETECTIONS = 30

IOU_THRS = params.IOU_THRS.tolist()
REC_THRS = params.REC_THRS.tolist()
AREA_RNG = [list(r) for r in params.AREA_RNG]


def star(rng, x, y, w, h, points):
    """A star-shaped polygon ring inside the box (x, y, w, h)."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, points))
    radius = rng.uniform(0.35, 0.5, points)
    xs = x + w / 2 + radius * w * np.cos(angles)
    ys = y + h / 2 + radius * h * np.sin(angles)
    return np.round(np.stack([xs, ys], axis=1).ravel(), 2).tolist()


def dataset(workload="bbox"):
    """(gt dict, result list) of a workload; see keypoint_dataset for keypoints.
    (gt dict, result list), the same on every call. The mask workloads give the
    ground truth polygon segmentations (crowd regions as uncompressed RLE) and
    turn each detection into the compressed RLE of a jittered polygon, with at
    most MASK_DETECTIONS per image."""
    if workload == "keypoints":
        return keypoint_dataset()
    rng = np.random.default_rng(SEED)
    shapes = np.random.default_rng(
        SEED + 1
    )  # mask outlines, so the boxes stay those of the box workload
    sizes = [(640, 480), (480, 640), (640, 427), (500, 375), (427, 640)]
    category_ids = [c + 1 + c // 12 for c in range(CATEGORIES)]  # COCO-like gaps in the ids
    weights = 1.0 / np.arange(1, CATEGORIES + 1) ** 0.8
    weights /= weights.sum()
    images, annotations, results = [], [], []
    for index in range(IMAGES):
        image_id = 100000 + index * 7
        width, height = sizes[rng.integers(len(sizes))]
        images.append({"id": image_id, "width": width, "height": height})
        n_gt = rng.poisson(GT_PER_IMAGE)
        image_gt = []
        for _ in range(n_gt):
            side = float(np.exp(rng.normal(np.log(42.0), 1.05)))
            aspect = float(np.exp(rng.normal(0, 0.45)))
            w = min(width - 1.0, max(2.0, side * aspect))
            h = min(height - 1.0, max(2.0, side / aspect))
            x = float(rng.uniform(0, width - w))
            y = float(rng.uniform(0, height - h))
            crowd = int(rng.random() < 0.01)
            ann = {
                "id": len(annotations) + 1,
                "image_id": image_id,
                "category_id": category_ids[rng.choice(CATEGORIES, p=weights)],
                "bbox": [round(x, 2), round(y, 2), round(w, 2), round(h, 2)],
                "area": round(w * h * float(rng.uniform(0.45, 0.85)), 2),
                "iscrowd": crowd,
            }
            annotations.append(ann)
            image_gt.append(ann)
        dets = []
        for ann in image_gt:
            x, y, w, h = ann["bbox"]
            for _ in range(rng.integers(0, 4)):
                jx, jy = rng.normal(0, 0.1, 2)
                sw, sh = np.exp(rng.normal(0, 0.12, 2))
                dets.append(
                    (
                        ann["category_id"],
                        [x + jx * w, y + jy * h, w * sw, h * sh],
                        float(rng.beta(4, 2)),
                        ann,
                    )
                )
        n_fp = int(min(100 - len(dets), rng.integers(5, 100))) if len(dets) < 100 else 0
        for _ in range(n_fp):
            side = float(np.exp(rng.normal(np.log(50.0), 1.0)))
            w, h = min(width - 1.0, side), min(height - 1.0, side * float(rng.uniform(0.5, 2)))
            cat = (
                image_gt[rng.integers(len(image_gt))]["category_id"]
                if image_gt and rng.random() < 0.5
                else category_ids[rng.choice(CATEGORIES, p=weights)]
            )
            dets.append(
                (
                    cat,
                    [rng.uniform(0, width - w), rng.uniform(0, height - h), w, h],
                    float(rng.beta(1, 4)),
                    None,
                )
            )
        dets.sort(key=lambda d: -d[2])
        if workload == "bbox":
            for cat, box, score, _ in dets[:100]:
                results.append(
                    {
                        "image_id": image_id,
                        "category_id": int(cat),
                        "bbox": [round(float(v), 2) for v in box],
                        "score": round(score, 3),
                    }
                )
            continue
        from tallyframe import _korrel

        for ann in image_gt:
            x, y, w, h = ann["bbox"]
            if ann["iscrowd"]:
                mask = np.zeros((height, width), dtype=np.uint8, order="F")
                mask[int(y) : int(y + h) + 1, int(x) : int(x + w) + 1] = 1
                ann["segmentation"] = {"size": [height, width], "counts": uncompressed_counts(mask)}
            else:
                ann["segmentation"] = [star(shapes, x, y, w, h, int(shapes.integers(8, 17)))]
        picked = (
            [dets[i] for i in sorted(shapes.permutation(len(dets))[:MASK_DETECTIONS])]
            if dets
            else []
        )
        for cat, box, score, ann in picked:
            x, y, w, h = (float(v) for v in box)
            if (
                ann is not None and not ann["iscrowd"]
            ):  # the ground truth's outline, shifted and wobbled
                ring = np.asarray(ann["segmentation"][0]).reshape(-1, 2)
                ring = (
                    ring
                    + [x - ann["bbox"][0], y - ann["bbox"][1]]
                    + shapes.normal(0, 0.02 * max(w, h), ring.shape)
                )
                ring = np.round(ring.ravel(), 2).tolist()
            else:
                ring = star(shapes, x, y, w, h, 12)
            rle = _korrel.merge(_korrel.frPyObjects([ring], height, width))
            results.append(
                {
                    "image_id": image_id,
                    "category_id": int(cat),
                    "segmentation": {"size": [height, width], "counts": rle["counts"].decode()},
                    "score": round(score, 3),
                }
            )
    categories = [{"id": c, "name": str(c)} for c in category_ids]
    return {"images": images, "annotations": annotations, "categories": categories}, results


def keypoint_dataset():
    """(gt dict, result list) of the keypoint workload, the same on every call."""
    rng = np.random.default_rng(SEED + 2)
    sizes = [(640, 480), (480, 640), (640, 427), (500, 375), (427, 640)]
    images, annotations, results = [], [], []
    for index in range(IMAGES):
        image_id = 100000 + index * 7
        width, height = sizes[rng.integers(len(sizes))]
        images.append({"id": image_id, "width": width, "height": height})
        people = []
        for _ in range(rng.poisson(2.5)):
            side = float(np.exp(rng.normal(np.log(120.0), 0.6)))
            w, h = min(width - 1.0, side * 0.5), min(height - 1.0, side)
            x, y = float(rng.uniform(0, width - w)), float(rng.uniform(0, height - h))
            visible = rng.random(17) < 0.7
            xs = np.round(x + rng.uniform(0, w, 17), 2) * visible
            ys = np.round(y + rng.uniform(0, h, 17), 2) * visible
            vs = np.where(visible, rng.choice([1, 2], 17), 0)
            ann = {
                "id": len(annotations) + 1,
                "image_id": image_id,
                "category_id": 1,
                "bbox": [round(x, 2), round(y, 2), round(w, 2), round(h, 2)],
                "area": round(w * h * 0.6, 2),
                "iscrowd": int(rng.random() < 0.01),
                "num_keypoints": int(visible.sum()),
                "keypoints": np.stack([xs, ys, vs], axis=1).ravel().tolist(),
            }
            annotations.append(ann)
            people.append((x, y, w, h))
        for _ in range(int(rng.integers(0, 21))):
            if people and rng.random() < 0.6:
                x, y, w, h = people[rng.integers(len(people))]
            else:
                w, h = 60.0, 120.0
                x, y = float(rng.uniform(0, width - w)), float(rng.uniform(0, height - h))
            xs = np.round(x + rng.uniform(0, w, 17), 2)
            ys = np.round(y + rng.uniform(0, h, 17), 2)
            points = np.stack([xs, ys, np.round(rng.random(17), 3)], axis=1).ravel().tolist()
            results.append(
                {
                    "image_id": image_id,
                    "category_id": 1,
                    "bbox": [round(float(x), 2), round(float(y), 2), round(w, 2), round(h, 2)],
                    "keypoints": points,
                    "score": round(float(rng.beta(4, 2)), 3),
                }
            )
    categories = [{"id": 1, "name": "person", "keypoints": [str(k) for k in range(17)]}]
    return {"images": images, "annotations": annotations, "categories": categories}, results


def uncompressed_counts(mask):
    flat = mask.flatten(order="F")
    bounds = np.concatenate([[0], np.flatnonzero(np.diff(flat)) + 1, [flat.size]])
    counts = np.diff(bounds).tolist()
    return [0] + counts if flat[0] else counts


def prepared_results(results, workload):
    out = []
    for i, r in enumerate(results):
        r = dict(r)
        r["id"] = i + 1
        r["iscrowd"] = 0
        if workload in ("bbox", "keypoints"):
            r["area"] = r["bbox"][2] * r["bbox"][3]
        else:
            from tallyframe import _korrel

            rle = r["segmentation"]
            rle = {"size": rle["size"], "counts": rle["counts"].encode()}
            r["area"] = float(_korrel.area([rle])[0])
            r["bbox"] = _korrel.toBbox([rle])[0].tolist()
        out.append(r)
    return out


# ---- Peak memory of this process, above a baseline taken before the timed part


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# ---- One measurement (runs in its own process)


def workload_params(workload):
    """max_dets, area_rng and kpt_sigmas of the COCO defaults for the iou type."""
    if workload == "keypoints":
        area_rng = [list(r) for r in params.KEYPOINT_AREA_RNG]
        return list(params.KEYPOINT_MAX_DETS), area_rng, params.KPT_OKS_SIGMAS.tolist()
    return list(params.MAX_DETS), AREA_RNG, []


def evaluate_timed(gt, dt, img_sizes, img_ids, cat_ids, workload, start, baseline):
    """Builds the Evaluator, runs it and takes the summary numbers; the times from
    `start` (the caller may have loaded files since) and the peak over `baseline`."""
    from tallyframe import _korrel

    max_dets, area_rng, sigmas = workload_params(workload)
    built_from = time.perf_counter()
    evaluator = _korrel.Evaluator(
        gt,
        dt,
        img_sizes,
        img_ids,
        cat_ids,
        IOU_THRS,
        REC_THRS,
        max_dets,
        area_rng,
        True,
        workload,
        sigmas,
    )
    built = time.perf_counter()
    result = evaluator.run()
    ran = time.perf_counter()
    stats = distributed.coco_stats(result, workload)
    end = time.perf_counter()
    peak = status_kb("VmHWM") - baseline
    return {
        "seconds": end - start,
        "load": built_from - start,
        "construct": built - built_from,
        "run": ran - built,
        "summary": end - ran,
        "peak_mb": peak / 1024,
        "stats": stats,
        "timings": evaluator.timings(),
    }


def measure_ours(gt, results, workload):
    dt = prepared_results(results, workload)
    img_sizes = (
        {img["id"]: (img["height"], img["width"]) for img in gt["images"]}
        if workload not in ("bbox", "keypoints")
        else {}
    )
    img_ids = sorted(img["id"] for img in gt["images"])
    cat_ids = sorted(c["id"] for c in gt["categories"])
    baseline = status_kb("VmRSS")
    reset_peak()
    start = time.perf_counter()
    measured = evaluate_timed(
        gt["annotations"], dt, img_sizes, img_ids, cat_ids, workload, start, baseline
    )
    del measured["load"]  # the lists are in memory already
    return measured


def measure_peer(gt, results, name, workload):
    if name == "pycocotools":
        from pycocotools.coco import COCO
        from pycocotools.cocoeval import COCOeval as Eval
    else:
        from faster_coco_eval import COCO
        from faster_coco_eval import COCOeval_faster as Eval
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO()
        coco_gt.dataset = gt
        coco_gt.createIndex()
        coco_dt = coco_gt.loadRes(results)
        peer = Eval(coco_gt, coco_dt, workload)
        baseline = status_kb("VmRSS")
        reset_peak()
        start = time.perf_counter()
        peer.evaluate()
        peer.accumulate()
        peer.summarize()
        end = time.perf_counter()
    peak = status_kb("VmHWM") - baseline
    return {"seconds": end - start, "peak_mb": peak / 1024, "stats": [float(s) for s in peer.stats]}


def measure_files_ours(gt_path, dt_path, workload):
    from tallyframe import _korrel

    baseline = status_kb("VmRSS")
    reset_peak()
    start = time.perf_counter()
    dataset_dict, gt_store = _korrel.load_compact_bbox(gt_path)
    _, dt_store = _korrel.load_compact_bbox(dt_path, results=True)
    images = dataset_dict["images"]
    return evaluate_timed(
        gt_store,
        dt_store,
        {img["id"]: (img["height"], img["width"]) for img in images},
        sorted(img["id"] for img in images),
        sorted(c["id"] for c in dataset_dict["categories"]),
        workload,
        start,
        baseline,
    )


def measure_files_peer(gt_path, dt_path, name, workload):
    if name == "pycocotools":
        from pycocotools.coco import COCO
        from pycocotools.cocoeval import COCOeval as Eval
    else:
        from faster_coco_eval import COCO
        from faster_coco_eval import COCOeval_faster as Eval
    baseline = status_kb("VmRSS")
    reset_peak()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = COCO(gt_path)
        coco_dt = coco_gt.loadRes(dt_path)
        peer = Eval(coco_gt, coco_dt, workload)
        peer.evaluate()
        peer.accumulate()
        peer.summarize()
    end = time.perf_counter()
    peak = status_kb("VmHWM") - baseline
    return {"seconds": end - start, "peak_mb": peak / 1024, "stats": [float(s) for s in peer.stats]}


SCALING_RUNS = 7


def scaling_evaluators(data_path, workload, count):
    """`count` fresh Evaluators over the pickled workload, and one warm-up run()."""
    from tallyframe import _korrel

    with open(data_path, "rb") as f:
        gt, results = pickle.load(f)
    dt = prepared_results(results, workload)
    img_sizes = (
        {img["id"]: (img["height"], img["width"]) for img in gt["images"]}
        if workload != "bbox"
        else {}
    )
    max_dets, area_rng, sigmas = workload_params(workload)
    args = (
        gt["annotations"],
        dt,
        img_sizes,
        sorted(img["id"] for img in gt["images"]),
        sorted(c["id"] for c in gt["categories"]),
        IOU_THRS,
        REC_THRS,
        max_dets,
        area_rng,
        True,
        workload,
        sigmas,
    )
    _korrel.Evaluator(*args).run()  # the pool and the allocator warmed up
    return [_korrel.Evaluator(*args) for _ in range(count)]


def timed_runs(evaluators):
    """run() on each evaluator: the wall-clock and process CPU time of each run."""
    walls, cpus = [], []
    for evaluator in evaluators:
        cpu, wall = time.process_time(), time.perf_counter()
        evaluator.run()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return {"cpus": len(os.sched_getaffinity(0)), "walls": walls, "cpu_times": cpus}


def median(values):
    return sorted(values)[len(values) // 2]


def measure_scaling(data_path, workload):
    """run() on SCALING_RUNS fresh Evaluators with the pool on the CPUs of this
    process."""
    return timed_runs(scaling_evaluators(data_path, workload, SCALING_RUNS))


def measure_independent(data_path, workload, ready_path, go_path):
    """run() on one thread, started with the other independent children: the
    evaluators are built first, then the child says it is ready and waits for the
    go, so that all of them run at once."""
    import tallyframe

    tallyframe.set_num_threads(1)
    evaluators = scaling_evaluators(data_path, workload, SCALING_RUNS)
    open(ready_path, "w").close()
    while not os.path.exists(go_path):
        time.sleep(0.001)
    return timed_runs(evaluators)


def scaling_command(cpus, *arguments):
    """This script as a child pinned to `cpus` (taskset)."""
    command = ["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__)]
    # NumPy's BLAS threads spin for a while after import: on one CPU they would
    # compete with the run being measured.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return command + list(arguments), env


def independent_runs(data_path, workload, cpus, folder):
    """The median CPU time of one-thread run()s, one process on each of `cpus`,
    all running at once: what the machine itself (shared caches, memory
    bandwidth, its neighbours) adds to each CPU's work when every CPU is busy,
    without any thread pool."""
    go_path = os.path.join(folder, "go")
    children = []
    for cpu in cpus:
        ready_path = os.path.join(folder, f"ready-{cpu}")
        command, env = scaling_command(
            str(cpu), "--independent-child", data_path, workload, ready_path, go_path
        )
        children.append(
            (subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env), ready_path)
        )
    try:
        while not all(
            os.path.exists(ready) or child.poll() is not None for child, ready in children
        ):
            time.sleep(0.01)
        open(go_path, "w").close()
        rows = []
        for child, _ in children:
            output, _ = child.communicate()
            if child.returncode != 0:
                raise SystemExit(f"independent run failed with exit code {child.returncode}")
            rows.append(json.loads(output.strip().splitlines()[-1]))
    finally:
        for child, _ in children:
            if child.poll() is None:
                child.kill()
        for path in [go_path] + [ready for _, ready in children]:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
    return median([median(row["cpu_times"]) for row in rows])


SCALING_ROUNDS = 3


def scaling_report(workload):
    """The speed-up of run() over one CPU and the CPU ratio, per CPU count, beside
    the CPU ratio of as many independent one-thread runs at once. The CPU counts
    take turns, SCALING_ROUNDS times, so that a busy spell of the machine does not
    fall on one count alone."""
    if not shutil.which("taskset"):
        print("scaling: taskset is missing, left out")
        return
    available_cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, 8) if n <= len(available_cpus)} | {len(available_cpus)})
    walls = {n: [] for n in counts}
    cpu_times = {n: [] for n in counts}
    floors = {n: [] for n in counts}
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "data.pickle")
        with open(data_path, "wb") as f:
            pickle.dump(dataset(workload), f)
        for _ in range(SCALING_ROUNDS):
            for n in counts:
                cpus = available_cpus[:n]
                command, env = scaling_command(
                    ",".join(str(c) for c in cpus), "--scaling-child", data_path, workload
                )
                output = subprocess.run(
                    command, check=True, capture_output=True, text=True, env=env
                ).stdout
                row = json.loads(output.strip().splitlines()[-1])
                walls[n] += row["walls"]
                cpu_times[n] += row["cpu_times"]
                if n > 1:
                    floors[n].append(independent_runs(data_path, workload, cpus, tmp))

    def fastest(n):  # the wall-clock and CPU time of the fastest run
        i = min(range(len(walls[n])), key=walls[n].__getitem__)
        return walls[n][i], cpu_times[n][i]

    one_wall, one_cpu = fastest(1)
    one_median_wall, one_median_cpu = median(walls[1]), median(cpu_times[1])
    runs = SCALING_ROUNDS * SCALING_RUNS
    print(f"run() scaling ({workload}, best of {runs} runs, median in brackets):")
    print(
        f"{'CPUs':>6}{'wall':>18}{'speed-up':>18}{'process CPU':>20}{'CPU / 1 CPU':>18}"
        f"{'independent':>14}"
    )
    for n in counts:
        wall, cpu = fastest(n)
        median_wall, median_cpu = median(walls[n]), median(cpu_times[n])
        independent = f"{median(floors[n]) / one_median_cpu:>13.2f}x" if floors[n] else f"{'':>14}"
        print(
            f"{n:>6}{wall * 1e3:>9.1f} ms ({median_wall * 1e3:5.1f})"
            f"{one_wall / wall:>8.2f}x ({one_median_wall / median_wall:5.2f}x)"
            f"{cpu * 1e3:>10.1f} ms ({median_cpu * 1e3:5.1f})"
            f"{cpu / one_cpu:>8.2f}x ({median_cpu / one_median_cpu:5.2f}x)"
            f"{independent}"
        )
    print(
        "independent: the median CPU time of one-thread run()s, one process per CPU, all at\n"
        "once, over the one-CPU median: what the machine adds to every CPU's work when all\n"
        "are busy, without a pool. The pool's own share is CPU / 1 CPU over it."
    )


def child(tool, workload):
    gt, results = dataset(workload)
    if tool == "tallyframe":
        out = min(
            (measure_ours(gt, results, workload) for _ in range(3)), key=lambda m: m["seconds"]
        )
    else:
        out = measure_peer(gt, results, tool, workload)
    print(json.dumps(out))


def available(tool):
    module = {
        "tallyframe": "tallyframe",
        "pycocotools": "pycocotools",
        "faster-coco-eval": "faster_coco_eval",
    }[tool]
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def child_files(tool, workload, gt_path, dt_path):
    if tool == "tallyframe":
        out = min(
            (measure_files_ours(gt_path, dt_path, workload) for _ in range(3)),
            key=lambda m: m["seconds"],
        )
    else:
        out = measure_files_peer(gt_path, dt_path, tool, workload)
    print(json.dumps(out))


def run_child(tool, workload, one_core, files=None):
    command = [sys.executable, os.path.abspath(__file__), "--child", tool, workload]
    if files is not None:
        command = [sys.executable, os.path.abspath(__file__), "--child-files", tool, workload]
        command += list(files)
    if one_core:
        command = ["taskset", "-c", "0"] + command
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def compare_tools(workload, tools, files=None):
    """Each tool in its own child on all cores and on one core (taskset): the times,
    ratios and peaks side by side, and tallyframe's own split and timings()."""
    configurations = [("all cores", False)]
    if shutil.which("taskset"):
        configurations.append(("one core", True))
    for label, one_core in configurations:
        measured = {tool: run_child(tool, workload, one_core, files) for tool in tools}
        ours = measured["tallyframe"]
        if "pycocotools" in measured:
            assert ours["stats"] == measured["pycocotools"]["stats"], (
                "summary differs from pycocotools"
            )
        where = f"{os.cpu_count()} CPUs on the machine" if not one_core else "taskset -c 0"
        print(f"{label} ({where})")
        print(f"{'tool':<18}{'time':>10}{'ratio':>9}{'peak memory':>14}")
        for tool in tools:
            m = measured[tool]
            ratio = m["seconds"] / ours["seconds"]
            print(f"{tool:<18}{m['seconds']:>8.3f} s{ratio:>8.1f}x{m['peak_mb']:>11.0f} MB")
        load = f"load {ours['load']:.3f} s, " if "load" in ours else ""
        print(
            f"tallyframe split: {load}construct {ours['construct']:.3f} s, "
            f"run {ours['run']:.3f} s, summary {ours['summary'] * 1e3:.1f} ms"
        )
        print(
            "tallyframe timings(): " + ", ".join(f"{k} {v:.3f}" for k, v in ours["timings"].items())
        )


def report(workload, tools):
    gt, results = dataset(workload)
    sizes = np.array([a["bbox"][2] * a["bbox"][3] for a in gt["annotations"]])
    print(
        f"\n=== {workload}: {len(gt['images'])} images, {len(gt['categories'])} categories, "
        f"{len(gt['annotations'])} ground truths ({np.mean(sizes < 32**2):.0%} small, "
        f"{np.mean(sizes > 96**2):.0%} large boxes, {sum(a['iscrowd'] for a in gt['annotations'])} crowd), "
        f"{len(results)} detections"
    )
    del gt, results
    compare_tools(workload, tools)


def report_files(workload, tools, folder):
    gt, results = dataset(workload)
    gt_path = os.path.join(folder, f"{workload}_gt.json")
    dt_path = os.path.join(folder, f"{workload}_results.json")
    with open(gt_path, "w") as f:
        json.dump(gt, f)
    with open(dt_path, "w") as f:
        json.dump(results, f)
    size_mb = (os.path.getsize(gt_path) + os.path.getsize(dt_path)) / 2**20
    print(
        f"\n=== files to summary, {workload}: {len(gt['images'])} images, "
        f"{len(gt['annotations'])} ground truths, {len(results)} detections, "
        f"{size_mb:.0f} MB of JSON"
    )
    del gt, results
    compare_tools(workload, tools, (gt_path, dt_path))


WORKLOADS = ("bbox", "segm", "boundary", "keypoints")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    parser.add_argument(
        "workloads",
        nargs="*",
        metavar="WORKLOAD",
        help=f"any of {', '.join(WORKLOADS)} (default: bbox segm boundary; with --files: "
        "bbox segm keypoints)",
    )
    parser.add_argument(
        "--files",
        action="store_true",
        help="time the file road: from the JSON files to the summary",
    )
    parser.add_argument(
        "--no-scaling", action="store_true", help="leave out the run() scaling over CPU counts"
    )
    options = parser.parse_args(argv)
    unknown = [w for w in options.workloads if w not in WORKLOADS]
    if unknown:
        parser.error(f"unknown workload {unknown[0]!r}: choose from {', '.join(WORKLOADS)}")
    return options


def main():
    # The measurements in fresh processes call this script back in these modes.
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "--scaling-child":
        print(json.dumps(measure_scaling(sys.argv[2], sys.argv[3])))
        return None
    if len(sys.argv) == 6 and sys.argv[1] == "--independent-child":
        print(json.dumps(measure_independent(*sys.argv[2:])))
        return None
    if len(sys.argv) == 6 and sys.argv[1] == "--child-files":
        return child_files(*sys.argv[2:])
    options = parse_arguments(sys.argv[1:])
    if not available("pycocotools"):
        raise SystemExit("pycocotools is needed for this benchmark: pip install pycocotools")
    peers = [t for t in ("pycocotools", "faster-coco-eval") if available(t)]
    if options.files:
        with tempfile.TemporaryDirectory() as folder:
            for workload in options.workloads or ["bbox", "segm", "keypoints"]:
                report_files(workload, ["tallyframe"] + peers, folder)
        return None
    for workload in options.workloads or ["bbox", "segm", "boundary"]:
        # The peers have no boundary IoU: that workload reports tallyframe alone.
        report(workload, ["tallyframe"] + (peers if workload != "boundary" else []))
        if not options.no_scaling and workload in ("bbox", "segm"):
            scaling_report(workload)
    return None


if __name__ == "__main__":
    main()
