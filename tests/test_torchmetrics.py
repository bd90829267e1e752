"""tallyframe.torchmetrics.MeanAveragePrecision against torchmetrics' own metric
(pycocotools backend) run as a black box: every key, shape, dtype and value."""

import os
import socket
import sys

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torchvision")
pytest.importorskip("torchmetrics")
pytest.importorskip("pycocotools")

from torchmetrics.detection import MeanAveragePrecision as Reference  # noqa: E402

from tallyframe.torchmetrics import MeanAveragePrecision  # noqa: E402


def batches(seed, n_batches=3, per_batch=4, segm=False, crowd=False, area=False, size=(48, 64)):
    g = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(n_batches):
        preds, target = [], []
        for _ in range(per_batch):
            k = int(torch.randint(0, 9, (1,), generator=g))
            base = torch.rand(k, 4, generator=g) * 40
            base[:, 2:] = base[:, :2] + 3 + torch.rand(k, 2, generator=g) * 30
            labels = torch.randint(0, 4, (k,), generator=g)
            t = {"boxes": base, "labels": labels}
            m = int(torch.randint(0, 9, (1,), generator=g))
            jitter = torch.randn(m, 4, generator=g) * 3
            pick = torch.randint(0, max(k, 1), (m,), generator=g)
            boxes = (base[pick] if k else torch.rand(m, 4, generator=g) * 40) + jitter
            boxes[:, 2:] = torch.maximum(boxes[:, 2:], boxes[:, :2] + 1)
            p = {
                "boxes": boxes,
                "scores": torch.rand(m, generator=g),
                "labels": torch.where(
                    torch.rand(m, generator=g) < 0.8,
                    labels[pick] if k else torch.zeros(m, dtype=torch.long),
                    torch.randint(0, 5, (m,), generator=g),
                ),
            }
            if crowd:
                t["iscrowd"] = (torch.rand(k, generator=g) < 0.2).long()
            if area:
                t["area"] = torch.rand(k, generator=g) * 3000
            if segm:
                t["masks"] = torch.rand(k, *size, generator=g) > 0.3
                p["masks"] = t["masks"][pick] if k else torch.zeros(m, *size, dtype=torch.bool)
                p["masks"] = p["masks"] ^ (torch.rand(m, *size, generator=g) > 0.9)
            preds.append(p)
            target.append(t)
        out.append((preds, target))
    return out


def run(cls, data, **kwargs):
    metric = cls(**kwargs)
    metric.warn_on_many_detections = False
    for preds, target in data:
        metric.update(preds, target)
    return metric.compute()


def assert_same(ours, want):
    assert list(ours) == list(want)
    for key, value in want.items():
        got = ours[key]
        if isinstance(value, dict):
            assert list(got) == list(value), key
            for k, v in value.items():
                if isinstance(v, torch.Tensor):
                    assert got[k].dtype == v.dtype and got[k].shape == v.shape, (key, k)
                    torch.testing.assert_close(got[k], v, rtol=0, atol=1e-12)
                else:
                    assert got[k] == v, (key, k)
            continue
        assert got.dtype == value.dtype and got.shape == value.shape, key
        torch.testing.assert_close(got, value, rtol=0, atol=0, msg=key)


OPTIONS = [
    {},
    {"box_format": "xywh"},
    {"box_format": "cxcywh"},
    {"class_metrics": True},
    {"average": "micro"},
    {"average": "micro", "class_metrics": True},
    {"iou_thresholds": [0.5, 0.6, 0.85]},
    {"rec_thresholds": [0.0, 0.3, 0.2, 0.9]},
    {"max_detection_thresholds": [1, 5, 100]},
    {"extended_summary": True},
    {"backend": "faster_coco_eval"},
]


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("kwargs", OPTIONS, ids=str)
def test_bbox_equals_torchmetrics(seed, kwargs):
    data = batches(seed, crowd=seed == 1, area=seed == 1)
    want = run(Reference, data, **{**kwargs, "backend": "pycocotools"})
    assert_same(run(MeanAveragePrecision, data, **kwargs), want)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"iou_type": "segm"},
        {"iou_type": "segm", "class_metrics": True},
        {"iou_type": ("bbox", "segm")},
        {"iou_type": ("bbox", "segm"), "extended_summary": True, "average": "micro"},
    ],
    ids=str,
)
def test_segm_equals_torchmetrics(kwargs):
    data = batches(2, segm=True, crowd=True)
    assert_same(run(MeanAveragePrecision, data, **kwargs), run(Reference, data, **kwargs))


def test_empty_and_imageless_batches():
    empty = [
        (
            [
                {
                    "boxes": torch.zeros(0, 4),
                    "scores": torch.zeros(0),
                    "labels": torch.zeros(0, dtype=torch.long),
                }
            ],
            [{"boxes": torch.zeros(0, 4), "labels": torch.zeros(0, dtype=torch.long)}],
        )
    ]
    assert_same(run(MeanAveragePrecision, empty), run(Reference, empty))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _rank_main(rank, world, port, kwargs, out_dir):
    import torch.distributed as dist

    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        data = batches(4, n_batches=4, segm="iou_type" in kwargs, crowd=True)
        metric = MeanAveragePrecision(**kwargs)
        metric.warn_on_many_detections = False
        for preds, target in data[rank::world]:  # each rank its own batches
            metric.update(preds, target)
        torch.save(metric.compute(), os.path.join(out_dir, f"rank{rank}.pt"))
    finally:
        dist.destroy_process_group()


@pytest.mark.skipif(sys.platform == "win32", reason="gloo on loopback")
@pytest.mark.parametrize(
    "kwargs", [{"class_metrics": True}, {"iou_type": ("bbox", "segm")}], ids=str
)
def test_two_gloo_processes_give_the_single_process_numbers(tmp_path, kwargs):
    import torch.multiprocessing as mp

    mp.spawn(_rank_main, args=(2, _free_port(), kwargs, str(tmp_path)), nprocs=2, join=True)
    data = batches(4, n_batches=4, segm="iou_type" in kwargs, crowd=True)
    # The same images in the order the ranks' states are gathered: rank 0's, then rank 1's.
    single = run(MeanAveragePrecision, data[0::2] + data[1::2], **kwargs)
    for rank in range(2):
        assert_same(torch.load(tmp_path / f"rank{rank}.pt", weights_only=False), single)


@pytest.mark.parametrize("class_metrics", [False, True])
@pytest.mark.parametrize(
    ("n_pred", "n_gt"),
    [(0, 1), (1, 0), (1, 2), (0, 0), (2, 1)],
)
@pytest.mark.parametrize("others", [0, 1], ids=["alone", "beside an image with both"])
def test_segm_images_without_one_side(n_pred, n_gt, others, class_metrics):
    # torchmetrics' mask-only evaluation leaves out images without ground truth,
    # and gives -1 everywhere when there is no detection at all.
    def side(counts, scores):
        items = []
        for image, n in enumerate(counts):
            masks = torch.zeros(n, 10, 10, dtype=torch.bool)
            masks[:, 2 + image : 6, 2:6] = True
            item = {"masks": masks, "labels": torch.full((n,), 4, dtype=torch.int32)}
            if scores:
                item["scores"] = torch.linspace(0.9, 0.5, n)
            items.append(item)
        return items

    data = [(side((n_pred,) + (1,) * others, True), side((n_gt,) + (1,) * others, False))]
    kwargs = {"iou_type": "segm", "class_metrics": class_metrics}
    assert_same(run(MeanAveragePrecision, data, **kwargs), run(Reference, data, **kwargs))
