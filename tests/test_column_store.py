"""store_from_columns: box columns handed to the engine as a store, without a dict
per box, give the numbers of the same boxes as annotation dicts."""

import numpy as np
import pytest

from tallyframe import _korrel, params


def _columns(seed, n_gt=60, n_dt=90, images=7, cats=3):
    rng = np.random.default_rng(seed)
    gt_boxes = np.c_[rng.uniform(0, 80, (n_gt, 2)), rng.uniform(2, 60, (n_gt, 2))]
    pick = rng.integers(0, n_gt, n_dt)
    dt_boxes = gt_boxes[pick] + rng.normal(0, 3, (n_dt, 4))
    gt_img, gt_cat = rng.integers(0, images, n_gt), rng.integers(1, cats + 1, n_gt)
    dt_img = np.where(rng.uniform(size=n_dt) < 0.9, gt_img[pick], rng.integers(0, images, n_dt))
    dt_cat = np.where(rng.uniform(size=n_dt) < 0.9, gt_cat[pick], rng.integers(1, cats + 1, n_dt))
    return {
        "gt": (gt_img.astype(np.int64), gt_cat.astype(np.int64), gt_boxes),
        "dt": (dt_img.astype(np.int64), dt_cat.astype(np.int64), dt_boxes),
        "scores": rng.uniform(size=n_dt).round(3),  # ties, broken by the score order
        "areas": rng.uniform(10, 5000, n_gt),
        "crowd": (rng.uniform(size=n_gt) < 0.15).astype(np.uint8),
        "images": list(range(images)),
        "cats": list(range(1, cats + 1)),
    }


def _run(gt, dt, c):
    evaluator = _korrel.Evaluator(
        gt,
        dt,
        {},
        c["images"],
        c["cats"],
        params.IOU_THRS.tolist(),
        params.REC_THRS.tolist(),
        [1, 10, 100],
        [list(map(float, r)) for r in params.AREA_RNG],
        True,
        "bbox",
        [],
    )
    return evaluator.run()


@pytest.mark.parametrize("with_areas", [False, True])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_stores_evaluate_as_the_same_dicts(seed, with_areas):
    c = _columns(seed)
    (gi, gc, gb), (di, dc, db) = c["gt"], c["dt"]
    areas = c["areas"] if with_areas else gb[:, 2] * gb[:, 3]
    gt_dicts = [
        {
            "id": i + 1,
            "image_id": int(gi[i]),
            "category_id": int(gc[i]),
            "bbox": gb[i].tolist(),
            "area": float(areas[i]),
            "iscrowd": int(c["crowd"][i]),
        }
        for i in range(len(gi))
    ]
    dt_dicts = [
        {
            "id": i + 1,
            "image_id": int(di[i]),
            "category_id": int(dc[i]),
            "bbox": db[i].tolist(),
            "score": float(c["scores"][i]),
            "area": float(db[i, 2] * db[i, 3]),
            "iscrowd": 0,
        }
        for i in range(len(di))
    ]
    gt = _korrel.store_from_columns(
        gi, gc, gb, areas=c["areas"] if with_areas else None, iscrowd=c["crowd"]
    )
    dt = _korrel.store_from_columns(di, dc, db, scores=c["scores"])
    assert (gt.annotation_count, dt.annotation_count) == (len(gi), len(di))
    got, want = _run(gt, dt, c), _run(gt_dicts, dt_dicts, c)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(got[key], want[key])


N2 = np.zeros(2, dtype=np.int64)
B2 = np.zeros((2, 4))


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        (
            (N2, np.zeros(3, np.int64), B2),
            {},
            ValueError,
            "category_ids must have shape [N], N the length of image_ids",
        ),
        (
            (N2, N2, np.zeros((2, 3))),
            {},
            ValueError,
            "boxes must have shape [N, 4], N the length of image_ids",
        ),
        ((N2, N2, np.zeros((2, 8))[:, ::2]), {}, ValueError, "boxes must be a C-contiguous array"),
        (
            (N2, N2, B2),
            {"scores": np.zeros(1)},
            ValueError,
            "scores must have shape [N], N the length of image_ids",
        ),
        (
            (N2, N2, B2),
            {"scores": np.zeros(2), "areas": np.zeros(2)},
            ValueError,
            "detections take no areas or crowd flags",
        ),
        ((N2.astype(np.int32), N2, B2), {}, TypeError, "is not an instance of"),
    ],
)
def test_column_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        _korrel.store_from_columns(*args, **kwargs)
    assert message in str(info.value)


