"""Confidence intervals for the summary numbers: the bootstrap over images.

``bootstrap(E)`` draws the evaluated images again with replacement, ``resamples``
times, and takes every summary number of each resample; the interval is the
middle ``level`` share of those values (percentile intervals), or with
``method="basic"`` that interval reflected about the evaluation's value. The
images are the unit because detections on one image are not independent of each
other. An image drawn w times counts w times, its detections and its ground
truths.

AP is biased upward under resampling (the precision envelope takes maxima, and
the bias adds up over categories while the noise of their mean shrinks), so on
many categories the percentile interval of AP sits above the value, often not
containing it; ``bias`` reports the shift. The reflected interval corrects a
shift the resampling shares with the sampling: on synthetic sets of ten
categories it covers the population's AP about as often as its level says,
where the percentile interval does not (the guide gives the measurements). AR,
an average of recalls, has no such bias.

Cost: one evaluation of ``E``'s detections (IoU and matching), then each resample
is an accumulation of the kept verdicts with the images' multiplicities, in the
engine, on every core: no resample is evaluated again.

Reproducible: a resample's draws depend only on ``seed``, the resample's number
and the number of images, not on threads or the machine, so one seed gives the
same intervals bit for bit. ``paired_bootstrap(E_a, E_b)`` resamples two
evaluations of the same images with the same draws and gives the interval of
B - A and the share of resamples in which B is higher: whether a gain is larger
than what the choice of images explains.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from tallyframe import summary

if TYPE_CHECKING:
    from tallyframe._korrel import Evaluator
    from tallyframe.cocoeval import COCOeval

__all__ = [
    "DEFAULT_LEVEL",
    "DEFAULT_RESAMPLES",
    "METHODS",
    "Intervals",
    "PairedIntervals",
    "bootstrap",
    "paired_bootstrap",
]

DEFAULT_RESAMPLES = 1000
DEFAULT_LEVEL = 0.95
#: "percentile": the middle ``level`` share of the resampled values; "basic": that
#: interval reflected about the evaluation's value (2 * value - high, 2 * value -
#: low), which corrects a resampling bias such as AP's.
METHODS = ("percentile", "basic")


class Intervals(NamedTuple):
    """Each summary number (``keys``, the order of ``stats``) with its interval:
    ``value`` the evaluation's, ``low`` and ``high`` the bounds by ``method`` (-1
    for a number without data), ``bias`` the mean of the resampled values minus
    ``value``; ``samples`` the (resamples, numbers) values."""

    keys: list[str | None]
    value: list[float]
    low: list[float]
    high: list[float]
    bias: list[float]
    samples: npt.NDArray[np.float64]
    seed: int
    level: float
    method: str

    def to_dict(self) -> dict[str, Any]:
        """``{"resamples", "seed", "level", "method", "intervals": {key: [low,
        high]}, "bias": {key: bias}}``, for JSON."""
        return {
            "resamples": int(self.samples.shape[0]),
            "seed": self.seed,
            "level": self.level,
            "method": self.method,
            "bias": {key: b for key, b in zip(self.keys, self.bias) if key is not None},
            "intervals": {
                key: [low, high]
                for key, low, high in zip(self.keys, self.low, self.high)
                if key is not None
            },
        }


class PairedIntervals(NamedTuple):
    """B against A on the same resamples: per summary number the values of both
    evaluations, ``delta`` (B - A), its percentile bounds ``low`` and ``high``,
    and ``wins``, the share of resamples in which B's number is higher (-1 where
    a number has no data)."""

    keys: list[str | None]
    a: list[float]
    b: list[float]
    delta: list[float]
    low: list[float]
    high: list[float]
    wins: list[float]
    seed: int
    level: float
    resamples: int
    method: str

    def to_dict(self) -> dict[str, Any]:
        """``{"resamples", "seed", "level", "method", "delta": {key: {"delta",
        "low", "high", "wins"}}}``, for JSON."""
        return {
            "resamples": self.resamples,
            "seed": self.seed,
            "level": self.level,
            "method": self.method,
            "delta": {
                key: {"delta": d, "low": low, "high": high, "wins": w}
                for key, d, low, high, w in zip(
                    self.keys, self.delta, self.low, self.high, self.wins
                )
                if key is not None
            },
        }


def _check(resamples: int, seed: int, level: float, method: str) -> None:
    if method not in METHODS:
        raise ValueError(f"method must be 'percentile' or 'basic', not {method!r}")
    if isinstance(resamples, bool) or not isinstance(resamples, (int, np.integer)) or resamples < 1:
        raise ValueError(f"resamples must be a positive integer, not {resamples!r}")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**64:
        raise ValueError(f"seed must be an integer in [0, 2**64), not {seed!r}")
    if not isinstance(level, (float, int)) or not 0 < level < 1:
        raise ValueError(f"level must be a number between 0 and 1, not {level!r}")


def _evaluator(E: COCOeval) -> Evaluator:
    if not getattr(E, "eval", None) or "precision" not in E.eval:
        raise ValueError(
            "bootstrap needs an accumulated COCOeval: call evaluate() and accumulate()"
        )
    if E.evaluator is not None:
        return E.evaluator
    # A subclass evaluated in Python: the engine evaluates the same parameters.
    return E._engine_evaluator()[0]


def _rows(p: Any) -> list[tuple[bool, int, int, list[int]] | None]:
    """The summary numbers as the engine's rows (None: a number without data)."""
    labels = list(p.areaRngLbl)
    caps = [int(m) for m in p.maxDets]
    thrs = np.asarray(p.iouThrs, dtype=np.float64)
    out: list[tuple[bool, int, int, list[int]] | None] = []
    for row, area, cap in summary.plan(p):
        if area not in labels or cap not in caps:
            out.append(None)
            continue
        if row.iou is None:
            t = list(range(thrs.size))
        else:  # as summary.value picks a threshold
            t = np.where(row.iou == thrs)[0].tolist()
            if not t:
                t = np.where(np.isclose(thrs, row.iou, rtol=0, atol=1e-9))[0].tolist()
        out.append((not row.ap, labels.index(area), caps.index(cap), t) if t else None)
    return out


