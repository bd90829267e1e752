"""load_compact_bbox and CompactBbox: columns, records, messages, queries."""

import json

import numpy as np
import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel


def gt(*annotations, **members):
    return json.dumps({"images": [], **members, "annotations": list(annotations)})


def box(**fields):
    return {"image_id": 1, "category_id": 2, "bbox": [0, 0, 10, 20], **fields}


def test_ground_truth_dataset_and_columns(write):
    path = write('{"info": {"a": [1]}, "images": [{"id": 1}], "annotations": [], "categories": []}')
    dataset, store = _korrel.load_compact_bbox(path)
    assert list(dataset.items()) == [
        ("info", {"a": [1]}),
        ("images", [{"id": 1}]),
        ("annotations", None),
        ("categories", []),
    ]
    assert type(store) is _korrel.CompactBbox
    assert (store.annotation_count, store.column_bytes) == (0, 0)
    assert store.snapshot_bytes == len(open(path, "rb").read())
    dataset, store = _korrel.load_compact_bbox(write('{"images": [], "annotations": []}'))
    assert list(dataset.items()) == [("images", []), ("annotations", None)]
    # Keys inside ordinary members share one str; top-level keys are their own.
    dataset, _ = _korrel.load_compact_bbox(
        write('{"a": [{"id": 1}, {"id": 2}], "annotations": []}')
    )
    first, second = (next(iter(d)) for d in dataset["a"])
    assert first is second


def test_results_store(write):
    path = write(json.dumps([box(score=0.9)]))
    dataset, store = _korrel.load_compact_bbox(path, results=True)
    assert dataset == {} and store.annotation_count == 1
    assert store.column_bytes == 56
    assert repr(store) == (
        f"CompactBbox(results, annotations=1, snapshot_bytes={len(open(path, 'rb').read())}, "
        "column_bytes=56)"
    )
    assert store.annotations() == [{**box(score=0.9), "area": 200, "id": 1, "iscrowd": 0}]
    _, store = _korrel.load_compact_bbox(path=path, results=True)
    assert store.lvis_annotations([1], {2}, {1: {2}}, None)[0]["id"] == 1


@pytest.mark.parametrize("step, rows", [(1, [0, 1, 2, 3, 4]), (2, [0, 2, 4]), (5, [0]), (9, [0])])
def test_sampled_columns_and_category_counts(write, step, rows):
    results = [
        box(image_id=10 + i, category_id=[3, 1, 3, 7, 3][i], bbox=[i, 0, 2, 4]) for i in range(5)
    ]
    _, store = _korrel.load_compact_bbox(write(json.dumps(results)), results=True)
    columns = store.columns(step=step)
    assert columns["image_id"].tolist() == [10 + i for i in rows]
    assert columns["category_id"].tolist() == [[3, 1, 3, 7, 3][i] for i in rows]
    assert columns["bbox"].tolist() == [[i, 0, 2, 4] for i in rows]
    assert store.category_counts() == {1: 1, 3: 3, 7: 1}
    with pytest.raises(ValueError, match="^step must be at least 1$"):
        store.columns(step=0)


def test_column_bytes(write):
    n = 5
    path = write(gt(*[box(id=i) for i in range(n)]))
    assert _korrel.load_compact_bbox(path)[1].column_bytes == 80 * n
    path = write(json.dumps([box() for _ in range(n)]))
    assert _korrel.load_compact_bbox(path, results=True)[1].column_bytes == 56 * n
    path = write(gt(*[box(id=i, keypoints=[1, 2, 2] if i == 3 else None) for i in range(n)]))
    assert _korrel.load_compact_bbox(path)[1].column_bytes == 128 * n


def test_annotations_round_trip_like_load_json(write):
    anns = [
        box(
            id=7,
            area=3.5,
            iscrowd=True,
            segmentation=[[1, 2, 3, 4, 5, 6]],
            keypoints=[1, 2, 2],
            num_keypoints=1,
            caption="ignored",
        ),
        box(id=8, extra={"x": None}),
    ]
    path = write(gt(*anns))
    _, store = _korrel.load_compact_bbox(path)
    assert store.annotations() == anns == _korrel.load_json(path)["annotations"]
    assert store.annotations() is not store.annotations()
    assert store.lvis_annotations([1], {2}, {1: {2}}, None) is None


def test_record_array_form(write):
    _, store = _korrel.load_compact_bbox(write('{"annotations": [[null, 7, 1, 2, [0, 0, 1, 1]]]}'))
    assert store.annotation_count == 1 and store.valid_images([1]) and not store.valid_images([2])
    assert store.annotations() == [[None, 7, 1, 2, [0, 0, 1, 1]]]
    _, store = _korrel.load_compact_bbox(
        write("[[null, null, 3, 4, [1, 2, 3, 4], null, 0.5]]"), results=True
    )
    with pytest.raises(TypeError):  # list indices must be integers
        store.annotations()


