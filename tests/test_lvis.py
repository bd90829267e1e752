"""tallyframe.lvis against lvis-api (a black-box peer) on real and randomised LVIS data."""

import contextlib
import io
import json
import os
import random

import numpy as np
import pytest

import tallyframe as tf
import tallyframe.lvis as tf_lvis
from tallyframe import _korrel
from tallyframe.lvis import LVIS, LVISEval, LVISResults, LVISResultsError


@pytest.fixture(scope="module")
def lvis_api():
    if not hasattr(np, "float"):
        np.float = float  # lvis-api still uses the alias NumPy 2 removed
    return pytest.importorskip("lvis")


def printed(evaluator):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        evaluator.print_results()
    return out.getvalue()


def peer_eval(lvis_api, gt_path, results, iou_type, max_dets=300):
    gt = lvis_api.LVIS(gt_path)
    if isinstance(results, list):
        results = json.loads(json.dumps(results))  # the peer adds keys to the dicts
    dt = lvis_api.LVISResults(gt, results, max_dets=max_dets)
    evaluator = lvis_api.LVISEval(gt, dt, iou_type)
    evaluator.run()
    return evaluator


def our_eval(gt_path, results, iou_type, max_dets=300):
    gt = LVIS(gt_path)
    evaluator = LVISEval(gt, LVISResults(gt, results, max_dets=max_dets), iou_type)
    evaluator.run()
    return evaluator


def assert_same(ours, peer):
    assert list(ours.results.items()) == list(peer.results.items())
    assert printed(ours) == printed(peer)
    assert ours.eval["counts"] == peer.eval["counts"]
    np.testing.assert_array_equal(ours.eval["precision"], peer.eval["precision"])
    np.testing.assert_array_equal(ours.eval["recall"], peer.eval["recall"])


# ---- the real 100-image LVIS sample

REFERENCE = {  # lvis-api 0.5.3 on the sample's synthetic results (its README)
    "bbox": (0.18716196317969228, 0.6999999999999998, 0.3113290862012721),
    "segm": (0.31460181040254276, 0.9999999999999998, 0.4763390045984466),
}


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_val_100_reference_numbers(lvis_val_100, iou_type):
    folder = lvis_val_100
    ours = our_eval(
        str(folder / "lvis_val_100.json"), str(folder / "lvis_results_synth_100.json"), iou_type
    )
    results = ours.get_results()
    assert (results["AP"], results["APr"], results["AR@300"]) == REFERENCE[iou_type]
    assert len(results) == 13 and ours.eval["precision"].shape == (10, 101, 1230, 4)


@pytest.mark.parametrize("iou_type, max_dets", [("bbox", 300), ("segm", 40), ("bbox", -1)])
def test_val_100_matches_peer(lvis_val_100, lvis_api, iou_type, max_dets):
    folder = lvis_val_100
    gt, res = str(folder / "lvis_val_100.json"), str(folder / "lvis_results_synth_100.json")
    assert_same(
        our_eval(gt, res, iou_type, max_dets), peer_eval(lvis_api, gt, res, iou_type, max_dets)
    )


def test_results_added_by_the_caller_print_as_the_peer_prints_them(lvis_val_100, lvis_api):
    folder = lvis_val_100
    gt, res = str(folder / "lvis_val_100.json"), str(folder / "lvis_results_synth_100.json")
    ours, peer = our_eval(gt, res, "bbox"), peer_eval(lvis_api, gt, res, "bbox")
    for evaluator in (ours, peer):
        evaluator.results["AP60"] = 0.25  # a number of the caller's own
        evaluator.results["ARr@300"] = 0.5
        evaluator.params.max_dets = 100  # after summarize(): the keys keep their cap
    assert printed(ours) == printed(peer)


# ---- randomised datasets shaped like LVIS v1


