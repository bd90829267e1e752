"""iouType "rotated": the clipping kernel against an exact rational reference and
shapely, the readers' refusals, and whole evaluations against pycocotools'
COCOeval whose computeIoU is a shapely polygon IoU."""

import contextlib
import io
import json
import math
import pathlib
import warnings
from fractions import Fraction

import numpy as np
import pytest

import tallyframe
from tallyframe import _korrel, cli, merge_partials
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval

# ---- the kernel --------------------------------------------------------------


def _frac_area(poly):
    s = Fraction(0)
    for i in range(len(poly)):
        (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % len(poly)]
        s += x0 * y1 - x1 * y0
    return s / 2


def _frac_polygon(xy):
    """The hull of four corners, counter-clockwise (y up), as Fractions."""
    pts = sorted({(Fraction(xy[2 * i]), Fraction(xy[2 * i + 1])) for i in range(4)})

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    hull = []
    for sweep in (pts, pts[::-1]):
        start = len(hull)
        for p in sweep:
            while len(hull) >= start + 2 and cross(hull[-2], hull[-1], p) <= 0:
                hull.pop()
            hull.append(p)
        hull.pop()
    return hull


def _frac_clip(subject, clip):
    """Sutherland-Hodgman in exact arithmetic: subject clipped by convex clip."""
    for i in range(len(clip)):
        p, q = clip[i], clip[(i + 1) % len(clip)]

        def side(v, p=p, q=q):
            return (q[0] - p[0]) * (v[1] - p[1]) - (q[1] - p[1]) * (v[0] - p[0])

        out = []
        for j in range(len(subject)):
            cur, prev = subject[j], subject[j - 1]
            sc, sp = side(cur), side(prev)
            if (sc > 0 and sp < 0) or (sc < 0 and sp > 0):
                t = sp / (sp - sc)
                out.append((prev[0] + t * (cur[0] - prev[0]), prev[1] + t * (cur[1] - prev[1])))
            if sc >= 0:
                out.append(cur)
        subject = out
        if not subject:
            break
    return subject


def exact_iou(dt, gt, crowd=False):
    a, b = _frac_polygon(dt), _frac_polygon(gt)
    area_a = _frac_area(a) if len(a) >= 3 else Fraction(0)
    area_b = _frac_area(b) if len(b) >= 3 else Fraction(0)
    inter = Fraction(0)
    if len(a) >= 3 and len(b) >= 3:
        clipped = _frac_clip(a, b)
        inter = _frac_area(clipped) if len(clipped) >= 3 else Fraction(0)
    union = area_a if crowd else area_a + area_b - inter
    return float(inter / union) if union > 0 else 0.0


def square(x, y, s):
    return [x, y, x + s, y, x + s, y + s, x, y + s]


def turned(cx, cy, w, h, radians):
    c, s = math.cos(radians), math.sin(radians)
    out = []
    for dx, dy in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)):
        out += [cx + dx * c - dy * s, cy + dx * s + dy * c]
    return out


