"""The COCO evaluation algorithm in Python, as pycocotools states it.

``COCOeval`` runs the native engine; a subclass that overrides ``computeIoU``,
``computeOks`` or ``evaluateImg`` is evaluated through those methods instead,
and their default bodies are the functions here: ``iou_matrix``, ``oks_matrix``
and ``evaluate_image`` on one image and category, after ``prepare`` has grouped
the annotations. ``accumulate`` turns per-image records (``evalImgs``, also
records assigned or merged by a caller) into the arrays of ``eval``.
``complete_ground_truth`` fills the "area" and "iscrowd" that a ground truth may
lack, for this road and the engine's alike.

These are loops over Python objects, kept for the extension points' sake: the
numbers equal the engine's.
"""

from collections import defaultdict

import numpy as np

import tallyframe._korrel as _korrel
from tallyframe import mask as mask_utils
from tallyframe import params

__all__ = [
    "accumulate",
    "complete_ground_truth",
    "evaluate_image",
    "iou_matrix",
    "oks_matrix",
    "prepare",
    "top_detections",
]


def complete_ground_truth(gts, coco, in_place=False):
    """Ground truth with "area" and "iscrowd" where they are missing (box area for
    boxes and keypoints, mask area when ``coco`` is given for masks); the list
    itself when nothing is missing."""
    missing = [i for i, a in enumerate(gts) if "area" not in a or "iscrowd" not in a]
    if not missing:
        return gts
    gts = gts if in_place else list(gts)
    for i in missing:
        ann = gts[i] if in_place else dict(gts[i])
        ann.setdefault("iscrowd", 0)
        if "area" not in ann:
            if coco is not None and ann.get("segmentation") is not None:
                ann["area"] = float(mask_utils.area(coco.annToRLE(ann)))
            else:
                bbox = ann.get("bbox") or [0, 0, 0, 0]
                # Four corners (a rotated box) have the area of their hull.
                if len(bbox) == 8:
                    ann["area"] = float(_korrel.rotated_area([bbox])[0])
                else:
                    ann["area"] = bbox[2] * bbox[3]
        gts[i] = ann
    return gts


def prepare(gts, dts, iou_type, coco_gt, coco_dt, use_ignore=False):
    """({(imgId, catId): ground truth}, {(imgId, catId): detections}) of copies of
    the annotation dicts ``gts`` and ``dts``: masks as RLE for segm and boundary,
    each ground truth with its "ignore" flag (its crowd flag, or with
    ``use_ignore`` its own "ignore" flag or its crowd flag)."""
    gts = [dict(a) for a in gts]
    dts = [dict(a) for a in dts]
    if iou_type in params.MASK_IOU_TYPES:
        for ann in gts:
            ann["segmentation"] = coco_gt.annToRLE(ann)
        for ann in dts:
            ann["segmentation"] = coco_dt.annToRLE(ann)
    for gt in complete_ground_truth(gts, coco_gt, in_place=True):
        own = bool(gt.get("ignore", 0)) if use_ignore else False
        gt["ignore"] = bool(gt.get("iscrowd", 0)) or own
        if iou_type == "keypoints":
            gt["ignore"] = (gt.get("num_keypoints", 0) == 0) or gt["ignore"]
    by_gt, by_dt = defaultdict(list), defaultdict(list)
    for gt in gts:
        by_gt[gt["image_id"], gt["category_id"]].append(gt)
    for dt in dts:
        by_dt[dt["image_id"], dt["category_id"]].append(dt)
    return by_gt, by_dt


def top_detections(dt, cap):
    """The detections by score (stable), at most ``cap`` of them."""
    order = np.argsort([-d["score"] for d in dt], kind="mergesort")
    dt = [dt[i] for i in order]
    return dt[:cap] if len(dt) > cap else dt


