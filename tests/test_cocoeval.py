"""tallyframe.cocoeval where it deliberately differs from pycocotools (faults of
the reference fixed), its parameter checks, and the extension points that
frameworks use."""

import contextlib
import copy
import io
import json
import logging
import pickle
import subprocess
import sys

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe import mask
from tallyframe.coco import COCO, ResultsError
from tallyframe.cocoeval import COCOeval, Params


def evaluate(gt, results, iou_type="bbox", setup=None, cls=COCOeval):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        coco = COCO(copy.deepcopy(gt))
        evaluator = cls(coco, coco.loadRes(copy.deepcopy(results)), iou_type)
        if setup:
            setup(evaluator.params)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    return evaluator, out.getvalue().splitlines()


def tiny():
    """One image, one ground truth, a perfect and a poor detection."""
    gt = {
        "images": [{"id": 1, "height": 100, "width": 100}],
        "categories": [{"id": 1, "name": "a"}],
        "annotations": [
            {
                "id": 1,
                "image_id": 1,
                "category_id": 1,
                "bbox": [10, 10, 40, 40],
                "area": 1600,
                "iscrowd": 0,
            },
        ],
    }
    results = [
        {"image_id": 1, "category_id": 1, "bbox": [10, 10, 40, 40], "score": 0.9},
        {"image_id": 1, "category_id": 1, "bbox": [60, 60, 10, 10], "score": 0.8},
    ]
    return gt, results


# ---- summarize() with the parameters actually set


@pytest.mark.parametrize(
    "max_dets, shown",
    [
        ([1, 5, 20], [20, 20, 20, 20, 20, 20, 1, 5, 20, 20, 20, 20]),
        ([10, 50], [50] * 6 + [10, 50, 50] + [50] * 3),
    ],
)
def test_summary_uses_the_caps_that_are_set(max_dets, shown):
    gt, results = ch.random_box_dataset(3)
    evaluator, lines = evaluate(gt, results, setup=lambda p: setattr(p, "maxDets", max_dets))
    summary = [line for line in lines if "Average" in line]
    assert [int(line.split("maxDets=")[1].split("]")[0]) for line in summary] == shown
    assert len(evaluator.stats) == 12 and min(evaluator.stats) > -1


def test_summary_takes_iou_thresholds_as_a_list_and_other_area_labels():
    gt, results = ch.random_box_dataset(4)
    default, _ = evaluate(gt, results)

    def setup(p):
        p.iouThrs = p.iouThrs.tolist()
        p.areaRngLbl = ["everything", "tiny", "mid", "big"]

    relabelled, lines = evaluate(gt, results, setup=setup)
    assert relabelled.stats.tolist() == default.stats.tolist()
    assert "area=  tiny" in lines[-3]


def test_summary_finds_thresholds_computed_with_arange():
    gt, results = ch.random_box_dataset(4)
    default, _ = evaluate(gt, results)
    arange, _ = evaluate(
        gt, results, setup=lambda p: setattr(p, "iouThrs", np.arange(0.5, 0.951, 0.05))
    )
    assert arange.stats[2] == pytest.approx(default.stats[2], abs=1e-12)


# ---- Matching faults


def test_keypoints_without_categories_match_across_categories():
    gt, results = ch.random_keypoint_dataset(2)  # one category: useCats changes nothing
    with_cats, _ = evaluate(gt, results, "keypoints")
    without, _ = evaluate(gt, results, "keypoints", setup=lambda p: setattr(p, "useCats", 0))
    assert without.stats.tolist() == with_cats.stats.tolist()
    assert without.stats[0] > 0


def test_annotation_id_zero_is_matched():
    gt, results = tiny()
    gt["annotations"][0]["id"] = 0
    evaluator, _ = evaluate(gt, results)
    assert evaluator.stats[1] == pytest.approx(1.0)


def test_val2014_renumbered_from_zero_keeps_its_ap(val2014):
    folder = val2014
    gt = json.loads((folder / "instances_val2014_100.json").read_text())
    results = json.loads((folder / "instances_val2014_fakebbox100_results.json").read_text())
    for i, ann in enumerate(gt["annotations"]):
        ann["id"] = i
    evaluator, _ = evaluate(gt, results)
    assert round(evaluator.stats[0], 4) == 0.5046


