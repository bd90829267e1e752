"""The evaluation pattern of torchvision's detection references: a COCOeval per
iou type, evaluate() once per batch of images with its own results and
params.imgIds, the batches' per-image records merged along the image axis (as
across processes), then accumulate() and summarize() once. The drop-in gives
pycocotools' numbers along that road (pycocotools run as a black box)."""

import contextlib
import copy
import io

import numpy as np
import pytest

from tallyframe import coco as tf_coco
from tallyframe import cocoeval as tf_cocoeval

pc_coco = pytest.importorskip("pycocotools.coco")
pc_cocoeval = pytest.importorskip("pycocotools.cocoeval")


def _dataset(seed, images=12):
    rng = np.random.default_rng(seed)
    imgs = [{"id": 100 + i, "width": 90, "height": 70} for i in range(images)]
    anns, dets = [], []
    for img in imgs:
        for _ in range(int(rng.integers(0, 6))):
            x, y, w, h = *rng.uniform(0, 50, 2), *rng.uniform(5, 35, 2)
            cat = int(rng.integers(1, 4))
            poly = [x, y, x + w, y, x + w, y + h, x, y + h]
            anns.append(
                {
                    "id": len(anns) + 1,
                    "image_id": img["id"],
                    "category_id": cat,
                    "bbox": [x, y, w, h],
                    "area": w * h,
                    "iscrowd": int(rng.uniform() < 0.1),
                    "segmentation": [poly],
                }
            )
            for _ in range(int(rng.integers(0, 3))):
                dx, dy = rng.normal(0, 3, 2)
                box = [x + dx, y + dy, w, h]
                dets.append(
                    {
                        "image_id": img["id"],
                        "category_id": cat,
                        "bbox": box,
                        "score": float(rng.uniform()),
                        "segmentation": [
                            [
                                box[0],
                                box[1],
                                box[0] + w,
                                box[1],
                                box[0] + w,
                                box[1] + h,
                                box[0],
                                box[1] + h,
                            ]
                        ],
                    }
                )
    return {
        "images": imgs,
        "annotations": anns,
        "categories": [{"id": c, "name": str(c)} for c in (1, 2, 3)],
    }, dets


def _reference_road(COCO, COCOeval, gt_dict, dets, iou_type, batches):
    """The references' evaluator, batch by batch, records merged, then one summary."""
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO()
        gt.dataset = copy.deepcopy(gt_dict)
        gt.createIndex()
        E = COCOeval(gt, iouType=iou_type)
        all_ids, all_records = [], []
        for ids in batches:
            mine = [copy.deepcopy(d) for d in dets if d["image_id"] in ids]
            if iou_type == "bbox":
                for d in mine:
                    del d["segmentation"]
            E.cocoDt = gt.loadRes(mine) if mine else COCO()
            E.params.imgIds = list(ids)
            E.evaluate()
            records = np.asarray(E.evalImgs).reshape(-1, len(E.params.areaRng), len(ids))
            all_ids.extend(ids)
            all_records.append(records)
        ids, order = np.unique(all_ids, return_index=True)
        merged = np.concatenate(all_records, 2)[..., order]
        E.evalImgs = list(merged.flatten())
        E.params.imgIds = list(ids)
        E._paramsEval = copy.deepcopy(E.params)
        E.accumulate()
        E.summarize()
    return E


@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
@pytest.mark.parametrize("seed", [0, 1])
def test_batched_evaluation_with_merged_records_matches_pycocotools(iou_type, seed):
    gt, dets = _dataset(seed)
    ids = [img["id"] for img in gt["images"]]
    batches = [ids[i : i + 5] for i in range(0, len(ids), 5)]  # 5, 5 and 2 images
    ours = _reference_road(tf_coco.COCO, tf_cocoeval.COCOeval, gt, dets, iou_type, batches)
    want = _reference_road(pc_coco.COCO, pc_cocoeval.COCOeval, gt, dets, iou_type, batches)
    np.testing.assert_array_equal(ours.stats, want.stats)
    np.testing.assert_array_equal(ours.eval["precision"], want.eval["precision"])
    np.testing.assert_array_equal(ours.eval["recall"], want.eval["recall"])
