"""index_annotations and prepare_bbox_results: native passes over Python lists."""

import numpy as np
import pytest
from notes import conversion_notes, notes_of

from tallyframe import _korrel


def test_index_tables_hold_the_callers_objects():
    a = {"id": 1, "image_id": 10, "category_id": 3}
    b = {"id": 2, "image_id": 10, "category_id": 3}
    c = {"id": 1, "image_id": 11.0, "category_id": 4}
    by_id, by_image, by_category = _korrel.index_annotations([a, b, c], True)
    assert by_id == {1: c, 2: b} and list(by_id) == [1, 2]
    assert by_image == {10: [a, b], 11.0: [c]}
    assert by_image[10][0] is a and by_image[10][1] is b
    assert by_category == {3: [10, 10], 4: [11.0]}
    assert _korrel.index_annotations([], True) == ({}, {}, {})


def test_index_without_categories_never_reads_them():
    anns = [{"id": 1, "image_id": 10}, {"id": 2, "image_id": 10.0}]
    by_id, by_image, by_category = _korrel.index_annotations(anns, with_categories=False)
    assert by_category == {} and by_image == {10: anns}


def test_index_errors():
    with pytest.raises(KeyError):
        _korrel.index_annotations([{"id": 1}], True)
    with pytest.raises(KeyError):
        _korrel.index_annotations([{"image_id": 1}], True)
    with pytest.raises(TypeError):
        _korrel.index_annotations([{"image_id": [1], "id": 1}], True)
    with pytest.raises(TypeError) as excinfo:
        _korrel.index_annotations((), True)
    assert notes_of(excinfo.value) == conversion_notes("annotations")
    with pytest.raises(TypeError) as excinfo:
        _korrel.index_annotations([], 1)
    assert notes_of(excinfo.value) == conversion_notes("with_categories")


class Growing(dict):
    """An annotation whose item access appends to the list being walked."""

    def __init__(self, owner, **fields):
        super().__init__(**fields)
        self.owner = owner

    def __getitem__(self, key):
        if key == "bbox":
            self.owner.append({"bbox": [1, 1, 1, 1]})
        return super().__getitem__(key)


def test_prepare_fills_area_id_iscrowd_in_place():
    anns = [
        {"bbox": [1, 2, 3, 4]},
        {"bbox": [0.5, 0.5, 2.0, 3.0]},
        {"id": 99, "area": 1, "bbox": (0, 0, 2, 5)},
        {"bbox": np.array([0, 0, 2, 2], dtype=np.float32)},
        {"bbox": {2: 3, 3: 7}},
    ]
    assert _korrel.prepare_bbox_results(anns) is None
    assert (
        anns[0] == {"bbox": [1, 2, 3, 4], "area": 12, "id": 1, "iscrowd": 0}
        and type(anns[0]["area"]) is int
    )
    assert anns[1]["area"] == 6.0 and type(anns[1]["area"]) is float
    assert list(anns[2].items()) == [
        ("id", 3),
        ("area", 10),
        ("bbox", (0, 0, 2, 5)),
        ("iscrowd", 0),
    ]
    assert type(anns[3]["area"]) is np.float32
    assert anns[4]["area"] == 21
    empty = []
    assert _korrel.prepare_bbox_results(empty) is None and empty == []


def test_prepare_stops_at_the_failing_element():
    anns = [{"bbox": [0, 0, 1, 1]}, {"bbox": [0, 0, 2, 2]}, {"score": 1}, {"bbox": [0, 0, 3, 3]}]
    with pytest.raises(KeyError):
        _korrel.prepare_bbox_results(anns)
    assert anns[1]["id"] == 2 and "id" not in anns[3]
    with pytest.raises(IndexError):
        _korrel.prepare_bbox_results([{"bbox": [0, 0, 1]}])
    with pytest.raises(TypeError) as excinfo:
        _korrel.prepare_bbox_results(({"bbox": [0, 0, 1, 1]},))
    assert notes_of(excinfo.value) == conversion_notes("annotations")


def test_prepare_ignores_elements_appended_during_the_call():
    anns = []
    anns.extend([Growing(anns, bbox=[0, 0, 1, 2]), Growing(anns, bbox=[0, 0, 2, 2])])
    _korrel.prepare_bbox_results(anns)
    assert len(anns) == 4
    assert [a.get("id") for a in anns] == [1, 2, None, None]
