"""The mask geometry functions against pycocotools.mask, measured in the same run.

Workloads: polygon rasterisation (frPyObjects of 10,000 COCO-like polygons, in one
call and one call per polygon), mask iou (300 x 300 masks of 480 x 640), merge,
area and toBbox; merges of many complex masks (self-crossing polygons, each a
lattice of short runs). Prints the best of several runs (the two tools taking turns) and
the ratio peer / tallyframe (above 1: tallyframe is faster). The results of both
are checked to agree first.
"""

import time

import numpy as np

import tallyframe

try:
    from pycocotools import mask as coco_mask
except ImportError:  # pragma: no cover
    raise SystemExit("pycocotools is needed for this benchmark: pip install pycocotools") from None

H, W = 480, 640


def coco_like_polygons(n, seed=0):
    """Star-shaped rings of 8-60 vertices, object sizes from a few pixels to most of the image."""
    rng = np.random.default_rng(seed)
    polygons = []
    for _ in range(n):
        k = int(rng.integers(8, 61))
        cx, cy = rng.uniform(0, W), rng.uniform(0, H)
        scale = float(np.exp(rng.uniform(np.log(4), np.log(200))))
        angles = np.sort(rng.uniform(0, 2 * np.pi, k))
        radii = scale * rng.uniform(0.5, 1.0, k)
        ring = np.empty(2 * k)
        ring[0::2] = np.round(cx + radii * np.cos(angles), 2)
        ring[1::2] = np.round(cy + radii * np.sin(angles), 2)
        polygons.append(ring.tolist())
    return polygons


def blob_rles(n, seed):
    rng = np.random.default_rng(seed)
    masks = np.zeros((H, W, n), dtype=np.uint8, order="F")
    yy, xx = np.ogrid[0:H, 0:W]
    for k in range(n):
        for _ in range(rng.integers(1, 3)):
            cy, cx = rng.uniform(0, H), rng.uniform(0, W)
            ry, rx = rng.uniform(10, H / 3), rng.uniform(10, W / 3)
            masks[..., k] |= ((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1
    return coco_mask.encode(masks)


def complex_rles(n, seed):
    """Masks of self-crossing polygons whose 12 vertices spread over the image: each
    a lattice of many short runs (about 4 KB of counts), where merging one mask
    after the other meets many runs per mask."""
    rng = np.random.default_rng(seed)
    rings = [
        np.column_stack([rng.uniform(0, W, 12), rng.uniform(0, H, 12)]).ravel().tolist()
        for _ in range(n)
    ]
    return [coco_mask.frPyObjects([ring], H, W)[0] for ring in rings]


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def best_of_both(ours, peer, repeat=9):
    """The best times of two functions run in alternation, so that a burst of load
    on a shared machine hits both alike."""
    t_ours = t_peer = float("inf")
    for _ in range(repeat):
        t_ours = min(t_ours, best_of(ours, 1))
        t_peer = min(t_peer, best_of(peer, 1))
    return t_ours, t_peer


def same_rles(a, b):
    return [(r["size"], r["counts"]) for r in a] == [(list(r["size"]), r["counts"]) for r in b]


def main():
    polygons = coco_like_polygons(10_000)
    dt, gt = blob_rles(300, 1), blob_rles(300, 2)
    lattices = complex_rles(1000, 3)
    crowd = [i % 7 == 0 for i in range(len(gt))]
    pairs = list(zip(dt, gt))

    ours, theirs = tallyframe.frPyObjects(polygons, H, W), coco_mask.frPyObjects(polygons, H, W)
    assert same_rles(ours, theirs), "frPyObjects results differ"
    assert np.array_equal(tallyframe.iou(dt, gt, crowd), coco_mask.iou(dt, gt, crowd)), (
        "iou results differ"
    )
    assert same_rles(
        [tallyframe.merge(list(p)) for p in pairs], [coco_mask.merge(list(p)) for p in pairs]
    )
    for count in (2, 3, 4, 5, 10, 50, 300, 1000):
        for intersect in (0, 1):
            ours_merged = tallyframe.merge(lattices[:count], intersect)
            assert ours_merged == coco_mask.merge(lattices[:count], intersect), "merges differ"
    # The peer's area fails on lists of 256 masks or more (a NumPy 2 overflow of
    # its own), so area runs on chunks of 200 masks for both.
    chunks = [(dt + gt)[i : i + 200] for i in range(0, 600, 200)]
    assert all(np.array_equal(tallyframe.area(c), coco_mask.area(c)) for c in chunks)
    assert np.array_equal(tallyframe.toBbox(dt), coco_mask.toBbox(dt))

    rows = [
        ("frPyObjects, one call of 10,000 polygons", lambda m: m.frPyObjects(polygons, H, W)),
        (
            "frPyObjects, 10,000 calls of one polygon",
            lambda m: [m.frPyObjects([p], H, W) for p in polygons],
        ),
        ("iou, 300 x 300 masks (1 in 7 crowd)", lambda m: m.iou(dt, gt, crowd)),
        ("merge, 300 unions of two masks", lambda m: [m.merge([a, b]) for a, b in pairs]),
        ("merge, 300 intersections of two masks", lambda m: [m.merge([a, b], 1) for a, b in pairs]),
        ("merge, union of 300 masks in one call", lambda m: m.merge(dt)),
        *(
            (f"merge, union of {count:,} complex masks", lambda m, c=count: m.merge(lattices[:c]))
            for count in (2, 3, 4, 5, 10, 50, 300, 1000)
        ),
        ("merge, intersection of 300 complex masks", lambda m: m.merge(lattices[:300], 1)),
        ("area, 600 masks (3 calls of 200)", lambda m: [m.area(c) for c in chunks]),
        ("toBbox, 600 masks", lambda m: m.toBbox(dt + gt)),
    ]
    print(f"masks of {H} x {W}; best of 9 runs, the two tools taking turns")
    print(f"{'workload':<44}{'tallyframe':>12}{'pycocotools':>14}{'ratio':>9}")
    for name, work in rows:
        t_ours, t_peer = best_of_both(lambda: work(tallyframe), lambda: work(coco_mask))
        print(f"{name:<44}{t_ours * 1e3:>9.2f} ms{t_peer * 1e3:>11.2f} ms{t_peer / t_ours:>8.2f}x")


if __name__ == "__main__":
    main()
