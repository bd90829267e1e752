"""faster-coco-eval's names (tallyframe.faster, use_as_faster_coco_eval()) against
faster-coco-eval 1.8.1 run as a black box on seeded sets."""

import copy
import sys

import numpy as np
import pytest

from tallyframe import dropin, faster
from tallyframe.dropin import use_as_faster_coco_eval

fce = pytest.importorskip("faster_coco_eval")
fce_mask = pytest.importorskip("faster_coco_eval.core.mask")


def _dataset(seed, keypoints=False, n_images=8):
    rng = np.random.default_rng(seed)
    images = [{"id": i, "width": 160, "height": 120} for i in range(1, n_images + 1)]
    if keypoints:
        categories = [{"id": 1, "name": "person", "keypoints": [f"k{i}" for i in range(17)]}]
    else:
        categories = [{"id": c, "name": f"c{c}", "frequency": "rcf"[c % 3]} for c in (1, 2, 3, 5)]
    anns, dts = [], []
    for image in images:
        for _ in range(int(rng.integers(0, 7))):
            x, y = rng.uniform(0, 110), rng.uniform(0, 80)
            w, h = rng.uniform(4, 50, 2)
            cat = 1 if keypoints else int(rng.choice([1, 2, 3, 5]))
            ann = {
                "id": len(anns) + 1,
                "image_id": image["id"],
                "category_id": cat,
                "bbox": [x, y, w, h],
                "area": w * h * rng.uniform(0.5, 1.0),
                "iscrowd": int(rng.uniform() < 0.1),
                "segmentation": [[x, y, x + w, y, x + w, y + h, x, y + h * 0.6]],
            }
            if keypoints:
                pts = np.stack(
                    [rng.uniform(x, x + w, 17), rng.uniform(y, y + h, 17), rng.integers(0, 3, 17)],
                    1,
                )
                ann["keypoints"] = pts.ravel().tolist()
                ann["num_keypoints"] = int(np.count_nonzero(pts[:, 2]))
            anns.append(ann)
            for _ in range(int(rng.integers(0, 3))):
                dx, dy = rng.normal(0, 5, 2)
                dt = {
                    "image_id": image["id"],
                    "category_id": cat if rng.uniform() < 0.8 else int(rng.choice([1, 2, 3, 5])),
                    "bbox": [x + dx, y + dy, w * rng.uniform(0.7, 1.3), h],
                    "score": float(rng.uniform()),
                    "segmentation": [[x + dx, y + dy, x + w, y, x + w + dx, y + h, x, y + h]],
                }
                if keypoints:
                    dt["category_id"] = 1
                    moved = pts.copy()
                    moved[:, :2] += rng.normal(0, 3, (17, 2))
                    dt["keypoints"] = moved.ravel().tolist()
                    del dt["bbox"], dt["segmentation"]
                dts.append(dt)
    return {"images": images, "categories": categories, "annotations": anns}, dts


def _both(gt, dts, iou_type, **kwargs):
    out = []
    for module in (fce, faster):
        lines = []
        g = module.COCO(copy.deepcopy(gt))
        d = g.loadRes(copy.deepcopy(dts))
        E = module.COCOeval_faster(g, d, iou_type, print_function=lines.append, **kwargs)
        E.run()
        out.append((E, [line for line in lines if "Average" in line]))
    return out


