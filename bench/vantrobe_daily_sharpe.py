"""compute_daily_sharpe against the numpy pipeline it stands for: 1,000,000 observations over 2,500 days.

Baseline: astype("datetime64[D]"), unique(return_inverse=True), add.at, mean, std.
Run: .venv/bin/python bench/vantrobe_daily_sharpe.py
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_time, report  # noqa: E402

from zentrovel.simulation import vantrobe  # noqa: E402


def numpy_pipeline(pnl, timestamps):
    pnl_values = np.asarray(pnl, dtype=np.float64)
    utc_days = np.asarray(timestamps).astype("datetime64[D]")
    unique_days, day_indices = np.unique(utc_days, return_inverse=True)
    daily_sums = np.zeros(len(unique_days), dtype=np.float64)
    np.add.at(daily_sums, day_indices, pnl_values)
    mean_value, std_value = float(np.mean(daily_sums)), float(np.std(daily_sums))
    return 0.0 if std_value < 1e-15 else (mean_value / std_value) * math.sqrt(252.0)


def main() -> None:
    rng = np.random.default_rng(2024)
    n, days = 1_000_000, 2_500
    start = np.datetime64("2015-01-01T00:00:00", "ns")
    offsets = np.sort(rng.integers(0, days * 86_400 * 10**9, n))
    pnl = rng.standard_normal(n) * 1e-3
    ok = True
    for label, order in (("sorted", np.arange(n)), ("shuffled", rng.permutation(n))):
        timestamps = start + offsets[order].astype("timedelta64[ns]")
        values = pnl[order]
        ours = vantrobe.compute_daily_sharpe(values, timestamps)
        theirs = numpy_pipeline(values, timestamps)
        ok &= ours == theirs
        t_ours = best_time(lambda: vantrobe.compute_daily_sharpe(values, timestamps), repeat=5)
        t_numpy = best_time(lambda: numpy_pipeline(values, timestamps), repeat=5)
        report(f"compute_daily_sharpe 1e6 obs / 2500 days, {label} (equal: {ours == theirs})", t_ours, t_numpy,
               "numpy pipeline")
    print("results bit-identical" if ok else "RESULTS DIFFER")


if __name__ == "__main__":
    main()
