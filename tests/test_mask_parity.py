"""Parity with pycocotools.mask on randomised inputs (fixed seeds).

pycocotools is a black-box reference here: the same inputs go to both, and the
counts strings must be byte-identical and the numbers equal.
"""

import re

import numpy as np
import pytest

from tallyframe import _korrel

coco = pytest.importorskip("pycocotools.mask")

# The peer's decode trips a NumPy 2 deprecation of its own.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def random_polygon(rng, h, w):
    """A ring of 3-30 vertices: inside, around or outside the image, some sub-pixel."""
    k = int(rng.integers(3, 31))
    kind = rng.integers(0, 4)
    if kind == 0:  # sub-pixel: everything within about one pixel
        cx, cy = rng.uniform(-1, w + 1), rng.uniform(-1, h + 1)
        xs, ys = cx + rng.uniform(-0.7, 0.7, k), cy + rng.uniform(-0.7, 0.7, k)
    elif kind == 1:  # anywhere, including well outside the image
        xs, ys = (
            rng.uniform(-0.5 * w - 5, 1.5 * w + 5, k),
            rng.uniform(-0.5 * h - 5, 1.5 * h + 5, k),
        )
    elif kind == 2:  # a star-like ring around a centre (simple, mostly inside)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        angles = np.sort(rng.uniform(0, 2 * np.pi, k))
        radii = rng.uniform(1, max(h, w) / 2, k)
        xs, ys = cx + radii * np.cos(angles), cy + radii * np.sin(angles)
    else:  # random vertex order: self-intersecting, on a coarse grid for ties
        xs, ys = rng.integers(-4, 2 * w + 6, k) / 2.0, rng.integers(-4, 2 * h + 6, k) / 2.0
    ring = np.empty(2 * k)
    ring[0::2], ring[1::2] = xs, ys
    return ring.tolist()


def random_box(rng, h, w):
    kind = rng.integers(0, 4)
    if kind == 0:
        return [
            float(rng.integers(-3, w + 3)),
            float(rng.integers(-3, h + 3)),
            float(rng.integers(0, w + 1)),
            float(rng.integers(0, h + 1)),
        ]
    if kind == 1:  # zero width or height
        box = [rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0, w), rng.uniform(0, h)]
        box[2 + int(rng.integers(0, 2))] = 0.0
        return box
    return [rng.uniform(-5, w), rng.uniform(-5, h), rng.uniform(0, w), rng.uniform(0, h)]


