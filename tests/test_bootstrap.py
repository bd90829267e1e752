"""The bootstrap over images: reproducible bit for bit, the 95% interval covers
a known population's AP in about 95% of repetitions, the paired bootstrap of two
result files, and the checks of its arguments."""

import contextlib
import io

import coco_helpers as ch
import numpy as np
import pytest

import tallyframe as tf
from tallyframe import bootstrap
from tallyframe.coco import COCO
from tallyframe.cocoeval import COCOeval


def _coco(dataset):
    coco = COCO()
    coco.dataset = dataset
    coco.createIndex()
    return coco


def _evaluated(gt, results, **params):
    with contextlib.redirect_stdout(io.StringIO()):
        coco = _coco(gt)
        E = COCOeval(coco, coco.loadRes(results), "bbox")
        for name, value in params.items():
            setattr(E.params, name, value)
        E.evaluate()
        E.accumulate()
        E.summarize()
    return E


def _population_sample(rng, images, first_id=1):
    """Independent images of one population: each holds 0 to 4 objects, found
    with probability 0.75 (a score around 0.7, a box off by up to a fifth), and 0
    to 2 false positives (a score around 0.4)."""
    gt = {"images": [], "annotations": [], "categories": [{"id": 1, "name": "a"}]}
    results = []
    for i in range(first_id, first_id + images):
        gt["images"].append({"id": i, "width": 400, "height": 400})
        for _ in range(rng.integers(0, 5)):
            x, y, w = rng.uniform(0, 300), rng.uniform(0, 300), rng.uniform(20, 90)
            gt["annotations"].append(
                {
                    "id": len(gt["annotations"]) + 1,
                    "image_id": i,
                    "category_id": 1,
                    "bbox": [x, y, w, w],
                    "area": w * w,
                    "iscrowd": 0,
                }
            )
            if rng.random() < 0.75:
                dx, dy = rng.uniform(-0.2, 0.2, 2) * w
                results.append(
                    {
                        "image_id": i,
                        "category_id": 1,
                        "bbox": [x + dx, y + dy, w, w],
                        "score": float(np.clip(rng.normal(0.7, 0.15), 0, 1)),
                    }
                )
        for _ in range(rng.integers(0, 3)):
            results.append(
                {
                    "image_id": i,
                    "category_id": 1,
                    "bbox": [*rng.uniform(0, 300, 2), 40, 40],
                    "score": float(np.clip(rng.normal(0.4, 0.2), 0, 1)),
                }
            )
    return gt, results


def test_intervals_are_reproducible_bit_for_bit():
    E = _evaluated(*ch.random_box_dataset(4))
    first = bootstrap.bootstrap(E, resamples=64, seed=7)
    tf.set_num_threads(1)
    try:
        again = bootstrap.bootstrap(E, resamples=64, seed=7)
    finally:
        tf.set_num_threads(0)
    assert np.array_equal(first.samples, again.samples)
    assert (first.low, first.high) == (again.low, again.high)
    other = bootstrap.bootstrap(E, resamples=64, seed=8)
    assert not np.array_equal(first.samples, other.samples)
    assert first.keys[:2] == ["AP", "AP50"]
    assert first.value == list(E.stats)
    low, high = np.asarray(first.low), np.asarray(first.high)
    assert (low <= high).all() and (low < high).any()
    doc = first.to_dict()
    assert doc["resamples"] == 64 and doc["seed"] == 7 and doc["level"] == 0.95
    assert doc["method"] == "percentile" and doc["bias"]["AP"] == first.bias[0]
    assert doc["intervals"]["AP"] == [first.low[0], first.high[0]]
    valid = first.samples[:, 0][first.samples[:, 0] > -1]
    assert first.bias[0] == valid.mean() - first.value[0]
    # The basic interval is the percentile one reflected about the value.
    basic = bootstrap.bootstrap(E, resamples=64, seed=7, method="basic")
    np.testing.assert_allclose(basic.low, 2 * np.asarray(first.value) - first.high, atol=1e-15)
    np.testing.assert_allclose(basic.high, 2 * np.asarray(first.value) - first.low, atol=1e-15)