def polygon_of(rng, x, y, w, h):
    ring = []
    for k in range(8):
        angle = 2 * np.pi * k / 8
        r = rng.uniform(0.7, 1.0)
        ring += [
            round(x + w / 2 + r * w / 2 * np.cos(angle), 2),
            round(y + h / 2 + r * h / 2 * np.sin(angle), 2),
        ]
    return [ring]


def jitter(rng, box, amount):
    x, y, w, h = box
    return [
        round(x + rng.uniform(-amount, amount) * w, 2),
        round(y + rng.uniform(-amount, amount) * h, 2),
        round(max(1.0, w * rng.uniform(1 - amount, 1 + amount)), 2),
        round(max(1.0, h * rng.uniform(1 - amount, 1 + amount)), 2),
    ]


def rle_of(polygons, h, w):
    rle = tf.merge(tf.frPyObjects(polygons, h, w))
    return {"size": rle["size"], "counts": rle["counts"].decode()}


def synth_lvis(seed, n_images=12, n_cats=1203):
    """An LVIS-v1-shaped ground truth and results: three frequencies, categories
    that appear only in negative lists, negative and not-exhaustive lists, true
    positives, false positives in listed and unlisted categories, ties and images
    with more than 300 detections."""
    rng = random.Random(seed)
    cats = [
        {"id": c, "name": f"cat{c}", "frequency": rng.choice("rrcccfff")}
        for c in range(1, n_cats + 1)
    ]
    present = list(range(1, n_cats // 3))  # the rest occur in negative lists only
    images, anns, results = [], [], []
    for i in range(1, n_images + 1):
        h, w = rng.randint(200, 480), rng.randint(200, 640)
        pos = rng.sample(present, rng.randint(1, 6))
        neg = rng.sample(range(1, n_cats + 1), 8)
        neg = [c for c in neg if c not in pos]
        not_exhaustive = rng.sample(pos, rng.randint(0, min(2, len(pos))))
        images.append(
            {
                "id": i * 7,
                "height": h,
                "width": w,
                "neg_category_ids": neg,
                "not_exhaustive_category_ids": not_exhaustive,
            }
        )
        boxes = []
        for c in pos:
            for _ in range(rng.randint(1, 4)):
                bw, bh = rng.uniform(4, w / 2), rng.uniform(4, h / 2)
                box = [round(rng.uniform(0, w - bw), 2), round(rng.uniform(0, h - bh), 2)]
                box += [round(bw, 2), round(bh, 2)]
                ann = {
                    "id": len(anns) + 1,
                    "image_id": i * 7,
                    "category_id": c,
                    "bbox": box,
                    "area": round(bw * bh * 0.8, 3),
                    "segmentation": polygon_of(rng, *box),
                }
                if rng.random() < 0.03:
                    ann["ignore"] = 1
                if rng.random() < 0.03:
                    ann["iscrowd"] = 1  # LVIS has no crowd rule: an ordinary ground truth
                anns.append(ann)
                boxes.append((c, box))
        n_dets = rng.choice([20, 60, 150, 340, 420])

        def score():
            s = rng.random()
            return round(s, 2) if rng.random() < 0.5 else s

        def add(c, box):
            results.append(
                {
                    "image_id": i * 7,
                    "category_id": c,
                    "bbox": box,
                    "score": score(),
                    "segmentation": rle_of(polygon_of(rng, *box), h, w),
                }
            )

        for _ in range(n_dets):
            kind = rng.random()
            if kind < 0.45 and boxes:
                c, box = rng.choice(boxes)
                add(c, jitter(rng, box, 0.15))
            else:
                pool = pos + neg if kind < 0.8 else [rng.randint(1, n_cats)]
                c = rng.choice(pool)
                bw, bh = rng.uniform(4, w / 2), rng.uniform(4, h / 2)
                add(
                    c,
                    [round(rng.uniform(0, w - bw), 2), round(rng.uniform(0, h - bh), 2)]
                    + [round(bw, 2), round(bh, 2)],
                )
    rng.shuffle(results)
    gt = {"images": images, "annotations": anns, "categories": cats}
    return gt, results


@pytest.fixture(scope="module")
def synth(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lvis")
    out = {}
    for seed in (1, 2):
        gt, results = synth_lvis(seed)
        gt_path, res_path = folder / f"gt{seed}.json", folder / f"res{seed}.json"
        gt_path.write_text(json.dumps(gt))
        res_path.write_text(json.dumps(results))
        out[seed] = (str(gt_path), str(res_path), results)
    return out


@pytest.mark.parametrize(
    "seed, iou_type, max_dets",
    [
        (1, "bbox", 300),
        (1, "segm", 25),
        (1, "bbox", -1),
        (2, "segm", 300),
        (2, "bbox", 25),
        (2, "segm", -1),
    ],
)
def test_synthetic_matches_peer(synth, lvis_api, seed, iou_type, max_dets):
    gt, res, results = synth[seed]
    peer = peer_eval(lvis_api, gt, res, iou_type, max_dets)
    assert_same(our_eval(gt, res, iou_type, max_dets), peer)  # from the file
    listed = json.loads(json.dumps(results))
    with open(gt) as f:
        dataset = json.load(f)
    assert_same(our_eval(dataset, listed, iou_type, max_dets), peer)  # from Python objects


def test_gzip_files_read_as_the_plain_ones(synth, tmp_path):
    import gzip

    gt, res, _ = synth[1]
    zipped = []
    for path in (gt, res):
        target = tmp_path / (os.path.basename(path) + ".gz")
        with open(path, "rb") as plain, gzip.open(target, "wb") as packed:
            packed.write(plain.read())
        zipped.append(str(target))
    assert_same(our_eval(*zipped, "bbox"), our_eval(gt, res, "bbox"))


# ---- the native selection


def test_lvis_select_matches_lvis_annotations(synth):
    gt_path, res_path, _ = synth[1]
    gt = json.loads(open(gt_path).read())
    _, store = tf.load_compact_bbox(res_path, results=True)
    images = [img["id"] for img in gt["images"]]
    verified = {img["id"]: set(img["neg_category_ids"]) for img in gt["images"]}
    for ann in gt["annotations"]:
        verified[ann["image_id"]].add(ann["category_id"])
    cats = {c["id"] for c in gt["categories"]}
    for cap in (300, 7, None):
        selection = _korrel.lvis_select(store, images, cats, verified, cap)
        expected = store.lvis_annotations(images, cats, verified, cap)
        got = selection.annotations()
        assert sorted(got, key=lambda d: d["id"]) == sorted(expected, key=lambda d: d["id"])
        assert selection.count == len(expected)
        assert selection.positions.tolist() == [d["id"] - 1 for d in got]
        assert selection.store is store


def test_lvis_select_caps(write):
    rows = [  # file order; (image, category, score)
        (7, 1, 0.5),
        (7, 1, 0.9),
        (7, 2, 0.5),
        (8, 1, 0.7),
        (8, 2, 0.5),
        (8, 1, 0.5),
    ]
    path = write(
        json.dumps(
            [
                {"image_id": i, "category_id": c, "bbox": [0, 0, 1, 1], "score": s}
                for i, c, s in rows
            ]
        )
    )
    _, store = tf.load_compact_bbox(path, results=True)
    verified = {7: {1, 2}, 8: {1, 2}}

    def positions(*args, **kwargs):
        return _korrel.lvis_select(
            store, [7, 8], {1, 2}, verified, *args, **kwargs
        ).positions.tolist()

    assert positions() == [0, 1, 2, 3, 4, 5]
    assert positions(1) == [1, 3]
    assert positions(2) == [0, 1, 3, 4]  # ties keep file order
    assert positions(None, 1) == [1, 2]  # the best of each category over all images
    assert positions(None, 2) == [1, 2, 3, 4]
    assert _korrel.lvis_select(store, [8, 8], {1}, {8: {1, 2}}).positions.tolist() == [3, 5]
    assert _korrel.lvis_select(store, [7], {1, 2}, {7: {2}}, 2).positions.tolist() == []


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], [], set(), {}), TypeError, "'list' object cannot be converted to 'CompactBbox'"),
        (("GT", [], set(), {}), ValueError, "a results store is required"),
        (("DT", [], [1], {}), TypeError, "'list' object cannot be converted to 'set'"),
        (("DT", [], set(), {7: [1]}), TypeError, "'list' object cannot be converted to 'set'"),
        (("DT", [], set(), {}, -1), OverflowError, None),
    ],
)
def test_lvis_select_refuses(write, args, error, message):
    gt = write(
        json.dumps(
            {"annotations": [{"id": 1, "image_id": 7, "category_id": 1, "bbox": [0, 0, 1, 1]}]}
        ),
        "gt.json",
    )
    dt = write(json.dumps([{"image_id": 7, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 1}]))
    stores = {"GT": tf.load_compact_bbox(gt)[1], "DT": tf.load_compact_bbox(dt, results=True)[1]}
    args = tuple(stores.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as excinfo:
        _korrel.lvis_select(*args)
    if message is not None:
        assert str(excinfo.value) == message


# ---- the drop-in surface


def tiny_gt(write):
    images = [
        {
            "id": 1,
            "height": 100,
            "width": 100,
            "neg_category_ids": [2],
            "not_exhaustive_category_ids": [1],
        },
        {
            "id": 2,
            "height": 100,
            "width": 100,
            "neg_category_ids": [],
            "not_exhaustive_category_ids": [],
        },
    ]
    anns = [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400},
        {"id": 2, "image_id": 2, "category_id": 2, "bbox": [10, 10, 20, 20], "area": 400},
        {"id": 3, "image_id": 2, "category_id": 1, "bbox": [10, 10, 0, 0], "area": 0},
    ]
    for a in anns:
        x, y, w, h = a["bbox"]
        a["segmentation"] = [[x, y, x + w, y, x + w, y + h, x, y + h]]
    cats = [{"id": 1, "name": "a", "frequency": "f"}, {"id": 2, "name": "b", "frequency": "r"}]
    return write(json.dumps({"images": images, "annotations": anns, "categories": cats}), "gt.json")


