"""tallyframe.cocoeval against pycocotools (a black box): the same stats, eval
arrays, evalImgs and printed lines for the same script."""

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

DATASETS = {
    "bbox": ch.random_box_dataset,
    "segm": ch.random_mask_dataset,
    "keypoints": ch.random_keypoint_dataset,
}


def script(coco_cls, eval_cls, gt, results, iou_type, setup=None):
    """A user's evaluation script; returns (COCOeval, printed lines without timings)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        coco_gt = coco_cls()
        coco_gt.dataset = copy.deepcopy(gt)
        coco_gt.createIndex()
        coco_dt = coco_gt.loadRes(copy.deepcopy(results))
        evaluator = eval_cls(coco_gt, coco_dt, iou_type)
        if setup:
            setup(evaluator.params)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    return evaluator, [line for line in out.getvalue().splitlines() if "(t=" not in line]


def assert_same_eval_imgs(ours, peer):
    assert len(ours) == len(peer)
    for mine, theirs in zip(ours, peer):
        if theirs is None:
            assert mine is None
            continue
        assert mine.keys() == theirs.keys()
        for key, value in theirs.items():
            if isinstance(value, np.ndarray):
                assert mine[key].dtype == value.dtype, key
                np.testing.assert_array_equal(mine[key], value, err_msg=key)
            else:
                assert mine[key] == value, key


def assert_parity(gt, results, iou_type, setup=None):
    peer, peer_lines = script(PeerCOCO, PeerCOCOeval, gt, results, iou_type, setup)
    ours, our_lines = script(COCO, COCOeval, gt, results, iou_type, setup)
    assert our_lines == peer_lines
    assert ours.stats.tolist() == peer.stats.tolist()
    assert ours.eval["counts"] == peer.eval["counts"]
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.eval[key], peer.eval[key], err_msg=key)
    assert_same_eval_imgs(ours.evalImgs, peer.evalImgs)
    assert list(ours.params.imgIds) == list(peer.params.imgIds)
    return ours, peer


def use_cats_off(p):
    p.useCats = 0


def image_subset(p):
    p.imgIds = p.imgIds[::3] + p.imgIds[:2]  # repeats and order are normalised away


def category_subset(p):
    p.catIds = p.catIds[1:3]


@pytest.mark.parametrize("iou_type", ["bbox", "segm", "keypoints"])
@pytest.mark.parametrize("seed", [1, 2])
def test_default_parameters(iou_type, seed):
    gt, results = DATASETS[iou_type](seed)
    assert_parity(gt, results, iou_type)


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("setup", [use_cats_off, image_subset, category_subset])
def test_parameter_subsets(iou_type, setup):
    gt, results = DATASETS[iou_type](5)
    assert_parity(gt, results, iou_type, setup)


def test_keypoint_image_subset():
    gt, results = ch.random_keypoint_dataset(4)
    assert_parity(gt, results, "keypoints", image_subset)


def test_ious_match_reference():
    gt, results = ch.random_box_dataset(2, images=12)
    peer, _ = script(PeerCOCO, PeerCOCOeval, gt, results, "bbox")
    ours, _ = script(COCO, COCOeval, gt, results, "bbox")
    assert ours.ious.keys() == peer.ious.keys()
    for key, value in peer.ious.items():
        np.testing.assert_array_equal(np.asarray(ours.ious[key]), np.asarray(value))


def load_val2014(folder, kind):
    gt = json.loads((folder / "instances_val2014_100.json").read_text())
    results = json.loads((folder / f"instances_val2014_fake{kind}100_results.json").read_text())
    return gt, results


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_val2014_sample(val2014, iou_type):
    gt, results = load_val2014(val2014, iou_type)
    ours, _ = assert_parity(gt, results, iou_type)
    if iou_type == "bbox":
        assert round(ours.stats[0], 4) == 0.5046


def test_val2014_keypoints(val2014):
    folder = val2014
    gt = json.loads((folder / "keypoints_gt_small.json").read_text())
    results = json.loads((folder / "keypoints_dt_small.json").read_text())
    assert_parity(gt, results, "keypoints")


def test_val2014_from_files(val2014):
    """The script of the README, with paths, against the reference."""
    folder = val2014
    gt_path = str(folder / "instances_val2014_100.json")
    dt_path = str(folder / "instances_val2014_fakebbox100_results.json")
    printed = []
    for coco_cls, eval_cls in ((PeerCOCO, PeerCOCOeval), (COCO, COCOeval)):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            gt = coco_cls(gt_path)
            dt = gt.loadRes(dt_path)
            evaluator = eval_cls(gt, dt, "bbox")
            evaluator.params.imgIds = sorted(gt.getImgIds())
            evaluator.evaluate()
            evaluator.accumulate()
            evaluator.summarize()
        printed.append([line for line in out.getvalue().splitlines() if "t=" not in line])
    assert printed[0] == printed[1]


@pytest.mark.parametrize("form", ["path", "list", "array"])
def test_load_res_forms_give_reference_annotations(tmp_path, form):
    gt, results = ch.random_box_dataset(3, images=10)
    if form == "path":
        path = tmp_path / "results.json"
        path.write_text(json.dumps(results))
        source = lambda: str(path)  # noqa: E731
    elif form == "list":
        source = lambda: copy.deepcopy(results)  # noqa: E731
    else:
        array = np.array(
            [[r["image_id"], *r["bbox"], r["score"], r["category_id"]] for r in results]
        )
        source = lambda: array  # noqa: E731
    with contextlib.redirect_stdout(io.StringIO()):
        peer = PeerCOCO()
        peer.dataset = copy.deepcopy(gt)
        peer.createIndex()
        ours = COCO(copy.deepcopy(gt))
        peer_res, our_res = peer.loadRes(source()), ours.loadRes(source())
    assert our_res.anns == peer_res.anns
    assert our_res.dataset.keys() == peer_res.dataset.keys()
    assert our_res.dataset["images"] == peer_res.dataset["images"]


@pytest.mark.parametrize(
    "record",
    [
        # segm and keypoint results carrying a box take the box branch: area w * h
        {
            "segmentation": {"size": [20, 30], "counts": b"Y11c01O1O1O1O1O1O1^<"},
            "bbox": [0, 0, 1, 1],
        },
        {"segmentation": {"size": [20, 30], "counts": b"Y11c01O1O1O1O1O1O1^<"}},
        {"keypoints": [10, 10, 2, 20, 15, 1, 0, 0, 0]},
        {"keypoints": [10, 10, 2, 20, 15, 1, 0, 0, 0], "bbox": [1, 2, 3, 4]},
    ],
)
def test_load_res_branches_match_reference(record):
    gt = {
        "images": [{"id": 1, "height": 20, "width": 30}],
        "categories": [{"id": 1, "name": "a"}],
        "annotations": [],
    }
    results = [dict(record, image_id=1, category_id=1, score=0.5) for _ in range(2)]
    with contextlib.redirect_stdout(io.StringIO()):
        peer = PeerCOCO()
        peer.dataset = copy.deepcopy(gt)
        peer.createIndex()
        peer_res = peer.loadRes(copy.deepcopy(results))
        our_res = COCO(copy.deepcopy(gt)).loadRes(copy.deepcopy(results))
    for i in (1, 2):
        mine, theirs = our_res.anns[i], peer_res.anns[i]
        assert mine.keys() == theirs.keys()
        for key, value in theirs.items():
            np.testing.assert_array_equal(mine[key], value, err_msg=key)


# ---- Mutation: evaluation sees what the Python objects say


def mutated_pair(mutate):
    """The same mutation applied on both sides before/between evaluations."""
    gt, results = ch.random_box_dataset(6, images=15)
    stats = []
    for coco_cls, eval_cls in ((PeerCOCO, PeerCOCOeval), (COCO, COCOeval)):
        with contextlib.redirect_stdout(io.StringIO()):
            stats.append(mutate(coco_cls, eval_cls, copy.deepcopy(gt), copy.deepcopy(results)))
    return stats


def test_annotation_appended_before_create_index():
    def mutate(coco_cls, eval_cls, gt, results):
        coco = coco_cls()
        coco.dataset = gt
        extra = dict(gt["annotations"][0], id=10_000, bbox=[5, 5, 40, 40], area=1600)
        coco.dataset["annotations"].append(extra)
        coco.createIndex()
        evaluator = eval_cls(coco, coco.loadRes(results), "bbox")
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
        return evaluator.stats.tolist()

    peer, ours = mutated_pair(mutate)
    assert ours == peer


def test_box_edited_between_evaluations():
    def mutate(coco_cls, eval_cls, gt, results):
        coco = coco_cls()
        coco.dataset = gt
        coco.createIndex()
        dt = coco.loadRes(results)
        evaluator = eval_cls(coco, dt, "bbox")
        rounds = []
        for shift in (0, 7):
            for ann in coco.dataset["annotations"][::2]:
                ann["bbox"][0] += shift
            evaluator.evaluate()
            evaluator.accumulate()
            evaluator.summarize()
            rounds.append(evaluator.stats.tolist())
        return rounds

    peer, ours = mutated_pair(mutate)
    assert ours == peer
    assert ours[0] != ours[1]


def test_recall_thresholds_in_any_order():
    def reverse(p):
        p.recThrs = p.recThrs[::-1].copy()

    gt, results = ch.random_box_dataset(8)
    assert_parity(gt, results, "bbox", reverse)


def test_accumulate_with_other_params():
    gt, results = ch.random_box_dataset(9)
    runs = []
    for coco_cls, eval_cls in ((PeerCOCO, PeerCOCOeval), (COCO, COCOeval)):
        evaluator, _ = script(coco_cls, eval_cls, gt, results, "bbox")
        p = copy.deepcopy(evaluator.params)
        p.maxDets, p.imgIds, p.catIds = [1, 10], p.imgIds[5:], p.catIds[:3]
        with contextlib.redirect_stdout(io.StringIO()):
            evaluator.accumulate(p)
        runs.append(evaluator.eval)
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(runs[1][key], runs[0][key], err_msg=key)
