"""LVISEval split across processes: partial() per shard and from_partials() give the
single evaluation's arrays, numbers and printed lines."""

import json
import pickle

import pytest
from test_lvis import assert_same, our_eval, synth_lvis

from tallyframe.lvis import LVIS, LVISEval, LVISResults


def parts_of(gt_path, results, iou_type, shards):
    parts = []
    for images in shards:
        gt = LVIS(gt_path)  # each process loads the full ground truth
        mine = [r for r in results if r["image_id"] in set(images)]
        evaluator = LVISEval(gt, LVISResults(gt, mine), iou_type)
        parts.append(pickle.loads(pickle.dumps(evaluator.partial(img_ids=images))))
    return parts


@pytest.mark.parametrize("seed, iou_type", [(1, "bbox"), (2, "segm")])
def test_from_partials_equals_one_evaluation(seed, iou_type, tmp_path):
    gt, results = synth_lvis(seed)
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    img_ids = sorted(im["id"] for im in gt["images"])
    shards = [img_ids[0::3], img_ids[1::3] + img_ids[:1], img_ids[2::3]]  # one repeat
    merged = LVISEval.from_partials(str(gt_path), parts_of(str(gt_path), results, iou_type, shards))
    assert_same(merged, our_eval(str(gt_path), results, iou_type))
    assert merged.eval_imgs == []


def test_val_100_sample_split_in_four(lvis_val_100):
    folder = lvis_val_100
    gt_path = str(folder / "lvis_val_100.json")
    results = json.loads((folder / "lvis_results_synth_100.json").read_text())
    img_ids = sorted(LVIS(gt_path).get_img_ids())
    shards = [img_ids[i::4] for i in range(4)]
    merged = LVISEval.from_partials(gt_path, parts_of(gt_path, results, "bbox", shards))
    assert_same(merged, our_eval(gt_path, results, "bbox"))


def test_ap_fixed_and_other_parameters_are_refused(tmp_path):
    gt, results = synth_lvis(1)
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    lvis = LVIS(str(gt_path))
    with pytest.raises(ValueError, match="^max_dets_per_cat keeps a category's best results"):
        LVISEval(lvis, results, "bbox", max_dets_per_cat=10000).partial()
    part = LVISEval(lvis, results, "bbox").partial()
    with pytest.raises(ValueError) as caught:
        LVISEval.from_partials(lvis, [part], "segm")
    assert str(caught.value) == (
        "partial evaluation 0 was made with other parameters than this LVISEval's (image ids, "
        "category ids, thresholds, area ranges, iou_type)"
    )


def test_from_partials_checks_the_parts_against_its_ground_truth(tmp_path):
    gt, results = synth_lvis(2)
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    img_ids = sorted(im["id"] for im in gt["images"])
    parts = parts_of(str(gt_path), results, "segm", [img_ids[0::2], img_ids[1::2]])
    moved = json.loads(json.dumps(gt))
    next(a for a in moved["annotations"] if isinstance(a["segmentation"], list))["segmentation"][0][
        0
    ] += 1
    other_path = tmp_path / "other.json"
    other_path.write_text(json.dumps(moved))
    with pytest.raises(ValueError) as caught:
        LVISEval.from_partials(str(other_path), parts)
    assert str(caught.value) == (
        "partial evaluation 0 was made from other ground truth than this LVISEval's lvis_gt "
        "(annotations, boxes, masks or image sizes differ)"
    )