def test_area_and_crowd_rules(write):
    anns = [
        box(id=1),
        box(id=2, area=None, iscrowd=None),
        box(id=3, area=7, iscrowd=2),
        box(id=4, iscrowd=False),
        box(id=5, bbox=[0, 0, 0.5, 3]),
    ]
    _, store = _korrel.load_compact_bbox(write(gt(*anns)))
    assert store.annotation_count == 5
    # Crowd and area are read by evaluators; here they only have to load.


GT_ERRORS = [
    ('{"images": []}', "missing annotations at line 1 column 14"),
    (
        '{"annotations": [], "annotations": []}',
        "duplicate annotation arrays require ordinary JSON loading at line 1 column 33",
    ),
    ("[]", "invalid type: sequence, expected COCO dataset at line 1 column 0"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"annotations": {}}', "invalid type: map, expected bbox annotations at line 1 column 16"),
    (gt(box()), "missing GT id at line 1 column 89"),
    (gt(box(id=None)), "missing GT id at line 1 column 101"),
    (gt(box(id=5), box(id=5)), "duplicate GT ids require dictionary indexing at line 1 column 166"),
    (
        gt(box(id=1, iscrowd=0.0)),
        "data did not match any variant of untagged enum Crowd at line 1 column 113",
    ),
    (
        gt(box(id=1, iscrowd="1")),
        "data did not match any variant of untagged enum Crowd at line 1 column 113",
    ),
    (gt(box(id=1, area="x")), 'invalid type: string "x", expected f64 at line 1 column 109'),
    (gt(box(id=1.5)), "invalid type: floating point `1.5`, expected i64 at line 1 column 98"),
    (
        '{"annotations": [[null, 7]]}',
        "invalid length 2, expected struct Record with 11 elements at line 1 column 26",
    ),
    (
        '{"annotations": [[]]}',
        "invalid length 2, expected struct Record with 11 elements at line 1 column 19",
    ),
    (
        '{"annotations": [[null]]}',
        "invalid length 2, expected struct Record with 11 elements at line 1 column 23",
    ),
    (
        '{"annotations": [5]}',
        "invalid type: integer `5`, expected struct Record at line 1 column 18",
    ),
    ('{"annotations": []} x', "trailing characters at line 1 column 21"),
    ('{"annotations": [], "x": [1,]}', "trailing comma at line 1 column 29"),
    (
        '{"annotations": [], "x": ' + "[" * 127 + "]" * 127 + "}",
        "recursion limit exceeded at line 1 column 152",
    ),
]

RESULT_ERRORS = [
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3]}]',
        "invalid length 3, expected an array of length 4 at line 1 column 52",
    ),
    # The first box decides: 4 numbers, or a rotated box's 5 or 8.
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4]}, '
        '{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4, 5]}]',
        "trailing characters at line 1 column 114",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4, 5, 6]}]',
        "invalid length 6, expected an array of length 5 or 8 (a rotated box, as the file's "
        "first) at line 1 column 61",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4, 5]}, '
        '{"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4]}]',
        "invalid length 4, expected an array of length 5 or 8 (a rotated box, as the file's "
        "first) at line 1 column 115",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, -3, 4, 5]}]',
        "a rotated box has a negative width at line 1 column 61",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, 9007199254740993, 4]}]',
        "bbox integer exceeds exact float64 range at line 1 column 66",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [1, 2, "3", 4]}]',
        'invalid type: string "3", expected a bbox coordinate with an exactly representable integer part '
        "at line 1 column 53",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": null}]',
        "invalid type: null, expected an array of length 4 at line 1 column 47",
    ),
    (
        '[{"image_id": 1, "category_id": 2, "bbox": [0, 0, 1, 1], "caption": null}]',
        "caption results require caption loading at line 1 column 74",
    ),
    ('[{"image_id": 1, "image_id": 1}]', "duplicate field `image_id` at line 1 column 27"),
    ('[{"image_id": 1, "bbox": [0, 0, 1, 1]}]', "missing field `category_id` at line 1 column 38"),
    (
        '[{"image_id": 9223372036854775808}]',
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33",
    ),
    ('[{"keypoints": "\xff"}]', "invalid unicode code point at line 1 column 18"),
    (
        "{}",
        "invalid type: map, expected an array of detection results"
        " (a ground-truth file is loaded with results=False) at line 1 column 0",
    ),
    ("[] []", "trailing characters at line 1 column 4"),
]


