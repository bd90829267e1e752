"""tallyframe.Evaluator, the Python class over the native engine: its defaults,
the forms it reads each side in, and the parameters it refuses."""

import gzip
import json
import pickle

import numpy as np
import pytest
from coco_helpers import evaluator_args

import tallyframe as tf
from tallyframe import _korrel

GT = [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [0, 0, 10, 10], "area": 100, "iscrowd": 0}]
DT = [dict(GT[0], bbox=[1, 0, 10, 10], score=0.9)]
ARRAYS = ("precision", "recall", "scores")


def same_run(a, b):
    return a["counts"] == b["counts"] and all(np.array_equal(a[k], b[k]) for k in ARRAYS)


def reference(gt_path, dt_path, iou_type):
    """The native engine with every parameter written out, on the files' dicts."""
    with open(gt_path) as f:
        gt = json.load(f)
    with open(dt_path) as f:
        results = json.load(f)
    return _korrel.Evaluator(**evaluator_args(gt, results, iou_type)).run()


@pytest.mark.parametrize(
    "iou_type, results",
    [
        ("bbox", "instances_val2014_fakebbox100_results.json"),
        ("segm", "instances_val2014_fakesegm100_results.json"),
    ],
)
def test_every_form_of_the_sides_gives_the_coco_numbers(val2014, iou_type, results):
    gt_path = val2014 / "instances_val2014_100.json"
    dt_path = val2014 / results
    expected = reference(gt_path, dt_path, iou_type)
    coco = tf.COCO(str(gt_path), verbose=False)
    dataset, gt_store = tf.load_compact_bbox(str(gt_path))
    _, dt_store = tf.load_compact_bbox(str(dt_path), results=True)
    images = dataset["images"]
    explicit = dict(
        img_ids=sorted(im["id"] for im in images),
        cat_ids=sorted(c["id"] for c in dataset["categories"]),
        img_sizes={im["id"]: (im["height"], im["width"]) for im in images},
    )
    forms = [
        (str(gt_path), dt_path, {}),  # str and os.PathLike
        (coco, coco.loadRes(str(dt_path)), {}),
        (gt_store, dt_store, explicit),
        (gt_path, dt_store, {}),
    ]
    for gt, dt, extra in forms:
        evaluator = tf.Evaluator(gt, dt, iou_type=iou_type, **extra)
        assert same_run(evaluator.run(), expected), (type(gt), type(dt))


def test_keypoint_defaults_are_the_protocols(val2014):
    gt_path = val2014 / "keypoints_gt_small.json"
    dt_path = val2014 / "keypoints_dt_small.json"
    run = tf.Evaluator(gt_path, dt_path, iou_type="keypoints").run()
    assert run["counts"] == [10, 101, 1, 3, 1]  # one cap (20), no "small" range
    assert same_run(run, reference(gt_path, dt_path, "keypoints"))


def test_calls_written_for_the_native_engine_work_unchanged():
    args = (GT, DT, {1: (20, 20)}, [1], [1], [0.5, 0.75], [0.0, 0.5, 1.0], [100], [[0, 1e10]])
    args += (True, "bbox", [])
    native, ours = _korrel.Evaluator(*args), tf.Evaluator(*args)
    assert same_run(ours.run(), native.run())
    assert repr(ours) == repr(native)
    assert isinstance(ours, tf.Evaluator) and ours.iou_type == "bbox"
    detections, ground_truths = ours.per_instance(t_idx=1)
    assert detections["gt_id"].tolist() == [1] and ground_truths["matched"].tolist() == [True]
    assert set(ours.timings()) == set(native.timings())
    merged = tf.merge_partials([ours.partial()])
    assert np.array_equal(merged["precision"], ours.run()["precision"])


def test_an_evaluator_does_not_pickle_and_says_what_does():
    evaluator = tf.Evaluator(GT, DT, img_ids=[1], cat_ids=[1])
    with pytest.raises(TypeError) as excinfo:
        pickle.dumps(evaluator)
    assert str(excinfo.value) == (
        "an Evaluator does not pickle: send its partial() (a PartialEvaluation, which "
        "pickles) or build an Evaluator from the annotations where it is needed"
    )
    assert pickle.loads(pickle.dumps(evaluator.partial())).image_ids.tolist() == [1]


NEEDS = (
    "Evaluator() needs {} when gt_anns is a list of annotations or a CompactBbox (a path or "
    "a COCO object brings its images and categories): the ids of the {} evaluated"
)
IDS = dict(img_ids=[1], cat_ids=[1])