@pytest.mark.parametrize(
    "categories, images, method, repetitions",
    [(1, 200, "percentile", 100), (1, 200, "basic", 100), (10, 300, "basic", 50)],
)
def test_the_interval_covers_the_population_ap_about_95_percent_of_the_time(
    categories, images, method, repetitions
):
    """A loose bound. On ten categories the percentile interval of AP covers the
    population's AP in about a third of the repetitions only (AP's resampling bias,
    see the guide), which the basic interval corrects."""
    rng = np.random.default_rng(2024 + categories)
    population = _evaluated(*_population_sample(rng, 40000, categories)).stats
    covered = np.zeros(2)
    for _ in range(repetitions):
        E = _evaluated(*_population_sample(rng, images, categories))
        ci = bootstrap.bootstrap(E, resamples=200, seed=int(rng.integers(2**32)), method=method)
        for n, row in enumerate((0, 1)):  # AP and AP50
            covered[n] += ci.low[row] <= population[row] <= ci.high[row]
    share = covered / repetitions
    assert ((share >= 0.85) & (share <= 1.0)).all(), share


def test_paired_bootstrap_of_two_result_files():
    gt, results = ch.random_box_dataset(6)
    rng = np.random.default_rng(6)
    better = [dict(r) for r in results]
    worse = [{**r, "score": float(rng.random())} for r in results]  # scores made noise
    A, B = _evaluated(gt, worse), _evaluated(gt, better)
    paired = bootstrap.paired_bootstrap(A, B, resamples=200, seed=3)
    assert paired.keys == bootstrap.bootstrap(A, resamples=2).keys
    np.testing.assert_allclose(paired.delta, np.asarray(B.stats) - np.asarray(A.stats))
    # The same draws on both sides: B's and A's own intervals come from them.
    alone = bootstrap.bootstrap(B, resamples=200, seed=3)
    assert paired.b == alone.value
    assert paired.low[0] <= paired.delta[0] <= paired.high[0]
    assert paired.low[0] > 0 and paired.wins[0] == 1.0  # real scores beat noise every time
    # The same file against itself: no difference in any resample, and no wins.
    same = bootstrap.paired_bootstrap(B, B, resamples=50, seed=3)
    assert set(same.low) == set(same.high) == {0.0} and set(same.wins) == {0.0}
    doc = paired.to_dict()
    assert doc["delta"]["AP"] == {
        "delta": paired.delta[0],
        "low": paired.low[0],
        "high": paired.high[0],
        "wins": paired.wins[0],
    }


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(resamples=0), "resamples must be a positive integer, not 0"),
        (dict(resamples=2.5), "resamples must be a positive integer, not 2.5"),
        (dict(seed=-1), r"seed must be an integer in \[0, 2\*\*64\), not -1"),
        (dict(level=1.0), "level must be a number between 0 and 1, not 1.0"),
        (dict(level="0.9"), "level must be a number between 0 and 1, not '0.9'"),
        (dict(method="bca"), "method must be 'percentile' or 'basic', not 'bca'"),
    ],
)
def test_bad_arguments_are_refused(call, message):
    E = _evaluated(*ch.random_box_dataset(1, images=5))
    with pytest.raises(ValueError, match=f"^{message}$"):
        bootstrap.bootstrap(E, **call)


def test_evaluations_must_be_accumulated_and_alike():
    gt, results = ch.random_box_dataset(1, images=8)
    coco = _coco(gt)
    with contextlib.redirect_stdout(io.StringIO()):
        E = COCOeval(coco, coco.loadRes(results), "bbox")
    with pytest.raises(
        ValueError,
        match="^bootstrap needs an accumulated COCOeval: call "
        r"evaluate\(\) and accumulate\(\)$",
    ):
        bootstrap.bootstrap(E)
    A = _evaluated(gt, results)
    B = _evaluated(gt, results, maxDets=[1, 10, 50])
    with pytest.raises(
        ValueError,
        match="^paired_bootstrap compares evaluations of the same "
        "images and parameters: params.maxDets differs$",
    ):
        bootstrap.paired_bootstrap(A, B)
