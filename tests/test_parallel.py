"""The thread pool from the outside: results that do not depend on the number of
threads, and a pool that uses no CPU once the work is done."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Large enough that the pool cuts the largest category slots into tasks, on two
# CPUs as on many, and (bbox) takes their area ranges on several threads; the mask
# set has slots of several hundred groups.
DATASETS = {
    "bbox": "random_box_dataset(4, images=2000)",
    "segm": "random_mask_dataset(5, images=500)",
}

EVALUATE = textwrap.dedent(
    """
    import os, sys
    if {one_cpu}:
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})  # before the pool exists
    sys.path.insert(0, {here!r})
    import numpy as np
    from coco_helpers import evaluator_args, random_box_dataset, random_mask_dataset
    from tallyframe import _korrel

    gt, results = {dataset}
    result = _korrel.Evaluator(**evaluator_args(gt, results, {iou_type!r})).run()
    np.savez({out!r}, **{{k: np.asarray(v) for k, v in result.items()}})
    """
)


def evaluate_in_child(iou_type, one_cpu, out):
    script = EVALUATE.format(
        one_cpu=one_cpu, here=HERE, dataset=DATASETS[iou_type], iou_type=iou_type, out=str(out)
    )
    subprocess.run([sys.executable, "-c", script], check=True)
    with np.load(out) as arrays:
        return {k: arrays[k] for k in arrays.files}


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least two CPUs")
@pytest.mark.parametrize("iou_type", ["bbox", "segm"])
def test_results_are_bit_identical_on_one_cpu_and_on_all(tmp_path, iou_type):
    one = evaluate_in_child(iou_type, True, tmp_path / "one.npz")
    every = evaluate_in_child(iou_type, False, tmp_path / "all.npz")
    assert one.keys() == every.keys()
    for key in one:
        assert one[key].dtype == every[key].dtype and one[key].shape == every[key].shape, key
        assert one[key].tobytes() == every[key].tobytes(), key
    assert (one["precision"] >= 0).any()  # the sets are evaluated, not all -1


IDLE = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, {here!r})
    from coco_helpers import evaluator_args, random_box_dataset
    from tallyframe import _korrel

    gt, results = random_box_dataset(6, images=600)
    _korrel.Evaluator(**evaluator_args(gt, results, "bbox")).run()
    start = time.process_time()
    time.sleep(1.0)
    print(time.process_time() - start)
    """
)


def test_an_idle_pool_uses_no_cpu():
    output = subprocess.run(
        [sys.executable, "-c", IDLE.format(here=HERE)], check=True, capture_output=True, text=True
    ).stdout
    assert float(output) < 0.05
