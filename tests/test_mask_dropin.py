"""tallyframe.mask against pycocotools.mask (a black box): the conveniences of
the reference's mask module, and area() on many masks."""

import numpy as np
import pytest

from tallyframe import mask

peer = pytest.importorskip("pycocotools.mask")


def masks(n=3, h=23, w=31, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((h, w, n)) < 0.4).astype(np.uint8)


@pytest.mark.parametrize("order", ["F", "C"])
def test_encode_2d_and_3d(order):
    stack = np.asfortranarray(masks())
    single = np.array(stack[:, :, 0], order=order)
    assert mask.encode(single) == peer.encode(np.asfortranarray(single))
    assert mask.encode(np.array(stack, order=order)) == peer.encode(stack)
    assert mask.encode(single.astype(bool)) == peer.encode(np.asfortranarray(single))


def test_single_dict_gives_single_result():
    rles = peer.encode(np.asfortranarray(masks()))
    one = rles[1]
    np.testing.assert_array_equal(mask.decode(one), peer.decode(one))
    assert mask.decode(one).shape == (23, 31)
    assert mask.area(one) == peer.area(one) and isinstance(mask.area(one), np.uint32)
    np.testing.assert_array_equal(mask.toBbox(one), peer.toBbox(one))
    np.testing.assert_array_equal(mask.decode(rles), peer.decode(rles))
    assert mask.decode(rles).flags["F_CONTIGUOUS"]
    np.testing.assert_array_equal(mask.toBbox(rles), peer.toBbox(rles))
    assert mask.merge(rles) == peer.merge(rles)
    np.testing.assert_array_equal(mask.iou(rles, rles, [0, 1, 0]), peer.iou(rles, rles, [0, 1, 0]))


@pytest.mark.parametrize(
    "obj",
    [
        [[1.0, 1.0, 20.0, 2.0, 15.0, 18.0]],
        np.array([[2.0, 3.0, 10.0, 7.0]]),
        {"size": [23, 31], "counts": [100, 20, 613]},
        [{"size": [23, 31], "counts": [100, 20, 613]}],
    ],
)
def test_fr_py_objects_forms(obj):
    assert mask.frPyObjects(obj, 23, 31) == peer.frPyObjects(obj, 23, 31)


def test_area_of_many_masks_is_uint32():
    rles = mask.encode(np.asfortranarray(masks(n=300, h=8, w=8)))
    areas = mask.area(rles)
    assert areas.dtype == np.uint32 and areas.shape == (300,)
    assert areas.tolist() == [int(m.sum()) for m in np.moveaxis(masks(n=300, h=8, w=8), 2, 0)]


def test_to_boundary_single_and_list():
    rles = mask.encode(np.asfortranarray(masks(n=2)))
    assert mask.toBoundary(rles[0]) == mask.toBoundary(rles)[0]


def test_fr_py_objects_forms_the_reference_refuses():
    """A flat polygon and a list of boxes (pycocotools raises TypeError on both)."""
    polygon, box = [1.0, 1.0, 20.0, 2.0, 15.0, 18.0], [2.0, 3.0, 10.0, 7.0]
    assert mask.frPyObjects(polygon, 23, 31) == peer.frPyObjects([polygon], 23, 31)[0]
    assert mask.frPyObjects([box], 23, 31) == peer.frPyObjects(np.array([box]), 23, 31)
