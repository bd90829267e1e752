"""The iou types are one table per layer: the engine's (read by the binding as
``_korrel.IOU_TYPES``) and the package's ``params.IOU_TYPES``, which every Python
module takes its choices from. They must name the same types in the same order
and refuse an unknown one with the same words."""

import pytest

from tallyframe import _korrel, cli, cocoeval, params


def native_evaluator(iou_type):
    return _korrel.Evaluator(
        [], [], {1: (10, 10)}, [1], [1], [0.5], [0.0, 1.0], [1], [[0, 1e10]], True, iou_type, [0.1]
    )


def test_the_layers_name_the_same_iou_types_in_the_same_order():
    assert params.IOU_TYPES == _korrel.IOU_TYPES
    assert set(params.MASK_IOU_TYPES) <= set(params.IOU_TYPES)
    usage = cli.build_parser()[0].parse_args
    for iou_type in params.IOU_TYPES:
        assert usage(["eval", "gt.json", "dt.json", "--iou-type", iou_type]).iou_type == iou_type


@pytest.mark.parametrize("iou_type", params.IOU_TYPES)
def test_every_listed_iou_type_is_one_the_engine_and_the_drop_in_take(iou_type):
    assert f"iou_type='{iou_type}'" in repr(native_evaluator(iou_type))
    assert cocoeval.Params(iouType=iou_type).iouType == iou_type


def test_an_unknown_iou_type_is_refused_in_the_same_words_by_every_layer():
    with pytest.raises(ValueError) as native:
        native_evaluator("obb")
    with pytest.raises(ValueError) as python:
        params.check_iou_type("obb")
    assert (
        str(native.value)
        == "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got obb"
    )
    assert str(python.value) == str(native.value).replace("got obb", "got 'obb'")
