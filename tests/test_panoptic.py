"""Panoptic quality: parity with panopticapi (run as a black box) on seeded
synthetic sets, from files and from arrays, the merge of counts, the drop-in
names, and the inputs refused with their messages."""

import contextlib
import io
import json
import pickle
import sys

import numpy as np
import pytest
from panoptic_synthetic import categories, id_to_rgb, write_set
from PIL import Image

import tallyframe
import tallyframe._korrel as _korrel
from tallyframe import panoptic

METRICS = ("pq", "sq", "rq")


def reference_run(gt_json, pred_json, gt_dir, pred_dir):
    evaluation = pytest.importorskip("panopticapi.evaluation")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        results = evaluation.pq_compute(str(gt_json), str(pred_json), str(gt_dir), str(pred_dir))
    return results, table_of(out.getvalue())


def table_of(printed):
    lines = printed.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith("|"))
    return lines[start : start + 5]


def our_run(gt_json, pred_json, gt_dir, pred_dir):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        results = panoptic.pq_compute(str(gt_json), str(pred_json), str(gt_dir), str(pred_dir))
    return results, out.getvalue().splitlines()


def assert_same_results(ours, reference):
    assert list(ours) == list(reference)
    for group in ("All", "Things", "Stuff"):
        assert ours[group]["n"] == reference[group]["n"]
        for metric in METRICS:
            assert ours[group][metric] == pytest.approx(reference[group][metric], abs=1e-12, rel=0)
    assert list(ours["per_class"]) == list(reference["per_class"])
    for label, numbers in reference["per_class"].items():
        for metric in METRICS:
            assert ours["per_class"][label][metric] == pytest.approx(
                numbers[metric], abs=1e-12, rel=0
            )


def read_ids(path):
    rgb = np.asarray(Image.open(path), dtype=np.uint32)
    return rgb[:, :, 0] + 256 * rgb[:, :, 1] + 65536 * rgb[:, :, 2]


SETS = {
    "things and stuff": dict(images=40, seed=1),
    "tiny images, many segments": dict(images=60, seed=2, height=9, width=11, segments=12),
    "few categories": dict(images=40, seed=3, cats=categories(3, 2)),
    "larger images": dict(images=8, seed=4, height=120, width=160, segments=25),
}


