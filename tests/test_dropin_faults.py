"""The drop-in driven the way frameworks drive pycocotools (a black box): records
assigned between evaluate() and accumulate(), members read in a framework's
order, warnings on input that evaluates but most likely not as meant, and
results that serialise."""

import contextlib
import copy
import io
import json
import pathlib
import warnings

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe.coco import COCO, InputWarning
from tallyframe.cocoeval import COCOeval

pytest.importorskip("pycocotools")
from pycocotools.coco import COCO as PeerCOCO  # noqa: E402
from pycocotools.cocoeval import COCOeval as PeerCOCOeval  # noqa: E402

DATASETS = {"bbox": ch.random_box_dataset, "segm": ch.random_mask_dataset}
PEERS = {"ours": (COCO, COCOeval), "pycocotools": (PeerCOCO, PeerCOCOeval)}


def ground_truth(coco_cls, gt):
    coco = coco_cls()
    coco.dataset = copy.deepcopy(gt)
    coco.createIndex()
    return coco


# ---- Per-batch evaluation merged before accumulate(), as torchvision's references do


def evaluate_by_hand(E):
    """The older scripts: their own loop over _prepare, computeIoU and evaluateImg."""
    p = E.params
    p.imgIds = list(np.unique(p.imgIds))
    p.catIds = list(np.unique(p.catIds))
    p.maxDets = sorted(p.maxDets)
    E.params = p
    E._prepare()
    E.ious = {(i, c): E.computeIoU(i, c) for i in p.imgIds for c in p.catIds}
    records = [
        E.evaluateImg(i, c, a, p.maxDets[-1]) for c in p.catIds for a in p.areaRng for i in p.imgIds
    ]
    E._paramsEval = copy.deepcopy(E.params)
    return p.imgIds, np.asarray(records).reshape(len(p.catIds), len(p.areaRng), len(p.imgIds))


def evaluate_then_reshape(E):
    """The current scripts: evaluate(), then the records reshaped to (K, A, I)."""
    E.evaluate()
    p = E.params
    return p.imgIds, np.asarray(E.evalImgs).reshape(-1, len(p.areaRng), len(p.imgIds))


def per_batch_stats(peer, gt, results, iou_type, batch, generation):
    coco_cls, eval_cls = PEERS[peer]
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = ground_truth(coco_cls, gt)
        E = eval_cls(coco_gt, iouType=iou_type)
        image_ids, parts = [], []
        all_ids = sorted(coco_gt.getImgIds())
        for start in range(0, len(all_ids), batch):
            ids = all_ids[start : start + batch]
            chosen = set(ids)
            batch_results = [r for r in copy.deepcopy(results) if r["image_id"] in chosen]
            E.cocoDt = coco_gt.loadRes(batch_results) if batch_results else coco_cls()
            E.params.imgIds = list(ids)
            ids, records = generation(E)
            image_ids.extend(ids)
            parts.append(records)
        merged_ids, index = np.unique(image_ids, return_index=True)
        E.evalImgs = list(np.concatenate(parts, 2)[..., index].flatten())
        E.params.imgIds = list(merged_ids)
        E._paramsEval = copy.deepcopy(E.params)
        E.accumulate()
        E.summarize()
    return E.stats.tolist()


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("generation", [evaluate_by_hand, evaluate_then_reshape])
def test_per_batch_records_are_what_accumulate_reads(iou_type, generation):
    gt, results = DATASETS[iou_type](3)
    ours = per_batch_stats("ours", gt, results, iou_type, 4, generation)
    peer = per_batch_stats("pycocotools", gt, results, iou_type, 4, generation)
    assert ours == peer
    with contextlib.redirect_stdout(io.StringIO()):
        whole = COCOeval(ground_truth(COCO, gt), ground_truth(COCO, gt).loadRes(results), iou_type)
        whole.evaluate()
        whole.accumulate()
        whole.summarize()
    np.testing.assert_allclose(ours, whole.stats, rtol=0, atol=1e-12)


def drop_in_place(records, image_id):
    for n, record in enumerate(records):
        if record is not None and record["image_id"] == image_id:
            records[n] = None


def drop_by_assignment(E, image_id):
    E.evalImgs = [None if r is not None and r["image_id"] == image_id else r for r in E.evalImgs]


@pytest.mark.parametrize(
    "edit",
    [lambda E: drop_in_place(E.evalImgs, 7), lambda E: drop_by_assignment(E, 7)],
    ids=["in place", "assigned"],
)
def test_edited_records_are_what_accumulate_reads(edit):
    gt, results = ch.random_box_dataset(3)
    stats = {}
    for peer, (coco_cls, eval_cls) in PEERS.items():
        with contextlib.redirect_stdout(io.StringIO()):
            coco_gt = ground_truth(coco_cls, gt)
            E = eval_cls(coco_gt, coco_gt.loadRes(copy.deepcopy(results)), "bbox")
            E.evaluate()
            edit(E)
            E.accumulate()
            E.summarize()
        stats[peer] = E.stats.tolist()
    assert stats["ours"] == stats["pycocotools"]


