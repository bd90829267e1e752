"""The drop-in driven the way frameworks drive pycocotools (a black box): records
assigned between evaluate() and accumulate(), members read in a framework's
order, warnings on input that evaluates but most likely not as meant, and
results that serialise."""

import contextlib
import copy
import io
import json

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe.coco import COCO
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
