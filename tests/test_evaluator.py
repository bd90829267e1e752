"""The Evaluator class: constructor conversions and step order, reading annotation
dicts, run results, evalImgs, timings, per_instance and configure_lvis."""

import os
import threading

import numpy as np
import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel

Evaluator = _korrel.Evaluator


def box(image_id, bbox, category_id=1, **extra):
    return {"image_id": image_id, "category_id": category_id, "bbox": bbox, **extra}


GT = [
    box(1, [10, 10, 20, 20], id=1, area=400.0),
    box(1, [50, 50, 10, 10], id=2, area=100.0),
    box(2, [0, 0, 40, 40], id=3, area=1600.0, iscrowd=1),
]
DT = [
    box(1, [10, 10, 20, 20], id=1, score=0.9),
    box(1, [48, 50, 10, 10], id=2, score=0.8),
    box(2, [0, 0, 10, 10], id=3, score=0.7),
    box(2, [5, 5, 10, 10], id=4, score=0.6),
]


def args(**overrides):
    base = dict(
        gt_anns=list(GT),
        dt_anns=list(DT),
        img_sizes={1: (100, 100), 2: (100, 100)},
        img_ids=[1, 2],
        cat_ids=[1],
        iou_thrs=[0.5, 0.75],
        rec_thrs=[0.0, 0.5, 1.0],
        max_dets=[1, 10, 100],
        area_rng=[[0, 1e10], [0, 32**2]],
        use_cats=True,
        iou_type="bbox",
        kpt_sigmas=[],
    )
    base.update(overrides)
    return base


def make(**overrides):
    return Evaluator(**args(**overrides))


def raised(exc_info):
    """(type, message, notes) of a caught exception; KeyError's message unquoted."""
    value = exc_info.value
    message = value.args[0] if isinstance(value, KeyError) else str(value)
    return type(value), message, getattr(value, "__notes__", [])


# ---- Class and signature