@pytest.mark.parametrize(
    "sides, kwargs, error, message",
    [
        ((GT, DT), {}, TypeError, NEEDS.format("img_ids", "images")),
        ((GT, DT), {"img_ids": [1]}, TypeError, NEEDS.format("cat_ids", "categories")),
        (
            (3, DT),
            IDS,
            TypeError,
            "gt_anns must be a path, a COCO object, a CompactBbox or a list of annotation "
            "dicts, got int",
        ),
        (
            (GT, (DT[0],)),
            IDS,
            TypeError,
            "dt_anns must be a path, a COCO object, a CompactBbox, an LvisSelection or a list "
            "of annotation dicts, got tuple",
        ),
        (
            (GT, DT),
            dict(IDS, iou_type="mask"),
            ValueError,
            "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got 'mask'",
        ),
        (
            (GT, DT),
            dict(IDS, iou_thrs=[0.5, 1.5]),
            ValueError,
            "iou_thrs must be a non-empty list of numbers in [0, 1], got [0.5, 1.5]",
        ),
        (
            (GT, DT),
            dict(IDS, iou_thrs=[]),
            ValueError,
            "iou_thrs must be a non-empty list of numbers in [0, 1], got []",
        ),
        (
            (GT, DT),
            dict(IDS, rec_thrs=[0.0, float("nan")]),
            ValueError,
            "rec_thrs must be a non-empty list of numbers in [0, 1], got [0.0, nan]",
        ),
        (
            (GT, DT),
            dict(IDS, max_dets=[10, 1.5]),
            ValueError,
            "max_dets must be a non-empty list of non-negative integers, got [10, 1.5]",
        ),
        (
            (GT, DT),
            dict(IDS, max_dets=[100, 10]),
            ValueError,
            "max_dets must be in increasing order (COCOeval sorts maxDets), got [100, 10]",
        ),
        (
            (GT, DT),
            dict(IDS, area_rng=[[0, 1e10], [96.0, 32.0]]),
            ValueError,
            "area_rng must be a non-empty list of [low, high] pairs with low <= high, "
            "got [[0.0, 10000000000.0], [96.0, 32.0]]",
        ),
        (
            (GT, DT),
            dict(IDS, area_rng=[0, 1e10]),
            ValueError,
            "area_rng must be a non-empty list of [low, high] pairs with low <= high, "
            "got [0, 10000000000.0]",
        ),
        (
            (GT, DT),
            dict(IDS, iou_type="keypoints", kpt_sigmas=[0.1, 0.0]),
            ValueError,
            "kpt_sigmas must be a list of positive numbers, got [0.1, 0.0]",
        ),
        (
            (GT, DT),
            dict(IDS, kpt_sigmas=["wide"]),
            ValueError,
            "kpt_sigmas must be a list of positive numbers, got ['wide']",
        ),
        (  # the parameters are checked before any file is read
            ("no-such-file.json", "no-such-file.json"),
            {"iou_thrs": [0.5, 2]},
            ValueError,
            "iou_thrs must be a non-empty list of numbers in [0, 1], got [0.5, 2.0]",
        ),
        (
            (GT, DT),
            dict(IDS, boundary_dilation=0),
            ValueError,
            "boundary_dilation must be a positive number, got 0",
        ),
    ],
)
def test_bad_parameters_are_refused_with_their_name(sides, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        tf.Evaluator(*sides, **kwargs)
    assert str(excinfo.value) == message


def test_a_compressed_file_is_named_with_what_reads_it(write):
    path = write(
        gzip.compress(json.dumps({"images": [], "annotations": []}).encode()), "gt.json.gz"
    )
    with pytest.raises(ValueError) as excinfo:
        tf.Evaluator(path, [])
    assert str(excinfo.value) == (
        f"gt_anns: {path} is gzip-compressed; tallyframe.COCO({path!r}) reads it, and an "
        "Evaluator reads that COCO object"
    )
    coco = tf.COCO(path, verbose=False)
    assert tf.Evaluator(coco, []).run()["counts"] == [10, 101, 0, 4, 3]


def test_recall_thresholds_out_of_order_are_refused():
    # The engine reads them as one increasing grid: in another order every precision
    # came out 0 without a word.
    gt = [dict(GT[0], id=i, bbox=[20 * i, 0, 10, 10]) for i in (1, 2, 3)]
    dt = [
        dict(DT[0], id=1, bbox=[20, 0, 10, 10], score=0.5),
        dict(DT[0], id=2, bbox=[200, 0, 10, 10], score=0.9),
    ]
    grid = [0.0, 0.2, 0.4, 0.6]
    run = tf.Evaluator(gt, dt, img_ids=[1], cat_ids=[1], iou_thrs=[0.5], rec_thrs=grid).run()
    assert run["precision"][0, :, 0, 0, -1].tolist() == [0.5, 0.5, 0.0, 0.0]  # recall reaches 1/3
    with pytest.raises(ValueError) as excinfo:
        tf.Evaluator(gt, dt, img_ids=[1], cat_ids=[1], rec_thrs=grid[::-1])
    assert str(excinfo.value) == "rec_thrs must be in increasing order, got [0.6, 0.4, 0.2, 0.0]"