def test_index_matches_peer(write, lvis_api):
    path = tiny_gt(write)
    ours, peer = LVIS(path), lvis_api.LVIS(path)
    for kwargs in [
        {},
        {"img_ids": [2]},
        {"cat_ids": [1]},
        {"img_ids": [2, 1], "cat_ids": [2, 1]},
        {"cat_ids": [1], "area_rng": [0, 400]},
        {"img_ids": [2, 2]},
        {"cat_ids": []},
    ]:
        assert ours.get_ann_ids(**kwargs) == peer.get_ann_ids(**kwargs), kwargs
    assert ours.get_ann_ids(area_rng=[-1, 500]) == [1, 2, 3]  # the peer fails here
    assert (ours.get_cat_ids(), ours.get_img_ids()) == (peer.get_cat_ids(), peer.get_img_ids())
    assert ours.load_anns([2, 1]) == peer.load_anns([2, 1])
    assert ours.load_cats(None) == peer.load_cats(None)
    assert ours.load_imgs([2]) == peer.load_imgs([2])
    assert ours.img_ann_map == peer.img_ann_map and ours.cat_img_map == peer.cat_img_map
    assert ours.ann_to_rle(ours.anns[1]) == peer.ann_to_rle(peer.anns[1])
    np.testing.assert_array_equal(ours.ann_to_mask(ours.anns[2]), peer.ann_to_mask(peer.anns[2]))

    results = [
        {"image_id": 2, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.1},
        {"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.2},
        {"image_id": 2, "category_id": 1, "bbox": [1, 1, 2, 2], "score": 0.3},
        {"image_id": 2, "category_id": 2, "bbox": [1, 1, 2, 3], "score": 0.3},
    ]
    res_path = write(json.dumps(results), "res.json")
    for max_dets in (300, 2, -1):
        expected = lvis_api.LVISResults(peer, json.loads(json.dumps(results)), max_dets)
        for source in (res_path, json.loads(json.dumps(results))):
            got = LVISResults(ours, source, max_dets)
            keys = ("id", "image_id", "category_id", "score", "area", "bbox")
            assert [[a[k] for k in keys] for a in got.dataset["annotations"]] == [
                [a[k] for k in keys] for a in expected.dataset["annotations"]
            ]
            assert got.cat_img_map == expected.cat_img_map
            assert got.get_top_results(2, 0.2) == [
                {k: a[k] for k in a if k != "segmentation"}
                for a in expected.get_top_results(2, 0.2)
            ]


def test_params_match_peer(write, lvis_api):
    path = tiny_gt(write)
    for iou_type in ("bbox", "segm"):
        ours = vars(LVISEval(path, [], iou_type).params)
        peer = vars(
            lvis_api.LVISEval(
                path,
                lvis_api.LVISResults(
                    path, [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 1}]
                ),
                iou_type,
            ).params
        )
        assert ours.keys() == peer.keys()
        for key, value in peer.items():
            np.testing.assert_array_equal(ours[key], value)
            assert type(ours[key]) is type(value), key