# ---- Inputs the reference refuses


def test_empty_results_give_ap_zero_with_a_warning():
    gt, _ = tiny()
    coco = COCO(gt, verbose=False)
    with pytest.warns(UserWarning, match="empty"):
        dt = coco.loadRes([])
    evaluator = COCOeval(coco, dt, "bbox", verbose=False)
    evaluator.evaluate()
    evaluator.accumulate()
    evaluator.summarize()
    assert evaluator.stats[0] == 0.0


def test_results_for_unknown_images_name_them():
    gt, results = tiny()
    results += [dict(results[0], image_id=7), dict(results[0], image_id=9)]
    with pytest.raises(ResultsError, match="image ids not in the ground truth: 7, 9") as info:
        COCO(gt, verbose=False).loadRes(results)
    assert isinstance(info.value, AssertionError)


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_ground_truth_without_iscrowd_or_area(iou_type):
    """Missing "iscrowd" means 0, a missing "area" the box or mask area."""
    maker = ch.random_box_dataset if iou_type == "bbox" else ch.random_mask_dataset
    gt, results = maker(2)
    coco = COCO(copy.deepcopy(gt), verbose=False)
    bare, explicit = copy.deepcopy(gt), copy.deepcopy(gt)
    for ann, full in zip(bare["annotations"], explicit["annotations"]):
        if ann["iscrowd"]:
            continue
        del ann["iscrowd"], ann["area"]
        x, y, w, h = full["bbox"]
        full["area"] = float(mask.area(coco.annToRLE(full))) if iou_type == "segm" else w * h
    derived, _ = evaluate(bare, results, iou_type)
    given, _ = evaluate(explicit, results, iou_type)
    assert derived.stats.tolist() == given.stats.tolist()
    assert derived.stats[0] > 0


def test_string_image_ids_and_float_category_ids():
    gt, results = ch.random_box_dataset(5)
    reference, _ = evaluate(gt, results)
    renamed = copy.deepcopy(gt)
    for img in renamed["images"]:
        img["id"] = f"img{img['id']:05d}"
    for ann in renamed["annotations"]:
        ann["image_id"] = f"img{ann['image_id']:05d}"
        ann["category_id"] = float(ann["category_id"])
    for cat in renamed["categories"]:
        cat["id"] = float(cat["id"])
    moved = [dict(r, image_id=f"img{r['image_id']:05d}") for r in results]
    evaluator, _ = evaluate(renamed, moved)
    assert evaluator.stats.tolist() == reference.stats.tolist()
    assert {e["image_id"] for e in evaluator.evalImgs if e} <= {i["id"] for i in renamed["images"]}
    dets, gts = evaluator.per_instance()
    assert set(dets["image_id"]) | set(gts["image_id"]) <= {i["id"] for i in renamed["images"]}
    assert set(gts["category_id"]) <= {c["id"] for c in renamed["categories"]}
    same, _ = reference.per_instance()
    assert dets["dt_id"].tolist() == same["dt_id"].tolist()


def test_evaluator_is_the_native_run_and_per_instance_needs_one():
    gt, results = tiny()
    E, _ = evaluate(gt, results)
    assert E.evaluator is not None and E.evaluator.timings()
    records = E.evalImgs
    E.evalImgs = records  # assigned records: no native run describes them any more
    assert E.evaluator is None
    with pytest.raises(ValueError) as excinfo:
        E.per_instance()
    assert str(excinfo.value) == "per_instance() needs a native evaluate() first"


# ---- Parameters


def test_params_defaults():
    p = Params("keypoints")
    assert p.maxDets == [20] and p.areaRngLbl == ["all", "medium", "large"]
    assert p.kpt_oks_sigmas.shape == (17,) and p.useCats == 1 and p.useSegm is None
    assert Params("bbox").areaRng == [[0, 1e10], [0, 1024], [1024, 9216], [9216, 1e10]]
    assert Params("boundary").dilation_ratio == 0.02


