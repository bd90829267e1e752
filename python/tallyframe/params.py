"""The COCO evaluation defaults and the iou types (``check_iou_type``), written once.

Every caller that needs the protocol's standard parameters (the drop-in
``Params``, the demo, the benchmarks, the test helpers) takes them from here, so
they cannot drift apart. The values are those the COCO tools have always used:
ten IoU thresholds 0.50:0.05:0.95, 101 recall thresholds 0:0.01:1, detection caps
[1, 10, 100] (20 for keypoints), area ranges up to 1e5 ** 2 pixels and the 17
person keypoint sigmas.
"""

import numpy as np

__all__ = [
    "ANGLE_SENSE",
    "ANGLE_SENSES",
    "ANGLE_UNIT",
    "ANGLE_UNITS",
    "AREA_RNG",
    "AREA_RNG_LBL",
    "BOUNDARY_DILATION",
    "BOUNDARY_ROUNDING",
    "IOU_THRS",
    "IOU_TYPES",
    "KEYPOINT_AREA_RNG",
    "KEYPOINT_AREA_RNG_LBL",
    "KEYPOINT_MAX_DETS",
    "KEYPOINT_PARTS",
    "KPT_OKS_SIGMAS",
    "MASK_IOU_TYPES",
    "MAX_DETS",
    "REC_THRS",
    "check_iou_type",
    "defaults",
]

#: The iou types, in the native engine's order. "track" (a mask per video frame)
#: is the one ``tallyframe.ytvis`` evaluates; the COCO drop-in refuses it.
IOU_TYPES = ("segm", "bbox", "keypoints", "boundary", "rotated", "track")
#: The iou types whose geometry is a mask (the annotations' segmentations).
MASK_IOU_TYPES = ("segm", "boundary")


#: COCO-WholeBody's keypoint iou types, as xtcocotools names them: each is a
#: keypoints evaluation of the fields it lists (joined in this order) on both
#: sides, the detections scored by the second name when they have it, else by
#: "score".
KEYPOINT_PARTS = {
    "keypoints_body": (("keypoints",), "score"),
    "keypoints_foot": (("foot_kpts",), "foot_score"),
    "keypoints_face": (("face_kpts",), "face_score"),
    "keypoints_lefthand": (("lefthand_kpts",), "lefthand_score"),
    "keypoints_righthand": (("righthand_kpts",), "righthand_score"),
    "keypoints_wholebody": (
        ("keypoints", "foot_kpts", "face_kpts", "lefthand_kpts", "righthand_kpts"),
        "wholebody_score",
    ),
}


def check_iou_type(iou_type, name="iouType", allowed=IOU_TYPES):
    """``iou_type`` when it is one of ``allowed`` (default: every iou type), else
    ``ValueError`` naming the parameter ``name`` and the choices."""
    if not isinstance(iou_type, str) or iou_type not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(allowed)}; got {iou_type!r}")
    return iou_type


#: IoU thresholds 0.50, 0.55, ..., 0.95 (float64, computed as the COCO tools do).
IOU_THRS = np.linspace(0.5, 0.95, int(np.round((0.95 - 0.5) / 0.05)) + 1, endpoint=True)
#: Recall thresholds 0.00, 0.01, ..., 1.00.
REC_THRS = np.linspace(0.0, 1.00, int(np.round((1.00 - 0.0) / 0.01)) + 1, endpoint=True)
IOU_THRS.flags.writeable = False
REC_THRS.flags.writeable = False

#: Detection caps per image for bbox, segm and boundary.
MAX_DETS = (1, 10, 100)
#: Area ranges [lo, hi] in pixels, both ends inclusive, and their labels.
AREA_RNG = ((0**2, 1e5**2), (0**2, 32**2), (32**2, 96**2), (96**2, 1e5**2))
AREA_RNG_LBL = ("all", "small", "medium", "large")

#: Keypoints use one cap and no "small" range.
KEYPOINT_MAX_DETS = (20,)
KEYPOINT_AREA_RNG = ((0**2, 1e5**2), (32**2, 96**2), (96**2, 1e5**2))
KEYPOINT_AREA_RNG_LBL = ("all", "medium", "large")

#: Per-keypoint OKS sigmas of the 17 COCO person keypoints.
KPT_OKS_SIGMAS = (
    np.array(
        [0.26, 0.25, 0.25, 0.35, 0.35, 0.79, 0.79, 0.72, 0.72, 0.62, 0.62]
        + [1.07, 1.07, 0.87, 0.87, 0.89, 0.89]
    )
    / 10.0
)
KPT_OKS_SIGMAS.flags.writeable = False

#: Boundary IoU's dilation ratio (fraction of the image diagonal).
BOUNDARY_DILATION = 0.02
#: How the erosion depth ``dilation ratio * image diagonal`` is rounded: halves to
#: even, as Python's ``round`` in the published Boundary IoU code.
BOUNDARY_ROUNDING = "half_even"

#: The units and senses of the angle of a rotated box ``[cx, cy, w, h, angle]``,
#: and the defaults: degrees, counter-clockwise on screen. OpenCV's
#: ``minAreaRect`` gives degrees and ultralytics' ``xywhr`` radians, both clockwise.
ANGLE_UNITS = ("degrees", "radians")
ANGLE_SENSES = ("ccw", "cw")
ANGLE_UNIT = "degrees"
ANGLE_SENSE = "ccw"


def defaults(iou_type="bbox"):
    """Fresh, mutable default parameters for an IoU type.

    Returns a dict with ``iouThrs`` and ``recThrs`` (float64 arrays), ``maxDets``,
    ``areaRng`` (lists of ``[lo, hi]`` lists), ``areaRngLbl`` and, for keypoints,
    ``kpt_oks_sigmas``. Raises ``ValueError`` for an unknown IoU type.
    """
    if iou_type == "keypoints_crowd" or iou_type in KEYPOINT_PARTS:
        iou_type = "keypoints"
    if check_iou_type(iou_type) == "keypoints":
        max_dets, area_rng, labels = KEYPOINT_MAX_DETS, KEYPOINT_AREA_RNG, KEYPOINT_AREA_RNG_LBL
    else:
        max_dets, area_rng, labels = MAX_DETS, AREA_RNG, AREA_RNG_LBL
    values = {
        "iouThrs": IOU_THRS.copy(),
        "recThrs": REC_THRS.copy(),
        "maxDets": list(max_dets),
        "areaRng": [list(pair) for pair in area_rng],
        "areaRngLbl": list(labels),
    }
    if max_dets is KEYPOINT_MAX_DETS:
        values["kpt_oks_sigmas"] = KPT_OKS_SIGMAS.copy()
    return values
