"""PR curves and the confusion matrix as PNG files (skipped without matplotlib)."""

import numpy as np
import pytest

import tallyframe as tf
from tallyframe import analysis, report, sample

matplotlib = pytest.importorskip("matplotlib")
plot = pytest.importorskip("tallyframe.plot")
image = pytest.importorskip("matplotlib.image")


@pytest.fixture(scope="module")
def evaluated():
    gt, dt = sample.paths()
    coco = tf.COCO(gt, verbose=False)
    E = tf.COCOeval(coco, coco.loadRes(dt), "bbox", verbose=False)
    E.evaluate()
    E.accumulate()
    return E


def test_pr_curves_match_the_arrays(evaluated):
    curves = evaluated.pr_curves()
    T, R, K, A, M = evaluated.eval["counts"]
    assert curves["precision"].shape == (T, R, K, A)
    assert np.array_equal(curves["precision"], evaluated.eval["precision"][..., -1])
    assert np.array_equal(curves["scores"], evaluated.eval["scores"][..., -1])
    assert curves["max_det"] == 100 and curves["area_labels"][0] == "all"
    # The AP is the mean of the curve, category by category.
    for cat_id, numbers in evaluated.per_category().items():
        assert np.nanmean(report.mean_curve(curves, category=cat_id)) == pytest.approx(
            numbers["AP"]
        )
    with pytest.raises(ValueError, match="IoU 0.33 is not among the thresholds"):
        report.mean_curve(curves, iou=0.33)


def test_png_of_pr_curves(evaluated, tmp_path):
    path = tmp_path / "curves.png"
    drawn = plot.pr_curves(evaluated, str(path))
    pixels = image.imread(str(path))
    assert pixels.shape[:2] == (500, 1200)  # 12 x 5 inches at 100 dpi
    assert pixels[..., :3].std() > 0.05  # not blank
    curves = evaluated.pr_curves()
    assert list(drawn["curves"]) == ["AP@[0.50:0.95]", "AP50", "AP75"]
    for (label, (x, y)), iou in zip(drawn["curves"].items(), [None, 0.5, 0.75]):
        assert np.array_equal(x, curves["rec_thrs"])
        assert np.array_equal(y, report.mean_curve(curves, iou=iou), equal_nan=True), label
    per_category = {v["name"]: v["AP"] for v in evaluated.per_category().values()}
    assert drawn["bars"] == pytest.approx(per_category)
    assert list(drawn["bars"].values()) == sorted(drawn["bars"].values(), reverse=True)


def test_png_of_confusion_matrix(evaluated, tmp_path):
    cm = analysis.confusion_matrix(evaluated)
    path = tmp_path / "cm.png"
    drawn = plot.confusion_matrix(cm, str(path))
    assert np.array_equal(drawn, cm["matrix"])
    pixels = image.imread(str(path))
    assert min(pixels.shape[:2]) > 300 and pixels[..., :3].std() > 0.05