BIG = 1e7
DEGENERATE = {
    "identical": (turned(3, 4, 5, 2, 0.3), turned(3, 4, 5, 2, 0.3), False),
    "one inside the other": (turned(0, 0, 2, 2, 0.7), square(-5, -5, 10), False),
    "inside, crowd": (turned(0, 0, 2, 2, 0.7), square(-5, -5, 10), True),
    "outside, crowd": (square(-5, -5, 10), turned(0, 0, 2, 2, 0.7), True),
    "shared edge": (square(0, 0, 2), square(2, 0, 2), False),
    "shared corner": (square(0, 0, 2), square(2, 2, 2), False),
    "shared edge, overlapping": (square(0, 0, 2), [0, 0, 2, 0, 2, 1, 0, 1], False),
    "zero width": ([1, 0, 1, 0, 1, 2, 1, 2], square(0, 0, 2), False),
    "a point": ([1, 1] * 4, square(0, 0, 2), False),
    "huge coordinates": (square(BIG, BIG, 3), turned(BIG + 1.5, BIG + 1.5, 3, 3, 0.2), False),
    "huge and far apart": (square(BIG, -BIG, 3), square(-BIG, BIG, 3), False),
    "huge boxes": (square(-BIG, -BIG, 2 * BIG), turned(0, 0, BIG, BIG / 3, 1.1), False),
    "nearly parallel edges": (square(0, 0, 10), turned(5, 5, 10, 10, 1e-9), False),
    "nearly parallel, huge": (square(BIG, BIG, 10), turned(BIG + 5, BIG + 5, 10, 10, 1e-7), False),
    "slivers": (turned(0, 0, 100, 1e-2, 0.5), turned(0, 0, 100, 1e-2, 0.5 + 1e-6), False),
    "clockwise corners": ([0, 0, 0, 2, 2, 2, 2, 0], square(1, 1, 2), False),
    "a corner on an edge": ([0, 0, 4, 0, 4, 4, 0, 4], [2, 0, 6, 2, 2, 4, -2, 2], False),
    "octagon": (square(0, 0, 2), turned(1, 1, 2, 2, math.pi / 4), False),
    # Beyond about 1e150 the products of clipping would overflow.
    "beyond 1e150": (square(3e200, 3e200, 2e200), turned(4e200, 4e200, 2e200, 1e200, 0.4), False),
    "beyond 1e150, crowd": (
        turned(4e250, 4e250, 2e250, 1e250, 0.4),
        square(3e250, 3e250, 2e250),
        True,
    ),
    "beyond 1e150, small boxes": (
        square(1e300, 1e300, 2e290),
        turned(1e300, 1e300, 2e290, 1e290, 1),
        False,
    ),
}


@pytest.mark.parametrize("name", DEGENERATE)
def test_kernel_equals_the_exact_reference_on_degenerate_pairs(name):
    dt, gt, crowd = DEGENERATE[name]
    ours = float(_korrel.rotated_iou([dt], [gt], [int(crowd)])[0, 0])
    assert math.isclose(ours, exact_iou(dt, gt, crowd), rel_tol=1e-12, abs_tol=1e-15)


@pytest.mark.parametrize(
    ("turn", "w", "h"),
    [(0, 4, 2), (90, 2, 4), (180, 4, 2), (270, 2, 4), (360, 4, 2), (-90, 2, 4), (-450, 2, 4)],
)
def test_quarter_turns_give_the_same_box_exactly(turn, w, h):
    iou = _korrel.rotated_iou([[7, 9, 4, 2, turn]], [[7, 9, w, h, 0]], [0])
    assert iou[0, 0] == 1.0


def test_angle_unit_and_sense_convert_before_the_corners():
    # Counter-clockwise on screen (y down) is a negative turn in y-up terms;
    # corners take no angle convention.
    corners = [turned(1, 2, 8, 2, -math.radians(30))]
    cases = [
        ("degrees", "ccw", 30),
        ("degrees", "cw", -30),
        ("radians", "ccw", math.radians(30)),
        ("radians", "cw", -math.radians(30)),
        ("degrees", "cw", 330),
    ]
    for unit, sense, angle in cases:
        iou = _korrel.rotated_iou(
            [[1, 2, 8, 2, angle]], corners, [0], angle_unit=unit, angle_sense=sense
        )
        assert iou[0, 0] == pytest.approx(1.0, abs=1e-12), (unit, sense)
    assert _korrel.rotated_iou([[1, 2, 8, 2, -30]], corners, [0])[0, 0] < 0.5


def test_kernel_equals_shapely_on_random_pairs():
    shapely = pytest.importorskip("shapely")
    from shapely.geometry import Polygon

    rng = np.random.default_rng(7)
    for _ in range(2000):
        scale = 10.0 ** rng.integers(-2, 6)
        boxes = []
        for _ in range(2):
            cx, cy = rng.uniform(-1, 1, 2) * scale
            w, h = rng.uniform(0.1, 1, 2) * scale
            boxes.append(turned(cx, cy, w, h, rng.uniform(-7, 7)))
        dt, gt = boxes
        a = Polygon(np.reshape(dt, (4, 2)))
        b = Polygon(np.reshape(gt, (4, 2)))
        inter = a.intersection(b).area
        expected = inter / (a.area + b.area - inter)
        ours = _korrel.rotated_iou([dt], [gt], [0])[0, 0]
        assert math.isclose(ours, expected, rel_tol=1e-12, abs_tol=1e-15), (dt, gt)
    assert shapely is not None


