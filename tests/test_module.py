"""The module frame: registration, calling convention, errors, array hand-over."""

import shutil
import subprocess

import numpy as np
import pytest
from notes import conversion_notes, notes_of

import tallyframe
from tallyframe import _korrel

# Registration order of everything the module exports (classes first). A name
# that disappears, appears unannounced or moves fails the test: add new names here.
REGISTRATION_ORDER = [
    "Evaluator",
    "CompactBbox",
    "PartialEvaluation",
    "LvisSelection",
    "load_compact_bbox",
    "index_annotations",
    "prepare_bbox_results",
    "summary_values",
    "encode",
    "decode",
    "merge",
    "area",
    "toBbox",
    "iou",
    "frBbox",
    "frPoly",
    "frUncompressedRLE",
    "frPyObjects",
    "toBoundary",
    "load_json",
    "parse_json_only",
    "read_file_only",
    "load_document",
    "alloc_stats",
    "reset_alloc_peak",
    "merge_partials",
    "lvis_select",
    "lvis_ground_truth",
    "set_num_threads",
    "get_num_threads",
]

TEXT_SIGNATURES = {
    "load_compact_bbox": "(path, results=False)",
    "index_annotations": "(annotations, with_categories)",
    "prepare_bbox_results": "(annotations)",
    "summary_values": "(array, thresholds, categories, area, max_det)",
    "encode": "(mask)",
    "decode": "(rle_objs)",
    "merge": "(rle_objs, intersect=0)",
    "area": "(rle_objs)",
    "toBbox": "(rle_objs)",
    "iou": "(dt, gt, iscrowd)",
    "frBbox": "(bb, h, w)",
    "frPoly": "(poly, h, w)",
    "frUncompressedRLE": "(uc, _h, _w)",
    "frPyObjects": "(obj, h, w)",
    "toBoundary": "(rle_objs, dilation_ratio=0.02, *, rounding='half_away')",
    "load_json": "(path)",
    "parse_json_only": "(path)",
    "read_file_only": "(path)",
    "load_document": "(source, results=False)",
    "alloc_stats": "()",
    "reset_alloc_peak": "()",
    "merge_partials": "(parts, duplicates='identical')",
    "lvis_select": "(results, image_ids, categories, verified, max_det=300, max_det_per_cat=None)",
    "lvis_ground_truth": "(gt, image_ids, cat_ids)",
    "set_num_threads": "(n)",
    "get_num_threads": "()",
}


def test_all_lists_registered_names_in_order():
    names = list(_korrel.__all__)
    assert names == REGISTRATION_ORDER
    functions = [n for n in names if not isinstance(getattr(_korrel, n), type)]
    assert sorted(functions) == sorted(TEXT_SIGNATURES), "every function has its signature here"
    for name in names:
        assert getattr(_korrel, name) is getattr(tallyframe, name)


@pytest.mark.parametrize("name", TEXT_SIGNATURES)
def test_functions_carry_their_text_signature(name):
    function = getattr(_korrel, name)
    assert function.__text_signature__ == TEXT_SIGNATURES[name]
    assert function.__module__ == "tallyframe._korrel"


M = np.zeros((2, 2, 1), dtype=np.uint8)
RLE = {"size": [2, 2], "counts": b"4"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _korrel.decode([RLE], 1), "decode() takes 1 positional argument but 2 were given"),
        (lambda: _korrel.decode(), "decode() missing 1 required positional argument: 'rle_objs'"),
        (
            lambda: _korrel.decode(masks=[RLE]),
            "decode() got an unexpected keyword argument 'masks'",
        ),
        (
            lambda: _korrel.decode([RLE], rle_objs=[RLE]),
            "decode() got multiple values for argument 'rle_objs'",
        ),
        (lambda: _korrel.encode(M, M, M), "encode() takes 1 positional argument but 3 were given"),
    ],
)
def test_argument_errors_use_cpython_wording(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_keyword_use_of_positional_parameters():
    assert _korrel.encode(mask=M) == _korrel.encode(M)
    assert (_korrel.decode(rle_objs=[RLE]) == _korrel.decode([RLE])).all()


def test_failed_conversion_keeps_its_type_and_gets_a_note():
    with pytest.raises(TypeError) as excinfo:
        _korrel.encode(np.zeros((2, 2, 1)))
    assert notes_of(excinfo.value) == conversion_notes("mask")
    assert "float64" in str(excinfo.value)


def test_internal_fault_error_is_not_an_exception():
    fault = tallyframe.InternalFaultError
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    assert "BaseException" in fault.__doc__
    assert "InternalFaultError" not in _korrel.__all__


# The engine's iou type names, in its table's order: a module constant, outside
# __all__ (the package re-exports __all__).
IOU_TYPES = ("segm", "bbox", "keypoints", "boundary")


def test_iou_types_constant():
    assert _korrel.IOU_TYPES == IOU_TYPES
    assert "IOU_TYPES" not in _korrel.__all__


def test_result_arrays_own_native_buffers():
    out = _korrel.decode([RLE])
    owner = out.base
    assert owner is not None and not isinstance(owner, np.ndarray)
    assert out.flags.writeable and out.flags.owndata is False
    with pytest.raises(TypeError):
        type(owner)()
    with pytest.raises(TypeError):
        type("Sub", (type(owner),), {})


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _korrel.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit__korrel"]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_module_works_in_a_forked_child():
    import os

    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = (_korrel.decode(_korrel.encode(M)) == M).all()
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("name", ["Evaluator", "CompactBbox"])
def test_classes_cannot_be_subclassed(name):
    cls = getattr(_korrel, name)
    assert cls.__module__ == "tallyframe._korrel"
    assert f"{cls.__module__}.{cls.__qualname__}" == f"tallyframe._korrel.{name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_compact_store_is_not_instantiable():
    with pytest.raises(TypeError):
        _korrel.CompactBbox()


def test_evaluator_text_signature():
    assert _korrel.Evaluator.__text_signature__ == (
        "(gt_anns, dt_anns, img_sizes, img_ids, cat_ids, iou_thrs, rec_thrs, max_dets, area_rng, "
        "use_cats, iou_type, kpt_sigmas, use_area=True, boundary_dilation=0.02, "
        "*, boundary_rounding='half_away')"
    )
    assert (
        _korrel.Evaluator.__doc__
        == "The evaluation engine, constructed once from prepared annotations."
    )
    assert _korrel.Evaluator.run.__text_signature__ == "($self, collect_eval_imgs=False)"


def test_set_num_threads_caps_the_pool_and_zero_lifts_the_cap():
    full = _korrel.get_num_threads()
    try:
        _korrel.set_num_threads(1)
        assert _korrel.get_num_threads() == 1
        _korrel.set_num_threads(full + 50)
        assert _korrel.get_num_threads() == full
    finally:
        _korrel.set_num_threads(0)
    assert _korrel.get_num_threads() == full
    with pytest.raises(OverflowError) as excinfo:
        _korrel.set_num_threads(-1)
    assert notes_of(excinfo.value) == conversion_notes("n")