def random_masks(rng, h, w, n):
    """Masks of 0-3 elliptic blobs each, as compressed RLE dicts."""
    masks = np.zeros((h, w, n), dtype=np.uint8, order="F")
    yy, xx = np.ogrid[0:h, 0:w]
    for k in range(n):
        for _ in range(rng.integers(0, 4)):
            cy, cx = rng.uniform(0, h), rng.uniform(0, w)
            ry, rx = rng.uniform(1, h / 2 + 1), rng.uniform(1, w / 2 + 1)
            masks[..., k] |= ((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1
    return coco.encode(masks)


def image_sizes(rng, n):
    return [(int(rng.integers(1, 160)), int(rng.integers(1, 160))) for _ in range(n)]


def assert_same_rles(ours, theirs):
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a["size"] == list(b["size"])
        assert a["counts"] == b["counts"]


def test_polygons_match():
    rng = np.random.default_rng(1)
    for h, w in image_sizes(rng, 120):
        polygons = [random_polygon(rng, h, w) for _ in range(25)]
        assert_same_rles(_korrel.frPyObjects(polygons, h, w), coco.frPyObjects(polygons, h, w))
        assert_same_rles(_korrel.frPoly(polygons, h, w), coco.frPyObjects(polygons, h, w))
        # one flat ring gives one dict (the peer takes flat boxes only)
        assert _korrel.frPyObjects(polygons[0], h, w) == _korrel.frPoly(polygons[:1], h, w)[0]


def test_boxes_match():
    rng = np.random.default_rng(2)
    for h, w in image_sizes(rng, 60):
        boxes = [random_box(rng, h, w) for _ in range(40)]
        expected = coco.frPyObjects(np.array(boxes), h, w)
        assert_same_rles(_korrel.frPyObjects(np.array(boxes), h, w), expected)
        assert_same_rles(_korrel.frPyObjects(boxes, h, w), expected)
        assert_same_rles(_korrel.frBbox(boxes, h, w), expected)
        assert _korrel.frPyObjects(boxes[0], h, w) == _korrel.frBbox(boxes[:1], h, w)[0]


def test_uncompressed_rles_match():
    rng = np.random.default_rng(3)
    for h, w in image_sizes(rng, 40):
        masks = coco.decode(random_masks(rng, h, w, 5))
        uncompressed = []
        for k in range(masks.shape[2]):
            flat = masks[:, :, k].flatten(order="F")
            edges = np.flatnonzero(np.diff(np.concatenate([[0], flat, [2]])))  # run starts
            counts = np.diff(np.concatenate([[0], edges])).tolist()
            uncompressed.append({"size": [h, w], "counts": counts})
        ours = _korrel.frUncompressedRLE(uncompressed, h, w)
        assert_same_rles(ours, coco.frPyObjects(uncompressed, h, w))
        assert_same_rles(_korrel.frPyObjects(uncompressed, h, w), ours)
        assert (_korrel.decode(ours) == masks).all()


def test_merge_area_bbox_match():
    rng = np.random.default_rng(4)
    for h, w in image_sizes(rng, 60):
        rles = random_masks(rng, h, w, int(rng.integers(1, 6)))
        for intersect in (0, 1):
            ours = _korrel.merge(rles, intersect)
            theirs = coco.merge(rles, intersect)
            assert ours["counts"] == theirs["counts"] and ours["size"] == list(theirs["size"])
        np.testing.assert_array_equal(_korrel.area(rles), coco.area(rles))
        assert _korrel.area(rles).dtype == coco.area(rles).dtype
        np.testing.assert_array_equal(_korrel.toBbox(rles), coco.toBbox(rles))


def lattice_masks(rng, h, w, n):
    """Masks of self-crossing polygons whose vertices spread over the image: each a
    lattice of many short runs, the shape where a union of many walks the most."""
    rings = [
        np.column_stack([rng.uniform(0, w, 12), rng.uniform(0, h, 12)]).ravel().tolist()
        for _ in range(n)
    ]
    return [coco.frPyObjects([ring], h, w)[0] for ring in rings]


@pytest.mark.parametrize("count", [5, 8, 31, 200])
def test_union_of_many_lattices_matches(count):
    rng = np.random.default_rng(count)
    for h, w in [(480, 640), (37, 5), (1, 300)]:
        rles = lattice_masks(rng, h, w, count)
        rles[1] = {"size": rles[1]["size"], "counts": rles[1]["counts"].decode()}  # str counts
        ours = _korrel.merge(rles)
        theirs = coco.merge(rles)
        assert ours["counts"] == theirs["counts"] and ours["size"] == list(theirs["size"])
        assert _korrel.merge(tuple(rles)) == ours  # the walk of the general path


def _with(rles, index, **changes):
    edited = list(rles)
    edited[index] = {**rles[index], **changes}
    return edited


# Lists of many masks whose runs are not the one clean list of a set, or that are
# no masks of one size: a union takes the general rules for them, as a tuple does.
@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda r: _with(r, 3, counts=[0, 0, 4, 0, 116]), id="empty-runs"),
        pytest.param(lambda r: _with(r, 0, counts=b"0"), id="all-background-other-total"),
        pytest.param(lambda r: _with(r, 6, size=[12, 10]), id="other-size"),
        pytest.param(lambda r: _with(r, 2, counts=b""), id="empty-string"),
        pytest.param(lambda r: _with(r, 4, counts=b"253"), id="short-total"),
    ],
)
def test_union_of_many_unclean_follows_general_rules(edit):
    rles = edit(random_masks(np.random.default_rng(9), 10, 12, 8))
    assert _korrel.merge(rles) == _korrel.merge(tuple(rles))


@pytest.mark.parametrize(
    ("counts", "message"),
    [
        (b"0a~0", "RLE counts string has byte 0x7e at position 2, outside '0'..'o'"),
        (b"oooooooo0", "RLE counts cover"),
    ],
)
def test_union_of_many_refuses_bad_strings(counts, message):
    rles = _with(random_masks(np.random.default_rng(10), 10, 12, 8), 5, counts=counts)
    with pytest.raises(ValueError, match=re.escape(message)):
        _korrel.merge(rles)


def _full(rles, index):
    h, w = rles[index]["size"]
    return _with(
        rles, index, counts=coco.encode(np.ones((h, w, 1), np.uint8, order="F"))[0]["counts"]
    )


