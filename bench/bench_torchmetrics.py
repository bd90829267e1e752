"""torchmetrics' MeanAveragePrecision as a training loop calls it: update() per
batch, then compute(), for three variants, each in a process of its own:
torchmetrics with pycocotools ("pycocotools"), torchmetrics after
tallyframe.use_as_pycocotools() ("dropin"), and tallyframe.torchmetrics
("tallyframe").

`python bench/bench_torchmetrics.py [bbox|segm] [images] [--masks rect|blob] [--repeat N]
[--variants V ...]` (bbox: 5,000 images x 100 detections, about 7 ground truths each;
segm: 1,000 images x 20 masks of 128 x 128, the boxes filled, or with `--masks blob`
blobs inside them whose outline wobbles as objects' do, with many runs per column;
three runs per variant, alternating, medians).
Needs torch, torchvision, torchmetrics and pycocotools. Prints the update() and
compute() times of each variant and the ratios variant / tallyframe (above 1:
tallyframe is faster), and checks that the three give the same numbers.
"""

import argparse
import json
import statistics
import subprocess
import sys
import time

VARIANTS = ("pycocotools", "dropin", "tallyframe")

CHILD = r"""
import json, sys, time, warnings
warnings.filterwarnings("ignore")
variant, iou_type, images, shape = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[5]
if variant == "dropin":
    import tallyframe
    tallyframe.use_as_pycocotools()
import torch
if variant == "tallyframe":
    from tallyframe.torchmetrics import MeanAveragePrecision
else:
    from torchmetrics.detection import MeanAveragePrecision
sys.path.insert(0, sys.argv[4])
from bench_torchmetrics import batches
metric = MeanAveragePrecision(iou_type=iou_type, backend="pycocotools")
metric.warn_on_many_detections = False
data = batches(iou_type, images, shape=shape)
start = time.perf_counter()
for preds, target in data:
    metric.update(preds, target)
update = time.perf_counter() - start
start = time.perf_counter()
out = metric.compute()
compute = time.perf_counter() - start
numbers = {k: v.tolist() for k, v in out.items() if hasattr(v, "tolist")}
print(json.dumps({"update": update, "compute": compute, "numbers": numbers}))
"""


def blob_masks(b, xs, ys, g):
    """Blobs inscribed in the xyxy boxes `b`: an ellipse whose radius wobbles with
    three random harmonics, so the outline is curved and uneven."""
    import math

    import torch

    n = len(b)
    cx, cy = ((b[:, 0] + b[:, 2]) / 2)[:, None, None], ((b[:, 1] + b[:, 3]) / 2)[:, None, None]
    rx = ((b[:, 2] - b[:, 0]) / 2).clamp(min=1)[:, None, None]
    ry = ((b[:, 3] - b[:, 1]) / 2).clamp(min=1)[:, None, None]
    dx, dy = (xs - cx) / rx, (ys - cy) / ry
    theta, r = torch.atan2(dy, dx), torch.sqrt(dx * dx + dy * dy)
    amp = 0.05 + 0.12 * torch.rand(n, 3, generator=g)
    phase = torch.rand(n, 3, generator=g) * 2 * math.pi
    edge = torch.ones_like(r)
    for k in range(3):
        edge = edge + amp[:, k, None, None] * torch.sin((k + 2) * theta + phase[:, k, None, None])
    return r < edge / (1 + amp.sum(1))[:, None, None]


def batches(iou_type, images, batch=16, seed=0, shape="rect"):
    """Seeded batches of (preds, target) dicts of tensors."""
    import torch

    # Many small tensor operations: on a shared machine torch's threads cost far more
    # than they give (a minute against a second for 32 images of blobs).
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return _batches(iou_type, images, batch, seed, shape)
    finally:
        torch.set_num_threads(threads)


