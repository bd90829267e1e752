"""params.useIgnore: each ground truth's own "ignore" flag honoured (ignore =
ignore OR iscrowd), against pycocotools patched that way, on every road the
drop-in takes (the file's store, edited dicts, the Python algorithm of a
subclass); off by default."""

import contextlib
import copy
import io
import json
import random

import coco_helpers as ch
import numpy as np
import pytest

from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval

pytest.importorskip("pycocotools")
from pycocotools.coco import COCO as PeerCOCO  # noqa: E402
from pycocotools.cocoeval import COCOeval as PeerCOCOeval  # noqa: E402


class PatchedPeer(PeerCOCOeval):
    """pycocotools with the annotations' own ignore flags kept: its _prepare
    overwrites "ignore" by "iscrowd" in the dataset's dicts, so the flags are read
    before and OR-ed back after."""

    def _prepare(self):
        own = getattr(self, "_own", None)
        if own is None:
            own = {a["id"]: bool(a.get("ignore", 0)) for a in self.cocoGt.dataset["annotations"]}
            self._own = own
        super()._prepare()
        for gts in self._gts.values():
            for gt in gts:
                gt["ignore"] = bool(gt["ignore"]) or own[gt["id"]]


def _quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        fn()


def _stats(E, use_ignore):
    if use_ignore is not None:
        E.params.useIgnore = use_ignore
    _quiet(lambda: (E.evaluate(), E.accumulate(), E.summarize()))
    return np.asarray(E.stats)


def _flagged(gt, seed):
    """A fifth of the ground truth given "ignore": 1 (crowds among them) and a few
    "ignore": 0."""
    rng = random.Random(seed)
    for ann in gt["annotations"]:
        draw = rng.random()
        if draw < 0.2:
            ann["ignore"] = 1
        elif draw < 0.3:
            ann["ignore"] = 0
    return gt


@pytest.fixture(scope="module", params=[3, 17])
def files(request, tmp_path_factory):
    """A box dataset with ignore flags, and its results."""
    gt, results = ch.random_box_dataset(request.param, images=30)
    gt = _flagged(gt, request.param)
    root = tmp_path_factory.mktemp(f"ignore{request.param}")
    (root / "gt.json").write_text(json.dumps(gt))
    (root / "dt.json").write_text(json.dumps(results))
    return root / "gt.json", root / "dt.json"


def _peer_stats(gt_path, dt_path, patched, iou_type="bbox"):
    with contextlib.redirect_stdout(io.StringIO()):
        gt = PeerCOCO(str(gt_path))
        dt = gt.loadRes(str(dt_path))
    E = (PatchedPeer if patched else PeerCOCOeval)(gt, dt, iou_type)
    return _stats(E, None)


class PythonRoad(COCOeval):
    """A subclass that overrides an extension point: the Python algorithm runs."""

    def computeIoU(self, imgId, catId):
        return super().computeIoU(imgId, catId)


def _ours(gt_path, dt_path, road):
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(str(gt_path))
        dt = gt.loadRes(str(dt_path))
    if road == "dicts":
        gt.dataset["annotations"][0]["bbox"] = list(gt.dataset["annotations"][0]["bbox"])
    return (PythonRoad if road == "python" else COCOeval)(gt, dt, "bbox")


@pytest.mark.parametrize("road", ["store", "dicts", "python"])
def test_use_ignore_equals_patched_pycocotools(files, road):
    gt_path, dt_path = files
    patched = _peer_stats(gt_path, dt_path, patched=True)
    plain = _peer_stats(gt_path, dt_path, patched=False)
    assert not np.allclose(patched, plain)  # the flags matter on this data
    np.testing.assert_allclose(_stats(_ours(gt_path, dt_path, road), 1), patched, atol=1e-12)
    # Off by default and with 0: the protocol's numbers.
    np.testing.assert_allclose(_stats(_ours(gt_path, dt_path, road), None), plain, atol=1e-12)
    np.testing.assert_allclose(_stats(_ours(gt_path, dt_path, road), False), plain, atol=1e-12)


def test_use_ignore_survives_partial_states(files):
    gt_path, dt_path = files
    E = _ours(gt_path, dt_path, "store")
    E.params.useIgnore = 1
    part = E.partial()
    merged = COCOeval.from_partials(E.cocoGt, [part], "bbox", params=copy.deepcopy(E.params))
    _quiet(merged.summarize)
    np.testing.assert_allclose(merged.stats, _peer_stats(gt_path, dt_path, patched=True))
    # A part made without the flags comes from other ground truth.
    E.params.useIgnore = 0
    with pytest.raises(ValueError, match="other ground truth"):
        COCOeval.from_partials(E.cocoGt, [E.partial()], "bbox", params=copy.deepcopy(merged.params))


@pytest.mark.parametrize("value", [2, "yes", -1])
def test_use_ignore_must_be_a_flag(files, value):
    E = _ours(*files, "store")
    E.params.useIgnore = value
    with pytest.raises(ValueError, match=r"params.useIgnore must be 0 or 1 \(or a bool\), not "):
        _quiet(E.evaluate)


@pytest.mark.parametrize(
    "make, iou_type",
    [(ch.random_mask_dataset, "segm"), (ch.random_keypoint_dataset, "keypoints")],
)
def test_use_ignore_on_masks_and_keypoints(make, iou_type, tmp_path):
    """Keypoints also ignore ground truth without a visible point; the flags add
    to that."""
    gt, results = make(5)
    gt = _flagged(gt, 5)
    for result in results:  # files hold text counts
        counts = result.get("segmentation", {}).get("counts")
        if isinstance(counts, bytes):
            result["segmentation"] = {**result["segmentation"], "counts": counts.decode()}
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(results))
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    patched = _peer_stats(gt_path, dt_path, True, iou_type)
    assert not np.allclose(patched, _peer_stats(gt_path, dt_path, False, iou_type))
    with contextlib.redirect_stdout(io.StringIO()):
        coco = COCO(str(gt_path))
        E = COCOeval(coco, coco.loadRes(str(dt_path)), iou_type)
    np.testing.assert_allclose(_stats(E, 1), patched, atol=1e-12)