@pytest.mark.parametrize("text, message", GT_ERRORS)
def test_ground_truth_errors(write, text, message):
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_compact_bbox(write(text))
    assert str(excinfo.value) == message


@pytest.mark.parametrize("text, message", RESULT_ERRORS)
def test_results_errors(write, text, message):
    with pytest.raises(ValueError) as excinfo:
        _korrel.load_compact_bbox(
            write(text.encode("latin-1") if "\xff" in text else text), results=True
        )
    assert str(excinfo.value) == message


def test_accepted_bbox_forms(write):
    for coordinate in (
        "9007199254740992",
        "-9007199254740992",
        "18446744073709551616",
        "9007199254740993.0",
        "-0",
        "1e2",
    ):
        path = write(f'[{{"image_id": 1, "category_id": 2, "bbox": [0, {coordinate}, 1, 1]}}]')
        assert _korrel.load_compact_bbox(path, True)[1].annotation_count == 1
    # A caption is ignored in ground truth, and any "segmentation" is only syntax-checked.
    path = write(gt(box(id=1, caption=None, segmentation={"counts": "x", "size": [1, 2]})))
    assert _korrel.load_compact_bbox(path)[1].annotation_count == 1
    deep = (
        '{"annotations": [{"id": 1, "image_id": 1, "category_id": 2, "bbox": [0, 0, 1, 1], "segmentation": '
        + "[" * 1000
        + "]" * 1000
        + "}]}"
    )
    assert _korrel.load_compact_bbox(write(deep))[1].annotation_count == 1


def test_argument_errors(write, tmp_path):
    with pytest.raises(TypeError) as excinfo:
        _korrel.load_compact_bbox(write("[]"), results=1)
    assert notes_of(excinfo.value) == conversion_notes("results")
    with pytest.raises(TypeError):
        _korrel.load_compact_bbox(tmp_path)
    with pytest.raises(OSError):
        _korrel.load_compact_bbox(str(tmp_path / "missing.json"))
    with pytest.raises(TypeError):
        _korrel.CompactBbox()
    with pytest.raises(TypeError):
        type("Sub", (_korrel.CompactBbox,), {})
    _, store = _korrel.load_compact_bbox(write("[]"), True)
    with pytest.raises(AttributeError):
        store.annotation_count = 3


def test_method_signatures():
    cls = _korrel.CompactBbox
    assert cls.annotations.__text_signature__ == "($self)"
    assert cls.valid_images.__text_signature__ == "($self, images)"
    assert (
        cls.lvis_annotations.__text_signature__
        == "($self, image_ids, categories, verified, max_det)"
    )
    assert cls.__module__ == "tallyframe._korrel" and cls.__doc__ == ""


def test_valid_images(write):
    _, empty = _korrel.load_compact_bbox(write("[]"), results=True)
    assert empty.valid_images([]) is True and empty.valid_images([5]) is True
    _, store = _korrel.load_compact_bbox(
        write(json.dumps([box(image_id=1), box(image_id=3)])), results=True
    )
    assert store.valid_images([]) is False
    assert store.valid_images((3, 1)) is True
    assert store.valid_images([1, 2]) is False
    with pytest.raises(TypeError) as excinfo:
        store.valid_images("13")
    assert notes_of(excinfo.value) == conversion_notes("images")


@pytest.fixture
def detections(write):
    # Image 7: scores 0.5, 0.9, 0.5 of category 1; image 8: one detection of category 2.
    dets = [
        box(image_id=7, category_id=1, score=0.5),
        box(image_id=7, category_id=1, score=0.9),
        box(image_id=7, category_id=1, score=0.5, bbox=[0, 0, 1.5, 2]),
        box(image_id=8, category_id=2, score=0.1),
    ]
    return _korrel.load_compact_bbox(write(json.dumps(dets)), results=True)[1]


LVIS_CASES = [
    (([7], {1}, {7: {1}}, 2), [2, 1]),
    (([7], {1}, {7: {1}}, None), [1, 2, 3]),
    (([7], {1}, {7: {1}}, 3), [1, 2, 3]),
    (([7], {1}, {7: set()}, 2), []),
    (([7], {1}, {}, 2), []),
    (([7], set(), {7: {1}}, 2), []),
    (([8, 7], frozenset({1, 2}), {7: {1}, 8: {2}}, 1), [4, 2]),
    (([7, 8, 7], {1, 2}, {7: {1}, 8: {2}}, 0), []),
    (([7, 7], {1}, {7: {1}}, None), [1, 2, 3]),
    (([9], {1}, {9: {1}}, None), []),
]