# ---- Members read after a native evaluate()


def torchmetrics_order(peer, gt, results, iou_type, read):
    """evaluate, accumulate, summarize, then one lazily built member, then eval."""
    coco_cls, eval_cls = PEERS[peer]
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = ground_truth(coco_cls, gt)
        E = eval_cls(coco_gt, coco_gt.loadRes(copy.deepcopy(results)), iou_type)
        E.evaluate()
        E.accumulate()
        E.summarize()
    member = getattr(E, read)
    return E, member


def filled(member):
    return {key for key, value in member.items() if len(value)}


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("read", ["ious", "_gts", "_dts"])
def test_reading_lazy_members_keeps_eval_and_records(iou_type, read):
    gt, results = DATASETS[iou_type](5)
    ours, our_member = torchmetrics_order("ours", gt, results, iou_type, read)
    peer, peer_member = torchmetrics_order("pycocotools", gt, results, iou_type, read)
    # pycocotools' defaultdicts also gain an empty entry for every pair looked up
    assert filled(our_member) == filled(peer_member)
    for name in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.eval[name], peer.eval[name], err_msg=name)
    assert len(ours.evalImgs) == len(peer.evalImgs)
    assert [r is None for r in ours.evalImgs] == [r is None for r in peer.evalImgs]
    ours.accumulate()  # from the engine's run, as before the read
    np.testing.assert_array_equal(ours.eval["precision"], peer.eval["precision"])


# ---- Results that serialise


def test_per_category_is_plain_python():
    gt, results = ch.random_box_dataset(3)
    with contextlib.redirect_stdout(io.StringIO()):
        coco_gt = ground_truth(COCO, gt)
        E = COCOeval(coco_gt, coco_gt.loadRes(results), "bbox")
        E.evaluate()
        E.accumulate()
    table = E.per_category()
    assert [type(key) for key in table] == [int] * len(gt["categories"])
    assert {type(v) for row in table.values() for k, v in row.items() if k != "name"} == {float}
    back = json.loads(json.dumps(table))
    assert back == {str(key): row for key, row in table.items()}


# ---- Warnings on input that evaluates, most likely not as meant

BOXES = {1: [[40, 30, 30, 25], [50, 40, 20, 20]], 2: [[30, 30, 20, 20]]}


def boxes_gt(keypoints=False):
    """Two images, three boxes with their polygons (and keypoints if asked)."""
    gt = {
        "images": [{"id": 1, "width": 100, "height": 80}, {"id": 2, "width": 60, "height": 60}],
        "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
        "annotations": [],
    }
    for image_id, boxes in BOXES.items():
        for x, y, w, h in boxes:
            ann = {
                "id": len(gt["annotations"]) + 1,
                "image_id": image_id,
                "category_id": 1 + len(gt["annotations"]) % 2,
                "bbox": [x, y, w, h],
                "area": w * h,
                "iscrowd": 0,
                "segmentation": [[x, y, x, y + h, x + w, y + h, x + w, y]],
            }
            if keypoints:
                ann["keypoints"] = [x + 1, y + 1, 2] * 17
                ann["num_keypoints"] = 17
            gt["annotations"].append(ann)
    return gt


def box_results(corners=False, category=None):
    out = []
    for ann in boxes_gt()["annotations"]:
        x, y, w, h = ann["bbox"]
        out.append(
            {
                "image_id": ann["image_id"],
                "category_id": ann["category_id"] if category is None else category(ann["id"]),
                "bbox": [x, y, x + w, y + h] if corners else [x + 1, y, w, h],
                "score": 0.5 + ann["id"] / 10,
            }
        )
    return out


CATEGORIES = (
    "loadRes: {} of 3 results have category ids that are not among the ground truth's "
    "categories: {}; evaluation by category never matches them. Map the model's labels to "
    "the ground truth's category ids"
)
CORNERS = (
    "loadRes: 3 of 3 boxes checked run past their image's edge as [x, y, width, height] but "
    "fit inside it as corners [x1, y1, x2, y2]; COCO boxes are [x, y, width, height] "
    "(width = x2 - x1, height = y2 - y1)"
)
MASKS = (
    "{} evaluation: 3 of 3 results have no segmentation, so each is evaluated as its box made "
    "a polygon, as pycocotools does; give the results masks, or evaluate them with iouType "
    "'bbox'"
)
NO_KEYPOINTS = (
    "keypoints evaluation: no ground-truth annotation of the evaluated images has keypoints, "
    "so every one is ignored and every number is -1; evaluate against a ground truth with "
    "keypoints (a person_keypoints file)"
)