def _empty(rles, index):
    h, w = rles[index]["size"]
    return _with(
        rles, index, counts=coco.encode(np.zeros((h, w, 1), np.uint8, order="F"))[0]["counts"]
    )


# Merges of a few masks walk their counts strings one after the other; the
# results that decide every pixel, and a long result before short masks, leave
# the list to the general path. Every one must give the peer's bytes.
@pytest.mark.parametrize("count", [2, 3, 4])
@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda r: r, id="lattices"),
        pytest.param(lambda r: _full(r, 0), id="full-first"),
        pytest.param(lambda r: _full(r, 1), id="full-second"),
        pytest.param(lambda r: _empty(r, 0), id="empty-first"),
        pytest.param(lambda r: _empty(r, 1), id="empty-second"),
        pytest.param(lambda r: _with(r, 1, counts=r[1]["counts"].decode()), id="str-counts"),
        # A lattice, then masks of a few runs each: rle_merge merges those first.
        pytest.param(
            lambda r: [r[0], *random_masks(np.random.default_rng(6), *r[0]["size"], len(r) - 1)],
            id="long-then-short",
        ),
    ],
)
@pytest.mark.parametrize("intersect", [0, 1])
def test_merge_of_few_lattices_matches(count, edit, intersect):
    rng = np.random.default_rng(100 + count)
    for h, w in [(480, 640), (37, 5), (1, 300)]:
        rles = edit(lattice_masks(rng, h, w, count))
        ours = _korrel.merge(rles, intersect)
        theirs = coco.merge(rles, intersect)
        assert ours["counts"] == theirs["counts"] and ours["size"] == list(theirs["size"])
        assert _korrel.merge(tuple(rles), intersect) == ours  # the general path


@pytest.mark.parametrize("count", [3, 4])
@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda r: _with(r, 2, counts=[0, 0, 4, 0, 116]), id="empty-runs"),
        pytest.param(lambda r: _with(r, 0, counts=b"0"), id="all-background-other-total"),
        pytest.param(lambda r: _with(r, 2, size=[12, 10]), id="other-size"),
        pytest.param(lambda r: _with(r, 1, counts=b""), id="empty-string"),
        pytest.param(lambda r: _with(r, 2, counts=b"253"), id="short-total"),
    ],
)
@pytest.mark.parametrize("intersect", [0, 1])
def test_merge_of_few_unclean_follows_general_rules(count, edit, intersect):
    rles = edit(random_masks(np.random.default_rng(11), 10, 12, count))
    assert _korrel.merge(rles, intersect) == _korrel.merge(tuple(rles), intersect)


@pytest.mark.parametrize("count", [2, 3, 4])
@pytest.mark.parametrize(
    ("counts", "message"),
    [
        (b"0a~0", "RLE counts string has byte 0x7e at position 2, outside '0'..'o'"),
        (b"oooooooo0", "RLE counts cover"),
    ],
)
def test_merge_of_few_refuses_bad_strings(count, counts, message):
    rles = _with(random_masks(np.random.default_rng(12), 10, 12, count), count - 1, counts=counts)
    for intersect in (0, 1):
        with pytest.raises(ValueError, match=re.escape(message)):
            _korrel.merge(rles, intersect)


def test_iou_matches():
    rng = np.random.default_rng(5)
    for h, w in image_sizes(rng, 40):
        dt = random_masks(rng, h, w, int(rng.integers(1, 12)))
        gt = random_masks(rng, h, w, int(rng.integers(1, 12)))
        if rng.integers(0, 4) == 0:  # a ground truth of another size
            gt += random_masks(rng, h + 1, w, 1)
        crowd = rng.integers(0, 2, len(gt)).tolist()
        np.testing.assert_array_equal(_korrel.iou(dt, gt, crowd), coco.iou(dt, gt, crowd))
        dt_boxes = [random_box(rng, h, w) for _ in range(int(rng.integers(1, 15)))]
        gt_boxes = [random_box(rng, h, w) for _ in range(int(rng.integers(1, 15)))]
        crowd = rng.integers(0, 2, len(gt_boxes)).tolist()
        np.testing.assert_array_equal(
            _korrel.iou(dt_boxes, gt_boxes, crowd), coco.iou(dt_boxes, gt_boxes, crowd)
        )
        arrays = np.array(dt_boxes), np.array(gt_boxes)
        np.testing.assert_array_equal(_korrel.iou(*arrays, crowd), coco.iou(*arrays, crowd))
