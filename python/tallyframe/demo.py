"""A short tour of what tallyframe does: ``python -m tallyframe.demo``."""

import time

import numpy as np

import tallyframe


def _blob_masks(n, h, w, seed=0):
    rng = np.random.default_rng(seed)
    masks = np.zeros((h, w, n), dtype=np.uint8, order="F")
    yy, xx = np.mgrid[0:h, 0:w]
    for k in range(n):
        for _ in range(3):
            cy, cx = rng.uniform(0, h), rng.uniform(0, w)
            ry, rx = rng.uniform(10, h / 4), rng.uniform(10, w / 4)
            masks[..., k] |= (((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1).astype(np.uint8)
    return masks


def main():
    print(f"tallyframe {tallyframe.__version__}: {', '.join(tallyframe._korrel.__all__)}")
    masks = _blob_masks(200, 480, 640)
    start = time.perf_counter()
    rles = tallyframe.encode(masks)
    encoded = time.perf_counter()
    decoded = tallyframe.decode(rles)
    done = time.perf_counter()
    print(f"encode: {masks.shape[2]} masks of 480 x 640 in {1e3 * (encoded - start):.1f} ms")
    print(f"decode: back to {decoded.shape} {decoded.dtype} in {1e3 * (done - encoded):.1f} ms")
    print(f"round trip exact: {bool((decoded == masks).all())}")
    sample = rles[0]
    print(f"first RLE: size {sample['size']}, counts {sample['counts'][:40]!r}...")


if __name__ == "__main__":
    main()