def keypoint_results():
    return [
        {"image_id": 1, "category_id": 1, "keypoints": [45, 35, 1] * 17, "score": 0.9},
        {"image_id": 2, "category_id": 2, "keypoints": [35, 35, 1] * 17, "score": 0.8},
    ]


def run_warned(peer, gt, results, iou_type, write=None, repeat=1):
    """(InputWarning messages, stats) of loadRes (from a file when ``write`` is
    given), then ``repeat`` evaluations; pycocotools warns nothing."""
    coco_cls, eval_cls = PEERS[peer]
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        coco_gt = ground_truth(coco_cls, gt)
        source = write(json.dumps(results), "results.json") if write else copy.deepcopy(results)
        E = eval_cls(coco_gt, coco_gt.loadRes(source), iou_type)
        for _ in range(repeat):
            E.evaluate()
        E.accumulate()
        E.summarize()
    messages = [str(w.message) for w in caught if issubclass(w.category, InputWarning)]
    return messages, E.stats.tolist()


WARNED = [
    (
        "unknown categories",
        boxes_gt(),
        box_results(category=lambda n: {1: 0, 2: 7}.get(n, 1)),
        "bbox",
        [CATEGORIES.format(2, "0, 7")],
    ),
    (
        "many unknown",
        boxes_gt(),
        box_results(category=lambda n: n + 10),
        "bbox",
        [CATEGORIES.format(3, "11, 12, 13")],
    ),
    ("corners", boxes_gt(), box_results(corners=True), "bbox", [CORNERS]),
    ("segm of boxes", boxes_gt(), box_results(), "segm", [MASKS.format("segm")]),
    ("boundary of boxes", boxes_gt(), box_results(), "boundary", [MASKS.format("boundary")]),
    ("keypoints without", boxes_gt(), keypoint_results(), "keypoints", [NO_KEYPOINTS]),
    ("clean boxes", boxes_gt(), box_results(), "bbox", []),
    ("clean keypoints", boxes_gt(keypoints=True), keypoint_results(), "keypoints", []),
]


@pytest.mark.parametrize("road", ["dicts", "file"])
@pytest.mark.parametrize(
    ("gt", "results", "iou_type", "expected"),
    [case[1:] for case in WARNED],
    ids=[case[0] for case in WARNED],
)
def test_input_warnings_name_the_mistake_and_keep_the_numbers(
    road, gt, results, iou_type, expected, write
):
    messages, stats = run_warned(
        "ours", gt, results, iou_type, write if road == "file" else None, repeat=2
    )
    assert messages == expected
    if expected == [NO_KEYPOINTS]:  # pycocotools fails on "num_keypoints"
        assert stats == [-1.0] * 10
    elif iou_type != "boundary":
        assert stats == run_warned("pycocotools", gt, results, iou_type)[1]


def test_many_unknown_categories_are_listed_in_part():
    gt = boxes_gt()
    results = [dict(r, category_id=c) for r in box_results() for c in range(20, 32)]
    messages, _ = run_warned("ours", gt, results[:36], "bbox")
    expected = (
        "loadRes: 36 of 36 results have category ids that are not among the ground truth's "
        "categories: 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, ... (12 ids); evaluation by "
        "category never matches them. Map the model's labels to the ground truth's category ids"
    )
    assert messages == [expected]


SAMPLES = [
    ("demo", "sample_instances.json", "sample_results.json", "bbox"),
    ("demo", "sample_instances.json", "sample_results.json", "segm"),
    ("demo", "sample_instances.json", "sample_results.json", "boundary"),
    ("val2014", "instances_val2014_100.json", "instances_val2014_fakebbox100_results.json", "bbox"),
    ("val2014", "instances_val2014_100.json", "instances_val2014_fakesegm100_results.json", "segm"),
    ("val2014", "keypoints_gt_small.json", "keypoints_dt_small.json", "keypoints"),
]


@pytest.mark.parametrize("road", ["dicts", "file"])
@pytest.mark.parametrize(("where", "gt_name", "results_name", "iou_type"), SAMPLES)
def test_samples_warn_nothing(road, where, gt_name, results_name, iou_type, request):
    import tallyframe

    if where == "demo":
        folder = pathlib.Path(tallyframe.__file__).parent / "data"
    else:
        folder = request.getfixturevalue("third_party") / "coco-val2014-100"
    results = str(folder / results_name)
    if road == "dicts":
        results = json.loads(pathlib.Path(results).read_text())
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("error", InputWarning)
        coco_gt = COCO(str(folder / gt_name))
        E = COCOeval(coco_gt, coco_gt.loadRes(results), iou_type)
        E.evaluate()
        E.accumulate()
    assert E.eval["precision"].max() > 0
