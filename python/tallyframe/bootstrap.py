"""Confidence intervals for the summary numbers: the bootstrap over images.

``bootstrap(E)`` draws the evaluated images again with replacement, ``resamples``
times, and takes every summary number of each resample; the interval is the
middle ``level`` share of those values (percentile intervals). The images are the
unit because detections on one image are not independent of each other. An image
drawn w times counts w times, its detections and its ground truths.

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
    "Intervals",
    "PairedIntervals",
    "bootstrap",
    "paired_bootstrap",
]

DEFAULT_RESAMPLES = 1000
DEFAULT_LEVEL = 0.95


class Intervals(NamedTuple):
    """Each summary number (``keys``, the order of ``stats``) with its interval:
    ``value`` the evaluation's, ``low`` and ``high`` the percentile bounds (-1 for
    a number without data); ``samples`` the (resamples, numbers) values."""

    keys: list[str | None]
    value: list[float]
    low: list[float]
    high: list[float]
    samples: npt.NDArray[np.float64]
    seed: int
    level: float

    def to_dict(self) -> dict[str, Any]:
        """``{"resamples", "seed", "level", "intervals": {key: [low, high]}}``, for
        JSON."""
        return {
            "resamples": int(self.samples.shape[0]),
            "seed": self.seed,
            "level": self.level,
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

    def to_dict(self) -> dict[str, Any]:
        """``{"resamples", "seed", "level", "delta": {key: {"delta", "low",
        "high", "wins"}}}``, for JSON."""
        return {
            "resamples": self.resamples,
            "seed": self.seed,
            "level": self.level,
            "delta": {
                key: {"delta": d, "low": low, "high": high, "wins": w}
                for key, d, low, high, w in zip(
                    self.keys, self.delta, self.low, self.high, self.wins
                )
                if key is not None
            },
        }


def _check(resamples: int, seed: int, level: float) -> None:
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


def _percentiles(values: npt.NDArray[np.float64], level: float) -> tuple[float, float]:
    if values.size == 0:
        return -1.0, -1.0
    tail = (1 - level) / 2
    low, high = np.quantile(values, [tail, 1 - tail])
    return float(low), float(high)


def _values(E: COCOeval) -> list[float]:
    return [n.value for n in summary.numbers(E.eval["precision"], E.eval["recall"], E.params)]


def bootstrap(
    E: COCOeval,
    resamples: int = DEFAULT_RESAMPLES,
    seed: int = 0,
    level: float = DEFAULT_LEVEL,
) -> Intervals:
    """Percentile intervals at ``level`` for every summary number of ``E`` (an
    accumulated ``COCOeval``) from ``resamples`` resamples of its images drawn by
    ``seed``. A resample without data for a number (no ground truth of its area,
    say) is left out of that number's interval."""
    _check(resamples, seed, level)
    samples = _samples(E, resamples, seed)
    bounds = [_percentiles(column[column > -1], level) for column in samples.T]
    return Intervals(
        keys=summary.keys(E.params),
        value=_values(E),
        low=[b[0] for b in bounds],
        high=[b[1] for b in bounds],
        samples=samples,
        seed=int(seed),
        level=float(level),
    )


_SAME = ("imgIds", "catIds", "iouThrs", "recThrs", "maxDets", "areaRng", "useCats", "iouType")


def paired_bootstrap(
    E_a: COCOeval,
    E_b: COCOeval,
    resamples: int = DEFAULT_RESAMPLES,
    seed: int = 0,
    level: float = DEFAULT_LEVEL,
) -> PairedIntervals:
    """B - A on the same resamples of the same images: the interval of the
    difference of every summary number and the share of resamples where B is
    higher. ``E_a`` and ``E_b`` are accumulated ``COCOeval``\\ s of the same
    images and parameters (two result files against one ground truth)."""
    _check(resamples, seed, level)
    for name in _SAME:
        x, y = getattr(E_a.params, name), getattr(E_b.params, name)
        if not np.array_equal(np.asarray(x, dtype=object), np.asarray(y, dtype=object)):
            raise ValueError(
                f"paired_bootstrap compares evaluations of the same images and parameters: "
                f"params.{name} differs"
            )
    a, b = _samples(E_a, resamples, seed), _samples(E_b, resamples, seed)
    low, high, wins = [], [], []
    for column_a, column_b in zip(a.T, b.T):
        both = (column_a > -1) & (column_b > -1)
        diff = column_b[both] - column_a[both]
        bound = _percentiles(diff, level)
        low.append(bound[0])
        high.append(bound[1])
        wins.append(float(np.mean(diff > 0)) if diff.size else -1.0)
    value_a, value_b = _values(E_a), _values(E_b)
    return PairedIntervals(
        keys=summary.keys(E_a.params),
        a=value_a,
        b=value_b,
        delta=[y - x if x > -1 and y > -1 else -1.0 for x, y in zip(value_a, value_b)],
        low=low,
        high=high,
        wins=wins,
        seed=int(seed),
        level=float(level),
        resamples=int(resamples),
    )