def test_rotated_area():
    with pytest.warns(UserWarning, match="^box 2: the corners"):
        areas = _korrel.rotated_area([[0, 0, 3, 4, 17], square(1, 1, 2), [0, 0, 2, 2, 2, 0, 0, 2]])
    assert areas.tolist() == [12.0, 4.0, 4.0]


# ---- readers: refusals and warnings -------------------------------------------------


def _evaluate(gts, dts, **keywords):
    return tallyframe.Evaluator(gts, dts, img_ids=[1], cat_ids=[1], iou_type="rotated", **keywords)


def _gt(bbox, **extra):
    return {"id": 1, "image_id": 1, "category_id": 1, "bbox": bbox, "iscrowd": 0, **extra}


def _dt(bbox):
    return {"image_id": 1, "category_id": 1, "bbox": bbox, "score": 0.5}


@pytest.mark.parametrize(
    ("gt_box", "dt_box", "message"),
    [
        ([0, 0, -1, 2, 0], [0, 0, 1, 1, 0], "ground truth 0: a rotated box has a negative width"),
        ([0, 0, 1, 1, 0], [0, 0, 1, -2, 0], "detection 0: a rotated box has a negative height"),
        ([0, 0, 1, math.nan, 0], [0, 0, 1, 1, 0], "ground truth 0: a rotated box has a NaN"),
        (
            [0, 0, 1, 1, 0],
            [0, 0, 1, 1, math.inf],
            "detection 0: a rotated box has an infinite number",
        ),
        (
            [0, 0, 1, 1],
            [0, 0, 1, 1, 0],
            "ground truth 0: a rotated box has 5 numbers (cx, cy, w, h, angle) or 8 "
            "(four corners); got 4",
        ),
    ],
)
def test_what_is_no_box_is_refused_naming_the_record(gt_box, dt_box, message):
    with pytest.raises(ValueError) as error:
        _evaluate([_gt(gt_box)], [_dt(dt_box)])
    assert str(error.value) == message


def test_a_non_convex_quadrilateral_is_warned_about_and_taken_as_its_hull():
    bow_tie = [0, 0, 2, 2, 2, 0, 0, 2]
    with pytest.warns(UserWarning) as caught:
        ev = _evaluate([_gt(square(0, 0, 2))], [_dt(bow_tie), _dt(bow_tie)])
    assert [str(w.message) for w in caught] == [
        "detection 0 and 1 more: the corners of a rotated box do not trace a convex "
        "quadrilateral; evaluated as their convex hull"
    ]
    dets, _ = ev.per_instance(9, 0, 100)  # IoU threshold 0.95
    assert dets["iou"].tolist()[:1] == [1.0]


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        ({"angle_unit": "grad"}, "angle_unit must be one of degrees, radians; got 'grad'"),
        ({"angle_sense": "left"}, "angle_sense must be one of ccw, cw; got 'left'"),
    ],
)
def test_angle_keywords_are_checked(keywords, message):
    with pytest.raises(ValueError) as error:
        _evaluate([_gt([0, 0, 1, 1, 0])], [], **keywords)
    assert str(error.value) == message


def test_area_ranges_use_the_box_area_unless_given():
    gts = [
        _gt([0, 0, 10, 10, 33]),  # 100: small
        {**_gt(square(0, 0, 40)), "id": 2},  # 1600: medium
        {**_gt([0, 0, 10, 10, 0], area=5000), "id": 3},  # given: medium
    ]
    ev = _evaluate(gts, [])
    ignored = {}
    for area in (1, 2):  # small, medium
        _, gt = ev.per_instance(0, area, 100)
        ignored[area] = dict(zip(gt["gt_id"].tolist(), gt["ignore"].tolist()))
    assert ignored[1] == {1: False, 2: True, 3: True}
    assert ignored[2] == {1: True, 2: False, 3: False}


# ---- whole evaluations against pycocotools with a shapely computeIoU ----------------