@pytest.mark.parametrize(
    "setup, message",
    [
        (
            lambda p: setattr(p, "kpt_oks_sigmas", p.kpt_oks_sigmas[:5]),
            "kpt_oks_sigmas has 5 values",
        ),
        (lambda p: setattr(p, "maxDets", [1, -2]), "maxDets must hold non-negative integers"),
        (lambda p: setattr(p, "areaRngLbl", ["all"]), "areaRngLbl has 1 labels for 3 area ranges"),
        (
            lambda p: setattr(p, "iouThrs", [0.5, 1.5]),
            r"iouThrs must be a list of numbers in \[0, 1\]",
        ),
        (lambda p: setattr(p, "iouType", "Keypoints"), "iouType must be one of"),
    ],
)
def test_bad_parameters_raise_value_error(setup, message):
    gt, results = ch.random_keypoint_dataset(1, images=4)
    with pytest.raises(ValueError, match=message):
        evaluate(gt, results, "keypoints", setup=setup)


def test_per_category():
    gt, results = ch.random_box_dataset(2)
    evaluator, _ = evaluate(gt, results)
    table = evaluator.per_category()
    assert list(table) == sorted(c["id"] for c in gt["categories"])
    first = table[evaluator.params.catIds[0]]
    assert first["name"] == f"c{evaluator.params.catIds[0]}"
    assert set(first) == {"name", "AP", "AP50", "AP75", "APs", "APm", "APl", "AR"}
    precision = evaluator.eval["precision"][:, :, 0, 0, -1]
    assert first["AP"] == pytest.approx(precision[precision > -1].mean())


def test_quiet_evaluation_logs_progress(caplog):
    gt, results = tiny()
    with contextlib.redirect_stdout(io.StringIO()) as out, caplog.at_level(logging.DEBUG):
        coco = COCO(gt, verbose=False)
        evaluator = COCOeval(coco, coco.loadRes(results), "bbox", verbose=False)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    assert out.getvalue() == ""
    assert "Running per image evaluation..." in caplog.messages
    assert any("Average Precision" in m for m in caplog.messages)


def test_repr_and_pickle():
    gt, results = tiny()
    evaluator, _ = evaluate(gt, results)
    assert repr(evaluator.cocoGt) == "<tallyframe.coco.COCO: 1 images, 1 annotations, 1 categories>"
    assert "iouType='bbox': 1 images, 1 categories, summarized" in repr(evaluator)
    evaluator.evalImgs  # noqa: B018
    state = {k: v for k, v in vars(evaluator).items() if k != "_engine"}
    assert pickle.loads(pickle.dumps(state))["stats"].tolist() == evaluator.stats.tolist()


# ---- Extension points


class Detectron2Style(COCOeval):
    """Evaluates the way detectron2's evaluator drives COCOeval: its own
    evaluate() over _prepare, computeIoU, evaluateImg and _paramsEval, and its
    own summarize() over eval and params."""

    def evaluate(self):
        p = self.params
        p.imgIds = list(np.unique(p.imgIds))
        p.catIds = list(np.unique(p.catIds))
        p.maxDets = sorted(p.maxDets)
        self.params = p
        self._prepare()
        assert self._gts and self._dts
        self.ious = {(i, c): self.computeIoU(i, c) for i in p.imgIds for c in p.catIds}
        self.evalImgs = [
            self.evaluateImg(i, c, a, p.maxDets[-1])
            for c in p.catIds
            for a in p.areaRng
            for i in p.imgIds
        ]
        self._paramsEval = copy.deepcopy(self.params)

    def summarize(self):
        precision = self.eval["precision"][:, :, :, 0, -1]
        self.stats = np.array([precision[precision > -1].mean()])


class RotatedStyle(COCOeval):
    """Overrides computeIoU only, as detectron2's rotated-box evaluator does."""

    calls = 0

    def computeIoU(self, imgId, catId):
        type(self).calls += 1
        return super().computeIoU(imgId, catId)


