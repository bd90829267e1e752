"""DOTA's label and result files into COCO form: tallyframe.convert and the
``tallyframe convert`` command."""

import json
import struct
import subprocess
import sys

import pytest

import tallyframe as tf
from tallyframe import cli, params
from tallyframe.convert import (
    DOTA_V1_CLASSES,
    ConvertError,
    dota_ground_truth,
    dota_results,
    image_size,
    polygon_area,
)

SQUARE = [0.0, 0.0, 10.0, 0.0, 10.0, 10.0, 0.0, 10.0]
DIAMOND = [5.0, 0.0, 0.0, 5.0, 5.0, 10.0, 10.0, 5.0]  # the other winding, area 50
LABELS = {
    # headers, a line without its difficult field, a short line and a blank line,
    # which the devkit skips
    "P0002.txt": "imagesource:GoogleEarth\ngsd:0.146\n"
    "5 0 0 5 5 10 10 5 ship 1\n1 2 3\n\n0 0 10 0 10 10 0 10 plane\n",
    "P0001.txt": "0 0 10 0 10 10 0 10 small-vehicle 0\r\n0.5 0 4.5 0 4.5 2 0.5 2 plane 0\r\n",
    "P0003.txt": "imagesource:GoogleEarth\ngsd:null\n",  # an image without objects
}


def png(width, height):
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I4sII", 13, b"IHDR", width, height) + bytes(5)


def jpeg(width, height):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00" + bytes(9)
    dht = b"\xff\xc4" + struct.pack(">H", 5) + bytes(3)  # in the SOF range, not a frame
    sof2 = b"\xff\xc2" + struct.pack(">HBHHB", 11, 8, height, width, 3) + bytes(3)
    return b"\xff\xd8" + app0 + dht + b"\xff\xff" + sof2 + b"\xff\xd9"


def tiff(width, height, order):
    magic = b"II*\x00" if order == "<" else b"MM\x00*"
    entries = [(256, 3, 1, struct.pack(order + "HH", width, 0))]  # SHORT
    entries += [(257, 4, 1, struct.pack(order + "I", height))]  # LONG
    body = struct.pack(order + "H", len(entries))
    body += b"".join(struct.pack(order + "HHI", *e[:3]) + e[3] for e in entries)
    return magic + struct.pack(order + "I", 8) + body + bytes(4)


def bmp(width, height):
    return b"BM" + bytes(16) + struct.pack("<ii", width, height) + bytes(30)


