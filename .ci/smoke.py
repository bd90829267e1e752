"""Smoke test of an installed tallyframe, run by .ci/package.sh outside the source tree.

Usage: python -I smoke.py MODULE...   (the modules that the source tree's package holds)

It checks that the package imported is the installed one, that every module of the
source tree came through the sdist and the wheel, and that the native module works:
a tiny evaluation with a hand-computed AP, a mask round trip and a JSON load.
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
        except ModuleNotFoundError as error:
            missing = error.name or ""
            check(missing.split(".")[0] != "tallyframe", f"{name}: {error}")
            print(f"note: {name} needs {missing}, an optional extra not installed here")


def tiny_evaluation():
    # Two ground truths; detections by score: a hit, a miss, a hit. Precision is 1 up to
    # recall 0.5 and 2/3 after it, so AP = (51 * 1 + 50 * 2/3) / 101 at every threshold.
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
    ap = tf.summary_values(precision, range(10), [0], 0, 2).mean()
    expected = (51 + 50 * 2 / 3) / 101
    check(abs(ap - expected) < 1e-12, f"AP {ap} instead of {expected}")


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


def main(modules):
    installed_from_site_packages()
    every_module_present(modules)
    tiny_evaluation()
    mask_round_trip()
    json_load()
    print(
        f"smoke test passed: tallyframe {tf.__version__}, NumPy {np.__version__}, "
        f"Python {sys.version.split()[0]}, {len(modules)} modules"
    )


if __name__ == "__main__":
    main(sys.argv[1:])
