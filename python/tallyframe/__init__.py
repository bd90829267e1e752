"""tallyframe: COCO-protocol evaluation with a native core.

The top level holds the public names: the engine (``Evaluator``, with
``PartialEvaluation`` and ``merge_partials`` for evaluations split across
processes), the loaders (``load_json``, ``load_compact_bbox`` and its
``CompactBbox`` store), the mask toolkit (the very functions of
``tallyframe.mask``), the thread and allocation controls, and the pycocotools
drop-in's ``COCO``, ``COCOeval``, ``Params`` and ``use_as_pycocotools()``, and the
VOC/DOTA AP's ``voc_ap`` (``tallyframe.voc``). The
native module ``tallyframe._korrel`` underneath is private.
"""

__version__ = "0.1.0"

import warnings
from typing import Any

import tallyframe._korrel as _korrel
from tallyframe._korrel import (
    CompactBbox,
    InternalFaultError,
    PartialEvaluation,
    alloc_stats,
    get_num_threads,
    load_compact_bbox,
    load_json,
    merge_partials,
    reset_alloc_peak,
    set_num_threads,
)
from tallyframe.coco import COCO, InputWarning
from tallyframe.cocoeval import COCOeval, Params
from tallyframe.dropin import use_as_faster_coco_eval, use_as_pycocotools
from tallyframe.evaluator import Evaluator
from tallyframe.mask import (
    area,
    decode,
    encode,
    frBbox,
    frPoly,
    frPyObjects,
    frUncompressedRLE,
    iou,
    merge,
    toBbox,
    toBoundary,
)
from tallyframe.voc import voc_ap

__all__ = [
    # the engine
    "Evaluator",
    "PartialEvaluation",
    "merge_partials",
    # loading
    "load_json",
    "load_compact_bbox",
    "CompactBbox",
    # the mask toolkit: the functions of tallyframe.mask
    "area",
    "decode",
    "encode",
    "frBbox",
    "frPoly",
    "frPyObjects",
    "frUncompressedRLE",
    "iou",
    "merge",
    "toBbox",
    "toBoundary",
    # the process
    "set_num_threads",
    "get_num_threads",
    "alloc_stats",
    "reset_alloc_peak",
    "InternalFaultError",
    # the pycocotools drop-in
    "COCO",
    "COCOeval",
    "Params",
    "InputWarning",
    "use_as_pycocotools",
    # the VOC/DOTA AP (tallyframe.voc)
    "voc_ap",
    "use_as_faster_coco_eval",
]

# Native helpers that left the top level in 0.2: each keeps working until 0.3 with
# a DeprecationWarning that says what to use instead (docs/stability.rst).
_DEPRECATED = {
    "index_annotations": "tallyframe.COCO, whose createIndex() builds these indexes",
    "prepare_bbox_results": (
        "COCO.loadRes(results), or the results file's path as tallyframe.Evaluator's dt_anns"
    ),
    "summary_values": (
        "NumPy on the run() arrays: values = precision[t, :, k, a, m]; "
        "values[values > -1].mean() (-1 when none is above -1)"
    ),
    "parse_json_only": "tallyframe.load_json",
    "read_file_only": "tallyframe.load_json",
    "load_document": "tallyframe.load_json or tallyframe.load_compact_bbox",
    "lvis_select": "tallyframe.lvis.LVISEval",
    "lvis_ground_truth": "tallyframe.lvis.LVISEval",
    "LvisSelection": "tallyframe.lvis.LVISEval",
}


def __getattr__(name: str) -> Any:
    replacement = _DEPRECATED.get(name)
    if replacement is None:
        raise AttributeError(f"module 'tallyframe' has no attribute {name!r}")
    warnings.warn(
        f"tallyframe.{name} is deprecated and leaves the top level in 0.3; use {replacement}",
        DeprecationWarning,
        stacklevel=2,
    )
    return getattr(_korrel, name)
