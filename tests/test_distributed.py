"""tallyframe.distributed: the metric object, the summary numbers, and real runs over
dask.distributed worker processes and two torch.distributed (gloo) processes, each
against one evaluation in this process."""

import copy
import json
import os
import subprocess
import sys
import textwrap

import coco_helpers as ch
import numpy as np
import pytest

import tallyframe
from tallyframe import distributed

ARRAYS = ("precision", "recall", "scores")


def assert_same_arrays(merged, single):
    assert merged["counts"] == single["counts"]
    for key in ARRAYS:
        np.testing.assert_array_equal(merged[key], single[key], err_msg=key)


@pytest.fixture(scope="module")
def boxes():
    """A box dataset whose images are split 3 ways, not contiguously."""
    gt, results = ch.random_box_dataset(11, images=30)
    img_ids = sorted(im["id"] for im in gt["images"])
    shards = [img_ids[0::3], img_ids[1::3], img_ids[2::3]]
    return gt, results, shards


def test_package_reexports_the_merge():
    assert tallyframe.merge_partials is distributed.merge_partials
    assert "merge_partials" in tallyframe.__all__


@pytest.mark.parametrize("iou_type", ["bbox", "keypoints"])
def test_coco_stats_are_the_summary_numbers(iou_type):
    if iou_type == "bbox":
        gt, results = ch.random_box_dataset(3)
    else:
        gt, results = ch.random_keypoint_dataset(3)
    result = distributed.coco_evaluator(gt, results, iou_type).run()
    expected = ch.summary_numbers(result, ch.evaluator_args(gt, results, iou_type))
    assert distributed.coco_stats(result, iou_type) == pytest.approx(expected, abs=0, rel=0)


@pytest.mark.parametrize("iou_type", ["bbox", "segm", "boundary", "keypoints"])
def test_coco_evaluator_equals_the_drop_in(iou_type):
    from tallyframe.coco import COCO
    from tallyframe.cocoeval import COCOeval

    make = ch.random_keypoint_dataset if iou_type == "keypoints" else ch.random_mask_dataset
    gt, results = make(5)
    if iou_type == "bbox":
        results = [
            dict(r, bbox=[float(v) for v in tallyframe.toBbox([r["segmentation"]])[0]])
            for r in results
        ]
        results = [{k: v for k, v in r.items() if k != "segmentation"} for r in results]
    arrays = distributed.coco_evaluator(gt, results, iou_type).run()
    coco = COCO(json.loads(json.dumps(gt)), verbose=False)
    drop_in = COCOeval(coco, coco.loadRes(copy.deepcopy(results)), iou_type, verbose=False)
    drop_in.evaluate()
    drop_in.accumulate()
    for key in ARRAYS:
        np.testing.assert_array_equal(arrays[key], drop_in.eval[key], err_msg=key)


def test_metric_in_one_process_equals_one_run(boxes):
    gt, results, shards = boxes
    metric = distributed.DistributedEvaluation(gt)
    for shard in shards:
        metric.update([r for r in results if r["image_id"] in shard], image_ids=shard)
    merged = metric.compute()
    single = distributed.coco_evaluator(gt, results).run()
    assert_same_arrays(merged, single)
    assert merged["stats"] == distributed.coco_stats(single)
    assert results[0].keys() == {"image_id", "category_id", "bbox", "score"}  # not modified
    metric.reset()
    assert repr(metric) == "DistributedEvaluation(iou_type='bbox', images=0, predictions=0)"
    assert (metric.compute()["recall"][metric.compute()["recall"] >= 0] == 0).all()


def every_image_in_two_calls(results, ids):
    return [(results[0::2], None), (results[1::2], None)]


def images_named_before_their_detections(results, ids):
    return [([], ids), (results, None)]


def batches_of_seven_detections(results, ids):
    return [(results[i : i + 7], None) for i in range(0, len(results), 7)]


@pytest.mark.parametrize(
    "calls",
    [every_image_in_two_calls, images_named_before_their_detections, batches_of_seven_detections],
)
def test_metric_keeps_detections_of_an_image_given_in_several_calls(boxes, calls):
    gt, results, _ = boxes
    metric = distributed.DistributedEvaluation(gt)
    given = []
    for predictions, image_ids in calls(results, [im["id"] for im in gt["images"]]):
        metric.update(predictions, image_ids=image_ids)
        given += predictions
    # An image's detections in the order of the calls, as one run would read them.
    assert_same_arrays(metric.compute(), distributed.coco_evaluator(gt, given).run())


def test_ranks_repeating_an_image_split_over_calls_on_one_of_them(boxes):
    """Calls add up within a rank; across ranks a repeated image must still agree."""
    gt, results, _ = boxes
    given = results[0::2] + results[1::2]
    rank0 = distributed.DistributedEvaluation(gt)
    rank0.update(results[0::2])
    rank0.update(results[1::2])
    in_first_call = {r["image_id"] for r in results[0::2]}
    image = next(r["image_id"] for r in results[1::2] if r["image_id"] in in_first_call)
    repeat = [r for r in given if r["image_id"] == image]
    assert len(repeat) >= 2
    rank1 = distributed.DistributedEvaluation(gt)
    rank1.update(repeat)  # a padding sampler's copy, whole in one batch
    merged = distributed.merge_partials([rank0.partial(), rank1.partial()])
    assert_same_arrays(merged, distributed.coco_evaluator(gt, given).run())
    rank1.reset()
    rank1.update(repeat[1:])
    with pytest.raises(ValueError) as excinfo:
        distributed.merge_partials([rank0.partial(), rank1.partial()])
    assert str(excinfo.value) == (
        f"partial evaluations disagree on image {image}: parts 0 and 1 hold different "
        "results for it"
    )


