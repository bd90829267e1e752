"""Seeded synthetic COCO-panoptic sets: ground truth and predictions as the two JSON
files and their PNG folders, with the cases the rules treat apart (things and
stuff, crowds, VOID pixels, unmatched and wrongly labelled predictions, segments
split by VOID, tiny segments, images without segments). Used by test_panoptic.py
and bench/bench_panoptic.py."""

from __future__ import annotations

import json
import pathlib

import numpy as np

THINGS = 80
STUFF = 53


def categories(things: int = THINGS, stuff: int = STUFF) -> list[dict]:
    """COCO panoptic's shape: thing ids first, then stuff; ids not contiguous."""
    out = [
        {"id": 1 + i + i // 10, "name": f"thing{i}", "supercategory": "t", "isthing": 1}
        for i in range(things)
    ]
    base = out[-1]["id"] + 10 if out else 1
    out += [
        {"id": base + 2 * i, "name": f"stuff{i}", "supercategory": "s", "isthing": 0}
        for i in range(stuff)
    ]
    return out


def id_to_rgb(ids: np.ndarray) -> np.ndarray:
    ids = ids.astype(np.uint32)
    return np.stack([ids & 255, (ids >> 8) & 255, (ids >> 16) & 255], axis=-1).astype(np.uint8)


def _segments(id_map: np.ndarray, labels: dict[int, tuple[int, int]]) -> list[dict]:
    """The segments that are left on the map, in a shuffled-but-seeded order."""
    ids, counts = np.unique(id_map, return_counts=True)
    out = []
    for sid, count in zip(ids.tolist(), counts.tolist()):
        if sid == 0:
            continue
        category, crowd = labels[sid]
        ys, xs = np.nonzero(id_map == sid)
        out.append(
            {
                "id": sid,
                "category_id": category,
                "iscrowd": crowd,
                "area": count,
                "bbox": [
                    int(xs.min()),
                    int(ys.min()),
                    int(xs.max() - xs.min() + 1),
                    int(ys.max() - ys.min() + 1),
                ],
            }
        )
    return out


def make_pair(rng: np.random.Generator, height: int, width: int, cats: list[dict], segments: int):
    """One image pair: (gt id map, gt segments, pred id map, pred segments)."""
    things = [c["id"] for c in cats if c["isthing"]]
    stuff = [c["id"] for c in cats if not c["isthing"]]
    used: set[int] = {0}

    def new_id() -> int:
        while True:
            sid = int(rng.integers(1, 1 << 24))
            if sid not in used:
                used.add(sid)
                return sid

    gt = np.zeros((height, width), np.uint32)
    pred = np.zeros((height, width), np.uint32)
    gt_labels: dict[int, tuple[int, int]] = {}
    pred_labels: dict[int, tuple[int, int]] = {}
    kind = rng.random()
    if kind < 0.04:  # an image with no segments at all
        return gt, [], pred, []
    # Stuff: horizontal bands, some left VOID; predictions move the borders.
    if stuff:
        edges = np.sort(rng.integers(0, height, size=int(rng.integers(1, 4))))
        bounds = [0, *edges.tolist(), height]
        for top, bottom in zip(bounds[:-1], bounds[1:]):
            if bottom <= top or rng.random() < 0.2:
                continue
            category = int(rng.choice(stuff))
            sid = new_id()
            gt[top:bottom] = sid
            gt_labels[sid] = (category, 0)
            shift = int(rng.integers(-height // 10 - 1, height // 10 + 2))
            pid = new_id()
            pred[max(0, top + shift) : max(0, bottom + shift)] = pid
            guess = category if rng.random() < 0.85 else int(rng.choice(stuff))
            pred_labels[pid] = (guess, 0)
    # Things: rectangles (some crowds), predicted with jitter, some missed, some
    # mislabelled.
    for _ in range(segments):
        h = int(rng.integers(1, max(2, height // 3)))
        w = int(rng.integers(1, max(2, width // 3)))
        if rng.random() < 0.1:  # tiny
            h, w = int(rng.integers(1, 3)), int(rng.integers(1, 3))
        y, x = int(rng.integers(0, height - h + 1)), int(rng.integers(0, width - w + 1))
        category = int(rng.choice(things)) if things else int(rng.choice(stuff))
        crowd = int(rng.random() < 0.08)
        sid = new_id()
        gt[y : y + h, x : x + w] = sid
        gt_labels[sid] = (category, crowd)
        if rng.random() < 0.15:
            continue  # missed
        dy, dx = rng.integers(-max(1, h // 4), max(1, h // 4) + 1, size=2)
        dh, dw = rng.integers(-max(1, h // 5), max(1, h // 5) + 1, size=2)
        py, px = max(0, y + int(dy)), max(0, x + int(dx))
        ph, pw = max(1, h + int(dh)), max(1, w + int(dw))
        pid = new_id()
        pred[py : py + ph, px : px + pw] = pid
        guess = category if rng.random() < 0.9 else int(rng.choice(things or stuff))
        pred_labels[pid] = (guess, 0)
    # Predictions on nothing.
    for _ in range(int(rng.integers(0, 3))):
        h, w = int(rng.integers(1, height // 4 + 2)), int(rng.integers(1, width // 4 + 2))
        y, x = (
            int(rng.integers(0, height - min(h, height) + 1)),
            int(rng.integers(0, width - min(w, width) + 1)),
        )
        pid = new_id()
        pred[y : y + h, x : x + w] = pid
        pred_labels[pid] = (int(rng.choice(things or stuff)), 0)
    # VOID: a stripe through the ground truth (splitting segments), scattered pixels.
    if rng.random() < 0.6:
        x = int(rng.integers(0, width))
        gt[:, x : x + int(rng.integers(1, 4))] = 0
    holes = rng.random((height, width)) < 0.01
    gt[holes] = 0
    if rng.random() < 0.1:  # a prediction that leaves everything VOID
        pred[:] = 0
    return gt, _segments(gt, gt_labels), pred, _segments(pred, pred_labels)


def write_set(
    root: pathlib.Path,
    images: int,
    *,
    seed: int = 0,
    height: int = 48,
    width: int = 64,
    segments: int = 8,
    cats: list[dict] | None = None,
) -> tuple[pathlib.Path, pathlib.Path, pathlib.Path, pathlib.Path]:
    """Writes gt.json, gt/, pred.json, pred/ under root; returns their paths."""
    from PIL import Image

    cats = categories() if cats is None else cats
    rng = np.random.default_rng(seed)
    root = pathlib.Path(root)
    gt_dir, pred_dir = root / "gt", root / "pred"
    gt_dir.mkdir(parents=True, exist_ok=True)
    pred_dir.mkdir(parents=True, exist_ok=True)
    image_list, gt_annotations, pred_annotations = [], [], []
    for i in range(images):
        image_id = 1000 + 7 * i
        name = f"{image_id:012d}.png"
        gt, gt_segments, pred, pred_segments = make_pair(rng, height, width, cats, segments)
        Image.fromarray(id_to_rgb(gt)).save(gt_dir / name)
        Image.fromarray(id_to_rgb(pred)).save(pred_dir / name)
        image_list.append(
            {
                "id": image_id,
                "file_name": name.replace(".png", ".jpg"),
                "height": height,
                "width": width,
            }
        )
        gt_annotations.append(
            {"image_id": image_id, "file_name": name, "segments_info": gt_segments}
        )
        for s in pred_segments:
            del s["iscrowd"], s["area"], s["bbox"]
        pred_annotations.append(
            {"image_id": image_id, "file_name": name, "segments_info": pred_segments}
        )
    gt_json, pred_json = root / "gt.json", root / "pred.json"
    gt_json.write_text(
        json.dumps({"images": image_list, "annotations": gt_annotations, "categories": cats})
    )
    pred_json.write_text(json.dumps({"annotations": pred_annotations}))
    return gt_json, pred_json, gt_dir, pred_dir