def _batches(iou_type, images, batch, seed, shape):
    import torch

    g = torch.Generator().manual_seed(seed)
    segm = iou_type == "segm"
    n_det, size = (20, 128) if segm else (100, 640)
    out = []
    for first in range(0, images, batch):
        preds, target = [], []
        for _ in range(min(batch, images - first)):
            k = int(torch.randint(1, 14, (1,), generator=g))
            xy = torch.rand(k, 2, generator=g) * size * 0.7
            wh = 4 + torch.rand(k, 2, generator=g) * size * 0.3
            gt = torch.cat([xy, xy + wh], 1)
            labels = torch.randint(0, 80, (k,), generator=g)
            pick = torch.randint(0, k, (n_det,), generator=g)
            boxes = gt[pick] + torch.randn(n_det, 4, generator=g) * size * 0.02
            boxes[:, 2:] = torch.maximum(boxes[:, 2:], boxes[:, :2] + 1)
            p = {
                "boxes": boxes,
                "scores": torch.rand(n_det, generator=g),
                "labels": torch.where(
                    torch.rand(n_det, generator=g) < 0.7,
                    labels[pick],
                    torch.randint(0, 80, (n_det,), generator=g),
                ),
            }
            t = {"boxes": gt, "labels": labels}
            if segm:
                ys = torch.arange(size).view(1, size, 1)
                xs = torch.arange(size).view(1, 1, size)

                def boxes_to_masks(b):
                    return (
                        (xs >= b[:, 0, None, None])
                        & (xs < b[:, 2, None, None])
                        & (ys >= b[:, 1, None, None])
                        & (ys < b[:, 3, None, None])
                    )

                if shape == "blob":
                    t["masks"] = blob_masks(gt, xs, ys, g)
                    p["masks"] = blob_masks(boxes, xs, ys, g)
                else:
                    t["masks"] = boxes_to_masks(gt)
                    p["masks"] = boxes_to_masks(boxes)
            preds.append(p)
            target.append(t)
        out.append((preds, target))
    return out


def run(variant, iou_type, images, shape):
    here = str(__import__("pathlib").Path(__file__).resolve().parent)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, variant, iou_type, str(images), here, shape],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        raise SystemExit(f"{variant} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("iou_type", nargs="?", default="bbox", choices=("bbox", "segm"))
    parser.add_argument("images", nargs="?", type=int)
    parser.add_argument("--variants", nargs="+", default=list(VARIANTS), choices=VARIANTS)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--masks", default="rect", choices=("rect", "blob"))
    args = parser.parse_args()
    images = args.images or (5000 if args.iou_type == "bbox" else 1000)
    times = {v: {"update": [], "compute": []} for v in args.variants}
    numbers = {}
    for _ in range(args.repeat):
        for variant in args.variants:  # alternating: noise spreads over all variants
            tic = time.perf_counter()
            result = run(variant, args.iou_type, images, args.masks)
            times[variant]["update"].append(result["update"])
            times[variant]["compute"].append(result["compute"])
            numbers[variant] = result["numbers"]
            print(
                f"  {variant}: update {result['update']:.3f} s, compute "
                f"{result['compute']:.3f} s ({time.perf_counter() - tic:.1f} s process)",
                flush=True,
            )
    masks = f", {args.masks} masks" if args.iou_type == "segm" else ""
    print(f"{args.iou_type}{masks}, {images} images, medians of {args.repeat}:")
    base = times.get("tallyframe")
    for variant, t in times.items():
        update, compute = statistics.median(t["update"]), statistics.median(t["compute"])
        line = f"  {variant:12s} update {update:8.3f} s  compute {compute:8.3f} s"
        if base and variant != "tallyframe":
            line += (
                f"  ratio update {update / statistics.median(base['update']):6.2f}x"
                f"  compute {compute / statistics.median(base['compute']):7.2f}x"
            )
        print(line)
    reference = numbers.get("pycocotools")
    for variant, got in numbers.items():
        if reference is not None and variant != "pycocotools":
            same = all(got[k] == v for k, v in reference.items() if k in got)
            print(f"  numbers of {variant} {'equal' if same else 'DIFFER from'} pycocotools'")


if __name__ == "__main__":
    main()