def write(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        data = content.encode() if isinstance(content, str) else content
        (folder / name).write_bytes(data)
    return folder


@pytest.fixture
def labels(tmp_path):
    return write(tmp_path / "labelTxt", LABELS)


def ann(id, image_id, category_id, bbox, area, difficult):
    return {
        "id": id,
        "image_id": image_id,
        "category_id": category_id,
        "bbox": bbox,
        "area": area,
        "iscrowd": 0,
        "difficult": difficult,
    }


def test_label_folder_becomes_a_coco_dataset(labels):
    assert dota_ground_truth(labels) == {
        "images": [
            {"id": 1, "file_name": "P0001.png"},
            {"id": 2, "file_name": "P0002.png"},
            {"id": 3, "file_name": "P0003.png"},
        ],
        "annotations": [
            ann(1, 1, 3, SQUARE, 100.0, 0),
            ann(2, 1, 1, [0.5, 0.0, 4.5, 0.0, 4.5, 2.0, 0.5, 2.0], 8.0, 0),
            ann(3, 2, 2, DIAMOND, 50.0, 1),
            ann(4, 2, 1, SQUARE, 100.0, 0),
        ],
        "categories": [
            {"id": 1, "name": "plane", "supercategory": ""},
            {"id": 2, "name": "ship", "supercategory": ""},
            {"id": 3, "name": "small-vehicle", "supercategory": ""},
        ],
    }


def test_given_categories_fix_the_ids(labels):
    gt = dota_ground_truth(labels, categories=DOTA_V1_CLASSES)
    assert len(DOTA_V1_CLASSES) == len(set(DOTA_V1_CLASSES)) == 15
    assert [c["name"] for c in gt["categories"]] == list(DOTA_V1_CLASSES)
    names = {c["id"]: c["name"] for c in gt["categories"]}
    assert [names[a["category_id"]] for a in gt["annotations"]] == [
        "small-vehicle",
        "plane",
        "ship",
        "plane",
    ]


@pytest.mark.parametrize(
    "data, size",
    [
        (png(1024, 768), (1024, 768)),
        (jpeg(4000, 3000), (4000, 3000)),
        (tiff(640, 70000, "<"), (640, 70000)),
        (tiff(640, 480, ">"), (640, 480)),
        (bmp(32, -16), (32, 16)),  # rows stored top-down
    ],
)
def test_image_size_reads_the_header(tmp_path, data, size):
    (tmp_path / "image").write_bytes(data)
    assert image_size(tmp_path / "image") == size


@pytest.mark.parametrize(
    "data", [b"GIF89a" + bytes(20), png(1, 1)[:12], jpeg(5, 5)[:30], tiff(5, 5, "<")[:12], b""]
)
def test_image_size_refuses_other_formats_and_cut_headers(tmp_path, data):
    (tmp_path / "image").write_bytes(data)
    with pytest.raises(ConvertError) as info:
        image_size(tmp_path / "image")
    assert (
        str(info.value) == f"{tmp_path / 'image'}: not a PNG, JPEG, TIFF or BMP image with a size"
    )


def test_image_folder_gives_file_names_and_sizes(labels, tmp_path):
    images = write(
        tmp_path / "images",
        {"P0001.png": png(800, 600), "P0002.JPG": jpeg(1024, 512), "P0003.tif": tiff(7, 9, ">")},
    )
    (images / "notes.txt").write_text("not an image")
    gt = dota_ground_truth(labels, images)
    assert gt["images"] == [
        {"id": 1, "file_name": "P0001.png", "width": 800, "height": 600},
        {"id": 2, "file_name": "P0002.JPG", "width": 1024, "height": 512},
        {"id": 3, "file_name": "P0003.tif", "width": 7, "height": 9},
    ]


def test_polygon_area_ignores_the_winding():
    assert polygon_area(SQUARE) == polygon_area(SQUARE[::-1]) == 100.0
    assert polygon_area([0, 0, 4, 0, 0, 3]) == 6.0


@pytest.mark.parametrize(
    "files, message",
    [
        ({"a.txt": "0 0 1 0 1 x 0 1 plane 0\n"}, "{dir}/a.txt:1: y3 'x' is not a number"),
        (
            {"a.txt": "gsd:1\n0 0 1 0 1 1 0 nan plane\n"},
            "{dir}/a.txt:2: y4 'nan' is not a finite number",
        ),
        ({"a.txt": "0 0 1 0 1 1 0 1 plane 2\n"}, "{dir}/a.txt:1: difficult '2' is not 0 or 1"),
        (
            {"a.txt": b"0 0 1 0 1 1 0 1 pl\xe9ne\n"},
            "{dir}/a.txt: not UTF-8 text (byte 0xe9 at offset 18)",
        ),
        ({"a.json": "{}"}, "{dir}: no .txt label files"),
    ],
)
def test_label_file_errors_name_the_file_and_line(tmp_path, files, message):
    folder = write(tmp_path / "labels", files)
    with pytest.raises(ConvertError) as info:
        dota_ground_truth(folder)
    assert str(info.value) == message.format(dir=folder)


def test_label_folder_errors(labels, tmp_path):
    cases = [
        (
            lambda: dota_ground_truth(tmp_path / "nowhere"),
            f"{tmp_path / 'nowhere'}: no such folder",
        ),
        (
            lambda: dota_ground_truth(labels / "P0001.txt"),
            f"{labels / 'P0001.txt'}: not a folder",
        ),
        (
            lambda: dota_ground_truth(labels, categories=["plane", "ship"]),
            f"{labels / 'P0001.txt'}:1: class 'small-vehicle' is not in categories",
        ),
        (
            lambda: dota_ground_truth(labels, categories=["plane", "plane"]),
            "categories: a class name is listed twice",
        ),
        (
            lambda: dota_ground_truth(labels, write(tmp_path / "some", {"P0001.png": png(1, 1)})),
            f"{labels / 'P0002.txt'}: no image P0002 in {tmp_path / 'some'} "
            "(looked for .png, .jpg, .jpeg, .tif, .tiff, .bmp)",
        ),
        (
            lambda: dota_ground_truth(
                labels, write(tmp_path / "two", {"P0001.png": png(1, 1), "P0001.jpg": jpeg(1, 1)})
            ),
            f"{tmp_path / 'two'}: two images for P0001: P0001.jpg and P0001.png",
        ),
        (
            lambda: dota_ground_truth(labels, write(tmp_path / "gif", {"P0001.png": b"GIF89a"})),
            f"{tmp_path / 'gif' / 'P0001.png'}: not a PNG, JPEG, TIFF or BMP image with a size",
        ),
    ]
    for call, message in cases:
        with pytest.raises(ConvertError) as info:
            call()
        assert str(info.value) == message


RESULTS = {
    "Task1_plane.txt": "P0001 0.9 0.5 0 4.5 0 4.5 2 0.5 2\n\nP0002 0.4 0 0 10 0 10 10 0 10\n",
    "Task1_ship.txt": "P0002 0.75 5 0 0 5 5 10 10 5\n",
}


@pytest.fixture
def results(tmp_path):
    return write(tmp_path / "results", RESULTS)


def dt(image_id, category_id, bbox, score):
    return {"image_id": image_id, "category_id": category_id, "bbox": bbox, "score": score}


EXPECTED = [
    dt(1, 1, [0.5, 0.0, 4.5, 0.0, 4.5, 2.0, 0.5, 2.0], 0.9),
    dt(2, 1, SQUARE, 0.4),
    dt(2, 2, DIAMOND, 0.75),
]


def test_results_take_the_ground_truths_ids(labels, results, tmp_path):
    gt = dota_ground_truth(labels)
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    files = [results / "Task1_plane.txt", str(results / "Task1_ship.txt")]
    assert dota_results(results, gt) == EXPECTED  # a folder
    assert dota_results(files, tmp_path / "gt.json") == EXPECTED  # files; a JSON path
    renamed = write(tmp_path / "renamed", {"a.txt": RESULTS["Task1_ship.txt"]})
    assert dota_results({"ship": renamed / "a.txt"}, gt) == EXPECTED[2:]
    # the file name with its suffix names the image too
    assert dota_results(
        {"ship": write(tmp_path / "s", {"x": "P0002.png 1 " + "0 " * 8}) / "x"}, gt
    ) == [dt(2, 2, [0.0] * 8, 1.0)]


@pytest.mark.parametrize(
    "files, message",
    [
        (
            {"Task1_plane.txt": "P0009 0.9 " + "0 " * 8},
            "{f}:1: no image 'P0009' in the ground truth",
        ),
        (
            {"Task1_plane.txt": "\nP0001 0.9 0 0 1 1 2 2 3\n"},
            "{f}:2: expected 10 fields (image score x1 y1 x2 y2 x3 y3 x4 y4), got 9",
        ),
        ({"Task1_plane.txt": "P0001 high " + "0 " * 8}, "{f}:1: score 'high' is not a number"),
        (
            {"Task1_plane.txt": "P0001 1 0 0 1 0 1 1 0 inf"},
            "{f}:1: y4 'inf' is not a finite number",
        ),
        (
            {"Task1_car.txt": ""},
            "{f}: no class 'car' in the ground truth (a file's class is its name, "
            "Task1_<class>.txt, or the key of a mapping {{class: file}})",
        ),
        ({"Task2_plane.txt": ""}, "{dir}: no Task1_<class>.txt result files"),
    ],
)
def test_result_file_errors_name_the_file_and_line(labels, tmp_path, files, message):
    folder = write(tmp_path / "bad", files)
    with pytest.raises(ConvertError) as info:
        dota_results(folder, dota_ground_truth(labels))
    assert str(info.value) == message.format(f=folder / next(iter(files)), dir=folder)


def test_result_arguments_errors(labels, tmp_path):
    gt = dota_ground_truth(labels)
    twice = {**gt, "images": gt["images"] + [{"id": 9, "file_name": "other/P0001.jpg"}]}
    (tmp_path / "list.json").write_text("[]")
    result = write(tmp_path / "r", {"Task1_plane.txt": "P0001 1 " + "0 " * 8})
    cases = [
        (
            lambda: dota_results(tmp_path / "none.txt", gt),
            f"{tmp_path / 'none.txt'}: no such file or folder",
        ),
        (lambda: dota_results([], gt), "no result files given"),
        (
            lambda: dota_results(result, twice),
            f"{result / 'Task1_plane.txt'}:1: image 'P0001' names two images of the ground truth",
        ),
        (
            lambda: dota_results(result, tmp_path / "list.json"),
            f"{tmp_path / 'list.json'}: the ground truth must be a JSON object",
        ),
        (lambda: dota_results(result, {"images": []}), 'the ground truth has no "categories" list'),
    ]
    for call, message in cases:
        with pytest.raises(ConvertError) as info:
            call()
        assert str(info.value) == message


def test_converted_dataset_loads_into_coco(labels, results):
    gt = dota_ground_truth(labels)
    coco = tf.COCO(gt, verbose=False)
    assert coco.getImgIds() == [1, 2, 3]
    assert coco.getCatIds(catNms=["ship"]) == [2]
    assert [a["difficult"] for a in coco.loadAnns(coco.getAnnIds(imgIds=[2]))] == [1, 0]
    ids = {(r["image_id"], r["category_id"]) for r in dota_results(results, gt)}
    assert ids <= {(a["image_id"], a["category_id"]) for a in gt["annotations"]}


@pytest.mark.skipif("rotated" not in params.IOU_TYPES, reason="needs the rotated iou type")
def test_converted_results_evaluate_as_rotated_boxes(labels):
    gt = dota_ground_truth(labels)
    coco = tf.COCO(gt, verbose=False)
    perfect = [dt(a["image_id"], a["category_id"], a["bbox"], 1.0) for a in gt["annotations"]]
    E = tf.COCOeval(coco, coco.loadRes(perfect), "rotated", verbose=False)
    assert sorted(a["image_id"] for a in E.cocoDt.anns.values()) == [1, 1, 2, 2]
    E.evaluate()
    E.accumulate()
    E.summarize()
    assert E.stats[1] == 1.0


# ---- The command line


def test_cli_converts_labels_then_results(labels, results, tmp_path, capsys):
    images = write(tmp_path / "images", {f"P000{i}.png": png(100 * i, 50) for i in (1, 2, 3)})
    gt_path, dt_path = tmp_path / "gt.json", tmp_path / "dt.json"
    status = cli.main(
        ["convert", "dota", str(labels), "--images", str(images), "--out", str(gt_path)]
    )
    assert status == 0
    assert capsys.readouterr() == (
        "",
        f"converted 3 images, 4 objects (1 difficult), 3 categories into {gt_path}\n",
    )
    assert json.loads(gt_path.read_text()) == dota_ground_truth(labels, images)
    assert (
        cli.main(
            [
                "convert",
                "dota-results",
                str(gt_path),
                str(results),
                "--out",
                str(dt_path),
                "--quiet",
            ]
        )
        == 0
    )
    assert capsys.readouterr() == ("", "")
    assert json.loads(dt_path.read_text()) == EXPECTED
    assert cli.main(["convert", "dota", str(labels), "--classes", "dota-v1"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert [c["name"] for c in out["categories"]] == list(DOTA_V1_CLASSES)


def test_cli_end_to_end_in_a_subprocess(labels, results, tmp_path):
    command = [sys.executable, "-m", "tallyframe", "convert"]
    done = subprocess.run(
        command + ["dota", str(labels), "--classes", "plane, ship,small-vehicle"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (
        0,
        "converted 3 images, 4 objects (1 difficult), 3 categories\n",
    )
    (tmp_path / "gt.json").write_text(done.stdout)
    done = subprocess.run(
        command + ["dota-results", str(tmp_path / "gt.json"), str(results / "Task1_ship.txt")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, json.loads(done.stdout), done.stderr) == (
        0,
        EXPECTED[2:],
        "converted 1 result\n",
    )


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["dota", "{tmp}/nowhere"], 1, "tallyframe: error: {tmp}/nowhere: no such folder"),
        (
            ["dota", "{labels}", "--classes", "plane"],
            1,
            "tallyframe: error: {labels}/P0001.txt:1: class 'small-vehicle' is not in categories",
        ),
        (
            ["dota", "{labels}", "--classes", "plane,,ship"],
            2,
            "tallyframe convert dota: error: --classes: expected names separated by commas, got 'plane,,ship'",
        ),
        (
            ["dota-results", "{tmp}/gt.json", "{results}", "--out", "{results}/Task1_ship.txt"],
            1,
            "tallyframe: error: {results}/Task1_ship.txt: --out is the same file as the results "
            "{results}/Task1_ship.txt",
        ),
        (
            ["dota", "{labels}", "--out", "{labels}/P0003.txt"],
            1,
            "tallyframe: error: {labels}/P0003.txt: --out is the same file as the label file "
            "{labels}/P0003.txt",
        ),
        (
            ["dota-results", "{tmp}/none.json", "{results}/Task1_ship.txt"],
            1,
            "tallyframe: error: {tmp}/none.json: No such file or directory",
        ),
        (
            ["dota-results", "{results}/Task1_ship.txt", "{results}"],
            1,
            "tallyframe: error: {results}/Task1_ship.txt: expected value at line 1 column 1",
        ),
        (
            ["dota-results", "{labels}/P0001.txt"],
            2,
            "tallyframe convert dota-results: error: the following arguments are required: RESULTS",
        ),
        (
            ["dota", "{labels}", "--bogus"],
            2,
            "tallyframe convert dota: error: unrecognized arguments: --bogus",
        ),
    ],
)
def test_cli_errors(labels, results, tmp_path, capsys, args, status, message):
    names = {"tmp": tmp_path, "labels": labels, "results": results}
    (tmp_path / "gt.json").write_text(json.dumps(dota_ground_truth(labels)))
    argv = ["convert"] + [a.format(**names) for a in args]
    if status == 2:
        with pytest.raises(SystemExit) as info:
            cli.main(argv)
        assert info.value.code == 2
    else:
        assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.splitlines()[-1] == message.format(**names), err
