"""The package's top level: one behaviour per name, and the names that left it."""

import warnings

import numpy as np
import pytest

import tallyframe
from tallyframe import _korrel, mask

# 26 x 36 pixels set in a 30 x 40 image: at dilation 0.05 the erosion depth is
# 0.05 * 50 = 2.5 pixels, which the drop-in's rule rounds to 2.
MASK = np.zeros((30, 40), dtype=np.uint8)
MASK[2:28, 2:38] = 1
RLE = mask.encode(MASK)


@pytest.mark.parametrize("name", mask.__all__)
def test_top_level_mask_functions_are_the_drop_ins(name):
    assert getattr(tallyframe, name) is getattr(mask, name)
    assert name in tallyframe.__all__


@pytest.mark.parametrize(
    "call, expected",
    [
        # each gave another answer when the top level re-exported the native module:
        # 336 pixels (halves rounded away), a TypeError, a ValueError
        (lambda: int(tallyframe.area(tallyframe.toBoundary(RLE, dilation_ratio=0.05))), 232),
        (lambda: int(tallyframe.area(RLE)), 936),
        (lambda: tallyframe.encode(MASK), RLE),
        # the other rounding is still one keyword away
        (lambda: int(tallyframe.area(tallyframe.toBoundary(RLE, 0.05, rounding="half_away"))), 336),
    ],
)
def test_top_level_mask_calls_answer_as_the_drop_in(call, expected):
    assert call() == expected


def test_top_level_names_need_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name in tallyframe.__all__:
            assert getattr(tallyframe, name) is not None
        namespace = {}
        exec("from tallyframe import *", namespace)
    assert set(tallyframe.__all__) <= set(namespace)
    assert "Evaluator" in tallyframe.__all__ and tallyframe.Evaluator is not _korrel.Evaluator


# name: what its warning points to instead
DEPRECATED = {
    "index_annotations": "tallyframe.COCO",
    "prepare_bbox_results": "COCO.loadRes(results)",
    "summary_values": "values[values > -1].mean()",
    "parse_json_only": "tallyframe.load_json",
    "read_file_only": "tallyframe.load_json",
    "load_document": "tallyframe.load_compact_bbox",
    "lvis_select": "tallyframe.lvis.LVISEval",
    "lvis_ground_truth": "tallyframe.lvis.LVISEval",
    "LvisSelection": "tallyframe.lvis.LVISEval",
}


@pytest.mark.parametrize("name", DEPRECATED)
def test_names_that_left_the_top_level_warn_once_and_still_work(name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obj = getattr(tallyframe, name)
    assert obj is getattr(_korrel, name)
    assert name not in tallyframe.__all__
    assert [w.category for w in caught] == [DeprecationWarning]
    message = str(caught[0].message)
    assert message.startswith(
        f"tallyframe.{name} is deprecated and leaves the top level in 0.3; use "
    )
    assert DEPRECATED[name] in message
    assert caught[0].filename == __file__  # the caller's line, not the package's


def test_a_deprecation_names_the_whole_replacement():
    with pytest.warns(DeprecationWarning) as caught:
        tallyframe.index_annotations  # noqa: B018
    assert str(caught[0].message) == (
        "tallyframe.index_annotations is deprecated and leaves the top level in 0.3; use "
        "tallyframe.COCO, whose createIndex() builds these indexes"
    )


def test_a_deprecated_name_still_computes_through_the_top_level():
    with pytest.warns(DeprecationWarning):
        from tallyframe import summary_values
    values = summary_values(np.array([[[[[0.5, -1.0]]]]]), [0], [0], 0, 0)
    assert values.tolist() == [0.5]


def test_unknown_names_raise_attribute_error():
    with pytest.raises(AttributeError) as excinfo:
        tallyframe.no_such_name  # noqa: B018
    assert str(excinfo.value) == "module 'tallyframe' has no attribute 'no_such_name'"