def _mask_columns(seed, n_gt=40, n_dt=70, images=5, cats=3, size=(30, 40)):
    """Blob masks as encoded RLE columns, and the same masks as dicts."""
    from tallyframe import mask as mask_api

    rng = np.random.default_rng(seed)
    h, w = size
    yy, xx = np.mgrid[:h, :w]

    def blobs(n):
        c = rng.uniform([0, 0], [h, w], (n, 2))
        r = rng.uniform(2, 12, (n, 2))
        noise = rng.uniform(size=(n, h, w)) < 0.08  # speckles: many runs per column
        inside = ((yy - c[:, :1, None]) / r[:, :1, None]) ** 2 + (
            (xx - c[:, 1:, None]) / r[:, 1:, None]
        ) ** 2 < 1
        return np.asfortranarray(np.transpose(inside ^ noise, (1, 2, 0)).astype(np.uint8))

    def side(n):
        rles = mask_api.encode(blobs(n))
        counts = b"".join(r["counts"] for r in rles)
        return rles, {
            "rle_counts": np.frombuffer(counts, np.uint8).copy(),
            "rle_lengths": np.array([len(r["counts"]) for r in rles], np.int64),
            "rle_sizes": np.array([r["size"] for r in rles], np.int64).reshape(-1, 2),
        }

    gt_rles, gt_masks = side(n_gt)
    dt_rles, dt_masks = side(n_dt)
    return {
        "gt": (rng.integers(0, images, n_gt), rng.integers(1, cats + 1, n_gt), gt_rles, gt_masks),
        "dt": (rng.integers(0, images, n_dt), rng.integers(1, cats + 1, n_dt), dt_rles, dt_masks),
        "scores": rng.uniform(size=n_dt).round(2),
        "areas": rng.uniform(10, 500, n_gt),
        "has_area": (rng.uniform(size=n_gt) < 0.5).astype(np.uint8),
        "crowd": (rng.uniform(size=n_gt) < 0.15).astype(np.uint8),
        "images": list(range(images)),
        "cats": list(range(1, cats + 1)),
        "size": size,
    }


@pytest.mark.parametrize("seed", [0, 1])
def test_mask_stores_evaluate_as_the_same_dicts(seed):
    from tallyframe import mask as mask_api

    c = _mask_columns(seed)
    (gi, gc, grles, gmasks), (di, dc, drles, dmasks) = c["gt"], c["dt"]
    # A '\' in a counts string is escaped in the store's records.
    assert any(b"\\" in r["counts"] for r in grles + drles)
    gt_areas = np.where(c["has_area"] == 1, c["areas"], mask_api.area(grles))
    gt_dicts = [
        {
            "id": i + 1,
            "image_id": int(gi[i]),
            "category_id": int(gc[i]),
            "segmentation": grles[i],
            "area": float(gt_areas[i]),
            "iscrowd": int(c["crowd"][i]),
        }
        for i in range(len(gi))
    ]
    dt_dicts = [
        {
            "id": i + 1,
            "image_id": int(di[i]),
            "category_id": int(dc[i]),
            "segmentation": drles[i],
            "score": float(c["scores"][i]),
            "area": float(mask_api.area(drles[i])),
            "iscrowd": 0,
        }
        for i in range(len(di))
    ]
    gt = _korrel.store_from_columns(
        gi, gc, areas=c["areas"], has_area=c["has_area"], iscrowd=c["crowd"], **gmasks
    )
    dt = _korrel.store_from_columns(di, dc, scores=c["scores"], **dmasks)
    sizes = dict.fromkeys(c["images"], c["size"])

    def run(g, d):
        return _korrel.Evaluator(
            g,
            d,
            sizes,
            c["images"],
            c["cats"],
            params.IOU_THRS.tolist(),
            params.REC_THRS.tolist(),
            [1, 10, 100],
            [list(map(float, r)) for r in params.AREA_RNG],
            True,
            "segm",
            [],
        ).run()

    got, want = run(gt, dt), run(gt_dicts, dt_dicts)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(got[key], want[key])
    # A detection's area and box are its mask's, as loadRes makes them.
    columns = dt.columns()
    np.testing.assert_array_equal(columns["bbox"], mask_api.toBbox(drles))