def _dataset(seed, n_images=6, n_cats=3):
    rng = np.random.default_rng(seed)
    images = [{"id": i, "width": 640, "height": 480} for i in range(1, n_images + 1)]
    cats = [{"id": c, "name": f"c{c}"} for c in range(1, n_cats + 1)]
    gts, dts = [], []
    for image in images:
        for _ in range(rng.integers(0, 8)):
            cx, cy = rng.uniform(0, 400, 2)
            w, h = rng.uniform(4, 160, 2)
            angle = float(rng.choice([0, 90, -180, 360, rng.uniform(-720, 720)]))
            cat = int(rng.integers(1, n_cats + 1))
            crowd = int(rng.random() < 0.1)
            gts.append(
                {
                    "id": len(gts) + 1,
                    "image_id": image["id"],
                    "category_id": cat,
                    "bbox": [cx, cy, w, h, angle],
                    "area": w * h,
                    "iscrowd": crowd,
                }
            )
            for _ in range(rng.integers(0, 3)):
                jitter = rng.normal(0, 0.1, 5) * [w, h, w, h, 30]
                box = [cx, cy, w, h, angle] + jitter
                box[2:4] = np.abs(box[2:4])
                dts.append(
                    {
                        "image_id": image["id"],
                        "category_id": cat if rng.random() < 0.9 else int(rng.integers(1, 4)),
                        "bbox": [float(v) for v in box],
                        # ties: scores on a coarse grid
                        "score": float(np.round(rng.random(), 1)),
                    }
                )
        for _ in range(rng.integers(0, 3)):  # false positives
            box = [*rng.uniform(0, 400, 2), *rng.uniform(4, 100, 2), rng.uniform(-360, 360)]
            dts.append(
                {
                    "image_id": image["id"],
                    "category_id": int(rng.integers(1, n_cats + 1)),
                    "bbox": [float(v) for v in box],
                    "score": float(np.round(rng.random(), 1)),
                }
            )
    return {"images": images, "categories": cats, "annotations": gts}, dts


def _shapely_polygon(box):
    Polygon = pytest.importorskip("shapely.geometry").Polygon

    if len(box) == 8:
        return Polygon(np.reshape(box, (4, 2))).convex_hull
    cx, cy, w, h, angle = box
    # Counter-clockwise on screen (y down) is a negative turn in y-up terms.
    return Polygon(np.reshape(turned(cx, cy, w, h, -math.radians(angle)), (4, 2)))


def _reference_eval_class():
    pycocotools = pytest.importorskip("pycocotools.cocoeval")
    pytest.importorskip("shapely")

    class ShapelyRotatedEval(pycocotools.COCOeval):
        """pycocotools' COCOeval with a polygon IoU, as detectron2 subclasses it;
        crowds by intersection over the detection, as COCO treats them."""

        def computeIoU(self, imgId, catId):
            p = self.params
            if p.useCats:
                gt, dt = self._gts[imgId, catId], self._dts[imgId, catId]
            else:
                gt = [g for c in p.catIds for g in self._gts[imgId, c]]
                dt = [d for c in p.catIds for d in self._dts[imgId, c]]
            if len(gt) == 0 and len(dt) == 0:
                return []
            order = np.argsort([-d["score"] for d in dt], kind="mergesort")
            dt = [dt[i] for i in order][: p.maxDets[-1]]
            ious = np.zeros((len(dt), len(gt)))
            for i, d in enumerate(dt):
                a = _shapely_polygon(d["bbox"])
                for j, g in enumerate(gt):
                    b = _shapely_polygon(g["bbox"])
                    inter = a.intersection(b).area
                    union = a.area if g["iscrowd"] else a.area + b.area - inter
                    ious[i, j] = inter / union if union > 0 else 0
            return ious

    return ShapelyRotatedEval


def _reference(dataset, dts, use_cats):
    from pycocotools.coco import COCO as RefCOCO

    cls = _reference_eval_class()
    with contextlib.redirect_stdout(io.StringIO()):
        gt = RefCOCO()
        gt.dataset = json.loads(json.dumps(dataset))
        gt.createIndex()
        dt = RefCOCO()
        dt.dataset = {
            "images": dataset["images"],
            "categories": dataset["categories"],
            "annotations": [
                {**d, "id": i + 1, "iscrowd": 0, "area": _shapely_polygon(d["bbox"]).area}
                for i, d in enumerate(dts)
            ],
        }
        dt.createIndex()
        E = cls(gt, dt, "bbox")
        E.params.useCats = use_cats
        E.evaluate()
        E.accumulate()
        E.summarize()
    return E