CASES = [
    ("bbox", {}),
    ("segm", {}),
    ("bbox", {"lvis_style": True}),
    ("bbox", {"separate_eval": True}),
    ("bbox", {"ranges": {"small": [0, 32**2], "tiny": [0, 100], "big": [900, 1e10]}}),
    ("keypoints", {}),
    ("keypoints", {"use_area": False}),
    ("keypoints", {"kpt_oks_sigmas": [0.05] * 17}),
    ("bbox", {"extra_calc": True}),
    ("segm", {"extra_calc": True}),
    ("keypoints", {"extra_calc": True}),
    ("bbox", {"extra_calc": True, "lvis_style": True}),
    ("bbox", {"extra_calc": True, "ranges": {"tiny": [0, 100], "big": [900, 1e10]}}),
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize(("iou_type", "kwargs"), CASES, ids=lambda c: str(c))
def test_summary_keys_values_and_lines_match(seed, iou_type, kwargs):
    gt, dts = _dataset(seed, keypoints=iou_type == "keypoints")
    (ref, ref_lines), (ours, our_lines) = _both(gt, dts, iou_type, **kwargs)
    assert list(ours.stats_as_dict) == list(ref.stats_as_dict)
    np.testing.assert_allclose(
        list(ours.stats_as_dict.values()), list(ref.stats_as_dict.values()), rtol=0, atol=1e-12
    )
    np.testing.assert_allclose(ours.stats, ref.stats, rtol=0, atol=1e-12)
    np.testing.assert_allclose(ours.all_stats, ref.all_stats, rtol=0, atol=1e-12)
    assert our_lines == ref_lines


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_extra_calc_matched_pairs_match(seed, iou_type):
    # Pairs matched at different thresholds or area ranges (a detection taking
    # another ground truth at a stricter IoU) are all listed.
    gt, dts = _dataset(seed)
    (ref, _), (ours, _) = _both(gt, dts, iou_type, extra_calc=True)
    want, got = ref.eval["matched"], ours.eval["matched"]
    assert sorted(got) == sorted(want)
    assert all(got[k] == pytest.approx(want[k], abs=1e-12) for k in want)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("kwargs", [{}, {"use_area": False}], ids=str)
def test_keypoints_crowd_matches(seed, kwargs):
    gt, dts = _crowd_dataset(seed)
    (ref, ref_lines), (ours, our_lines) = _both(
        gt, dts, "keypoints_crowd", kpt_oks_sigmas=[0.05] * 17, **kwargs
    )
    assert list(ours.stats_as_dict) == list(ref.stats_as_dict)
    np.testing.assert_allclose(
        list(ours.stats_as_dict.values()), list(ref.stats_as_dict.values()), rtol=0, atol=1e-12
    )
    np.testing.assert_allclose(ours.stats, ref.stats, rtol=0, atol=1e-12)
    np.testing.assert_allclose(ours.all_stats, ref.all_stats, rtol=0, atol=1e-12)
    assert our_lines == ref_lines


def _crowd_dataset(seed):
    gt, dts = _dataset(seed, keypoints=True)
    rng = np.random.default_rng(seed)
    # Every band holds images, one on each band's lower edge.
    edges = [0.0, 0.2, 0.8]
    for i, image in enumerate(gt["images"]):
        image["crowdIndex"] = edges[i] if i < 3 else float(rng.uniform(0, 1))
    return gt, dts


@pytest.mark.parametrize("seed", [0, 1])
def test_keypoints_crowd_extra_calc_is_the_whole_evaluations(seed):
    # faster-coco-eval reports the mIoU and mAUC_50 of its last band ("hard")
    # under the whole evaluation's names; ours are the whole evaluation's: those
    # of the same keypoints evaluation (a cap of 20, CrowdPose's area ranges).
    gt, dts = _crowd_dataset(seed)
    sigmas = [0.05] * 17
    (ref, _), (ours, _) = _both(gt, dts, "keypoints_crowd", kpt_oks_sigmas=sigmas, extra_calc=True)
    names = list(ref.stats_as_dict)
    assert list(ours.stats_as_dict) == names
    assert names[-2:] == ["mIoU", "mAUC_50"]
    np.testing.assert_allclose(
        [ours.stats_as_dict[k] for k in names[:-2]],
        [ref.stats_as_dict[k] for k in names[:-2]],
        rtol=0,
        atol=1e-12,
    )
    g = fce.COCO(copy.deepcopy(gt))
    whole = fce.COCOeval_faster(
        g,
        g.loadRes(copy.deepcopy(dts)),
        "keypoints",
        print_function=lambda line: None,
        kpt_oks_sigmas=sigmas,
        extra_calc=True,
    )
    whole.params.maxDets = [20]
    whole.params.areaRng, whole.params.areaRngLbl = ref.params.areaRng, ref.params.areaRngLbl
    whole.run()
    for key in ("mIoU", "mAUC_50"):
        assert ours.stats_as_dict[key] == pytest.approx(whole.stats_as_dict[key], abs=1e-12)


def test_extra_calc_without_matches():
    gt, dts = _dataset(0)
    for d in dts:
        d["bbox"] = [150.0, 110.0, 2.0, 2.0]  # far from every ground truth
        d.pop("segmentation")
    (ref, _), (ours, _) = _both(gt, dts, "bbox", extra_calc=True)
    assert ours.eval["matched"] == ref.eval["matched"] == {}
    assert (ours.stats_as_dict["mIoU"], ours.stats_as_dict["mAUC_50"]) == (
        ref.stats_as_dict["mIoU"],
        ref.stats_as_dict["mAUC_50"],
    )


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_extended_metrics_match(seed, iou_type):
    gt, dts = _dataset(seed)
    (ref, _), (ours, _) = _both(gt, dts, iou_type)
    want, got = ref.extended_metrics, ours.extended_metrics
    assert list(got) == list(want)
    assert [row["class"] for row in got["class_map"]] == [row["class"] for row in want["class_map"]]
    # The AP columns agree; faster-coco-eval counts its precision and recall in a
    # matching of its own, which ours (the evaluation's matches at IoU 0.5) is not.
    for g, w in zip(got["class_map"], want["class_map"]):
        assert list(g) == list(w)
        assert g["map@50:95"] == pytest.approx(w["map@50:95"], abs=1e-12)
        assert g["map@50"] == pytest.approx(w["map@50"], abs=1e-12)
    assert got["map"] == pytest.approx(want["map"], abs=1e-12)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"iouType": "rbox"}, ValueError, "iouType must be one of"),
        ({"print_function": 3}, TypeError, "print_function must be callable; got int"),
        ({"ranges": {"small": [0]}}, ValueError, "ranges must map each area label to [lo, hi]"),
    ],
)
def test_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        faster.COCOeval_faster(None, None, **kwargs)
    assert str(info.value).startswith(message)