def iou_matrix(gt, dt, p):
    """IoU matrix [D, G] of detections ``dt`` and ground truth ``gt`` for the
    parameters ``p`` (segm, boundary with ``p.dilation_ratio``, bbox, rotated
    with ``p.angleUnit`` and ``p.angleSense``)."""
    kind = p.iouType
    if kind in params.MASK_IOU_TYPES:
        g = [x["segmentation"] for x in gt]
        d = [x["segmentation"] for x in dt]
    elif kind in ("bbox", "rotated"):
        g = [x["bbox"] for x in gt]
        d = [x["bbox"] for x in dt]
    else:
        raise ValueError("unknown iouType for iou computation")
    iscrowd = [int(x.get("iscrowd", 0)) for x in gt]
    if kind == "rotated":
        if not d or not g:
            return []
        return _korrel.rotated_iou(
            d,
            g,
            iscrowd,
            angle_unit=getattr(p, "angleUnit", params.ANGLE_UNIT),
            angle_sense=getattr(p, "angleSense", params.ANGLE_SENSE),
        )
    if kind == "boundary":
        d_b = mask_utils.toBoundary(d, p.dilation_ratio)
        g_b = mask_utils.toBoundary(g, p.dilation_ratio)
        masks = mask_utils.iou(d, g, iscrowd)
        if len(masks) == 0:
            return masks
        return np.minimum(masks, mask_utils.iou(d_b, g_b, iscrowd))
    return mask_utils.iou(d, g, iscrowd)


def oks_matrix(gts, dts, sigmas, use_area=True):
    """Object keypoint similarity [D, G] of detections ``dts`` and ground truth
    ``gts`` with the per-keypoint ``sigmas``; the scale is each ground truth's
    area, or with ``use_area`` false 0.53 of its box's."""
    sigmas = np.asarray(sigmas, dtype=np.float64)
    variances = (sigmas * 2) ** 2
    k = len(sigmas)
    ious = np.zeros((len(dts), len(gts)))
    for j, gt in enumerate(gts):
        g = np.array(gt["keypoints"])
        xg, yg, vg = g[0::3], g[1::3], g[2::3]
        visible = np.count_nonzero(vg > 0)
        bb = gt["bbox"]
        x0, x1 = bb[0] - bb[2], bb[0] + bb[2] * 2
        y0, y1 = bb[1] - bb[3], bb[1] + bb[3] * 2
        for i, det in enumerate(dts):
            d = np.array(det["keypoints"])
            xd, yd = d[0::3], d[1::3]
            if visible > 0:
                dx, dy = xd - xg, yd - yg
            else:
                z = np.zeros(k)
                dx = np.max((z, x0 - xd), axis=0) + np.max((z, xd - x1), axis=0)
                dy = np.max((z, y0 - yd), axis=0) + np.max((z, yd - y1), axis=0)
            scale = gt["area"] if use_area else bb[2] * bb[3] * 0.53
            e = (dx**2 + dy**2) / variances / (scale + np.spacing(1)) / 2
            if visible > 0:
                e = e[vg > 0]
            ious[i, j] = np.sum(np.exp(-e)) / e.shape[0]
    return ious


def evaluate_image(gt, dt, ious, iou_thrs, imgId, catId, aRng, maxDet):
    """The per-image record (a dict of ``evalImgs``) of ground truth ``gt`` and
    detections ``dt`` of one image and category, with their IoU matrix ``ious``
    [D, G] (or []), at one area range and cap; None when both sides are empty."""
    if len(gt) == 0 and len(dt) == 0:
        return None
    ignore = [1 if g["ignore"] or g["area"] < aRng[0] or g["area"] > aRng[1] else 0 for g in gt]
    gt_order = np.argsort(ignore, kind="mergesort")
    gt = [gt[i] for i in gt_order]
    dt_order = np.argsort([-d["score"] for d in dt], kind="mergesort")
    dt = [dt[i] for i in dt_order[0:maxDet]]
    iscrowd = [int(o.get("iscrowd", 0)) for o in gt]
    ious = ious[:, gt_order] if len(ious) > 0 else ious
    iou_thrs = np.asarray(iou_thrs)
    T, G, D = len(iou_thrs), len(gt), len(dt)
    gtm = np.zeros((T, G))
    dtm = np.zeros((T, D))
    gt_ig = np.array([ignore[i] for i in gt_order])
    dt_ig = np.zeros((T, D))
    gt_taken = np.zeros((T, G), dtype=bool)
    if len(ious) != 0:
        for t_ind, t in enumerate(iou_thrs):
            for d_ind, d in enumerate(dt):
                best = min(t, 1 - 1e-10)
                m = -1
                for g_ind in range(G):
                    if gt_taken[t_ind, g_ind] and not iscrowd[g_ind]:
                        continue
                    if m > -1 and gt_ig[m] == 0 and gt_ig[g_ind] == 1:
                        break
                    if ious[d_ind, g_ind] < best:
                        continue
                    best = ious[d_ind, g_ind]
                    m = g_ind
                if m == -1:
                    continue
                dt_ig[t_ind, d_ind] = gt_ig[m]
                dtm[t_ind, d_ind] = gt[m]["id"]
                gtm[t_ind, m] = d["id"]
                gt_taken[t_ind, m] = True
    outside = np.array([d["area"] < aRng[0] or d["area"] > aRng[1] for d in dt]).reshape((1, D))
    dt_ig = np.logical_or(dt_ig, np.logical_and(dtm == 0, np.repeat(outside, T, 0)))
    return {
        "image_id": imgId,
        "category_id": catId,
        "aRng": aRng,
        "maxDet": maxDet,
        "dtIds": [d["id"] for d in dt],
        "gtIds": [g["id"] for g in gt],
        "dtMatches": dtm,
        "gtMatches": gtm,
        "dtScores": [d["score"] for d in dt],
        "gtIgnore": gt_ig,
        "dtIgnore": dt_ig,
    }


