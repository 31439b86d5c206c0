"""compute_daily_sharpe against numpy pipelines: 1,000,000 observations over 2,500 days.

Baseline: what a numpy user writes for it, astype("datetime64[D]"), the days as offsets from the first,
bincount with the PnL as weights (each day's values added in observation order), the days that occur,
mean, std: bit-identical to the operation. Second line: the pipeline the operation is described by,
astype("datetime64[D]"), unique(return_inverse=True), add.at, mean, std.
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


def bincount_pipeline(pnl, timestamps):
    pnl_values = np.asarray(pnl, dtype=np.float64)
    days = np.asarray(timestamps).astype("datetime64[D]").view(np.int64)
    offsets = days - days.min()
    daily_sums = np.bincount(offsets, weights=pnl_values)[np.bincount(offsets) > 0]
    mean_value, std_value = float(np.mean(daily_sums)), float(np.std(daily_sums))
    return 0.0 if std_value < 1e-15 else (mean_value / std_value) * math.sqrt(252.0)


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
        same = ours == bincount_pipeline(values, timestamps) == numpy_pipeline(values, timestamps)
        ok &= same
        times = {"ours": [], "bincount": [], "unique": []}
        # The sides alternate, so a swing of the machine falls on all three alike.
        for _ in range(5):
            times["ours"].append(best_time(lambda: vantrobe.compute_daily_sharpe(values, timestamps), repeat=3))
            times["bincount"].append(best_time(lambda: bincount_pipeline(values, timestamps), repeat=3))
            times["unique"].append(best_time(lambda: numpy_pipeline(values, timestamps), repeat=3))
        t_ours, t_bincount, t_unique = (min(v) for v in times.values())
        report(f"compute_daily_sharpe 1e6 obs / 2500 days, {label} (equal: {same})", t_ours, t_bincount,
               "numpy bincount pipeline")
        report(f"compute_daily_sharpe 1e6 obs / 2500 days, {label}", t_ours, t_unique,
               "numpy unique/add.at pipeline")
    print("results bit-identical" if ok else "RESULTS DIFFER")


if __name__ == "__main__":
    main()