def test_unknown_images_are_named(write):
    gt = LVIS(tiny_gt(write))
    results = [
        {"image_id": i, "category_id": 1, "bbox": [0, 0, 1, 1], "score": 0.5} for i in (9, 1, 5, 9)
    ]
    message = (
        "Results do not correspond to current LVIS set: 2 image ids are not in the ground "
        "truth: 5, 9"
    )
    for source in (results, write(json.dumps(results), "res.json")):
        with pytest.raises(LVISResultsError) as excinfo:
            LVISResults(gt, source)
        assert str(excinfo.value) == message
        assert isinstance(excinfo.value, AssertionError)  # what lvis-api raises


NOT_INTEGERS = "Results do not correspond to current LVIS set: image ids must be integers; got "


@pytest.mark.parametrize(
    "image_ids, shown",
    [
        (["1"], "'1'"),
        ([1.5, 2], "1.5"),
        ([1, "2", 2.5, "2", 1.0], "'2', 2.5"),
        ([None, 1], "None"),
        ([str(i) for i in range(12)], ", ".join(f"'{i}'" for i in range(10)) + ", ..."),
    ],
)
def test_image_ids_that_are_not_integers_are_refused(write, lvis_api, image_ids, shown):
    """They name no image of an LVIS ground truth (lvis-api asserts as much)."""
    path = tiny_gt(write)
    gt = LVIS(path)
    results = [
        {"image_id": i, "category_id": 1, "bbox": [10, 10, 20, 20], "score": 0.5} for i in image_ids
    ]
    for source in (results, write(json.dumps(results), "res.json")):
        with pytest.raises(LVISResultsError) as excinfo:
            LVISResults(gt, source)
        assert str(excinfo.value) == NOT_INTEGERS + shown
    with pytest.raises(AssertionError):
        lvis_api.LVISResults(lvis_api.LVIS(path), json.loads(json.dumps(results)))