def test_metric_refuses_images_outside_the_ground_truth(boxes):
    gt, results, _ = boxes
    metric = distributed.DistributedEvaluation(gt)
    metric.update([dict(results[0], image_id=99999)])
    with pytest.raises(ValueError, match="image id 99999 is not among the evaluator's img_ids"):
        metric.compute()


def test_gather_without_a_process_group_is_the_part_itself(boxes):
    pytest.importorskip("torch.distributed")
    gt, results, _ = boxes
    part = distributed.coco_evaluator(gt, results).partial()
    assert distributed.gather_partials(part) == [part]


def test_dask_local_cluster_with_worker_processes(boxes, tmp_path):
    dd = pytest.importorskip("dask.distributed")
    gt, results, shards = boxes
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    paths = []
    for i, shard in enumerate(shards[:2]):
        paths.append(tmp_path / f"dt{i}.json")
        paths[-1].write_text(json.dumps([r for r in results if r["image_id"] in shard]))
    with (
        dd.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        dd.Client(cluster) as client,
    ):
        # Two shards as files the workers read, one as a future of result dicts.
        future = client.scatter([r for r in results if r["image_id"] in shards[2]])
        merged = distributed.evaluate_dask(client, gt_path, [*paths, future])
        pids = set(client.run(os.getpid).values())
    assert os.getpid() not in pids and len(pids) == 2
    single = distributed.coco_evaluator(gt, results).run()
    assert_same_arrays(merged, single)
    assert merged["stats"] == distributed.coco_stats(single)


def test_dask_reads_a_ground_truth_rewritten_with_its_mtime_kept(boxes, tmp_path):
    """The workers' cached ground truth follows the file's content, not its mtime."""
    dd = pytest.importorskip("dask.distributed")
    gt, results, _ = boxes
    flipped = copy.deepcopy(gt)
    for ann in flipped["annotations"]:
        ann["iscrowd"] = 1 - ann["iscrowd"]  # same length in JSON: same file size
    gt_path = tmp_path / "gt.json"
    gt_path.write_text(json.dumps(gt))
    before = os.stat(gt_path)
    with (
        dd.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        dd.Client(cluster) as client,
    ):
        first = distributed.evaluate_dask(client, gt_path, [results])
        gt_path.write_text(json.dumps(flipped))
        os.utime(gt_path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(gt_path)
        assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
        second = distributed.evaluate_dask(client, gt_path, [results])
    assert_same_arrays(first, distributed.coco_evaluator(gt, results).run())
    assert_same_arrays(second, distributed.coco_evaluator(flipped, results).run())
    assert second["stats"] != first["stats"]


RANK_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import torch.distributed as dist
    from torch.utils.data import DistributedSampler
    from tallyframe import distributed

    rank, world, init, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    dist.init_process_group("gloo", init_method=init, rank=rank, world_size=world)
    gt = json.load(open(f"{folder}/gt.json"))
    results = json.load(open(f"{folder}/dt.json"))
    img_ids = sorted(im["id"] for im in gt["images"])
    # The sampler pads the last round by repeating images: duplicates across ranks.
    mine = [img_ids[i] for i in DistributedSampler(img_ids, world, rank, shuffle=False)]
    metric = distributed.DistributedEvaluation(f"{folder}/gt.json")
    for start in range(0, len(mine), 4):
        batch = set(mine[start : start + 4])
        metric.update([r for r in results if r["image_id"] in batch], image_ids=batch)
    merged = metric.compute()
    np.savez(f"{folder}/rank{rank}.npz", **{k: merged[k] for k in ("precision", "recall", "scores")})
    parts = distributed.gather_partials(metric.partial(), dst=0)
    assert (parts is None) == (rank != 0), parts
    if rank == 0:
        again = distributed.merge_partials(parts)
        assert all(np.array_equal(again[k], merged[k]) for k in ("precision", "recall", "scores"))
    dist.destroy_process_group()
    """
)


def test_two_gloo_processes_through_gather_partials(tmp_path):
    pytest.importorskip("torch.distributed")
    gt, results = ch.random_box_dataset(12, images=25)  # odd: the sampler pads
    (tmp_path / "gt.json").write_text(json.dumps(gt))
    (tmp_path / "dt.json").write_text(json.dumps(results))
    script = tmp_path / "rank.py"
    script.write_text(RANK_SCRIPT)
    init = f"file://{tmp_path / 'rendezvous'}"
    ranks = [
        subprocess.Popen(
            [sys.executable, str(script), str(rank), "2", init, str(tmp_path)],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for rank in range(2)
    ]
    outputs = [p.communicate(timeout=240)[0] for p in ranks]
    assert [p.returncode for p in ranks] == [0, 0], outputs
    single = distributed.coco_evaluator(gt, results).run()
    for rank in range(2):
        with np.load(tmp_path / f"rank{rank}.npz") as merged:
            for key in ARRAYS:
                np.testing.assert_array_equal(merged[key], single[key], err_msg=key)
