"""Smoke test of an installed tallyframe, run by .ci/package.sh outside the source tree.

Usage: python -I smoke.py MODULE... file:PATH...   (the modules and the other files,
such as stubs, that the source tree's package holds; PATH starts with "tallyframe/")

It checks that the package imported is the installed one, that every module of the
source tree came through the sdist and the wheel, and that the native module works:
a tiny evaluation with a hand-computed AP (through the engine, and through the
drop-in COCOeval where the package has it), a mask round trip and a JSON load.
"""

import importlib
import importlib.metadata
import json
import os
import sys
import tempfile

import numpy as np

import tallyframe as tf


def check(condition, what):
    if not condition:
        sys.exit(f"smoke test failed: {what}")


def installed_from_site_packages():
    location = os.path.realpath(tf.__file__)
    check("site-packages" in location, f"tallyframe imported from {location}")
    check(
        tf.__version__ == importlib.metadata.version("tallyframe"),
        f"__version__ {tf.__version__} differs from the wheel's metadata",
    )


def every_module_present(modules):
    """Imports each module; one that needs an optional extra not installed here may fail
    on that third-party import only, never on a tallyframe name."""
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError as error:
            # The missing module, raised here or behind a friendlier ImportError.
            cause = error
            while cause is not None and not isinstance(cause, ModuleNotFoundError):
                cause = cause.__cause__ or cause.__context__
            missing = getattr(cause, "name", None) or ""
            check(missing and missing.split(".")[0] != "tallyframe", f"{name}: {error}")
            print(f"note: {name} needs {missing}, an optional extra not installed here")


# Two ground truths; detections by score: a hit, a miss, a hit. Precision is 1 up to
# recall 0.5 and 2/3 after it, so AP = (51 * 1 + 50 * 2/3) / 101 at every threshold.
EXPECTED_AP = (51 + 50 * 2 / 3) / 101


def tiny_dataset():
    gt = [
        {
            "id": 1,
            "image_id": 1,
            "category_id": 1,
            "bbox": [10, 10, 50, 50],
            "area": 2500.0,
            "iscrowd": 0,
        },
        {
            "id": 2,
            "image_id": 2,
            "category_id": 1,
            "bbox": [0, 0, 40, 80],
            "area": 3200.0,
            "iscrowd": 0,
        },
    ]
    dt = [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 50, 50], "score": 0.9},
        {"id": 2, "image_id": 1, "category_id": 1, "bbox": [200, 200, 30, 30], "score": 0.8},
        {"id": 3, "image_id": 2, "category_id": 1, "bbox": [0, 0, 40, 80], "score": 0.7},
    ]
    return gt, dt


def tiny_evaluation():
    gt, dt = tiny_dataset()
    for d in dt:
        d.update(area=d["bbox"][2] * d["bbox"][3], iscrowd=0)
    evaluator = tf.Evaluator(
        gt,
        dt,
        {1: (300, 300), 2: (300, 300)},
        [1, 2],
        [1],
        np.linspace(0.5, 0.95, 10).tolist(),
        np.linspace(0.0, 1.0, 101).tolist(),
        [1, 10, 100],
        [[0, 1e10], [0, 32**2], [32**2, 96**2], [96**2, 1e10]],
        True,
        "bbox",
        [],
    )
    precision = evaluator.run()["precision"]
    values = precision[:, :, 0, 0, 2]  # area "all", maxDets 100
    ap = values[values > -1].mean()
    check(abs(ap - EXPECTED_AP) < 1e-12, f"AP {ap} instead of {EXPECTED_AP}")


def tiny_dropin_evaluation():
    """The pure-Python drop-in on this NumPy, where the package has it."""
    try:
        from tallyframe.coco import COCO
        from tallyframe.cocoeval import COCOeval
    except ModuleNotFoundError:
        return
    gt, dt = tiny_dataset()
    coco = COCO(verbose=False)
    coco.dataset = {
        "images": [{"id": 1, "height": 300, "width": 300}, {"id": 2, "height": 300, "width": 300}],
        "annotations": gt,
        "categories": [{"id": 1, "name": "thing"}],
    }
    coco.createIndex()
    results = [{k: d[k] for k in ("image_id", "category_id", "bbox", "score")} for d in dt]
    evaluation = COCOeval(coco, coco.loadRes(results), "bbox", verbose=False)
    evaluation.evaluate()
    evaluation.accumulate()
    evaluation.summarize()
    ap = evaluation.stats[0]
    check(abs(ap - EXPECTED_AP) < 1e-12, f"drop-in AP {ap} instead of {EXPECTED_AP}")


def mask_round_trip():
    masks = np.zeros((48, 64, 2), dtype=np.uint8, order="F")
    masks[10:20, 5:30, 0] = 1
    masks[::3, ::2, 1] = 1
    rles = tf.encode(masks)
    check(np.array_equal(tf.decode(rles), masks), "decode(encode(masks)) differs from masks")
    check(list(tf.area(rles)) == [250, int(masks[..., 1].sum())], "mask areas")


def json_load():
    document = {"images": [{"id": 1, "file_name": "a.jpg"}], "annotations": [], "score": 0.25}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "doc.json")
        with open(path, "w") as f:
            json.dump(document, f)
        check(tf.load_json(path) == document, "load_json differs from json.load")


def every_file_present(paths):
    root = os.path.dirname(os.path.dirname(os.path.realpath(tf.__file__)))
    for path in paths:
        check(os.path.isfile(os.path.join(root, path)), f"{path} is not installed")


def main(arguments):
    modules = [a for a in arguments if not a.startswith("file:")]
    files = [a[len("file:") :] for a in arguments if a.startswith("file:")]
    installed_from_site_packages()
    every_module_present(modules)
    every_file_present(files)
    tiny_evaluation()
    tiny_dropin_evaluation()
    mask_round_trip()
    json_load()
    print(
        f"smoke test passed: tallyframe {tf.__version__}, NumPy {np.__version__}, "
        f"Python {sys.version.split()[0]}, {len(modules)} modules, {len(files)} other files"
    )


if __name__ == "__main__":
    main(sys.argv[1:])