@pytest.mark.parametrize("iou_type, road", [("bbox", "list"), ("bbox", "file"), ("segm", "list")])
def test_val_100_with_float_image_ids_matches_peer(lvis_val_100, lvis_api, write, iou_type, road):
    """JSON writers that emit every number as a float: 1.0 is image 1."""
    folder = lvis_val_100
    gt = str(folder / "lvis_val_100.json")
    results = json.loads((folder / "lvis_results_synth_100.json").read_text())
    for r in results:
        r["image_id"] = float(r["image_id"])
    source = results if road == "list" else write(json.dumps(results), "res.json")
    assert_same(our_eval(gt, source, iou_type), peer_eval(lvis_api, gt, results, iou_type))


def test_lifecycle(write, capsys):
    gt = LVIS(tiny_gt(write))
    evaluator = LVISEval(gt, [], "bbox")  # lvis-api fails on an empty list
    evaluator.print_results()
    assert capsys.readouterr().out == "" and evaluator.get_results() == {}
    with pytest.raises(RuntimeError, match=r"Please run accumulate\(\) first."):
        evaluator.summarize()
    with pytest.raises(RuntimeError, match=r"Please run evaluate\(\) first."):
        evaluator.accumulate()
    evaluator.run()
    assert evaluator.results["AP"] == 0 and evaluator.results["APc"] == -1
    with pytest.raises(ValueError, match="iou_type: keypoints is not supported."):
        LVISEval(gt, [], "keypoints")