def _ours(dataset, dts, use_cats, path=None):
    gt = COCO(path, verbose=False) if path else COCO(verbose=False)
    if not path:
        gt.dataset = json.loads(json.dumps(dataset))
        gt.createIndex()
    dt = gt.loadRes([dict(d) for d in dts])
    E = COCOeval(gt, dt, "rotated", verbose=False)
    E.params.useCats = use_cats
    E.evaluate()
    E.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        E.summarize()
    return E


def _assert_same(ours, ref):
    np.testing.assert_array_equal(ours.stats, ref.stats)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.eval[key], ref.eval[key], err_msg=key)


@pytest.mark.parametrize("use_cats", [1, 0])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_evaluation_equals_pycocotools_with_a_polygon_iou(seed, use_cats):
    dataset, dts = _dataset(seed)
    _assert_same(_ours(dataset, dts, use_cats), _reference(dataset, dts, use_cats))


def test_quadrilaterals_and_files_equal_the_reference(tmp_path):
    dataset, dts = _dataset(5)
    rng = np.random.default_rng(5)
    # Half the detections as their four corners (in either sense), area derived.
    for d in dts[::2]:
        corners = list(_shapely_polygon(d["bbox"]).exterior.coords)[:4]
        if rng.random() < 0.5:
            corners = corners[::-1]
        d["bbox"] = [float(v) for xy in corners for v in xy]
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(dataset))
    ref = _reference(dataset, dts, 1)
    ours = _ours(dataset, dts, 1, path=str(gt_path))
    _assert_same(ours, ref)
    # loadRes derived the hull's area; computeIoU (the Python road) agrees.
    key = next(k for k, v in ref.ious.items() if len(v))
    np.testing.assert_allclose(ours.ious[key], ref.ious[key], rtol=1e-12, atol=1e-15)
    # The command line reads the same files.
    dt_path = tmp_path / "dt.json"
    dt_path.write_text(json.dumps(dts))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = cli.main(
            ["eval", str(gt_path), str(dt_path), "--iou-type", "rotated", "--format", "json"]
        )
    assert status in (0, None)
    assert json.loads(out.getvalue())["summary"]["AP"] == ref.stats[0]


def test_angle_convention_reaches_the_drop_in():
    dataset, dts = _dataset(3)
    ref = _reference(dataset, dts, 1)
    flipped = [{**d, "bbox": [*d["bbox"][:4], -math.radians(d["bbox"][4])]} for d in dts]
    gt = COCO(verbose=False)
    gt.dataset = json.loads(json.dumps(dataset))
    for ann in gt.dataset["annotations"]:
        ann["bbox"][4] = -math.radians(ann["bbox"][4])
    gt.createIndex()
    E = COCOeval(gt, gt.loadRes(flipped), "rotated", verbose=False)
    E.params.angleUnit, E.params.angleSense = "radians", "cw"
    E.evaluate()
    E.accumulate()
    # Radians round the corners differently: equal up to IoUs at a threshold.
    np.testing.assert_allclose(E.eval["precision"], ref.eval["precision"], atol=1e-12)


def test_partials_and_per_instance_follow_the_run():
    dataset, dts = _dataset(4)
    gts = dataset["annotations"]

    def evaluator(images, ground_truth=gts):
        return tallyframe.Evaluator(
            ground_truth,
            [d for d in dts if d["image_id"] in images],
            img_ids=[1, 2, 3, 4, 5, 6],
            cat_ids=[1, 2, 3],
            iou_type="rotated",
        )

    whole = evaluator({1, 2, 3, 4, 5, 6})
    single = whole.run()
    merged = merge_partials(
        [evaluator({1, 2, 3}).partial([1, 2, 3]), evaluator({4, 5, 6}).partial([4, 5, 6])]
    )
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(merged[key], single[key])
    dets, _ = whole.per_instance(0, 0, 100)
    assert sorted(dets["dt_id"].tolist()) == list(range(1, len(dts) + 1))
    # The same shard over another ground truth (one box moved) does not merge.
    moved = json.loads(json.dumps(gts))
    moved[0]["bbox"][0] += 1
    with pytest.raises(ValueError, match="different ground truth"):
        merge_partials(
            [
                evaluator({1, 2, 3}).partial([1, 2, 3]),
                evaluator({4, 5, 6}, moved).partial([4, 5, 6]),
            ]
        )