@pytest.mark.parametrize("args, ids", LVIS_CASES)
def test_lvis_selection(detections, args, ids):
    selected = detections.lvis_annotations(*args)
    assert [d["id"] for d in selected] == ids
    for d in selected:
        assert (
            list(d)[-3:] == ["area", "id", "iscrowd"] and d["area"] == d["bbox"][2] * d["bbox"][3]
        )


def test_lvis_cap_counts_every_category(write):
    dets = [box(image_id=7, category_id=2, score=0.9), box(image_id=7, category_id=1, score=0.5)]
    _, store = _korrel.load_compact_bbox(write(json.dumps(dets)), results=True)
    assert store.lvis_annotations([7], {1}, {7: {1, 2}}, 1) == []
    assert [d["id"] for d in store.lvis_annotations([7], {1}, {7: {1, 2}}, 2)] == [2]


@pytest.mark.parametrize(
    "args, name",
    [
        (("7", {1}, {}, None), "image_ids"),
        (([7], [1], {}, None), "categories"),
        (([7], {1}, [], None), "verified"),
        (([7], {1}, {7: [1]}, None), "verified"),
        (([7], {1}, {"7": {1}}, None), "verified"),
        (([7], {1}, {}, -1), "max_det"),
        (([7], {1}, {}, 1.5), "max_det"),
    ],
)
def test_lvis_argument_errors(detections, args, name):
    with pytest.raises((TypeError, OverflowError)) as excinfo:
        detections.lvis_annotations(*args)
    assert notes_of(excinfo.value) == conversion_notes(name)


def test_results_area_types(detections):
    areas = [d["area"] for d in detections.annotations()]
    assert areas == [200, 200, 3.0, 200] and [type(a) for a in areas] == [int, int, float, int]


def _large_results(fault_at, fault):
    """About 3 MB of box results, with `fault` written into record `fault_at`."""
    records = [
        f'{{"image_id": {i % 97}, "category_id": {i % 5}, "bbox": [{i % 300}.5, 2, 30, 40], '
        f'"score": 0.{i % 1000:03d}{fault if i == fault_at else ""}}}'
        for i in range(30000)
    ]
    return "[" + ",\n".join(records) + "]"


# Large files are walked in pieces on the pool; a bad record is still reported as
# the first bad one, at its position, and a good file gives the same columns.
@pytest.mark.parametrize(
    "fault_at, fault, message",
    [
        (700, ', "score": 1', "duplicate field `score` at line 701 column 86"),
        (15000, ', "bbox": 1', "duplicate field `bbox` at line 15001 column 83"),
        (29999, ', "image_id": "x"', "duplicate field `image_id` at line 30000 column 89"),
        (21000, ", ]", "key must be a string at line 21001 column 78"),
    ],
)
def test_large_results_fail_at_their_first_bad_record(write, fault_at, fault, message):
    path = write(_large_results(fault_at, fault))
    for threads in (1, 0):
        _korrel.set_num_threads(threads)
        try:
            with pytest.raises(ValueError) as excinfo:
                _korrel.load_compact_bbox(path, results=True)
        finally:
            _korrel.set_num_threads(0)
        assert str(excinfo.value) == message


def test_large_results_read_in_pieces_as_in_one(write):
    path = write(_large_results(-1, ""))
    columns = []
    for threads in (1, 0):
        _korrel.set_num_threads(threads)
        try:
            columns.append(_korrel.load_compact_bbox(path, results=True)[1].columns())
        finally:
            _korrel.set_num_threads(0)
    one, pieces = columns
    assert one.keys() == pieces.keys() and len(one["bbox"]) == 30000
    for name in one:
        np.testing.assert_array_equal(one[name], pieces[name])


# Ids counted or looked up in an array over their range when it is small, else
# hashed: both ways, and ids at the ends of the i64 range.
WIDE = [-(2**63), -5, 0, 7, 2**40, 2**63 - 1]


@pytest.mark.parametrize("ids", [[5, 1, 5, 3, 5], [-3, -1, -3, 4], [1, 2**30, 1], WIDE], ids=str)
def test_category_counts_and_valid_images_over_any_range(write, ids):
    results = [box(image_id=i, category_id=i) for i in ids]
    _, store = _korrel.load_compact_bbox(write(json.dumps(results)), results=True)
    counts = {i: ids.count(i) for i in sorted(set(ids))}
    assert store.category_counts() == counts and list(store.category_counts()) == list(counts)
    assert store.valid_images(ids) is True
    assert store.valid_images(ids[1:]) is (ids[0] in ids[1:])
    assert store.valid_images([i + 1 for i in ids if i < 2**63 - 1]) is False
    assert store.valid_images(WIDE + ids) is True