# ---- extensions


def test_boundary_with_a_wide_band_is_segm(synth):
    gt, res, _ = synth[2]
    segm = our_eval(gt, res, "segm")
    ours = LVIS(gt)
    boundary = LVISEval(ours, LVISResults(ours, res), "boundary")
    boundary.params.dilation_ratio = 10.0  # the band covers whole masks
    boundary.run()
    assert list(boundary.results.items()) == list(segm.results.items())
    boundary.params.dilation_ratio = 0.02
    boundary.run()
    assert boundary.results["AP"] < segm.results["AP"]


def test_ap_fixed_matches_peer_on_capped_results(synth, lvis_api):
    gt, res, results = synth[1]
    cap = 25  # binds for the busiest categories of this small set
    ranked = sorted(range(len(results)), key=lambda i: -results[i]["score"])
    kept, per_cat = set(), {}
    for i in ranked:  # the best `cap` of each category, ties in file order
        c = results[i]["category_id"]
        if per_cat.get(c, 0) < cap:
            per_cat[c] = per_cat.get(c, 0) + 1
            kept.add(i)
    capped = [results[i] for i in sorted(kept)]
    peer = peer_eval(lvis_api, gt, capped, "bbox", max_dets=-1)
    for source in (res, json.loads(json.dumps(results))):
        ours = LVISEval(gt, source, "bbox", max_dets_per_cat=cap)
        ours.run()
        assert_same(ours, peer)


def test_file_results_build_no_object_per_detection(write):
    tracemalloc = pytest.importorskip("tracemalloc")
    rng = np.random.default_rng(3)
    images = [
        {
            "id": i,
            "height": 300,
            "width": 300,
            "neg_category_ids": [3],
            "not_exhaustive_category_ids": [2],
        }
        for i in range(1, 41)
    ]
    anns = [
        {
            "id": k + 1,
            "image_id": k % 40 + 1,
            "category_id": k % 2 + 1,
            "bbox": [10.0, 10.0, 50.0, 40.0],
            "area": 2000.0,
        }
        for k in range(200)
    ]
    cats = [{"id": c, "name": str(c), "frequency": "rcf"[c - 1]} for c in (1, 2, 3)]
    gt = LVIS(
        write(json.dumps({"images": images, "annotations": anns, "categories": cats}), "gt.json")
    )

    def peak(per_image):
        n = 40 * per_image
        boxes = np.round(rng.uniform(0, 100, (n, 4)), 2).tolist()
        results = [
            {
                "image_id": k % 40 + 1,
                "category_id": int(k % 3) + 1,
                "bbox": boxes[k],
                "score": round(float(s), 3),
            }
            for k, s in enumerate(rng.uniform(size=n))
        ]
        path = write(json.dumps(results), f"res{per_image}.json")
        del results, boxes
        tracemalloc.start()
        try:
            evaluator = LVISEval(gt, LVISResults(gt, path), "bbox")
            evaluator.run()
            assert evaluator.results["AP"] > 0
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    small, large = peak(50), peak(250)  # 2,000 and 10,000 detections
    assert large - small < 8_000 * 16  # a dict per detection would take over 100 bytes each