@pytest.fixture
def installed():
    """use_as_faster_coco_eval()'s package; faster-coco-eval's modules back after."""
    saved = {k: v for k, v in sys.modules.items() if k.split(".")[0] == "faster_coco_eval"}
    try:
        yield use_as_faster_coco_eval()
    finally:
        for name in [k for k in sys.modules if k.split(".")[0] == "faster_coco_eval"]:
            del sys.modules[name]
        sys.modules.update(saved)


def test_mask_functions_match(installed):
    rng = np.random.default_rng(5)
    masks = np.asfortranarray((rng.uniform(size=(30, 40, 3)) > 0.6).astype(np.uint8))
    ours = installed.core.mask
    ref_rles, our_rles = fce_mask.encode(masks), ours.encode(masks)
    assert [r["counts"] for r in our_rles] == [r["counts"] for r in ref_rles]
    np.testing.assert_array_equal(ours.decode(our_rles), fce_mask.decode(ref_rles))
    np.testing.assert_array_equal(ours.area(our_rles), fce_mask.area(ref_rles))
    np.testing.assert_array_equal(ours.toBbox(our_rles), fce_mask.toBbox(ref_rles))
    np.testing.assert_array_equal(
        ours.iou(our_rles, our_rles, [0, 1, 0]), fce_mask.iou(ref_rles, ref_rles, [0, 1, 0])
    )
    for segm in ([[3, 4, 30, 5, 20, 25]], {"size": [30, 40], "counts": [5, 10, 1185]}):
        assert ours.segmToRle(segm, 40, 30) == fce_mask.segmToRle(segm, 40, 30)
    assert ours.merge(our_rles) == fce_mask.merge(ref_rles)


def test_use_as_faster_coco_eval_installs_the_module_names(installed):
    import faster_coco_eval
    from faster_coco_eval import COCO, COCOeval_faster
    from faster_coco_eval.core import mask
    from faster_coco_eval.core.faster_eval_api import COCOeval_faster as api_class

    assert faster_coco_eval is installed
    assert COCOeval_faster is faster.COCOeval_faster is api_class and COCO is faster.COCO
    assert mask.segmToRle is faster.segmToRle
    assert faster_coco_eval.init_as_pycocotools is dropin.init_as_pycocotools
    assert faster_coco_eval.__version__.endswith("+tallyframe")
