"""The drop-in on files, as scripts use it: COCO(path) and loadRes(path) are
evaluated from the native stores while nobody has read their annotation dicts,
and from the dicts once somebody has. Both roads against pycocotools (a black
box): the same printed lines, stats, eval arrays and evalImgs."""

import contextlib
import copy
import gzip
import io
import json
import pickle
import warnings

import coco_helpers as ch
import numpy as np
import pytest
from test_cocoeval_parity import (
    DATASETS,
    assert_same_eval_imgs,
    category_subset,
    image_subset,
    use_cats_off,
)

from tallyframe.coco import COCO, ResultsError
from tallyframe.cocoeval import COCOeval

pytest.importorskip("pycocotools")
from pycocotools.coco import COCO as PeerCOCO  # noqa: E402
from pycocotools.cocoeval import COCOeval as PeerCOCOeval  # noqa: E402


def text_counts(results):
    """Results as a tool writes them to JSON (RLE counts as text)."""
    results = copy.deepcopy(results)
    for r in results:
        segmentation = r.get("segmentation")
        if isinstance(segmentation, dict) and isinstance(segmentation["counts"], bytes):
            segmentation["counts"] = segmentation["counts"].decode()
    return results


def files(write, gt, results):
    return write(json.dumps(gt), "gt.json"), write(json.dumps(text_counts(results)), "dt.json")


