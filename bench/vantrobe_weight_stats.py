"""Turnover, drawdown and weight metrics on 2,000 rows by 3,000 assets against the numpy expressions.

Baselines (vectorised numpy):
  turnover       np.abs(np.diff(rows, axis=0, prepend=0)).sum(axis=1).mean()
  drawdown       cumsum, maximum.accumulate, max of peaks minus running totals
  weight metrics the turnover expression, max |row sum|, max |weight| over nan_to_num
Run: .venv/bin/python bench/vantrobe_weight_stats.py
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_time, report  # noqa: E402

from zentrovel.simulation import vantrobe  # noqa: E402


def np_turnover(rows):
    rows = np.asarray(rows, dtype=np.float64)
    return float(np.abs(np.diff(rows, axis=0, prepend=np.zeros((1, rows.shape[1])))).sum(axis=1).mean())


def np_drawdown(series):
    values = np.asarray(series, dtype=np.float64).reshape(-1)
    cumulative = np.cumsum(values)
    largest = float(np.max(np.maximum.accumulate(cumulative) - cumulative))
    return largest if math.isfinite(largest) else 0.0


def np_weight_metrics(weights):
    rows = np.asarray(weights, dtype=np.float64)
    turnover = np_turnover(rows)
    delta = float(np.max(np.abs(rows.sum(axis=1))))
    max_weight = float(np.max(np.abs(np.nan_to_num(rows, nan=0.0, posinf=0.0, neginf=0.0))))
    return tuple(v if math.isfinite(v) else 0.0 for v in (turnover, delta, max_weight))


def main() -> None:
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((2_000, 3_000)) * 1e-3
    cases = [
        ("turnover_from_rows", vantrobe.turnover_from_rows, np_turnover),
        ("drawdown_from_series", vantrobe.drawdown_from_series, np_drawdown),
        ("weight_metrics_from_rows", vantrobe.weight_metrics_from_rows, np_weight_metrics),
    ]
    for name, ours_fn, numpy_fn in cases:
        ours, theirs = ours_fn(rows), numpy_fn(rows)
        close = np.allclose(ours, theirs, rtol=1e-12, atol=0.0)
        t_ours = best_time(lambda: ours_fn(rows))
        t_numpy = best_time(lambda: numpy_fn(rows))
        report(f"{name} 2000x3000 (matches within 1e-12: {close})", t_ours, t_numpy, "numpy expression")


if __name__ == "__main__":
    main()
