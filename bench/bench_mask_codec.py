"""encode / decode against pycocotools.mask on 1,000 masks of 480 x 640 with a few blobs each.

Prints the time of each and the ratio peer / tallyframe (above 1: tallyframe is faster).
"""

import time

import numpy as np

import tallyframe

try:
    from pycocotools import mask as coco_mask
except ImportError:  # pragma: no cover
    raise SystemExit("pycocotools is needed for this benchmark: pip install pycocotools") from None


def blob_masks(n, h, w, seed=0):
    rng = np.random.default_rng(seed)
    masks = np.zeros((h, w, n), dtype=np.uint8, order="F")
    yy, xx = np.ogrid[0:h, 0:w]
    for k in range(n):
        for _ in range(rng.integers(1, 4)):
            cy, cx = rng.uniform(0, h), rng.uniform(0, w)
            ry, rx = rng.uniform(8, h / 5), rng.uniform(8, w / 5)
            masks[..., k] |= ((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1
    return masks


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    masks = blob_masks(1000, 480, 640)
    ours = tallyframe.encode(masks)
    theirs = coco_mask.encode(masks)
    assert [r["counts"] for r in ours] == [r["counts"] for r in theirs], "results differ"
    rows = [
        (
            "encode",
            best_of(lambda: tallyframe.encode(masks)),
            best_of(lambda: coco_mask.encode(masks)),
        ),
        (
            "decode",
            best_of(lambda: tallyframe.decode(ours)),
            best_of(lambda: coco_mask.decode(theirs)),
        ),
    ]
    print("workload: 1,000 masks of 480 x 640, 1-3 elliptic blobs each (best of 5)")
    print(f"{'op':<8}{'tallyframe':>14}{'pycocotools':>14}{'ratio':>9}")
    for name, t_ours, t_peer in rows:
        print(f"{name:<8}{t_ours * 1e3:>11.1f} ms{t_peer * 1e3:>11.1f} ms{t_peer / t_ours:>8.2f}x")


if __name__ == "__main__":
    main()