def _samples(E: COCOeval, resamples: int, seed: int) -> npt.NDArray[np.float64]:
    rows = _rows(E.params)
    wanted = [row for row in rows if row is not None]
    values = _evaluator(E).bootstrap(wanted, int(seed), int(resamples))
    out = np.full((resamples, len(rows)), -1.0)
    out[:, [n for n, row in enumerate(rows) if row is not None]] = values
    return out


def _interval(
    values: npt.NDArray[np.float64], value: float, level: float, method: str
) -> tuple[float, float]:
    """The bounds from the valid resampled ``values`` of a number whose own value
    is ``value``; (-1, -1) without data."""
    if values.size == 0:
        return -1.0, -1.0
    tail = (1 - level) / 2
    low, high = (float(q) for q in np.quantile(values, [tail, 1 - tail]))
    if method == "basic":
        return 2 * value - high, 2 * value - low
    return low, high


def _values(E: COCOeval) -> list[float]:
    return [n.value for n in summary.numbers(E.eval["precision"], E.eval["recall"], E.params)]


def bootstrap(
    E: COCOeval,
    resamples: int = DEFAULT_RESAMPLES,
    seed: int = 0,
    level: float = DEFAULT_LEVEL,
    method: str = "percentile",
) -> Intervals:
    """Intervals at ``level`` for every summary number of ``E`` (an accumulated
    ``COCOeval``) from ``resamples`` resamples of its images drawn by ``seed``:
    percentile intervals, or with ``method="basic"`` the percentile interval
    reflected about the value (see the guide: AP over many categories is biased
    upward under resampling, and only the reflected interval corrects it). A
    resample without data for a number (no ground truth of its area, say) is left
    out of that number's interval."""
    _check(resamples, seed, level, method)
    samples = _samples(E, resamples, seed)
    value = _values(E)
    valid = [column[column > -1] for column in samples.T]
    bounds = [
        _interval(v, x, level, method) if x > -1 else (-1.0, -1.0) for v, x in zip(valid, value)
    ]
    return Intervals(
        keys=summary.keys(E.params),
        value=value,
        low=[b[0] for b in bounds],
        high=[b[1] for b in bounds],
        bias=[float(v.mean()) - x if v.size and x > -1 else 0.0 for v, x in zip(valid, value)],
        samples=samples,
        seed=int(seed),
        level=float(level),
        method=method,
    )


_SAME = ("imgIds", "catIds", "iouThrs", "recThrs", "maxDets", "areaRng", "useCats", "iouType")


def paired_bootstrap(
    E_a: COCOeval,
    E_b: COCOeval,
    resamples: int = DEFAULT_RESAMPLES,
    seed: int = 0,
    level: float = DEFAULT_LEVEL,
    method: str = "percentile",
) -> PairedIntervals:
    """B - A on the same resamples of the same images: the interval of the
    difference of every summary number and the share of resamples where B is
    higher. ``E_a`` and ``E_b`` are accumulated ``COCOeval``\\ s of the same
    images and parameters (two result files against one ground truth);
    ``method`` as for ``bootstrap``."""
    _check(resamples, seed, level, method)
    for name in _SAME:
        x, y = getattr(E_a.params, name), getattr(E_b.params, name)
        if not np.array_equal(np.asarray(x, dtype=object), np.asarray(y, dtype=object)):
            raise ValueError(
                f"paired_bootstrap compares evaluations of the same images and parameters: "
                f"params.{name} differs"
            )
    a, b = _samples(E_a, resamples, seed), _samples(E_b, resamples, seed)
    value_a, value_b = _values(E_a), _values(E_b)
    delta = [y - x if x > -1 and y > -1 else -1.0 for x, y in zip(value_a, value_b)]
    low, high, wins = [], [], []
    for column_a, column_b, x, y in zip(a.T, b.T, value_a, value_b):
        both = (column_a > -1) & (column_b > -1)
        diff = column_b[both] - column_a[both]
        if x > -1 and y > -1 and diff.size:
            bound = _interval(diff, y - x, level, method)
        else:
            bound = (-1.0, -1.0)
        low.append(bound[0])
        high.append(bound[1])
        wins.append(float(np.mean(diff > 0)) if diff.size else -1.0)
    return PairedIntervals(
        keys=summary.keys(E_a.params),
        a=value_a,
        b=value_b,
        delta=delta,
        low=low,
        high=high,
        wins=wins,
        seed=int(seed),
        level=float(level),
        resamples=int(resamples),
        method=method,
    )