L1 = np.ones(1, dtype=np.int64)
N1 = np.zeros(1, dtype=np.int64)
S1 = np.array([[2, 2]], dtype=np.int64)


def _counts(text):
    return np.frombuffer(text, np.uint8).copy()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({}, ValueError, "boxes are needed where there are no masks"),
        (
            {"rle_counts": _counts(b"4"), "rle_lengths": L1},
            ValueError,
            "rle_counts, rle_lengths and rle_sizes go together",
        ),
        (
            {"rle_counts": _counts(b"44"), "rle_lengths": L1, "rle_sizes": S1},
            ValueError,
            "rle_lengths must be non-negative and add up to len(rle_counts)",
        ),
        (
            {"rle_counts": _counts(b"4"), "rle_lengths": -L1, "rle_sizes": S1},
            ValueError,
            "rle_lengths must be non-negative and add up to len(rle_counts)",
        ),
        (
            {"rle_counts": _counts(b"p"), "rle_lengths": L1, "rle_sizes": S1},
            ValueError,
            "mask 0: its counts hold a byte outside '0'..'o'",
        ),
        (
            {"rle_counts": _counts(b'"'), "rle_lengths": L1, "rle_sizes": S1},
            ValueError,
            "mask 0: its counts hold a byte outside '0'..'o'",
        ),
        (
            {"rle_counts": _counts(b"4"), "rle_lengths": L1, "rle_sizes": -S1},
            ValueError,
            "mask 0: its height and width must be in 0..2**32 - 1",
        ),
        (
            {"rle_counts": _counts(b"4"), "rle_lengths": L1, "rle_sizes": S1 * 70000},
            OverflowError,
            "mask height times width must be below 2**32",
        ),
        (
            {
                "rle_counts": _counts(b"4"),
                "rle_lengths": L1,
                "rle_sizes": np.zeros((1, 3), np.int64),
            },
            ValueError,
            "rle_sizes must have shape [N, 2], N the length of image_ids",
        ),
        (
            {"has_area": np.ones(1, np.uint8), "boxes": np.zeros((1, 4))},
            ValueError,
            "has_area needs areas",
        ),
    ],
)
def test_mask_column_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        _korrel.store_from_columns(N1, N1, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("results", [False, True])
def test_counts_beyond_the_mask_are_refused_by_row(results):
    # "8" is a run of 8 zeros: more than the 2 x 2 pixels.
    two = {
        "rle_counts": _counts(b"18"),
        "rle_lengths": np.array([1, 1]),
        "rle_sizes": S1.repeat(2, 0),
    }
    extra = {"scores": np.zeros(2)} if results else {}
    with pytest.raises(ValueError, match=r"^mask 1: "):
        _korrel.store_from_columns(np.zeros(2, np.int64), np.zeros(2, np.int64), **two, **extra)


def test_the_lowest_refused_mask_is_named():
    # Rows are decoded on the pool; the message names the first bad row all the same.
    n = 3000
    lengths = np.ones(n, np.int64)
    counts = np.full(n, ord("1"), np.uint8)  # one zero: well within 2 x 2
    counts[[2900, 700, 1500]] = ord("8")  # eight zeros: beyond it
    with pytest.raises(ValueError, match=r"^mask 700: "):
        _korrel.store_from_columns(
            np.zeros(n, np.int64),
            np.zeros(n, np.int64),
            scores=np.zeros(n),
            rle_counts=counts,
            rle_lengths=lengths,
            rle_sizes=np.full((n, 2), 2, np.int64),
        )