def script(coco_cls, eval_cls, gt_path, dt, iou_type, setup=None, between=None):
    """The README's script; `between(gt, dt)` runs after loading. Returns the
    evaluator and the printed lines without timings."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        coco_gt = coco_cls(gt_path)
        coco_dt = coco_gt.loadRes(dt() if callable(dt) else dt)
        if between:
            between(coco_gt, coco_dt)
        evaluator = eval_cls(coco_gt, coco_dt, iou_type)
        evaluator.params.imgIds = sorted(coco_gt.getImgIds())
        if setup:
            setup(evaluator.params)
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    return evaluator, [line for line in out.getvalue().splitlines() if "t=" not in line]


def assert_file_parity(gt_path, dt, iou_type, setup=None, between=None, stores=(True, True)):
    peer, peer_lines = script(PeerCOCO, PeerCOCOeval, gt_path, dt, iou_type, setup, between)
    ours, our_lines = script(COCO, COCOeval, gt_path, dt, iou_type, setup, between)
    # which road was taken: a store for each side whose dicts nobody read
    taken = (
        ours.cocoGt.evaluation_store() is not None,
        ours.cocoDt.evaluation_store() is not None,
    )
    assert taken == stores
    assert our_lines == peer_lines
    assert ours.stats.tolist() == peer.stats.tolist()
    assert ours.eval["counts"] == peer.eval["counts"]
    for key in ("precision", "recall", "scores"):
        np.testing.assert_array_equal(ours.eval[key], peer.eval[key], err_msg=key)
    assert_same_eval_imgs(ours.evalImgs, peer.evalImgs)
    return ours, peer


STORES = {"bbox": (True, True), "segm": (True, True), "keypoints": (True, True)}


@pytest.mark.parametrize("iou_type", ["bbox", "segm", "keypoints"])
@pytest.mark.parametrize("seed", [1, 2])
def test_store_road(write, iou_type, seed):
    gt_path, dt_path = files(write, *DATASETS[iou_type](seed))
    assert_file_parity(gt_path, dt_path, iou_type, stores=STORES[iou_type])


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("setup", [use_cats_off, image_subset, category_subset])
def test_store_road_with_parameter_subsets(write, iou_type, setup):
    gt_path, dt_path = files(write, *DATASETS[iou_type](5))
    assert_file_parity(gt_path, dt_path, iou_type, setup)


@pytest.mark.parametrize("iou_type", ["bbox", "segm", "keypoints"])
def test_ground_truth_file_with_result_list(write, iou_type):
    # detectron2's road: the ground truth from a file, results from memory
    gt, results = DATASETS[iou_type](3)
    gt_path = write(json.dumps(gt), "gt.json")
    stores = (STORES[iou_type][0], False)
    assert_file_parity(gt_path, lambda: copy.deepcopy(results), iou_type, stores=stores)


@pytest.mark.parametrize(
    "kind, iou_type",
    [("bbox", "bbox"), ("segm", "segm"), ("segm", "bbox")],  # boxless segm results
)
def test_val2014_sample_files(val2014, kind, iou_type):
    folder = val2014
    gt = str(folder / "instances_val2014_100.json")
    dt = str(folder / f"instances_val2014_fake{kind}100_results.json")
    ours, _ = assert_file_parity(gt, dt, iou_type)
    if kind == "bbox":
        assert round(ours.stats[0], 4) == 0.5046


@pytest.mark.parametrize(
    "kind, floats",
    [("bbox", ("image_id",)), ("segm", ("image_id",)), ("bbox", ("image_id", "category_id"))],
)
def test_val2014_results_with_float_ids(val2014, write, kind, floats):
    """JSON writers that emit every number as a float: the reference looks 1.0 up
    as 1. The file's results go through dicts, as do the list's."""
    folder = val2014
    gt = str(folder / "instances_val2014_100.json")
    results = json.loads((folder / f"instances_val2014_fake{kind}100_results.json").read_text())
    for r in results:
        r.update((key, float(r[key])) for key in floats)
    dt_path = write(json.dumps(results), "dt.json")
    for dt in (dt_path, lambda: copy.deepcopy(results)):
        ours, _ = assert_file_parity(gt, dt, kind, stores=(True, False))
    if kind == "bbox":
        assert round(ours.stats[0], 4) == 0.5046


def test_val2014_keypoint_files(val2014):
    folder = val2014
    gt, dt = folder / "keypoints_gt_small.json", folder / "keypoints_dt_small.json"
    assert_file_parity(str(gt), str(dt), "keypoints", stores=STORES["keypoints"])


def test_keypoint_files_check_the_sigma_count(write):
    gt, results = ch.random_keypoint_dataset(1, images=4, keypoints=5)
    gt_path, dt_path = files(write, gt, results)
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(gt_path)
        evaluator = COCOeval(coco, coco.loadRes(dt_path), "keypoints")
        with pytest.raises(ValueError) as error:
            evaluator.evaluate()
    assert str(error.value) == (
        "params.kpt_oks_sigmas has 17 values but the keypoints have 5 points"
    )


def test_keypoint_results_from_a_file_are_the_dicts_load_res_makes(write):
    # Results without a box take area and box from their points, and no crowd
    # flag nor box polygon, as pycocotools' loadRes gives them.
    gt, results = ch.random_keypoint_dataset(2, images=6)
    for r in results:
        r.pop("bbox", None)
    gt_path, dt_path = files(write, gt, results)
    with contextlib.redirect_stdout(io.StringIO()):
        ours = COCO(gt_path).loadRes(dt_path).dataset["annotations"]
        peer = PeerCOCO(gt_path).loadRes(copy.deepcopy(results)).dataset["annotations"]
    assert [sorted(a) for a in ours] == [sorted(a) for a in peer]
    for a, b in zip(ours, peer):
        assert a["bbox"] == [float(v) for v in b["bbox"]] and a["area"] == float(b["area"])


def test_keypoint_ground_truth_without_points_warns_from_the_store(write):
    gt, results = ch.random_keypoint_dataset(3, images=6)
    for a in gt["annotations"]:
        a.pop("keypoints")
    gt_path, dt_path = files(write, gt, results)
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("always")
        coco = COCO(gt_path)
        evaluator = COCOeval(coco, coco.loadRes(dt_path), "keypoints")
        evaluator.evaluate()
    assert any(
        "no ground-truth annotation of the evaluated images has keypoints" in str(w.message)
        for w in caught
    )
    assert coco.evaluation_store() is not None


# ---- Once the dicts are handed out, evaluation reads them


def shift_boxes(coco_gt, coco_dt):
    for ann in coco_gt.dataset["annotations"][::2]:
        ann["bbox"][0] += 7
    for ann in list(coco_dt.anns.values())[::3]:
        ann["bbox"][1] += 5


def append_and_reindex(coco_gt, coco_dt):
    extra = dict(coco_gt.dataset["annotations"][0], id=10_000, bbox=[5, 5, 40, 40], area=1600)
    coco_gt.dataset["annotations"].append(extra)
    coco_gt.createIndex()
    coco_dt.imgToAnns  # noqa: B018  (read, not changed: the dicts are the road now)


def replace_dataset(coco_gt, coco_dt):
    dataset = copy.deepcopy(coco_gt.dataset)
    del dataset["annotations"][::4]
    coco_gt.dataset = dataset
    coco_gt.createIndex()
    coco_dt.dataset["annotations"].pop()
    coco_dt.createIndex()


@pytest.mark.parametrize("between", [shift_boxes, append_and_reindex, replace_dataset])
def test_edits_after_loading_count(write, between):
    gt_path, dt_path = files(write, *ch.random_box_dataset(6, images=15))
    ours, _ = assert_file_parity(gt_path, dt_path, "bbox", between=between, stores=(False, False))
    untouched, _ = assert_file_parity(gt_path, dt_path, "bbox")
    assert ours.stats.tolist() != untouched.stats.tolist() or between is append_and_reindex


def test_box_edited_between_evaluations_of_files(write):
    gt_path, dt_path = files(write, *ch.random_box_dataset(6, images=15))
    rounds = {}
    for coco_cls, eval_cls in ((PeerCOCO, PeerCOCOeval), (COCO, COCOeval)):
        with contextlib.redirect_stdout(io.StringIO()):
            coco = coco_cls(gt_path)
            evaluator = eval_cls(coco, coco.loadRes(dt_path), "bbox")
            stats = []
            for shift in (0, 7):
                evaluator.evaluate()  # the first from the stores
                evaluator.accumulate()
                evaluator.summarize()
                stats.append(evaluator.stats.tolist())
                for ann in coco.loadAnns(coco.getAnnIds())[::2]:
                    ann["bbox"][0] += shift + 3
            rounds[coco_cls] = stats
    assert rounds[COCO] == rounds[PeerCOCO]
    assert rounds[COCO][0] != rounds[COCO][1]


def test_views_built_from_the_store_equal_the_reference(write):
    gt, results = ch.random_mask_dataset(4)
    gt_path, dt_path = files(write, gt, results)
    with contextlib.redirect_stdout(io.StringIO()):
        peer = PeerCOCO(gt_path)
        peer_res = peer.loadRes(dt_path)
        ours = COCO(gt_path)
        our_res = ours.loadRes(dt_path)
    assert repr(ours).startswith(f"<tallyframe.coco.COCO: {len(gt['images'])} images, ")
    assert ours.getImgIds() == peer.getImgIds() and ours.evaluation_store() is not None
    assert ours.anns == peer.anns and ours.evaluation_store() is None
    assert ours.dataset.keys() == peer.dataset.keys()
    assert dict(ours.imgToAnns) == dict(peer.imgToAnns)
    assert dict(ours.catToImgs) == dict(peer.catToImgs)
    # the reference's mask branch gives NumPy boxes and areas: compare the numbers
    assert plain(our_res.dataset["annotations"]) == plain(peer_res.dataset["annotations"])
    assert plain(dict(our_res.imgToAnns)) == plain(dict(peer_res.imgToAnns))


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (np.ndarray, np.generic)):
        return plain(value.tolist())
    return value


def test_box_results_get_polygons_when_read(write):
    gt, results = ch.random_box_dataset(2, images=5)
    gt_path, dt_path = files(write, gt, results)
    with contextlib.redirect_stdout(io.StringIO()):
        peer = PeerCOCO(gt_path).loadRes(dt_path)
        ours = COCO(gt_path).loadRes(dt_path)
    assert ours.anns == peer.anns
    assert "segmentation" in ours.anns[1]


# ---- Files the store does not take go the ordinary way


def test_gzip_and_string_ids_go_through_dicts(write, tmp_path):
    gt, results = ch.random_box_dataset(7, images=8)
    gz = tmp_path / "gt.json.gz"
    gz.write_bytes(gzip.compress(json.dumps(gt).encode()))
    gt_path, dt_path = files(write, gt, results)
    ours, _ = assert_file_parity(gt_path, dt_path, "bbox")
    unzipped, lines = script(COCO, COCOeval, str(gz), dt_path, "bbox")  # pycocotools reads no .gz
    assert unzipped.cocoGt.evaluation_store() is None
    assert unzipped.stats.tolist() == ours.stats.tolist()

    named = copy.deepcopy(gt)
    for image in named["images"]:
        image["id"] = f"img{image['id']}"
    for ann in named["annotations"]:
        ann["image_id"] = f"img{ann['image_id']}"
    for r in results:
        r["image_id"] = f"img{r['image_id']}"
    gt_path, dt_path = files(write, named, results)
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(gt_path)
        evaluator = COCOeval(coco, coco.loadRes(dt_path), "bbox")
        evaluator.evaluate()
        evaluator.accumulate()
        evaluator.summarize()
    assert evaluator.stats.tolist() == ours.stats.tolist()


def test_unknown_images_and_empty_results_in_files(write):
    gt, results = ch.random_box_dataset(2, images=5)
    gt_path = write(json.dumps(gt), "gt.json")
    stray = [dict(results[0], image_id=999_999), dict(results[1], image_id=888)]
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(gt_path)
        with pytest.raises(ResultsError, match="image ids not in the ground truth: 999999, 888"):
            coco.loadRes(write(json.dumps(results + stray), "bad.json"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            empty = coco.loadRes(write("[]", "empty.json"))
    assert "empty" in str(caught[0].message) and empty.anns == {}


def test_pickle_of_a_store_backed_evaluation(write):
    gt_path, dt_path = files(write, *ch.random_box_dataset(1, images=6))
    ours, _ = assert_file_parity(gt_path, dt_path, "bbox")
    copy_of = pickle.loads(pickle.dumps(ours))
    assert copy_of.stats.tolist() == ours.stats.tolist()
    assert len(copy_of.evalImgs) == len(ours.evalImgs)
    assert copy_of.cocoGt.anns == ours.cocoGt.anns
    with contextlib.redirect_stdout(io.StringIO()):
        copy_of.accumulate()
    np.testing.assert_array_equal(copy_of.eval["precision"], ours.eval["precision"])


def test_subclass_filling_dataset_without_init():
    # Some wrappers set dataset and call createIndex() without COCO.__init__.
    gt, results = ch.random_box_dataset(2, images=5)

    class Wrapper(COCO):
        def __init__(self, dataset):
            self.dataset = dataset
            self.createIndex()

    with contextlib.redirect_stdout(io.StringIO()):
        coco = Wrapper(copy.deepcopy(gt))
        peer = PeerCOCO()
        peer.dataset = copy.deepcopy(gt)
        peer.createIndex()
    assert coco.anns == peer.anns and coco.imgs == peer.imgs


def test_partials_of_store_backed_evaluations(write):
    gt, results = ch.random_box_dataset(3)
    gt_path = write(json.dumps(gt), "gt.json")
    image_ids = sorted({image["id"] for image in gt["images"]})
    first = set(image_ids[: len(image_ids) // 2])  # each process evaluates its images
    halves = [[r for r in results if (r["image_id"] in first) == side] for side in (True, False)]
    paths = [write(json.dumps(h), f"dt{i}.json") for i, h in enumerate(halves)]
    with contextlib.redirect_stdout(io.StringIO()):
        whole, _ = script(COCO, COCOeval, gt_path, write(json.dumps(results), "dt.json"), "bbox")
        parts = []
        for path, half in zip(paths, halves):
            coco = COCO(gt_path)
            evaluator = COCOeval(coco, coco.loadRes(path), "bbox")
            parts.append(evaluator.partial(sorted({r["image_id"] for r in half})))
            assert coco.evaluation_store() is not None
        merged = COCOeval.from_partials(COCO(gt_path), parts)
        merged.summarize()
    assert merged.stats.tolist() == whole.stats.tolist()
