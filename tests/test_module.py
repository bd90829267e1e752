"""The module frame: registration, calling convention, errors, array hand-over."""

import shutil
import subprocess

import numpy as np
import pytest
from notes import conversion_notes, notes_of

import tallyframe
from tallyframe import _korrel

# The names, parameters and defaults of what the module exports are those of its
# stub, python/tallyframe/_korrel.pyi: `make lint` holds the two together (stubtest).
FUNCTIONS = [
    name
    for name in _korrel.__all__
    if callable(getattr(_korrel, name)) and not isinstance(getattr(_korrel, name), type)
]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_carry_a_text_signature(name):
    # stubtest reads the signature from it: without one a function goes unchecked
    function = getattr(_korrel, name)
    assert function.__text_signature__ is not None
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
IOU_TYPES = ("segm", "bbox", "keypoints", "boundary", "rotated", "track")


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
        "*, boundary_rounding='half_away', angle_unit='degrees', angle_sense='ccw', "
        "box_area_ranges=False)"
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