def assert_same_eval_imgs(ours, peer):
    assert len(ours) == len(peer)
    for mine, theirs in zip(ours, peer):
        assert (mine is None) == (theirs is None)
        if mine is None:
            continue
        assert list(mine) == list(theirs)
        for key, value in theirs.items():
            if isinstance(value, np.ndarray):
                assert mine[key].dtype == value.dtype, key
                np.testing.assert_array_equal(mine[key], value.reshape(mine[key].shape))
            else:
                assert mine[key] == value and type(mine[key]) is type(value), key


@pytest.mark.parametrize("max_dets", [300, 25])
def test_eval_imgs_match_peer(synth, lvis_api, max_dets):
    gt, res, results = synth[2]
    peer = peer_eval(lvis_api, gt, res, "bbox", max_dets)
    for source in (res, json.loads(json.dumps(results))):
        ours = our_eval(gt, source, "bbox", max_dets)
        assert_same_eval_imgs(ours.eval_imgs, peer.eval_imgs)


def test_mask_results_without_boxes_match_peer(synth, lvis_api, write):
    gt, _, results = synth[2]
    boxless = [{k: v for k, v in r.items() if k != "bbox"} for r in results]
    peer = peer_eval(lvis_api, gt, boxless, "segm")
    for source in (write(json.dumps(boxless), "boxless.json"), json.loads(json.dumps(boxless))):
        assert_same(our_eval(gt, source, "segm"), peer)


def test_lvis_ground_truth(write):
    anns = [
        {"id": 1, "image_id": 7, "category_id": 1, "bbox": [0, 0, 1, 1], "ignore": 1},
        {"id": 2, "image_id": 7, "category_id": 2, "bbox": [0, 0, 1, 1]},
        {"id": 3, "image_id": 9, "category_id": 1, "bbox": [0, 0, 1, 1], "ignore": 0},
        {"id": 4, "image_id": 8, "category_id": 1, "bbox": [0, 0, 1, 1], "ignore": True},
        {"id": 5, "image_id": 7, "category_id": 3, "bbox": [0, 0, 1, 1], "ignore": [1]},
    ]
    _, store = tf.load_compact_bbox(write(json.dumps({"annotations": anns})))
    verified, ignore = _korrel.lvis_ground_truth(store, [7, 9, 5], [1, 3])
    assert verified == {7: {1, 3}, 9: {1}, 5: set()}
    assert ignore == [True, False, True]  # annotations 1, 3 and 5: the rows an Evaluator reads
    assert _korrel.lvis_ground_truth(store, [7], []) == ({7: set()}, [])
    with pytest.raises(ValueError, match="a ground-truth store is required"):
        _korrel.lvis_ground_truth(
            tf.load_compact_bbox(write("[]", "r.json"), results=True)[1], [], []
        )


def test_changed_params_match_peer(synth, lvis_api):
    gt, res, _ = synth[1]
    with open(gt) as f:
        dataset = json.load(f)
    img_ids = [img["id"] for img in dataset["images"]][::2]
    cat_ids = sorted({a["category_id"] for a in dataset["annotations"]})[::3] + [1200, 1201]

    def run(module, gt_path):
        gt_ = module.LVIS(gt_path)
        evaluator = module.LVISEval(gt_, module.LVISResults(gt_, res), "bbox")
        evaluator.params.img_ids = img_ids[::-1]  # unsorted, as a user may set them
        evaluator.params.cat_ids = cat_ids
        evaluator.params.max_dets = 100  # names the recall keys only
        evaluator.params.iou_thrs = np.array([0.5, 0.6, 0.75])
        evaluator.run()
        return evaluator

    ours, peer = run(tf_lvis, gt), run(lvis_api, gt)
    assert list(ours.results) == list(peer.results) and "AR@100" in ours.results
    assert_same(ours, peer)