def test_detectron2_style_subclass_gives_the_same_numbers():
    gt, results = ch.random_box_dataset(3)
    native, _ = evaluate(gt, results)
    ours, _ = evaluate(gt, results, cls=Detectron2Style)
    assert ours.stats[0] == pytest.approx(native.stats[0], abs=1e-15)
    rotated, _ = evaluate(gt, results, cls=RotatedStyle)
    assert RotatedStyle.calls > 0
    assert rotated.stats.tolist() == native.stats.tolist()
    for mine, theirs in zip(rotated.evalImgs, native.evalImgs):
        assert (mine is None) == (theirs is None)
        if mine:
            np.testing.assert_array_equal(mine["dtMatches"], theirs["dtMatches"])


def test_python_keypoint_path_matches_the_engine():
    class Oks(COCOeval):
        def computeOks(self, imgId, catId):
            return super().computeOks(imgId, catId)

    gt, results = ch.random_keypoint_dataset(3)
    native, _ = evaluate(gt, results, "keypoints")
    python, _ = evaluate(gt, results, "keypoints", cls=Oks)
    np.testing.assert_allclose(python.stats, native.stats, rtol=0, atol=1e-12)


class MMDetStyle(COCO):
    def __init__(self, annotation_file=None):
        super().__init__(annotation_file=annotation_file)
        self.img_ann_map = self.imgToAnns
        self.cat_img_map = self.catToImgs


def test_mmdetection_style_subclass(tmp_path):
    gt, results = ch.random_box_dataset(2, images=8)
    path = tmp_path / "gt.json"
    path.write_text(json.dumps(gt))
    with contextlib.redirect_stdout(io.StringIO()):
        coco = MMDetStyle(str(path))
    names = [c["name"] for c in gt["categories"][:2]]
    cat_ids = coco.get_cat_ids(cat_names=names)
    assert cat_ids == [c["id"] for c in gt["categories"][:2]]
    img_ids = coco.get_img_ids()
    ann_ids = coco.get_ann_ids(img_ids=img_ids[:3], cat_ids=cat_ids)
    assert all(a["category_id"] in cat_ids for a in coco.load_anns(ann_ids))
    assert coco.load_imgs(img_ids[0]) == [coco.imgs[img_ids[0]]]
    assert coco.load_cats(cat_ids) == [coco.cats[c] for c in cat_ids]
    assert coco.img_ann_map is coco.imgToAnns


USER_SCRIPT = """
import sys
{imports}
gt = COCO(sys.argv[1]); dt = gt.loadRes(sys.argv[2])
E = COCOeval(gt, dt, "bbox"); E.params.imgIds = sorted(gt.getImgIds())
E.evaluate(); E.accumulate(); E.summarize(); print(list(E.stats))
"""
PLAIN = "from pycocotools.coco import COCO\nfrom pycocotools.cocoeval import COCOeval"
RENAMED = "from tallyframe.coco import COCO\nfrom tallyframe.cocoeval import COCOeval"
INSTALLED = "import pycocotools.coco\nimport tallyframe\ntallyframe.use_as_pycocotools()\n" + PLAIN


@pytest.mark.parametrize("imports", [RENAMED, INSTALLED])
def test_user_script_with_imports_changed_or_installed(tmp_path, imports):
    pytest.importorskip("pycocotools")
    gt, results = ch.random_box_dataset(7)
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    gt_path.write_text(json.dumps(gt))
    dt_path.write_text(json.dumps(results))

    def run(header):
        code = USER_SCRIPT.format(imports=header)
        out = subprocess.run(
            [sys.executable, "-c", code, str(gt_path), str(dt_path)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        return [line for line in out.splitlines() if "t=" not in line]

    expected = run(PLAIN)
    assert run(imports) == expected
    assert any("Average Precision" in line for line in expected)


def test_accumulate_again_is_not_changed_by_edits_to_the_arrays_handed_out():
    # The first accumulate hands the engine's arrays over without a copy; a later
    # one gives fresh ones, as pycocotools' accumulate builds them anew each time.
    evaluator, _ = evaluate(*ch.random_box_dataset(3))
    first = {k: evaluator.eval[k].copy() for k in ("precision", "recall", "scores")}
    for k in first:
        evaluator.eval[k][...] = 7
    with contextlib.redirect_stdout(io.StringIO()):
        evaluator.accumulate()
    for k, array in first.items():
        np.testing.assert_array_equal(evaluator.eval[k], array, err_msg=k)
