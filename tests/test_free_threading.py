"""Many threads in the module at once: evaluations, mask operations, loaders and
drop-in objects, one ground truth shared by all, each result equal to the one the
same work gives on one thread. On a free-threaded interpreter 32 threads run
without the interpreter lock, and importing the package must not turn it back on;
elsewhere a few threads still interleave at every release of the lock."""

import io
import os
import subprocess
import sys
import sysconfig
import threading
from contextlib import redirect_stdout

import numpy as np
import pytest
from coco_helpers import evaluator_args, random_box_dataset, random_mask_dataset

from tallyframe import _korrel, mask
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval
from tallyframe.lvis import LVIS, LVISEval, LVISResults

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 32 if FREE_THREADED else 4


def quiet(work):
    """Runs work() with the drop-ins' printing sent nowhere (before the threads
    start: redirect_stdout swaps the process-wide sys.stdout)."""
    with redirect_stdout(io.StringIO()):
        return work()


def coco_task(gt, results_path, iou_type):
    def run():
        dt = gt.loadRes(results_path)
        evaluation = COCOeval(gt, dt, iou_type, verbose=False)
        evaluation.evaluate()
        evaluation.accumulate()
        evaluation.summarize()
        return evaluation.stats.tolist(), evaluation.eval["precision"].copy()

    return run


def lvis_task(gt, results_path, iou_type):
    def run():
        evaluation = LVISEval(gt, LVISResults(gt, results_path), iou_type)
        evaluation.run()
        return dict(evaluation.get_results())

    return run


def loader_task(path):
    def run():
        loaded = COCO(path, verbose=False)
        anns = loaded.loadAnns(loaded.getAnnIds())
        return len(loaded.imgs), [a["bbox"] for a in anns], loaded.getImgIds(catIds=[1])

    return run


def mask_task(seed):
    def run():
        rng = np.random.default_rng(seed)
        masks = np.asfortranarray(rng.random((64, 48, 6)) < 0.4, dtype=np.uint8)
        rles = mask.encode(masks)
        polygons = [[10.0, 10.0, 40.0, 12.0, 30.0, 50.0, 5.0, 30.0]]
        from_polygon = mask.frPyObjects(polygons, 64, 48)
        merged = mask.merge(rles)
        return (
            mask.decode(rles),
            mask.area(rles).tolist(),
            mask.toBbox(rles).tolist(),
            mask.iou(rles, rles, [0] * 6).tolist(),
            mask.iou(rles, from_polygon, [1]).tolist(),
            mask.decode(merged),
        )

    return run


def evaluator_task(evaluator):
    def run():
        return {key: np.asarray(value) for key, value in evaluator.run().items()}

    return run


def extraction_task(gt, results, iou_type):
    def run():
        evaluator = _korrel.Evaluator(**evaluator_args(gt, results, iou_type))
        return {key: np.asarray(value) for key, value in evaluator.run().items()}

    return run


def equal(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and np.array_equal(a, b, True)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(equal(a[k], b[k]) for k in a)
    return a == b


@pytest.fixture(scope="module")
def tasks(val2014, lvis_val_100):
    """(name, work) pairs over ground truths loaded once and shared by every thread."""
    coco_gt = COCO(str(val2014 / "instances_val2014_100.json"), verbose=False)
    lvis_gt = LVIS(str(lvis_val_100 / "lvis_val_100.json"))
    lvis_results = str(lvis_val_100 / "lvis_results_synth_100.json")
    boxes = random_box_dataset(3, images=200)
    masks = random_mask_dataset(4, images=40)
    return [
        (
            "coco bbox",
            coco_task(coco_gt, str(val2014 / "instances_val2014_fakebbox100_results.json"), "bbox"),
        ),
        (
            "coco segm",
            coco_task(coco_gt, str(val2014 / "instances_val2014_fakesegm100_results.json"), "segm"),
        ),
        ("lvis bbox", lvis_task(lvis_gt, lvis_results, "bbox")),
        ("loader", loader_task(str(val2014 / "instances_val2014_100.json"))),
        ("masks", mask_task(7)),
        ("shared evaluator", evaluator_task(_korrel.Evaluator(**evaluator_args(*boxes, "bbox")))),
        ("evaluator from dicts", extraction_task(*masks, "segm")),
    ]


def test_threads_at_once_give_the_serial_results(tasks):
    # The shared ground truths build their dicts on first read: the threads, not
    # the serial pass, are the first to read them.
    threads_first = [work for _, work in tasks]
    barrier = threading.Barrier(THREADS)
    results = [[None] * len(tasks) for _ in range(THREADS)]
    failures = []

    def worker(index):
        try:
            barrier.wait()
            for step in range(len(tasks)):
                k = (index + step) % len(tasks)  # every kind of work overlaps every other
                if index % 4 == 3 and step == 2:
                    _korrel.set_num_threads(1 + index % 3)  # the pool swapped under callers
                results[index][k] = threads_first[k]()
        except BaseException as error:  # reported below, with its thread
            failures.append((index, error))
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    try:
        with redirect_stdout(io.StringIO()):
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    finally:
        _korrel.set_num_threads(0)
    assert not failures, failures[0]
    serial = quiet(lambda: [work() for _, work in tasks])
    for index, row in enumerate(results):
        for (name, _), got, want in zip(tasks, row, serial):
            assert equal(got, want), f"thread {index}: {name} differs from the serial result"


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_import_leaves_the_interpreter_lock_off():
    script = (
        "import sys, tallyframe, tallyframe.coco, tallyframe.cocoeval, tallyframe.lvis, "
        "tallyframe.mask; from tallyframe import _korrel; print(sys._is_gil_enabled())"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    done = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", script],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


def test_first_reads_of_a_shared_coco_find_its_whole_index(val2014):
    # A COCO read from a file builds its annotation dicts on the first read of
    # any view; a thread reading meanwhile used to find them empty.
    path = str(val2014 / "instances_val2014_100.json")
    whole = COCO(path, verbose=False)
    expected = (len(whole.anns), len(whole.imgToAnns), len(whole.dataset["annotations"]))
    seen = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the lock changes hands as often as it can
    try:
        for _ in range(10):
            shared = COCO(path, verbose=False)
            barrier = threading.Barrier(THREADS)

            def read(gt=shared, barrier=barrier):
                barrier.wait()
                seen.append((len(gt.anns), len(gt.imgToAnns), len(gt.dataset["annotations"])))

            threads = [threading.Thread(target=read) for _ in range(THREADS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert set(seen) == {expected} and len(seen) == 10 * THREADS
