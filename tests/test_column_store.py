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