def accumulate(eval_imgs, evaluated, p):
    """pycocotools' accumulation over per-image records: (counts, precision,
    recall, scores) of ``eval`` for the parameters ``p``, restricted to what the
    parameters ``evaluated`` (those the records were made with) covered."""
    T, R = len(p.iouThrs), len(p.recThrs)
    K = len(p.catIds) if p.useCats else 1
    A, M = len(p.areaRng), len(p.maxDets)
    precision = -np.ones((T, R, K, A, M))
    recall = -np.ones((T, K, A, M))
    scores = -np.ones((T, R, K, A, M))
    cat_ids = evaluated.catIds if evaluated.useCats else [-1]
    set_k, set_a = set(cat_ids), set(map(tuple, evaluated.areaRng))
    set_m, set_i = set(evaluated.maxDets), set(evaluated.imgIds)
    k_list = [n for n, k in enumerate(p.catIds) if k in set_k] if p.useCats else [0]
    m_list = [m for m in p.maxDets if m in set_m]
    a_list = [n for n, a in enumerate(map(tuple, p.areaRng)) if a in set_a]
    i_list = [n for n, i in enumerate(p.imgIds) if i in set_i]
    I0, A0 = len(evaluated.imgIds), len(evaluated.areaRng)
    rec_thrs = np.asarray(p.recThrs)
    for k, k0 in enumerate(k_list):
        nk = k0 * A0 * I0
        for a, a0 in enumerate(a_list):
            na = a0 * I0
            for m, max_det in enumerate(m_list):
                E = [eval_imgs[nk + na + i] for i in i_list]
                E = [e for e in E if e is not None]
                if not E:
                    continue
                dt_scores = np.concatenate([e["dtScores"][0:max_det] for e in E])
                order = np.argsort(-dt_scores, kind="mergesort")
                sorted_scores = dt_scores[order]
                dtm = np.concatenate([e["dtMatches"][:, 0:max_det] for e in E], axis=1)[:, order]
                dt_ig = np.concatenate([e["dtIgnore"][:, 0:max_det] for e in E], axis=1)[:, order]
                gt_ig = np.concatenate([e["gtIgnore"] for e in E])
                npig = np.count_nonzero(gt_ig == 0)
                if npig == 0:
                    continue
                tps = np.logical_and(dtm, np.logical_not(dt_ig))
                fps = np.logical_and(np.logical_not(dtm), np.logical_not(dt_ig))
                tp_sum = np.cumsum(tps, axis=1).astype(dtype=float)
                fp_sum = np.cumsum(fps, axis=1).astype(dtype=float)
                for t, (tp, fp) in enumerate(zip(tp_sum, fp_sum)):
                    nd = len(tp)
                    rc = tp / npig
                    pr = (tp / (fp + tp + np.spacing(1))).tolist()
                    q = np.zeros((R,))
                    ss = np.zeros((R,))
                    recall[t, k, a, m] = rc[-1] if nd else 0
                    for i in range(nd - 1, 0, -1):
                        if pr[i] > pr[i - 1]:
                            pr[i - 1] = pr[i]
                    inds = np.searchsorted(rc, rec_thrs, side="left")
                    for ri, pi in enumerate(inds):
                        if pi >= nd:
                            break
                        q[ri] = pr[pi]
                        ss[ri] = sorted_scores[pi]
                    precision[t, :, k, a, m] = q
                    scores[t, :, k, a, m] = ss
    return [T, R, K, A, M], precision, recall, scores