def test_stores_of_four_number_boxes_are_refused(tmp_path):
    path = tmp_path / "gt.json"
    path.write_text(
        json.dumps(
            {
                "images": [{"id": 1, "width": 10, "height": 10}],
                "categories": [{"id": 1}],
                "annotations": [_gt([0, 0, 2, 2])],
            }
        )
    )
    store = _korrel.load_compact_bbox(str(path))[1]
    with pytest.raises(ValueError) as error:
        tallyframe.Evaluator(store, [], img_ids=[1], cat_ids=[1], iou_type="rotated")
    assert str(error.value) == (
        "iouType rotated: the ground truth's boxes have 4 numbers; a rotated box has 5 "
        "(cx, cy, w, h, angle) or 8 (four corners)"
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tallyframe.Evaluator(str(path), [], iou_type="bbox") is not None


# ---- files: read by the native store -------------------------------------------


def _files_of(tmp_path, dataset, dts):
    """The set written as files, with what the store must derive left out: the
    area of every third ground truth and every other detection, and every fourth
    box of both as its four corners."""
    dataset = json.loads(json.dumps(dataset))
    dts = json.loads(json.dumps(dts))
    for i, row in enumerate(dataset["annotations"] + dts):
        if i % 4 == 1:
            corners = list(_shapely_polygon(row["bbox"]).exterior.coords)[:4]
            row["bbox"] = [float(v) for xy in corners for v in xy]
    for a in dataset["annotations"][::3]:
        del a["area"]
    for i, d in enumerate(dts):
        if i % 2:
            d["area"] = 50.0 * i
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    gt_path.write_text(json.dumps(dataset))
    dt_path.write_text(json.dumps(dts))
    return str(gt_path), str(dt_path), dataset, dts


def _drop_in(gt_source, dt_source, use_cats):
    gt = COCO(gt_source, verbose=False)
    dt = gt.loadRes(dt_source)
    E = COCOeval(gt, dt, "rotated", verbose=False)
    E.params.useCats = use_cats
    E.params.areaRng = [[0, 1e10], [0, 900], [900, 6000], [6000, 1e10]]
    E.evaluate()
    E.accumulate()
    with contextlib.redirect_stdout(io.StringIO()):
        E.summarize()
    return E, gt, dt


@pytest.mark.parametrize("use_cats", [1, 0])
@pytest.mark.parametrize("seed", [0, 4])
def test_files_read_by_the_store_equal_the_dicts(tmp_path, seed, use_cats):
    gt_path, dt_path, dataset, dts = _files_of(tmp_path, *_dataset(seed, n_images=10))
    by_store, gt, dt = _drop_in(gt_path, dt_path, use_cats)
    assert gt.evaluation_store() is not None and dt.evaluation_store() is not None
    by_dicts, _, _ = _drop_in(dataset, dts, use_cats)
    _assert_same(by_store, by_dicts)
    np.testing.assert_equal(by_store.evalImgs, by_dicts.evalImgs)
    # The Evaluator reads the paths as stores too (its area ranges are the defaults:
    # compare the range of all areas).
    ev = tallyframe.Evaluator(gt_path, dt_path, iou_type="rotated", use_cats=bool(use_cats))
    np.testing.assert_array_equal(
        ev.run()["precision"][:, :, :, 0], by_dicts.eval["precision"][:, :, :, 0]
    )


def test_results_read_by_the_store_become_the_dicts_load_res_makes(tmp_path):
    gt_path, dt_path, dataset, dts = _files_of(tmp_path, *_dataset(1))
    gt = COCO(gt_path, verbose=False)
    from_file = gt.loadRes(dt_path).dataset["annotations"]
    from_list = gt.loadRes(dts).dataset["annotations"]
    assert from_file == from_list
    assert all("segmentation" not in a for a in from_file)


def test_store_refusals_name_the_record(tmp_path):
    # A store gives up a file of boxes that are no box; the dicts then name the record.
    gt_path, dt_path, dataset, dts = _files_of(tmp_path, *_dataset(2))
    dts[3]["bbox"] = [1.0, 2.0, -1.0, 4.0, 0.0]
    pathlib.Path(dt_path).write_text(json.dumps(dts))
    gt = COCO(gt_path, verbose=False)
    with pytest.raises(ValueError) as error:
        gt.loadRes(dt_path)
    assert str(error.value) == "box 3: a rotated box has a negative width"
    # Rotated boxes are no axis-aligned boxes, nor masks.
    store = _korrel.load_compact_bbox(gt_path)[1]
    for iou_type in ("bbox", "segm"):
        with pytest.raises(ValueError) as error:
            tallyframe.Evaluator(store, [], img_ids=[1], cat_ids=[1], iou_type=iou_type)
        assert str(error.value) == (
            f"iouType {iou_type}: the ground truth's boxes are rotated (5 or 8 numbers); "
            "evaluate them with iouType rotated"
        )


def test_the_store_warns_of_quadrilaterals_that_are_not_convex(tmp_path):
    bow_tie = [0, 0, 2, 2, 2, 0, 0, 2]
    path = tmp_path / "dt.json"
    path.write_text(json.dumps([_dt(square(5, 5, 2)), _dt(bow_tie), _dt(bow_tie)]))
    with pytest.warns(UserWarning) as caught:
        _evaluate([_gt(square(0, 0, 2))], str(path))
    assert [str(w.message) for w in caught] == [
        "detection 1 and 1 more: the corners of a rotated box do not trace a convex "
        "quadrilateral; evaluated as their convex hull"
    ]


def test_angle_options_need_the_rotated_iou_type(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["eval", "gt.json", "dt.json", "--angle-unit", "radians"])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == (
        "tallyframe eval: error: --angle-unit and --angle-sense are for --iou-type rotated"
    )


def test_distributed_coco_evaluator_takes_rotated_results():
    from tallyframe.distributed import coco_evaluator, coco_stats

    dataset, dts = _dataset(6)
    ref = _reference(dataset, dts, 1)
    run = coco_evaluator(dataset, dts, "rotated").run()
    np.testing.assert_array_equal(coco_stats(run, "rotated"), ref.stats)


def test_shards_read_with_other_angle_conventions_do_not_merge():
    # Upright boxes: both conventions give the same corners and ground-truth digest.
    gts = [_gt([5, 5, 4, 2, 0]), {**_gt([5, 5, 4, 2, 0]), "id": 2, "image_id": 2}]

    def shard(image, **keywords):
        dts = [{**_dt([5, 5, 4, 2, 0]), "image_id": image}]
        ev = tallyframe.Evaluator(
            gts, dts, img_ids=[1, 2], cat_ids=[1], iou_type="rotated", **keywords
        )
        return ev.partial([image])

    assert merge_partials([shard(1), shard(2)])["precision"][0, 0, 0, 0, -1] == 1.0
    with pytest.raises(ValueError) as error:
        merge_partials([shard(1), shard(2, angle_sense="cw")])
    assert str(error.value) == (
        "partial evaluations were made with different parameters (part 1 differs from part 0)"
    )


@pytest.mark.parametrize(
    ("name", "value", "message"),
    [
        ("angleUnit", "grad", "angleUnit must be one of degrees, radians; got 'grad'"),
        ("angleSense", None, "angleSense must be one of ccw, cw; got None"),
    ],
)
def test_drop_in_angle_parameters_are_checked(name, value, message):
    dataset, dts = _dataset(1)
    gt = COCO(verbose=False)
    gt.dataset = json.loads(json.dumps(dataset))
    gt.createIndex()
    E = COCOeval(gt, gt.loadRes(dts), "rotated", verbose=False)
    setattr(E.params, name, value)
    with pytest.raises(ValueError) as error:
        E.evaluate()
    assert str(error.value) == message


def test_a_subclass_road_equals_the_engine():
    class Overridden(COCOeval):
        def computeIoU(self, imgId, catId):
            return super().computeIoU(imgId, catId)

    dataset, dts = _dataset(2)
    results = []
    for cls in (COCOeval, Overridden):
        gt = COCO(verbose=False)
        gt.dataset = json.loads(json.dumps(dataset))
        gt.createIndex()
        E = cls(gt, gt.loadRes([dict(d) for d in dts]), "rotated", verbose=False)
        E.evaluate()
        E.accumulate()
        results.append(E)
    assert results[1].evaluator is None  # the Python road ran
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(results[1].eval[key], results[0].eval[key])