@pytest.fixture(scope="module", params=list(SETS), ids=list(SETS))
def synthetic(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("panoptic")
    return write_set(root, **SETS[request.param])


def test_files_give_panopticapis_numbers_and_table(synthetic):
    reference, reference_table = reference_run(*synthetic)
    ours, our_table = our_run(*synthetic)
    assert_same_results(ours, reference)
    assert our_table == reference_table


def test_one_thread_and_arrays_give_the_same_numbers(synthetic):
    gt_json, pred_json, gt_dir, pred_dir = synthetic
    with contextlib.redirect_stdout(io.StringIO()):
        expected = panoptic.pq_compute(str(gt_json), str(pred_json), str(gt_dir), str(pred_dir))
    tallyframe.set_num_threads(1)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            assert panoptic.pq_compute(str(gt_json), str(pred_json)) == expected
    finally:
        tallyframe.set_num_threads(0)
    gt, pred = json.loads(gt_json.read_text()), json.loads(pred_json.read_text())
    pairs = [
        (
            read_ids(gt_dir / g["file_name"]),
            g["segments_info"],
            np.asarray(Image.open(pred_dir / p["file_name"])),  # RGB as stored
            p["segments_info"],
        )
        for g, p in zip(gt["annotations"], pred["annotations"])
    ]
    assert panoptic.pq_from_arrays(pairs, gt["categories"]) == expected


def test_counts_merge_across_halves_and_pickle(tmp_path):
    gt_json, pred_json, gt_dir, pred_dir = write_set(tmp_path, 20, seed=5)
    whole, cats = panoptic.tally_files(str(gt_json), str(pred_json), str(gt_dir), str(pred_dir))
    gt, pred = json.loads(gt_json.read_text()), json.loads(pred_json.read_text())
    halves = []
    for part in (slice(0, 9), slice(9, None)):
        pairs = [
            (
                read_ids(gt_dir / g["file_name"]),
                g["segments_info"],
                read_ids(pred_dir / p["file_name"]),
                p["segments_info"],
            )
            for g, p in zip(gt["annotations"][part], pred["annotations"][part])
        ]
        halves.append(pickle.loads(pickle.dumps(panoptic.tally_arrays(pairs, cats))))
    merged = halves[0] + halves[1]
    assert merged.category_ids == whole.category_ids
    for a, b in ((merged.tp, whole.tp), (merged.fp, whole.fp), (merged.fn, whole.fn)):
        assert np.array_equal(a, b)
    np.testing.assert_allclose(merged.iou, whole.iou, rtol=0, atol=1e-12)
    assert merged.results(cats)["All"]["pq"] == pytest.approx(
        whole.results(cats)["All"]["pq"], abs=1e-12
    )
    other = panoptic.PanopticCounts.empty([1, 2])
    with pytest.raises(ValueError, match="^cannot merge counts of different categories$"):
        whole.merge(other)


@pytest.mark.parametrize("installed", [True, False], ids=["panopticapi installed", "absent"])
def test_use_as_panopticapi_gives_ours_to_detectron2_style_imports(installed):
    saved = {k: v for k, v in sys.modules.items() if k.split(".")[0] == "panopticapi"}
    # What the call rebinds in an imported panopticapi, put back afterwards.
    attributes = [
        (module, name, getattr(module, name))
        for module, name in (
            (saved.get("panopticapi.evaluation"), "pq_compute"),
            (saved.get("panopticapi"), "evaluation"),
        )
        if module is not None and hasattr(module, name)
    ]
    if installed:
        pytest.importorskip("panopticapi.utils")
    else:
        sys.modules["panopticapi"] = None  # as if it were not installed
    try:
        panoptic.use_as_panopticapi()
        from panopticapi.evaluation import pq_compute
        from panopticapi.utils import id2rgb, rgb2id  # detectron2 writes its PNGs with id2rgb

        assert pq_compute is panoptic.pq_compute
        ids = np.array([[0, 1, 256], [65536, 0xFFFFFF, 0x030201]])
        assert np.array_equal(rgb2id(id2rgb(ids)), ids)
        assert id2rgb(0x030201) == [1, 2, 3] and rgb2id([1, 2, 3]) == 0x030201
    finally:
        for name in [k for k in sys.modules if k.split(".")[0] == "panopticapi"]:
            del sys.modules[name]
        sys.modules.update(saved)
        for module, name, value in attributes:
            setattr(module, name, value)


def test_rgb2id_and_id2rgb_agree_with_panopticapis():
    utils = pytest.importorskip("panopticapi.utils")
    rgb = np.random.default_rng(0).integers(0, 256, size=(5, 7, 3), dtype=np.uint8)
    assert np.array_equal(panoptic.rgb2id(rgb), utils.rgb2id(rgb))
    ids = utils.rgb2id(rgb)
    assert np.array_equal(panoptic.id2rgb(ids), utils.id2rgb(ids))
    assert panoptic.id2rgb(70000) == utils.id2rgb(70000)


def test_a_group_without_categories_gives_zero_not_a_division_error():
    things_only = categories(2, 0)
    gt = np.array([[5, 5], [0, 0]], np.uint32)
    segments = [{"id": 5, "category_id": 1, "iscrowd": 0, "area": 2}]
    results = panoptic.pq_from_arrays(
        [(gt, segments, gt, [{"id": 5, "category_id": 1}])], things_only
    )
    assert results["Stuff"] == {"pq": 0.0, "sq": 0.0, "rq": 0.0, "n": 0}
    assert results["All"] == {"pq": 1.0, "sq": 1.0, "rq": 1.0, "n": 1}


# ---- refused inputs: one image, 4 x 6, ground truth 10 (thing, 8 pixels), 20
# (stuff, 12 pixels), VOID elsewhere; the prediction 30 and 40 on the same pixels.

CATS = [
    {"id": 1, "name": "a", "isthing": 1},
    {"id": 2, "name": "b", "isthing": 0},
]


def write_one(
    root, *, gt=None, pred=None, gt_segments=None, pred_segments=None, pred_png=None, image_id=1
):
    gt_map = np.zeros((4, 6), np.uint32) if gt is None else gt
    if gt is None:
        gt_map[:2, :4] = 10
        gt_map[2:, :] = 20
    pred_map = np.where(gt_map == 10, 30, np.where(gt_map == 20, 40, 0)) if pred is None else pred
    (root / "gt").mkdir()
    (root / "pred").mkdir()
    Image.fromarray(id_to_rgb(gt_map)).save(root / "gt" / "1.png")
    if pred_png is not None:
        (root / "pred" / "1.png").write_bytes(pred_png)
    else:
        Image.fromarray(id_to_rgb(pred_map)).save(root / "pred" / "1.png")
    if gt_segments is None:
        gt_segments = [
            {"id": 10, "category_id": 1, "iscrowd": 0, "area": 8},
            {"id": 20, "category_id": 2, "iscrowd": 0, "area": 12},
        ]
    if pred_segments is None:
        pred_segments = [{"id": 30, "category_id": 1}, {"id": 40, "category_id": 2}]
    image = {"id": image_id, "file_name": "1.jpg", "height": 4, "width": 6}
    (root / "gt.json").write_text(
        json.dumps(
            {
                "images": [image],
                "categories": CATS,
                "annotations": [
                    {"image_id": image_id, "file_name": "1.png", "segments_info": gt_segments}
                ],
            }
        )
    )
    (root / "pred.json").write_text(
        json.dumps(
            {
                "annotations": [
                    {"image_id": image_id, "file_name": "1.png", "segments_info": pred_segments}
                ]
            }
        )
    )
    return str(root / "gt.json"), str(root / "pred.json")


@pytest.mark.parametrize("image_id", [1, "frankfurt_000000_000294"])  # Cityscapes' ids are names
def test_a_consistent_pair_scores_one(tmp_path, image_id):
    gt_json, pred_json = write_one(tmp_path, image_id=image_id)
    with contextlib.redirect_stdout(io.StringIO()):
        results = panoptic.pq_compute(gt_json, pred_json)
    assert results["All"] == {"pq": 1.0, "sq": 1.0, "rq": 1.0, "n": 2}
    (tmp_path / "pred" / "1.png").write_bytes(b"")
    with pytest.raises(ValueError) as excinfo:
        panoptic.pq_compute(gt_json, pred_json)
    assert str(excinfo.value) == (
        f"prediction '{tmp_path}/pred/1.png' (image {image_id}): not a valid PNG (the file is empty)"
    )


def _gt(*changes):
    segments = [
        {"id": 10, "category_id": 1, "iscrowd": 0, "area": 8},
        {"id": 20, "category_id": 2, "iscrowd": 0, "area": 12},
    ]
    for index, key, value in changes:
        segments[index][key] = value
    return segments


def _with_extra(value):
    gt = np.zeros((4, 6), np.uint32)
    gt[:2, :4] = 10
    gt[2:, :] = 20
    gt[0, 5] = value
    return gt


def _truncated_png():
    buffer = io.BytesIO()
    Image.fromarray(np.zeros((4, 6, 3), np.uint8)).save(buffer, format="PNG")
    return buffer.getvalue()[:-30]


GT = "ground truth '{root}/gt/1.png' (image 1)"
DT = "prediction '{root}/pred/1.png' (image 1)"

REFUSED = [
    # What panopticapi raises KeyError for.
    (
        dict(
            pred_segments=[
                {"id": 30, "category_id": 1},
                {"id": 40, "category_id": 2},
                {"id": 50, "category_id": 1},
            ]
        ),
        DT + ": segment 50 is listed in the JSON but absent from the PNG",
    ),
    (
        dict(pred_segments=[{"id": 30, "category_id": 1}]),
        DT + ": the PNG has segment 40, which the JSON does not list",
    ),
    (
        dict(pred_segments=[{"id": 30, "category_id": 7}, {"id": 40, "category_id": 2}]),
        DT + ": segment 30 has category_id 7, which is not among the categories",
    ),
    # What it counts silently.
    (
        dict(gt_segments=_gt() + [{"id": 11, "category_id": 1, "iscrowd": 0, "area": 3}]),
        GT + ": segment 11 is listed in the JSON but absent from the PNG",
    ),
    (dict(gt=_with_extra(77)), GT + ": the PNG has segment 77, which the JSON does not list"),
    (
        dict(gt_segments=_gt((1, "category_id", 9))),
        GT + ": segment 20 has category_id 9, which is not among the categories",
    ),
    (
        dict(gt_segments=_gt((0, "area", 50))),
        GT + ": segment 10 has area 50 in the JSON but 8 pixels in the PNG",
    ),
    (
        dict(gt_segments=_gt((0, "area", 0))),
        GT + ": segment 10 has area 0 in the JSON but 8 pixels in the PNG",
    ),
    (dict(gt_segments=_gt((1, "id", 10))), GT + ": segment 10 is listed twice"),
    # What it fails on with a broadcast error, or decodes as it can.
    (
        dict(pred=np.zeros((4, 5), np.uint32), pred_segments=[]),
        DT + " is 5x4 but ground truth '{root}/gt/1.png' (image 1) is 6x4",
    ),
    (dict(pred_png=_truncated_png()), DT + ": not a valid PNG (end of stream)"),
    (dict(pred_png=b""), DT + ": not a valid PNG (the file is empty)"),
    (
        dict(pred_segments=[{"id": 30}, {"id": 40, "category_id": 2}]),
        "'{root}/pred.json' (image 1): a segment has no 'category_id'",
    ),
]


@pytest.mark.parametrize("change, message", REFUSED)
def test_bad_input_is_refused_naming_the_file_image_and_segment(tmp_path, change, message):
    gt_json, pred_json = write_one(tmp_path, **change)
    with pytest.raises(ValueError) as excinfo:
        panoptic.pq_compute(gt_json, pred_json)
    assert str(excinfo.value) == message.format(root=tmp_path)


def test_missing_prediction_folder_and_file(tmp_path):
    gt_json, pred_json = write_one(tmp_path)
    with pytest.raises(FileNotFoundError) as excinfo:
        panoptic.pq_compute(gt_json, pred_json, pred_folder=str(tmp_path / "nowhere"))
    assert str(excinfo.value) == f"the prediction folder '{tmp_path}/nowhere' does not exist"
    (tmp_path / "pred" / "1.png").unlink()
    with pytest.raises(FileNotFoundError) as excinfo:
        panoptic.pq_compute(gt_json, pred_json)
    assert excinfo.value.filename == f"{tmp_path}/pred/1.png"
    (tmp_path / "pred.json").write_text(json.dumps({"annotations": []}))
    with pytest.raises(ValueError) as excinfo:
        panoptic.pq_compute(gt_json, pred_json)
    assert str(excinfo.value) == f"'{pred_json}' has no prediction for image 1"


@pytest.mark.parametrize(
    "pair, message",
    [
        (
            (np.zeros((2, 2, 2)), [], np.zeros((2, 2), np.uint32), []),
            "the ground truth of pair 0 must be a 2-D integer array of segment ids or an "
            "H x W x 3 uint8 RGB array, not 3-D float64",
        ),
        (
            (np.zeros((2, 2), np.int64), [], np.full((2, 2), -1), []),
            "the prediction of pair 0 holds ids outside [0, 2**32)",
        ),
        (
            (np.zeros((2, 2), np.uint32), [], np.full((2, 2), 4, np.uint32), []),
            "prediction of pair 0: the id map has segment 4, which the segment list does not list",
        ),
    ],
)
def test_bad_arrays_are_refused(pair, message):
    with pytest.raises(ValueError) as excinfo:
        panoptic.pq_from_arrays([pair], CATS)
    assert str(excinfo.value) == message


# ---- the JSON files read natively: the same counts, categories and errors as
# the Python road, which takes every file out of the plain form.


def python_road(monkeypatch, *args):
    with monkeypatch.context() as patch:
        patch.setattr(panoptic, "_native_tally_files", lambda *_: None)
        return outcome(lambda: panoptic.tally_files(*args))


def outcome(call):
    try:
        return call()
    except Exception as error:  # the roads must fail alike
        return type(error), str(error)


def test_native_reading_gives_the_python_roads_counts(synthetic, monkeypatch):
    paths = tuple(map(str, synthetic))
    assert _korrel.panoptic_tally_files(*paths) is not None
    assert panoptic.tally_files(*paths) == python_road(monkeypatch, *paths)


GT_SEGMENTS = (
    '{"id": 10, "category_id": 1, "iscrowd": 0, "area": 8},'
    ' {"id": 20, "category_id": 2, "iscrowd": 0, "area": 12}'
)
PRED_ANNOTATION = (
    '{"image_id": 1, "file_name": "1.png",'
    ' "segments_info": [{"id": 30, "category_id": 1}, {"id": 40, "category_id": 2}]}'
)


def gt_text(segments=GT_SEGMENTS, image="1", file="1.png", categories=None, extra=""):
    cats = json.dumps(CATS) if categories is None else categories
    return (
        f'{{"categories": {cats}, "annotations": [{{"image_id": {image}, '
        f'"file_name": "{file}", "segments_info": [{segments}]}}]{extra}}}'
    )


def pred_text(annotations=PRED_ANNOTATION, extra=""):
    return f'{{"annotations": [{annotations}]{extra}}}'


def crowd_gt(value):
    return GT_SEGMENTS.replace('"iscrowd": 0, "area": 8', f'"iscrowd": {value}, "area": 8')


DOCUMENTS = {
    # Read natively.
    "iscrowd true": (True, gt_text(crowd_gt("true")), pred_text()),
    "iscrowd 1.0": (True, gt_text(crowd_gt("1.0")), pred_text()),
    "iscrowd null": (True, gt_text(crowd_gt("null")), pred_text()),
    "area null": (True, gt_text(GT_SEGMENTS.replace('"area": 8', '"area": null')), pred_text()),
    "area true": (True, gt_text(GT_SEGMENTS.replace('"area": 8', '"area": true')), pred_text()),
    "area 8.5": (True, gt_text(GT_SEGMENTS.replace('"area": 8', '"area": 8.5')), pred_text()),
    "id listed twice in a segment": (
        True,
        gt_text(GT_SEGMENTS.replace('{"id": 10,', '{"id": 99, "id": 10,')),
        pred_text(),
    ),
    "segments_info twice": (
        True,
        gt_text(f'], "segments_info": [{GT_SEGMENTS}'),
        pred_text(),
    ),
    "two predictions for the image": (
        True,
        gt_text(),
        pred_text('{"image_id": 1, "file_name": "x.png", "segments_info": []}, ' + PRED_ANNOTATION),
    ),
    "annotations twice": (
        True,
        gt_text(),
        pred_text(extra=', "annotations": [' + PRED_ANNOTATION + "]"),
    ),
    "a category listed twice": (
        True,
        gt_text(categories=json.dumps(CATS + [{"id": 1, "name": "c", "isthing": 0}])),
        pred_text(),
    ),
    "nested unknown keys": (
        True,
        gt_text(extra=', "info": {"a": [1, {"b": null}], "c": "\\u00e9"}'),
        pred_text(extra=', "categories": 5'),
    ),
    "a wrong area": (True, gt_text(GT_SEGMENTS.replace('"area": 8', '"area": 9')), pred_text()),
    "an unknown category": (
        True,
        gt_text(GT_SEGMENTS.replace('"category_id": 2', '"category_id": 5')),
        pred_text(),
    ),
    # Left to the Python road.
    "image id 1.0": (False, gt_text(image="1.0"), pred_text()),
    "image id true": (False, gt_text(image="true"), pred_text()),
    "segment id as a string": (
        False,
        gt_text(GT_SEGMENTS.replace('"id": 10', '"id": "10"')),
        pred_text(),
    ),
    "area as a string": (
        False,
        gt_text(GT_SEGMENTS.replace('"area": 8', '"area": "8"')),
        pred_text(),
    ),
    "negative segment id": (
        False,
        gt_text(GT_SEGMENTS.replace('"id": 10', '"id": -10')),
        pred_text(),
    ),
    "NaN token": (False, gt_text(extra=', "x": NaN'), pred_text()),
    "no prediction for the image": (False, gt_text(image="2"), pred_text()),
    "no categories": (False, '{"annotations": []}', pred_text()),
    "a segment without category_id": (False, gt_text('{"id": 10}'), pred_text()),
    "malformed JSON": (False, gt_text(), pred_text()[:-1]),
    "not an object": (False, "[]", pred_text()),
}


@pytest.mark.parametrize("native, gt, pred", DOCUMENTS.values(), ids=list(DOCUMENTS))
def test_documents_read_natively_or_by_python_alike(tmp_path, monkeypatch, native, gt, pred):
    write_one(tmp_path)
    (tmp_path / "gt.json").write_text(gt)
    (tmp_path / "pred.json").write_text(pred)
    paths = tuple(str(tmp_path / name) for name in ("gt.json", "pred.json", "gt", "pred"))
    assert (outcome(lambda: _korrel.panoptic_tally_files(*paths)) is not None) == native
    assert outcome(lambda: panoptic.tally_files(*paths)) == python_road(monkeypatch, *paths)


@pytest.mark.parametrize(
    "file, image, label",
    [
        ("it's.png", '"a\\"b"', 'prediction "{root}/pred/it\'s.png" (image a"b)'),
        ("back\\\\slash.png", "7", "prediction '{root}/pred/back\\\\slash.png' (image 7)"),
        ("{root}/pred/abs.png", "-3", "prediction '{root}/pred/abs.png' (image -3)"),
    ],
)
def test_native_labels_quote_paths_as_repr_does(tmp_path, monkeypatch, file, image, label):
    write_one(tmp_path)
    name = file.format(root=tmp_path)
    on_disk = tmp_path / "pred" / json.loads(f'"{name}"')
    on_disk.write_bytes(b"")
    (tmp_path / "gt.json").write_text(gt_text(image=image))
    annotation = PRED_ANNOTATION.replace('"image_id": 1', f'"image_id": {image}')
    (tmp_path / "pred.json").write_text(pred_text(annotation.replace("1.png", name)))
    paths = tuple(str(tmp_path / n) for n in ("gt.json", "pred.json", "gt", "pred"))
    expected = (ValueError, label.format(root=tmp_path) + ": not a valid PNG (the file is empty)")
    assert outcome(lambda: _korrel.panoptic_tally_files(*paths)) == expected
    assert outcome(lambda: panoptic.tally_files(*paths)) == expected
    assert python_road(monkeypatch, *paths) == expected


# ---- PNG pairs counted row by row as they are decoded


def write_maps(root, gt, pred, crowd=(), mode="RGB"):
    """One image pair whose segments are every id of the maps (category by id % 2),
    written as PNGs and JSON files."""
    (root / "gt").mkdir()
    (root / "pred").mkdir()
    Image.fromarray(id_to_rgb(gt)).save(root / "gt" / "1.png")
    Image.fromarray(id_to_rgb(pred)).convert(mode).save(root / "pred" / "1.png")
    cats = [{"id": 1, "name": "a", "isthing": 1}, {"id": 2, "name": "b", "isthing": 0}]

    def segments(ids, gt_side):
        out = []
        for sid, count in zip(*np.unique(ids[ids != 0], return_counts=True)):
            s = {"id": int(sid), "category_id": 1 + int(sid) % 2}
            if gt_side:
                s.update(iscrowd=int(sid in crowd), area=int(count))
            out.append(s)
        return out

    for name, ids, gt_side in (("gt", gt, True), ("pred", pred, False)):
        document = {"annotations": [{"image_id": 1, "file_name": "1.png"}]}
        document["annotations"][0]["segments_info"] = segments(ids, gt_side)
        if gt_side:
            document["categories"] = cats
        (root / f"{name}.json").write_text(json.dumps(document))
    pair = (gt, segments(gt, True), pred, segments(pred, False))
    return [str(root / n) for n in ("gt.json", "pred.json", "gt", "pred")], pair, cats


@pytest.mark.parametrize("width", [1, 15, 16, 17, 47, 100])
@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_rows_count_every_pixel_as_whole_maps_do(tmp_path, width, mode):
    rng = np.random.default_rng(width)
    # Ids that differ in one colour byte only, in runs of every length, so that
    # changes fall at every byte of a compared block and across row ends.
    alphabet = np.array([0, 1, 2, 257, 65537, 65536 + 2, 0xFFFFFF], np.uint32)
    runs = rng.integers(1, 40, size=400)
    gt = np.repeat(rng.choice(alphabet, size=400), runs)[: 9 * width].reshape(9, width)
    pred = gt.copy()
    noise = rng.random(gt.shape) < 0.2
    pred[noise] = rng.choice(alphabet, size=int(noise.sum()))
    paths, pair, cats = write_maps(tmp_path, gt, pred, crowd={257}, mode=mode)
    counts, _ = panoptic.tally_files(*paths)
    assert counts == panoptic.tally_arrays([pair], cats)
    assert counts.tp.sum() + counts.fp.sum() + counts.fn.sum() > 0


def _broken_png(ids):
    buffer = io.BytesIO()
    Image.fromarray(id_to_rgb(ids)).save(buffer, format="PNG")
    return buffer.getvalue()[:-30]


ORDER = {
    # Whole maps decode the ground truth, then the prediction, then compare sizes,
    # then read the segment lists: the first of these errors is the one given.
    "both PNGs broken": (
        dict(gt_png="broken", pred_png="broken"),
        GT + ": not a valid PNG (end of stream)",
    ),
    "broken ground truth, no prediction file": (
        dict(gt_png="broken", pred_png=None),
        GT + ": not a valid PNG (end of stream)",
    ),
    "broken ground truth, other size": (
        dict(gt_png="broken", pred=np.zeros((4, 5), np.uint32), pred_segments=[]),
        GT + ": not a valid PNG (end of stream)",
    ),
    "broken prediction, other size": (
        dict(pred_png="broken", pred=np.zeros((4, 5), np.uint32), pred_segments=[]),
        DT + ": not a valid PNG (end of stream)",
    ),
    "broken prediction, a segment listed twice": (
        dict(pred_png="broken", gt_segments=_gt((1, "id", 10))),
        DT + ": not a valid PNG (end of stream)",
    ),
    "other size, a segment listed twice": (
        dict(pred=np.zeros((4, 5), np.uint32), gt_segments=_gt((1, "id", 10))),
        DT + " is 5x4 but ground truth '{root}/gt/1.png' (image 1) is 6x4",
    ),
    "a segment listed twice, an unlisted id": (
        dict(gt=_with_extra(77), gt_segments=_gt((1, "id", 10))),
        GT + ": segment 10 is listed twice",
    ),
}


@pytest.mark.parametrize("change, message", ORDER.values(), ids=list(ORDER))
def test_errors_come_in_the_order_whole_maps_give_them(tmp_path, monkeypatch, change, message):
    change = dict(change)
    gt_png, pred_png = change.pop("gt_png", "good"), change.pop("pred_png", "good")
    gt_json, pred_json = write_one(tmp_path, **change)
    for side, kind in (("gt", gt_png), ("pred", pred_png)):
        png = tmp_path / side / "1.png"
        if kind == "broken":
            png.write_bytes(_broken_png(np.zeros((4, 6), np.uint32)))
        elif kind is None:
            png.unlink()
    paths = (gt_json, pred_json, str(tmp_path / "gt"), str(tmp_path / "pred"))
    expected = (ValueError, message.format(root=tmp_path))
    assert outcome(lambda: _korrel.panoptic_tally_files(*paths)) == expected
    assert python_road(monkeypatch, *paths) == expected