def test_class_shape():
    assert Evaluator.__module__ == "tallyframe._korrel"
    assert Evaluator.__qualname__ == "Evaluator"
    assert Evaluator.__text_signature__ == (
        "(gt_anns, dt_anns, img_sizes, img_ids, cat_ids, iou_thrs, rec_thrs, max_dets, area_rng, use_cats, "
        "iou_type, kpt_sigmas, use_area=True, boundary_dilation=0.02, "
        "*, boundary_rounding='half_away', angle_unit='degrees', angle_sense='ccw', "
        "box_area_ranges=False)"
    )
    assert Evaluator.__doc__.endswith(
        "The evaluation engine, constructed once from prepared annotations."
    )
    assert Evaluator.run.__text_signature__ == "($self, collect_eval_imgs=False)"
    assert Evaluator.timings.__text_signature__ == "($self)"
    assert Evaluator.per_instance.__text_signature__ == "($self, t_idx=0, a_idx=0, max_det=100)"
    assert (
        Evaluator.configure_lvis.__text_signature__
        == "($self, gt_ignore, non_exhaustive, preserve_crowds=False)"
    )
    assert Evaluator.timings.__doc__.splitlines()[0] == "Per-phase timings, in seconds."
    with pytest.raises(TypeError):

        class Sub(Evaluator):
            pass


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: Evaluator([], []),
            "Evaluator() missing 10 required positional arguments: 'img_sizes', 'img_ids', "
            "'cat_ids', 'iou_thrs', 'rec_thrs', 'max_dets', 'area_rng', 'use_cats', 'iou_type', and 'kpt_sigmas'",
        ),
        (
            lambda: Evaluator(*args().values(), True, 0.02, 1),
            "Evaluator() takes from 12 to 14 positional arguments but 15 were given",
        ),
        (
            lambda: Evaluator(**args(), colour=1),
            "Evaluator() got an unexpected keyword argument 'colour'",
        ),
        (lambda: Evaluator([], **args()), "Evaluator() got multiple values for argument 'gt_anns'"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as exc_info:
        call()
    assert str(exc_info.value) == message


# ---- Constructor conversions


@pytest.mark.parametrize(
    "name, value, exc, message",
    [
        ("img_sizes", [], TypeError, "'list' object cannot be converted to 'PyDict'"),
        (
            "img_sizes",
            {1: (480, 640.0)},
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        ("img_sizes", {1: [480, 640]}, TypeError, "'list' object cannot be converted to 'PyTuple'"),
        (
            "img_sizes",
            {1: (480, 640, 3)},
            ValueError,
            "expected a tuple of length 2, but got length 3",
        ),
        (
            "img_sizes",
            {1: (2**32, 1)},
            OverflowError,
            "the height of image 1 in img_sizes must be in [0, 2**32), got 4294967296",
        ),
        (
            "img_sizes",
            {7: (-5, 5)},
            OverflowError,
            "the height of image 7 in img_sizes must be in [0, 2**32), got -5",
        ),
        (
            "img_sizes",
            {1: (5, 2**32)},
            OverflowError,
            "the width of image 1 in img_sizes must be in [0, 2**32), got 4294967296",
        ),
        (
            "img_sizes",
            {1.5: (1, 1)},
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        ("img_ids", "12", TypeError, "a str is not accepted where a sequence is required"),
        ("img_ids", 5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ("img_ids", [2**63], OverflowError, "int too big to convert"),
        ("cat_ids", [1.0], TypeError, "'float' object cannot be interpreted as an integer"),
        ("iou_thrs", ["0.5"], TypeError, "must be real number, not str"),
        ("rec_thrs", None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        ("max_dets", [-1], OverflowError, "can't convert negative int to unsigned"),
        ("max_dets", [1.0], TypeError, "'float' object cannot be interpreted as an integer"),
        (
            "area_rng",
            [[0, 1e10], [0, 32, 5]],
            ValueError,
            "expected a sequence of length 2, but got length 3",
        ),
        ("area_rng", ["ab"], TypeError, "a str is not accepted where a sequence is required"),
        ("use_cats", 1, TypeError, "'int' object cannot be converted to 'bool'"),
        ("iou_type", b"bbox", TypeError, "'bytes' object cannot be converted to 'PyString'"),
        ("kpt_sigmas", None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        ("use_area", "yes", TypeError, "'str' object cannot be converted to 'bool'"),
        ("boundary_dilation", "0.02", TypeError, "must be real number, not str"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(name, value, exc, message):
    with pytest.raises(exc) as exc_info:
        make(**{name: value})
    assert raised(exc_info) == (exc, message, conversion_notes(name))


def test_conversions_run_in_parameter_order():
    with pytest.raises(TypeError) as exc_info:
        make(img_sizes=[], img_ids="x", iou_type="nonsense", gt_anns=())
    assert notes_of(exc_info.value) == conversion_notes("img_sizes")


@pytest.mark.parametrize(
    "overrides",
    [
        dict(use_cats=np.bool_(True), use_area=np.bool_(False)),
        dict(
            img_ids=(1, 2),
            cat_ids=range(1, 2),
            iou_thrs=np.array([0.5, 0.75]),
            max_dets=[np.int64(100)],
        ),
        dict(area_rng=((0, 1e10), np.array([0.0, 1024.0]))),
        dict(kpt_sigmas=[], boundary_dilation=1),
        dict(iou_thrs=[], rec_thrs=[], max_dets=[], area_rng=[]),
    ],
)
def test_accepted_argument_forms(overrides):
    make(**overrides).run()


def test_later_duplicate_image_id_wins():
    gt = [box(5, [0, 0, 10, 10])]
    result = make(gt_anns=gt, dt_anns=[], img_ids=[5, 7, 5], img_sizes={}).run(
        collect_eval_imgs=True
    )
    records = result["evalImgs"]
    assert len(records) == 1 * 2 * 3  # K x A x I, repeats included
    assert [r is not None for r in records[:3]] == [False, False, True]
    assert records[2]["image_id"] == 5


# ---- iou_type and the order of the steps


def test_keypoints_crowd_is_keypoints():
    gt = [box(1, [0, 0, 10, 10], keypoints=[1, 1, 2, 5, 5, 1], num_keypoints=2, area=100)]
    dt = [box(1, [0, 0, 10, 10], keypoints=[1, 1, 1, 5, 6, 1], score=0.5)]
    runs = [
        make(gt_anns=gt, dt_anns=dt, iou_type=t, kpt_sigmas=[0.1, 0.1]).run()
        for t in ("keypoints", "keypoints_crowd")
    ]
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(runs[0][key], runs[1][key])


@pytest.mark.parametrize("text", ["Keypoints", "bbox ", "", "segmentation"])
def test_unknown_iou_type(text):
    with pytest.raises(ValueError) as exc_info:
        make(iou_type=text, gt_anns=())  # checked before the annotations are looked at
    assert (
        str(exc_info.value)
        == "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got " + text
    )


@pytest.mark.parametrize(
    "gt_anns, dt_anns, message",
    [
        (tuple(GT), list(DT), "'tuple' object cannot be converted to 'PyList'"),
        (list(GT), {}, "'dict' object cannot be converted to 'PyList'"),
        (None, 3, "'NoneType' object cannot be converted to 'PyList'"),  # ground truth first
        ([{}], None, "'NoneType' object cannot be converted to 'PyList'"),  # before any reading
    ],
)
def test_annotation_sides_must_be_lists(gt_anns, dt_anns, message):
    with pytest.raises(TypeError) as exc_info:
        make(gt_anns=gt_anns, dt_anns=dt_anns)
    assert str(exc_info.value) == message
    assert not getattr(exc_info.value, "__notes__", None)


def test_empty_sides():
    result = make(gt_anns=[], dt_anns=[]).run(collect_eval_imgs=True)
    assert (result["precision"] == -1).all() and (result["recall"] == -1).all()
    assert result["evalImgs"] == [None] * 4


def native_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_read_error_leaves_no_worker_behind(iou_type):
    gt = [box(1, [0, 0, 5, 5], id=i + 1) for i in range(9)] + [{"category_id": 1}]
    make(iou_type=iou_type).run()  # the pool exists before counting
    before = native_threads()
    with pytest.raises(KeyError) as exc_info:
        make(gt_anns=gt, iou_type=iou_type)
    assert exc_info.value.args == ("annotation is missing 'image_id'",)
    assert native_threads() == before


# ---- Reading annotation dicts


@pytest.mark.parametrize(
    "annotation, iou_type, exc, message",
    [
        (3, "bbox", ValueError, "annotations must be dicts"),
        ([("image_id", 1)], "bbox", ValueError, "annotations must be dicts"),
        ({"category_id": 1}, "bbox", KeyError, "annotation is missing 'image_id'"),
        ({"image_id": None}, "bbox", KeyError, "annotation is missing 'image_id'"),
        (
            {"image_id": 1.5},  # integral floats are ids: 1.0 is image 1
            "bbox",
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        (
            {"image_id": 1, "category_id": float("inf")},
            "bbox",
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        (
            {"image_id": 1, "id": "7"},
            "bbox",
            TypeError,
            "'str' object cannot be interpreted as an integer",
        ),
        ({"image_id": 1, "score": "high"}, "bbox", TypeError, "must be real number, not str"),
        (
            {"image_id": 1, "bbox": [1, 2, 3, 4, 5]},
            "bbox",
            ValueError,
            "'bbox' must have 4 entries",
        ),
        ({"image_id": 1, "bbox": (1, 2, 3)}, "bbox", ValueError, "'bbox' must have 4 entries"),
        (
            {"image_id": 1, "bbox": "1234"},
            "bbox",
            TypeError,
            "a str is not accepted where a sequence is required",
        ),
        (
            {"image_id": 1, "bbox": [1, 2, 3, "4"]},
            "bbox",
            TypeError,
            "must be real number, not str",
        ),
        (
            {"image_id": 1, "iscrowd": 0.0},
            "bbox",
            TypeError,
            "'float' object cannot be interpreted as an integer",
        ),
        ({"image_id": 9}, "segm", KeyError, "no image entry for image_id 9"),
        (
            {"image_id": -3, "segmentation": None},
            "boundary",
            KeyError,
            "no image entry for image_id -3",
        ),
        (
            {"image_id": 1, "segmentation": {"size": [100, 100]}},
            "segm",
            ValueError,
            "RLE segmentation is missing 'counts'",
        ),
        (
            {"image_id": 1, "segmentation": {"counts": None}},
            "segm",
            TypeError,
            "'NoneType' object cannot be converted to 'Sequence'",
        ),
        (
            {"image_id": 1, "segmentation": {"counts": [5, -1]}},
            "segm",
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        ({"image_id": 1, "segmentation": 5}, "segm", TypeError, "'int' object is not iterable"),
        (
            {"image_id": 1, "segmentation": ["1234"]},
            "segm",
            TypeError,
            "a str is not accepted where a sequence is required",
        ),
        (
            {"image_id": 1, "keypoints": [1, 2]},
            "keypoints",
            ValueError,
            "keypoints must contain the same number of x/y/visibility triplets",
        ),
        (
            {"image_id": 1, "keypoints": [1, 2, "v"]},
            "keypoints",
            TypeError,
            "must be real number, not str",
        ),
        (
            {"image_id": 1, "keypoints": 5},
            "keypoints",
            TypeError,
            "object of type 'int' has no len()",
        ),
    ],
)
@pytest.mark.parametrize("side", ["gt_anns", "dt_anns"])
def test_annotation_errors(annotation, iou_type, exc, message, side):
    with pytest.raises(exc) as exc_info:
        make(**{side: [box(1, [0, 0, 1, 1]), annotation]}, iou_type=iou_type)
    assert raised(exc_info) == (exc, message, [])


@pytest.mark.parametrize(
    "first, second",
    [
        ([1, 2, 2] * 17, [1, 2, 2] * 16),
        ([1, 2, 2] * 17, []),
    ],
)
def test_keypoint_count_fixed_by_first_list(first, second):
    gt = [
        box(1, [0, 0, 1, 1], keypoints=first, num_keypoints=17),
        box(1, [0, 0, 1, 1], keypoints=second),
    ]
    with pytest.raises(ValueError) as exc_info:
        make(gt_anns=gt, iou_type="keypoints", kpt_sigmas=[0.1] * 17)
    assert (
        str(exc_info.value) == "keypoints must contain the same number of x/y/visibility triplets"
    )


@pytest.mark.parametrize("sigmas", [[], [0.1], [0.1] * 3])
def test_keypoints_need_one_sigma_each(sigmas):
    # Too few sigmas once ended the run in an internal fault; too many went unused.
    gt = [box(1, [0, 0, 10, 10], keypoints=[1, 1, 2, 5, 5, 1], num_keypoints=2, area=100)]
    dt = [box(1, [0, 0, 10, 10], keypoints=[1, 1, 1, 5, 6, 1], score=0.5)]
    with pytest.raises(ValueError) as exc_info:
        make(gt_anns=gt, dt_anns=dt, iou_type="keypoints", kpt_sigmas=sigmas)
    assert str(exc_info.value) == (
        f"kpt_sigmas has {len(sigmas)} values but the keypoints have 2 points"
    )


def test_empty_keypoints_before_the_count_is_fixed():
    gt = [
        box(1, [0, 0, 1, 1], keypoints=[]),
        box(1, [0, 0, 1, 1], keypoints=[1, 2, 2], num_keypoints=1),
    ]
    make(gt_anns=gt, dt_anns=[], iou_type="keypoints", kpt_sigmas=[0.1]).run()


def test_keypoint_counts_of_the_two_sides_must_agree():
    gt = [box(1, [0, 0, 10, 10], keypoints=[1, 2, 2] * 2, num_keypoints=2)]
    dt = [box(1, [0, 0, 10, 10], keypoints=[1, 2, 1] * 3, score=1.0)]
    with pytest.raises(ValueError) as exc_info:
        make(gt_anns=gt, dt_anns=dt, iou_type="keypoints", kpt_sigmas=[0.1] * 3)
    assert (
        str(exc_info.value) == "keypoints must contain the same number of x/y/visibility triplets"
    )


def test_rows_without_keypoints_keep_the_others_in_place():
    # The middle detection has no keypoints; the last must still match its own person.
    points = [[10, 10, 2, 20, 20, 2], [60, 60, 2, 70, 70, 2]]
    gt = [
        box(1, [0, 0, 30, 30], keypoints=points[0], num_keypoints=2, area=900, id=1),
        box(1, [50, 50, 30, 30], keypoints=points[1], num_keypoints=2, area=900, id=2),
    ]
    dt = [
        box(1, [0, 0, 30, 30], keypoints=[10, 10, 1, 20, 20, 1], score=0.9, id=1),
        box(1, [0, 0, 1, 1], score=0.8, id=2),
        box(1, [50, 50, 30, 30], keypoints=[60, 60, 1, 70, 70, 1], score=0.7, id=3),
    ]
    detections, _ = make(
        gt_anns=gt, dt_anns=dt, iou_type="keypoints", kpt_sigmas=[0.1, 0.1]
    ).per_instance()
    assert detections["dt_id"].tolist() == [1, 2, 3]
    assert detections["gt_id"].tolist() == [1, -1, 2]


def per_instance_columns(gt, dt, **overrides):
    detections, ground_truths = make(gt_anns=gt, dt_anns=dt, **overrides).per_instance()
    return {k: v.tolist() for k, v in detections.items()}, {
        k: v.tolist() for k, v in ground_truths.items()
    }


def test_missing_ids_are_list_positions_from_one():
    gt = [box(1, [0, 0, 10, 10]) for _ in range(10)]
    dt = [box(1, [0, 0, 10, 10], score=s / 10) for s in range(10)]
    detections, ground_truths = per_instance_columns(gt, dt)
    assert sorted(ground_truths["gt_id"]) == list(range(1, 11))
    assert detections["dt_id"] == list(range(10, 0, -1))  # best score first


def test_missing_category_is_looked_up_as_minus_one():
    dt = [{"image_id": 1, "bbox": [10, 10, 20, 20], "score": 0.5}]
    assert per_instance_columns(GT, dt)[0]["dt_id"] == []
    detections, _ = per_instance_columns([], dt, cat_ids=[1, -1])
    assert detections["category_id"] == [-1]


@pytest.mark.parametrize(
    "annotation, area_rng, ignored",
    [
        ({"bbox": None}, [[0, 0]], False),  # no box, no area: area 0
        ({"bbox": (10, 20, 30, 40)}, [[1200, 1200]], False),  # area from the box
        ({"bbox": [0, 0, 30, 40], "area": 5.0}, [[5, 5]], False),  # given area wins
        ({"bbox": [0, 0, 30, 40], "area": 5.0}, [[1200, 1200]], True),
        ({"bbox": [0, 0, 1, 1], "iscrowd": 1}, [[0, 1e10]], True),
        ({"bbox": [0, 0, 1, 1], "iscrowd": True}, [[0, 1e10]], True),
        ({"bbox": [0, 0, 1, 1], "iscrowd": None}, [[0, 1e10]], False),
        (
            {"bbox": [0, 0, 1, 1], "iscrowd": 0, "ignore": 1},
            [[0, 1e10]],
            False,
        ),  # "ignore" is not read
    ],
)
def test_ground_truth_defaults(annotation, area_rng, ignored):
    _, ground_truths = per_instance_columns(
        [{"image_id": 1, "category_id": 1, **annotation}], [], area_rng=area_rng
    )
    assert ground_truths["ignore"] == [ignored]


@pytest.mark.parametrize(
    "extra, ignored",
    [
        ({"num_keypoints": 0}, True),
        ({}, True),
        ({"num_keypoints": None}, True),
        ({"num_keypoints": 1}, False),
    ],
)
def test_keypoint_ground_truth_without_visible_points_is_ignored(extra, ignored):
    gt = [box(1, [0, 0, 10, 10], keypoints=[5, 5, 2], area=100, **extra)]
    dt = [box(1, [0, 0, 10, 10], keypoints=[5, 5, 1], score=0.5)]
    detections, ground_truths = per_instance_columns(gt, dt, iou_type="keypoints", kpt_sigmas=[0.1])
    assert ground_truths["ignore"] == [ignored]
    assert detections["ignore"] == [ignored]  # matched to an ignored ground truth


def test_bbox_ignores_segmentation_and_image_sizes():
    gt = [box(1, [0, 0, 10, 10], segmentation="not a mask")]
    make(gt_anns=gt, img_sizes={}).run()


def test_list_shrunk_during_reading_ends_early():
    gt = []

    class Shrinking:
        def __index__(self):
            del gt[1:]
            return 1

    gt += [
        box(1, [0, 0, 10, 10], id=Shrinking()),
        box(1, [0, 0, 10, 10], id=2),
        box(1, [0, 0, 10, 10], id=3),
    ]
    _, ground_truths = per_instance_columns(gt, [])
    assert ground_truths["gt_id"] == [1]


# ---- run


def test_run_result_keys_and_shapes():
    result = make().run()
    assert list(result) == ["counts", "precision", "recall", "scores"]
    assert result["counts"] == [2, 3, 1, 2, 3]
    assert result["precision"].shape == (2, 3, 1, 2, 3)
    assert result["recall"].shape == (2, 1, 2, 3)
    assert result["scores"].shape == (2, 3, 1, 2, 3)
    for key in ("precision", "recall", "scores"):
        array = result[key]
        assert array.dtype == np.float64 and array.flags.c_contiguous and array.flags.writeable


def test_repr_names_the_evaluation():
    assert (
        repr(make())
        == "Evaluator(iou_type='bbox', images=2, categories=1, use_cats=True, ground_truths=3, detections=4)"
    )


def test_run_values():
    result = make().run()
    # Image 1: both detections match at 0.5; image 2 has only a crowd region, which
    # absorbs its detections. At 0.75 the shifted box (IoU 0.67) misses.
    np.testing.assert_array_equal(result["recall"][:, 0, 0, 2], [1.0, 0.5])
    np.testing.assert_array_equal(result["precision"][0, :, 0, 0, 2], [1.0, 1.0, 1.0])
    np.testing.assert_array_equal(result["scores"][0, :, 0, 0, 2], [0.9, 0.9, 0.8])


def test_eval_imgs_records():
    result = make().run(collect_eval_imgs=True)
    records = result["evalImgs"]
    assert len(records) == 1 * 2 * 2
    first = records[0]
    assert list(first) == [
        "image_id",
        "category_id",
        "aRng",
        "maxDet",
        "dtIds",
        "gtIds",
        "dtScores",
        "dtMatches",
        "gtMatches",
        "gtIgnore",
        "dtIgnore",
    ]
    assert (first["image_id"], first["category_id"], first["aRng"], first["maxDet"]) == (
        1,
        1,
        0,
        100,
    )
    assert first["dtIds"] == [1, 2] and first["gtIds"] == [1, 2] and first["dtScores"] == [0.9, 0.8]
    np.testing.assert_array_equal(first["dtMatches"], [[1, 2], [1, 0]])
    np.testing.assert_array_equal(first["gtMatches"], [[1, 2], [1, 0]])
    np.testing.assert_array_equal(first["gtIgnore"], [0, 0])
    np.testing.assert_array_equal(first["dtIgnore"], [[0, 0], [0, 0]])
    crowd = records[1]  # a crowd region's IoU is measured against the detection's own area
    np.testing.assert_array_equal(crowd["dtMatches"], [[3, 3], [3, 3]])
    np.testing.assert_array_equal(
        crowd["gtMatches"], [[4], [4]]
    )  # the last of the absorbed detections
    np.testing.assert_array_equal(crowd["dtIgnore"], [[1, 1], [1, 1]])
    small = make(area_rng=[[0, 200]]).run(collect_eval_imgs=True)["evalImgs"][0]
    assert small["gtIds"] == [2, 1]  # the ground truth outside the range goes last
    np.testing.assert_array_equal(small["gtIgnore"], [0, 1])


@pytest.mark.parametrize(
    "overrides, counts",
    [
        (dict(use_cats=False, cat_ids=[1, 2, 3]), [2, 3, 1, 2, 3]),
        (dict(max_dets=[]), [2, 3, 1, 2, 0]),
        (dict(iou_thrs=[]), [0, 3, 1, 2, 3]),
    ],
)
def test_run_edge_shapes(overrides, counts):
    result = make(**overrides).run(collect_eval_imgs=True)
    assert result["counts"] == counts
    assert result["precision"].shape == tuple(counts)
    records = [r for r in result["evalImgs"] if r is not None]
    assert records
    if overrides.get("use_cats") is False:
        assert {r["category_id"] for r in records} == {-1}
    if "max_dets" in overrides:
        assert {r["maxDet"] for r in records} == {0} and all(r["dtIds"] == [] for r in records)
    if "iou_thrs" in overrides:
        assert all(r["dtMatches"].shape == (0, len(r["dtIds"])) for r in records)


def test_image_without_annotations_gives_none_records():
    result = make(img_ids=[1, 2, 3]).run(collect_eval_imgs=True)
    records = result["evalImgs"]
    assert [records[a * 3 + 2] for a in range(2)] == [None, None]


def test_run_twice_gives_equal_arrays_in_distinct_buffers():
    evaluator = make()
    first, second = evaluator.run(), evaluator.run(collect_eval_imgs=True)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(first[key], second[key])
        assert not np.shares_memory(first[key], second[key])


def test_run_argument_errors():
    with pytest.raises(TypeError) as exc_info:
        make().run(1)
    assert raised(exc_info) == (
        TypeError,
        "'int' object cannot be converted to 'bool'",
        conversion_notes("collect_eval_imgs"),
    )


def test_concurrent_runs_agree():
    import coco_helpers as ch

    gt, results = ch.random_box_dataset(4, images=60)
    evaluator = Evaluator(**ch.evaluator_args(gt, results, "bbox"))
    expected = evaluator.run()
    outputs = [None] * 8

    def work(i):
        outputs[i] = evaluator.run(collect_eval_imgs=i % 2 == 0)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for output in outputs:
        for key in ("precision", "recall", "scores"):
            np.testing.assert_array_equal(output[key], expected[key])


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_builds_and_runs():
    expected = make().run()["precision"]
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if np.array_equal(make().run()["precision"], expected) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


# ---- timings


def test_timings():
    evaluator = make()
    timings = evaluator.timings()
    assert list(timings) == [
        "gt_read",
        "dt_read",
        "read_blocked",
        "rasterise",
        "group_index",
        "iou_cpu",
        "match_cpu",
        "accumulate_cpu",
    ]
    assert all(isinstance(v, float) and v >= 0 for v in timings.values())
    assert timings["iou_cpu"] == timings["match_cpu"] == timings["accumulate_cpu"] == 0.0
    assert timings["rasterise"] == 0.0 and timings["gt_read"] > 0
    evaluator.run()
    after = evaluator.timings()
    assert after["iou_cpu"] > 0 and after["group_index"] == timings["group_index"]
    evaluator.per_instance()
    assert evaluator.timings()["iou_cpu"] == after["iou_cpu"]


def test_timings_without_area_ranges():
    evaluator = make(area_rng=[])
    evaluator.run()
    timings = evaluator.timings()
    assert timings["match_cpu"] == timings["accumulate_cpu"] == 0.0


# ---- per_instance


def test_per_instance_columns():
    detections, ground_truths = make().per_instance()
    assert list(detections) == [
        "image_id",
        "category_id",
        "dt_id",
        "gt_id",
        "score",
        "iou",
        "ignore",
    ]
    assert list(ground_truths) == ["image_id", "category_id", "gt_id", "ignore", "matched"]
    assert detections["dt_id"].tolist() == [1, 2, 3, 4]
    assert detections["gt_id"].tolist() == [1, 2, 3, 3]  # the crowd region absorbs both
    assert detections["ignore"].tolist() == [False, False, True, True]
    assert detections["iou"][0] == 1.0
    assert ground_truths["gt_id"].tolist() == [1, 2, 3]
    assert ground_truths["matched"].tolist() == [True, True, True]
    assert detections["ignore"].dtype == np.bool_ and detections["dt_id"].dtype == np.int64


def test_per_instance_max_det():
    detections, ground_truths = make().per_instance(max_det=0)
    assert all(len(v) == 0 for v in detections.values())
    assert ground_truths["matched"].tolist() == [False, False, False]
    # Only the best detection of image 1 is reported; the second ground truth stays unmatched.
    detections, ground_truths = make().per_instance(max_det=1)
    assert detections["dt_id"].tolist() == [1, 3]
    assert ground_truths["matched"].tolist() == [True, False, True]


def test_per_instance_without_categories():
    dt = DT + [box(1, [10, 10, 20, 20], category_id=2, score=0.85, id=5)]
    detections, _ = make(dt_anns=dt, use_cats=False, cat_ids=[1, 2]).per_instance()
    assert detections["category_id"].tolist() == [-1] * 5
    assert detections["dt_id"].tolist() == [1, 5, 2, 3, 4]


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [
        (dict(t_idx=-1), OverflowError, "t_idx"),
        (dict(a_idx=1.0), TypeError, "a_idx"),
        (dict(max_det="3"), TypeError, "max_det"),
    ],
)
def test_per_instance_argument_errors(kwargs, exc, note):
    with pytest.raises(exc) as exc_info:
        make().per_instance(**kwargs)
    assert notes_of(exc_info.value) == conversion_notes(note)


@pytest.mark.parametrize(
    "indices, message",
    [
        ({"a_idx": 2}, "a_idx is 2, out of range for 2 area ranges"),
        ({"t_idx": 2}, "t_idx is 2, out of range for 2 IoU thresholds"),
        ({"t_idx": 5, "a_idx": 0}, "t_idx is 5, out of range for 2 IoU thresholds"),
    ],
)
@pytest.mark.parametrize("annotations", ["given", "none"])
def test_per_instance_index_out_of_range_is_an_index_error(indices, message, annotations):
    # Also where nothing would be reported: the index names no setting at all.
    evaluator = make() if annotations == "given" else make(gt_anns=[], dt_anns=[])
    with pytest.raises(IndexError) as exc_info:
        evaluator.per_instance(**indices, max_det=100)
    assert str(exc_info.value) == message


# ---- configure_lvis


def test_configure_lvis_non_exhaustive_ignores_unmatched_detections():
    dt = DT + [box(1, [80, 80, 10, 10], score=0.95, id=9)]  # a false positive ranked first
    evaluator = make(dt_anns=dt)
    before = evaluator.run()["precision"]
    evaluator.configure_lvis([False, False, True], [(1, 1), (42, 1), (1, 77)], preserve_crowds=True)
    after = evaluator.run()["precision"]
    detections, _ = evaluator.per_instance()
    assert detections["dt_id"][0] == 9 and detections["ignore"][0]
    assert (after >= before).all() and (after > before).any()
    evaluator.configure_lvis([False, False, True], [], preserve_crowds=True)  # undone
    np.testing.assert_array_equal(evaluator.run()["precision"], before)


def test_configure_lvis_clears_crowds_unless_preserved():
    evaluator = make()
    evaluator.configure_lvis([False, False, False], [])
    detections, ground_truths = evaluator.per_instance()
    # Without the crowd rule the region matches one detection only, and is no longer ignored.
    assert detections["gt_id"].tolist() == [1, 2, -1, -1]
    assert ground_truths["ignore"].tolist() == [False, False, False]


def test_configure_lvis_with_current_flags_changes_nothing():
    evaluator = make()
    before = evaluator.run()
    evaluator.configure_lvis([False, False, True], [], True)
    after = evaluator.run()
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(before[key], after[key])


@pytest.mark.parametrize(
    "gt_ignore, non_exhaustive, exc, message, note",
    [
        ([False], [], ValueError, "LVIS ignore flags do not match ground-truth length", None),
        ("abc", [], TypeError, "a str is not accepted where a sequence is required", "gt_ignore"),
        ([0, 0, 0], [], TypeError, "'int' object cannot be converted to 'bool'", "gt_ignore"),
        (
            [False] * 3,
            "ab",
            TypeError,
            "a str is not accepted where a sequence is required",
            "non_exhaustive",
        ),
        (
            [False] * 3,
            [[1, 1]],
            TypeError,
            "'list' object cannot be converted to 'PyTuple'",
            "non_exhaustive",
        ),
        (
            [False] * 3,
            [(1, 1, 1)],
            ValueError,
            "expected a tuple of length 2, but got length 3",
            "non_exhaustive",
        ),
        (
            [False] * 3,
            [(1, 1.5)],
            TypeError,
            "'float' object cannot be interpreted as an integer",
            "non_exhaustive",
        ),
    ],
)
def test_configure_lvis_errors(gt_ignore, non_exhaustive, exc, message, note):
    evaluator = make()
    before = evaluator.per_instance()
    with pytest.raises(exc) as exc_info:
        evaluator.configure_lvis(gt_ignore, non_exhaustive)
    assert raised(exc_info) == (exc, message, conversion_notes(note) if note else [])
    after = evaluator.per_instance()
    for old, new in zip(before, after):
        for key in old:
            np.testing.assert_array_equal(old[key], new[key])


# ---- Masks: sources, batches, boundaries

RINGS = [[1, 1, 8, 1, 8, 8, 1, 8], [12, 2, 18, 2, 15, 9], [3, 12, 9, 12, 9, 18, 3, 18]]


def rle_of_rings(rings, h=20, w=20):
    return _korrel.merge(_korrel.frPyObjects(rings, h, w))


@pytest.mark.parametrize(
    "segmentation, expected",
    [
        (RINGS[:1], rle_of_rings(RINGS[:1])),  # one ring
        (RINGS, rle_of_rings(RINGS)),  # the union of three rings
        ((tuple(RINGS[0]), np.array(RINGS[1], dtype=float)), rle_of_rings(RINGS[:2])),
        (rle_of_rings(RINGS), rle_of_rings(RINGS)),  # bytes counts
        ({"counts": rle_of_rings(RINGS)["counts"].decode()}, rle_of_rings(RINGS)),  # str counts
        (
            {"size": [1, 1], "counts": rle_of_rings(RINGS)["counts"]},
            rle_of_rings(RINGS),
        ),  # img_sizes wins
        ({"counts": [20, 40, 340]}, _korrel.frBbox([[1, 0, 2, 20]], 20, 20)[0]),  # uncompressed
        (None, _korrel.frBbox([[2, 3, 10, 5]], 20, 20)[0]),  # the box stands in
        ("absent", _korrel.frBbox([[2, 3, 10, 5]], 20, 20)[0]),
    ],
)
@pytest.mark.parametrize("iou_type", ["segm", "boundary"])
def test_mask_sources(segmentation, expected, iou_type):
    gt = {"image_id": 1, "category_id": 1, "bbox": [2, 3, 10, 5], "id": 1}
    if segmentation != "absent":
        gt["segmentation"] = segmentation
    dt = {"image_id": 1, "category_id": 1, "segmentation": expected, "score": 1.0, "id": 1}
    detections, _ = make(
        gt_anns=[gt], dt_anns=[dt], img_sizes={1: (20, 20)}, iou_type=iou_type
    ).per_instance()
    assert detections["gt_id"].tolist() == [1]
    assert detections["iou"].tolist() == [1.0]


@pytest.mark.parametrize("count", [0, 4095, 4096, 4097, 10000])
def test_masks_reach_their_rows_across_batches(count):
    # Image i holds one ground truth and one detection, both the box (i mod 7, ...).
    def ann(i, **extra):
        return {
            "image_id": i,
            "category_id": 1,
            "bbox": [i % 7, i % 5, 3 + i % 4, 2],
            "id": i + 1,
            **extra,
        }

    gt = [ann(i) for i in range(count)]
    dt = [ann(i, score=0.5) for i in range(count)][::-1]
    evaluator = make(
        gt_anns=gt,
        dt_anns=dt,
        img_ids=list(range(count)),
        img_sizes={i: (12, 12) for i in range(count)},
        iou_type="segm",
    )
    detections, ground_truths = evaluator.per_instance()
    assert detections["gt_id"].tolist() == detections["dt_id"].tolist() == list(range(1, count + 1))
    assert detections["iou"].tolist() == [1.0] * count
    assert ground_truths["matched"].all()


def test_boundary_iou_is_the_smaller_of_mask_and_boundary_iou():
    import coco_helpers as ch

    gt, results = ch.random_mask_dataset(3)
    arguments = ch.evaluator_args(gt, results, "boundary")
    arguments["iou_thrs"] = [0.05]
    detections, _ = Evaluator(**arguments).per_instance()
    masks = {("gt", a["id"]): a for a in arguments["gt_anns"]}
    masks.update({("dt", a["id"]): a for a in arguments["dt_anns"]})
    sizes = arguments["img_sizes"]
    checked = 0
    for dt_id, gt_id, iou in zip(detections["dt_id"], detections["gt_id"], detections["iou"]):
        if gt_id < 0 or masks[("gt", gt_id)]["iscrowd"]:
            continue
        g, d = masks[("gt", gt_id)], masks[("dt", dt_id)]
        h, w = sizes[g["image_id"]]
        g_rle = rle_of_rings(g["segmentation"], h, w)
        d_rle = {"size": [h, w], "counts": d["segmentation"]["counts"]}
        if isinstance(d_rle["counts"], str):
            d_rle["counts"] = d_rle["counts"].encode()
        mask_iou = _korrel.iou([d_rle], [g_rle], [0])[0, 0]
        boundary_iou = _korrel.iou(_korrel.toBoundary([d_rle]), _korrel.toBoundary([g_rle]), [0])[
            0, 0
        ]
        assert iou == min(mask_iou, boundary_iou)
        checked += 1
    assert checked > 10


def test_boundary_summary_grows_with_the_dilation():
    import coco_helpers as ch

    gt, results = ch.random_mask_dataset(1)
    arguments = ch.evaluator_args(gt, results, "boundary")
    ap = []
    for dilation in (0.005, 0.02, 0.1, 1.0):
        result = Evaluator(**arguments, boundary_dilation=dilation).run()
        ap.append(ch.summary_numbers(result, arguments)[0])
    segm = Evaluator(**{**arguments, "iou_type": "segm"}).run()
    ap.append(ch.summary_numbers(segm, arguments)[0])
    assert ap == sorted(ap) and ap[0] < ap[-1]
    assert ap[-2] == ap[-1]  # a dilation as large as the image: the boundary is the whole mask


def test_mask_timings():
    evaluator = make(iou_type="segm", img_sizes={1: (100, 100), 2: (100, 100)})
    timings = evaluator.timings()
    assert timings["rasterise"] > 0 and timings["gt_read"] > 0 and timings["dt_read"] > 0


def test_configure_lvis_conflicts_with_a_running_run():
    import coco_helpers as ch

    gt, results = ch.random_box_dataset(6, images=400)
    evaluator = Evaluator(**ch.evaluator_args(gt, results, "bbox"))
    flags = [bool(a.get("iscrowd")) for a in gt["annotations"]]
    for _ in range(50):  # the run must still be going when configure_lvis comes in
        started = threading.Event()

        def work():
            started.set()
            evaluator.run(collect_eval_imgs=False)

        thread = threading.Thread(target=work)
        thread.start()
        started.wait()
        try:
            evaluator.configure_lvis(flags, [], preserve_crowds=True)
        except RuntimeError as error:
            assert str(error) == "Already borrowed"
            return
        finally:
            thread.join()
    pytest.fail("configure_lvis never overlapped a run")


def test_dicts_with_keys_of_other_origins_read_alike():
    import json

    class Key(str):
        pass

    loaded = json.loads(json.dumps(GT))  # the first dict's key objects are the parser's
    mixed = loaded[:1] + [dict(GT[1])] + [{Key(k): v for k, v in GT[2].items()}]
    expected = per_instance_columns(GT, DT)
    assert per_instance_columns(mixed, DT) == expected
    assert per_instance_columns(GT, json.loads(json.dumps(DT))) == expected


def test_eval_imgs_leave_the_collector_as_they_found_it():
    import gc

    evaluator = make()
    evaluator.run(collect_eval_imgs=True)
    assert gc.isenabled()
    gc.disable()
    try:
        evaluator.run(collect_eval_imgs=True)
        assert not gc.isenabled()
    finally:
        gc.enable()
