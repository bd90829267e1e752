"""The summary table: one list of rows per protocol, read by everything that
shows summary numbers, and the one list of iou types."""

import ast
import pathlib
import re
from types import SimpleNamespace

import pytest

import tallyframe
from tallyframe import params, summary

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLES = {
    "coco": summary.COCO,
    "keypoints": summary.KEYPOINTS,
    "lvis": summary.LVIS,
    "category": summary.CATEGORY,
    "ytvis": summary.YTVIS,
    "crowdpose": summary.CROWDPOSE,
}
# What a summary number's name looks like: "AP", "AP50", "APs", "APr", "AR@100",
# "ARl@300", and the pieces f-strings build them from ("AR@", "AR").
ROW_NAME = re.compile(r"A[PR](\d+|[smlrcf])?(@\d*)?")


def sources():
    files = sorted((ROOT / "python" / "tallyframe").glob("*.py"))
    files += sorted((ROOT / "bench").glob("*.py"))
    return [f for f in files if f.name != "summary.py"]


def row_literals(path):
    tree = ast.parse(path.read_text(), filename=str(path))
    docstrings = {
        id(node.body[0].value)
        for node in ast.walk(tree)
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef))
        and node.body
        and isinstance(node.body[0], ast.Expr)
    }
    return sorted(
        {
            node.value
            for node in ast.walk(tree)
            if isinstance(node, ast.Constant)
            and isinstance(node.value, str)
            and id(node) not in docstrings
            and ROW_NAME.fullmatch(node.value)
        }
    )


@pytest.mark.parametrize("path", sources(), ids=lambda p: p.name)
def test_no_module_lists_summary_rows_of_its_own(path):
    found = row_literals(path)
    assert found == [], f"{path.name} names summary rows {found}: read them from tallyframe.summary"


def test_the_scan_sees_row_names_in_code_and_not_in_docstrings(tmp_path):
    sample = tmp_path / "sample.py"
    sample.write_text(
        'KEYS = ["AP", "APs", "dAP", "AP per category"]\n'
        'x = f"AR{a}@{b}" + f"AR@{c}"\n'
        'def f():\n    """AP50"""\n'
    )
    assert row_literals(sample) == ["AP", "APs", "AR", "AR@"]


DEFAULTS = {
    "coco": SimpleNamespace(iouType="bbox", **params.defaults("bbox")),
    "keypoints": SimpleNamespace(iouType="keypoints", **params.defaults("keypoints")),
    "ytvis": SimpleNamespace(iouType="segm", **params.defaults("bbox")),
}


@pytest.mark.parametrize("name", ["coco", "keypoints", "ytvis"])
def test_row_names_are_the_keys_of_the_default_parameters(name):
    assert summary.keys(DEFAULTS[name], TABLES[name]) == [row.name for row in TABLES[name].rows]


def test_lvis_row_names_are_its_results_keys_at_its_default_cap():
    from tallyframe.lvis import Params

    cap = Params("bbox").max_dets
    rows = summary.LVIS.rows
    assert [summary.key(summary.LVIS, row, row.area, "all", cap) for row in rows] == [
        row.name for row in rows
    ]


@pytest.mark.parametrize(
    "iou_type, caps, labels, keys, used",
    [
        ("bbox", [5, 50], None, ["AP", "AP50", "AP75", "APs", "APm", "APl", "AR@5", "AR@50",
                                 "AR@50", "ARs@50", "ARm@50", "ARl@50"], [50, 50, 5, 50]),
        ("bbox", [1, 10, 20, 100], None, None, [100, 20, 1, 20]),  # AP takes 100 when set
        ("bbox", None, ["all", "tiny"], ["AP", "AP50", "AP75", "AP[tiny]", None, None, "AR@1",
                                         "AR@10", "AR@100", "AR[tiny]@100", None, None], None),
        ("bbox", None, ["whole", "small", "medium", "large"], [r.name for r in summary.COCO.rows],
         None),
        ("bbox", [], None, ["AP", "AP50", "AP75", "APs", "APm", "APl", "AR@0", "AR@0", "AR@0",
                            "ARs@0", "ARm@0", "ARl@0"], [None, None, None, None]),
        ("keypoints", [5, 10], None, [r.name for r in summary.KEYPOINTS.rows], [10, 10, 10, 10]),
        ("keypoints", [10, 20, 30], None, None, [20, 20, 20, 20]),  # 20 when set
        ("keypoints", None, ["all", "medium"], ["AP", "AP50", "AP75", "APm", None, "AR", "AR50",
                                                "AR75", "ARm", None], None),
        ("keypoints", None, [], [r.name for r in summary.KEYPOINTS.rows], None),
    ],
)  # fmt: skip
def test_plan_follows_the_caps_and_labels_that_are_set(iou_type, caps, labels, keys, used):
    p = SimpleNamespace(iouType=iou_type, **params.defaults(iou_type))
    if caps is not None:
        p.maxDets = caps
    if labels is not None:
        p.areaRngLbl = labels
    if keys is not None:
        assert summary.keys(p) == keys
    if used is not None:  # the caps of the rows AP, AP50, the first AR, the last
        plan = summary.plan(p)
        first_ar = next(n for n, (row, _, _) in enumerate(plan) if not row.ap)
        assert [plan[n][2] for n in (0, 1, first_ar, -1)] == used


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: params.check_iou_type("Keypoints"),
         "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got 'Keypoints'"),
        (lambda: params.check_iou_type(None, "iou_type"),
         "iou_type must be one of segm, bbox, keypoints, boundary, rotated, track; got None"),
        (lambda: params.defaults("mask"),
         "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got 'mask'"),
        (lambda: tallyframe.Params("mask"),
         "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got 'mask'"),
        (lambda: __import__("tallyframe.distributed").distributed.coco_evaluator(
            {"images": [], "annotations": [], "categories": []}, [], "mask"),
         "iou_type must be one of segm, bbox, keypoints, boundary, rotated, track; got 'mask'"),
    ],
)  # fmt: skip
def test_one_iou_type_list_and_message(call, message):
    with pytest.raises(ValueError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_iou_type_lists_derive_from_the_one_list():
    from tallyframe import analysis, lvis

    assert params.IOU_TYPES == ("segm", "bbox", "keypoints", "boundary", "rotated", "track")
    assert lvis.IOU_TYPES == ("segm", "bbox", "boundary")
    assert analysis.IOU_TYPES == ("segm", "bbox", "rotated")
