"""The liquidity kernel: gross return of one tick with weights bucketed by liquidity."""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np


class LiquidityTarget(NamedTuple):
    """What the kernel aims for: the gross exposure of the scaled book and the number of liquidity buckets."""

    gross_exposure: float
    bucket_count: int


def _vector(name: str, value: Any, dtype: Any) -> np.ndarray:
    array = np.asarray(value, dtype=dtype)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got ndim={array.ndim}")
    return array


def _check_target(target: Any) -> LiquidityTarget:
    if not isinstance(target, LiquidityTarget):
        raise TypeError(f"target must be a LiquidityTarget, got {type(target).__name__}")
    gross = float(target.gross_exposure)
    if not math.isfinite(gross) or gross <= 0.0:
        raise ValueError("target gross exposure must be finite and positive")
    count = target.bucket_count
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError("target bucket count must be a positive integer")
    return LiquidityTarget(gross, count)


def compute_ambrevik_return(weights: Any, returns: Any, liquidity: Any, target: Any, active: Any) -> float:
    """Gross return of one tick with each weight scaled by its liquidity bucket.

    Assets that are active and have a finite weight, a finite return and a finite
    positive liquidity take part. They are ranked by liquidity (ties keep their
    order) and split into `bucket_count` buckets of equal size; a weight in bucket
    b (0 the least liquid) is scaled by (b + 1) / bucket_count, and the scaled
    book is brought to the target gross exposure. The result is the return of
    that book; 0.0 when no asset takes part or their weights are all zero.
    """
    goal = _check_target(target)
    w = _vector("weights", weights, np.float64)
    r = _vector("returns", returns, np.float64)
    liq = _vector("liquidity", liquidity, np.float64)
    mask = _vector("active", active, bool)
    if not (w.shape == r.shape == liq.shape == mask.shape):
        raise ValueError(
            "weights, returns, liquidity and active must have one length: "
            f"{w.shape[0]}, {r.shape[0]}, {liq.shape[0]}, {mask.shape[0]}"
        )
    take = mask & np.isfinite(w) & np.isfinite(r) & np.isfinite(liq) & (liq > 0.0)
    count = int(np.count_nonzero(take))
    if count == 0:
        return 0.0
    w = w[take]
    r = r[take]
    order = np.argsort(liq[take], kind="stable")
    ranks = np.empty(count, dtype=np.int64)
    ranks[order] = np.arange(count, dtype=np.int64)
    scale = (ranks * goal.bucket_count // count + 1) / goal.bucket_count
    scaled = w * scale
    scaled_gross = float(np.abs(scaled).sum())
    if scaled_gross == 0.0:
        return 0.0
    return float(np.dot(scaled, r)) * (goal.gross_exposure / scaled_gross)
