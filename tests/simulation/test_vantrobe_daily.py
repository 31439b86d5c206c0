"""Daily Sharpe: strict input checks, UTC day grouping and its exact sums."""

from __future__ import annotations

import inspect
import math

import numpy as np
import pytest

from zentrovel.simulation import vantrobe


def numpy_daily_sharpe(pnl, timestamps):
    """The numpy pipeline the operation stands for."""
    pnl_values = np.asarray(pnl, dtype=np.float64)
    utc_days = np.asarray(timestamps).astype("datetime64[D]")
    unique_days, day_indices = np.unique(utc_days, return_inverse=True)
    daily_sums = np.zeros(len(unique_days), dtype=np.float64)
    np.add.at(daily_sums, day_indices, pnl_values)
    mean_value, std_value = float(np.mean(daily_sums)), float(np.std(daily_sums))
    # a deviation that is rounding noise beside the sums counts as none
    if std_value * std_value < max(std_value * std_value + mean_value * mean_value, mean_value * mean_value) * 1e-12:
        std_value = 0.0
    return 0.0 if std_value < 1e-15 else (mean_value / std_value) * math.sqrt(252.0)


def stamps(*texts, unit="s"):
    return np.array(texts, dtype=f"datetime64[{unit}]")


def test_docstring_and_signature():
    assert vantrobe.compute_daily_sharpe.__doc__ == "Compute annualized Sharpe from PnL totals grouped by UTC day."
    assert list(inspect.signature(vantrobe.compute_daily_sharpe).parameters) == ["pnl_series", "timestamps"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'timestamps'"):
        vantrobe.compute_daily_sharpe([1.0])


def test_worked_example():
    result = vantrobe.compute_daily_sharpe(
        [0.5, 0.5, 3.0], stamps("2024-03-01T08:00", "2024-03-01T17:30", "2024-03-02T09:00")
    )
    assert result == (2.0 / 1.0) * math.sqrt(252.0)
    assert result == pytest.approx(31.7490157, abs=1e-7)


def test_empty_and_single_day():
    assert vantrobe.compute_daily_sharpe([], np.array([], dtype="datetime64[ns]")) == 0.0
    assert vantrobe.compute_daily_sharpe(np.array([]), np.array([], dtype="datetime64")) == 0.0
    assert vantrobe.compute_daily_sharpe([1.0, 2.0, -7.0], stamps("2024-01-01T00", "2024-01-01T12", "2024-01-01T23")) == 0.0


@pytest.mark.parametrize("value", [12.3, 100.7, -0.07, 3.3e6])
@pytest.mark.parametrize("days", [3, 7, 130])
def test_equal_daily_sums_give_zero(value, days):
    # The mean of equal sums carries rounding noise (three days of 12.3 have a
    # deviation of about 1.8e-15): noise beside the values is no deviation.
    timestamps = np.datetime64("2024-01-01", "D") + np.arange(days).astype("timedelta64[D]")
    assert vantrobe.compute_daily_sharpe([value] * days, timestamps) == 0.0


def test_equal_daily_sums_noise_is_above_the_absolute_epsilon():
    days = stamps("2024-01-01", "2024-01-02", "2024-01-03", unit="D")
    assert float(np.std([12.3, 12.3, 12.3])) > 1e-15
    assert vantrobe.compute_daily_sharpe([12.3, 12.3, 12.3], days) == 0.0


@pytest.mark.parametrize("spread", [1e-4, 1e-2, 0.5])
def test_near_equal_daily_sums_keep_their_exact_ratio(spread):
    days = stamps("2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", unit="D")
    pnl = [12.3, 12.3 + spread, 12.3 - spread / 2, 12.3]
    mean, std = float(np.mean(pnl)), float(np.std(pnl))
    assert vantrobe.compute_daily_sharpe(pnl, days) == (mean / std) * math.sqrt(252.0)


def test_flat_rule_reads_the_relative_floor_at_call_time(monkeypatch):
    days = stamps("2024-01-01", "2024-01-02", "2024-01-03", unit="D")
    monkeypatch.setattr(vantrobe, "_SHARPE_ZERO_VARIANCE_REL_EPS", 0.0)
    assert vantrobe.compute_daily_sharpe([12.3, 12.3, 12.3], days) == pytest.approx(1.1e17, rel=0.1)


def test_day_boundaries_and_missing_days():
    # 23:59:59 and the next midnight are different days; day 2 is not a zero day
    a = vantrobe.compute_daily_sharpe([1.0, 3.0], stamps("2024-01-01T23:59:59", "2024-01-02T00:00:00"))
    b = vantrobe.compute_daily_sharpe([1.0, 3.0], stamps("2024-01-01T12:00", "2024-01-03T12:00"))
    assert a == b == 2.0 * math.sqrt(252.0)
    # order inside a day does not matter for which sum a value joins
    c = vantrobe.compute_daily_sharpe([3.0, 0.5, 0.5], stamps("2024-01-02T01", "2024-01-01T20", "2024-01-01T02"))
    assert c == 2.0 * math.sqrt(252.0)


@pytest.mark.parametrize(
    "unit, values",
    [
        ("ns", [-1, 0, 86_400 * 10**9 - 1, 86_400 * 10**9, -86_400 * 10**9 - 1]),
        ("us", [-1, 0, 86_400 * 10**6, 5 * 86_400 * 10**6 + 3]),
        ("ms", [-86_400_000, -86_399_999, 0, 1]),
        ("s", [-86_401, -86_400, -1, 0, 86_399]),
        ("m", [-1441, -1440, -1, 0]),
        ("h", [-25, -24, -1, 0, 23, 24]),
        ("D", [-2, -1, 0, 1]),
        ("W", [-1, 0, 1]),
        ("M", [-13, -1, 0, 1, 25]),
        ("Y", [-1, 0, 30]),
        ("15m", [-1, 0, 95, 96, 97]),
    ],
)
def test_every_unit_groups_by_utc_day_before_and_after_1970(unit, values):
    timestamps = np.array(values, dtype=f"datetime64[{unit}]")
    pnl = np.linspace(-1.0, 2.0, len(values)) ** 3 + np.arange(len(values))
    assert vantrobe.compute_daily_sharpe(pnl, timestamps) == numpy_daily_sharpe(pnl, timestamps)


@pytest.mark.parametrize("n, days, shuffle", [(1_000, 3, False), (20_000, 250, True), (5_000, 5_000, True),
                                              (3_000, 10, True)])
def test_bit_identical_to_numpy_on_random_inputs(n, days, shuffle):
    rng = np.random.default_rng(n + days)
    start = np.datetime64("1969-06-01T00:00:00", "ns")
    offsets = np.sort(rng.integers(0, days * 86_400 * 10**9, n))
    if shuffle:
        rng.shuffle(offsets)
    timestamps = start + offsets.astype("timedelta64[ns]")
    pnl = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n)
    assert vantrobe.compute_daily_sharpe(pnl, timestamps) == numpy_daily_sharpe(pnl, timestamps)
    assert vantrobe.compute_daily_sharpe(pnl.tolist(), list(timestamps)) == numpy_daily_sharpe(pnl, timestamps)


def test_sparse_days_far_apart():
    timestamps = np.array([-(2**62), 0, 2**62, 0, 2**61], dtype="datetime64[s]")
    pnl = [1.0, 2.0, 4.0, 0.5, -3.0]
    assert vantrobe.compute_daily_sharpe(pnl, timestamps) == numpy_daily_sharpe(pnl, timestamps)


LIMIT = 2**63 - 1


@pytest.mark.parametrize(
    "days",
    [
        list(range(500, 0, -1)),  # each day before the ones seen
        [0, 1000, -1000, 1, 999, -999, 2, 998],  # both ways at once
        [5, 5, 3, 3, 9, 9, 5, 5, 3],  # runs of a day that come back
        [LIMIT, LIMIT - 3, LIMIT - 1, LIMIT - 200],  # at the last day datetime64 holds
        [-LIMIT, -LIMIT + 7, -LIMIT + 2, -LIMIT + 300],  # and the first (one above NaT)
        [0, 1, 2, 3] + [10**6] + [4, 5],  # a far day after dense ones: the sorted path
        [0] * 50 + [5000 * k for k in range(1, 40)],  # wider than the dense table allows
    ],
    ids=["descending", "both-ways", "returning-runs", "last-days", "first-days", "far-day", "wide"],
)
def test_day_layouts_sum_as_numpy_does(days):
    rng = np.random.default_rng(len(days))
    timestamps = np.array(days, dtype="datetime64[D]")
    pnl = rng.standard_normal(len(days)) * 10.0 ** rng.uniform(-3, 3, len(days))
    assert vantrobe.compute_daily_sharpe(pnl, timestamps) == numpy_daily_sharpe(pnl, timestamps)


def test_days_whose_sums_are_zero_still_count():
    timestamps = stamps("2024-01-01", "2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", unit="D")
    pnl = [1.5, -1.5, -0.0, 4.0, 2.0]
    # four days: 0.0, -0.0, 4.0, 2.0
    assert vantrobe.compute_daily_sharpe(pnl, timestamps) == (1.5 / math.sqrt(2.75)) * math.sqrt(252.0)


@pytest.mark.parametrize(
    "pnl, days, message",
    [
        ([1.0, math.nan, 2.0, 3.0], [0, 1, 2, "NaT"], "timestamps must not contain NaT"),
        ([1.0, 2.0, 3.0, 4.0], [0, 10**7, 1, "NaT"], "timestamps must not contain NaT"),
        ([1.0, 2.0, math.inf, 4.0], [0, 10**7, 1, 2], "pnl_series must contain only finite values"),
        ([math.nan, 2.0, 3.0], [0, 1, 2], "pnl_series must contain only finite values"),
    ],
    ids=["nat-after-nan", "nat-after-wide", "inf-after-wide", "nan-first"],
)
def test_refusals_found_late_in_the_pass(pnl, days, message):
    timestamps = np.array([d if d == "NaT" else np.datetime64(d, "D") for d in days], dtype="datetime64[D]")
    with pytest.raises(ValueError, match=message):
        vantrobe.compute_daily_sharpe(pnl, timestamps)


def test_strided_and_big_endian_inputs():
    rng = np.random.default_rng(3)
    timestamps = (np.datetime64("2020-01-01", "s") + rng.integers(0, 40 * 86_400, 400).astype("timedelta64[s]"))
    pnl = rng.standard_normal(400)
    expected = numpy_daily_sharpe(pnl[::2], timestamps[::2])
    assert vantrobe.compute_daily_sharpe(pnl[::2], timestamps[::2]) == expected
    assert vantrobe.compute_daily_sharpe(pnl[::2].astype(">f8"), timestamps[::2].astype(">M8[s]")) == expected


@pytest.mark.parametrize(
    "pnl, timestamps, error, message",
    [
        ([[1.0], [2.0]], stamps("2024-01-01"), ValueError, "pnl_series must be one-dimensional, got ndim=2"),
        (1.0, stamps("2024-01-01"), ValueError, "pnl_series must be one-dimensional, got ndim=0"),
        ([1.0], np.array([["2024-01-01"]], dtype="M8[D]"), ValueError, "timestamps must be one-dimensional, got ndim=2"),
        ([1.0], [1.5], TypeError, "timestamps must have a datetime64 dtype, got float64"),
        ([], [], TypeError, "timestamps must have a datetime64 dtype, got float64"),
        ([1.0], np.array([object()], dtype=object), TypeError, "timestamps must have a datetime64 dtype, got object"),
        ([1.0], np.array([1], dtype="m8[s]"), TypeError, "timestamps must have a datetime64 dtype, got timedelta64[s]"),
        ([1.0, 2.0, 3.0], stamps("2024-01-01", "2024-01-02"), ValueError,
         "pnl_series and timestamps must have matching lengths: 3 != 2"),
        ([1.0, 2.0], np.array(["2024-01-01", "NaT"], dtype="M8[s]"), ValueError, "timestamps must not contain NaT"),
        ([1.0, math.nan], np.array(["2024-01-01", "NaT"], dtype="M8[s]"), ValueError,
         "timestamps must not contain NaT"),
        ([1.0, math.nan, 2.0], np.array(["NaT", "2024-01-01"], dtype="M8[s]"), ValueError,
         "pnl_series and timestamps must have matching lengths: 3 != 2"),
        ([1.0, -math.inf], stamps("2024-01-01", "2024-01-02"), ValueError, "pnl_series must contain only finite values"),
        ([1e308, 1e308], stamps("2024-01-01T01", "2024-01-01T02"), ValueError, "daily PnL sums must be finite"),
        ([1e308, -1e308], stamps("2024-01-01", "2024-01-02"), ValueError,
         "daily PnL mean and standard deviation must be finite"),
    ],
)
def test_refusals_in_order(pnl, timestamps, error, message):
    with pytest.raises(error) as info:
        vantrobe.compute_daily_sharpe(pnl, timestamps)
    assert type(info.value) is error and str(info.value) == message


def test_pnl_conversion_errors_propagate():
    with pytest.raises(ValueError, match="could not convert string to float"):
        vantrobe.compute_daily_sharpe(["x"], stamps("2024-01-01"))


def test_mean_std_looked_up_at_call_time(monkeypatch):
    calls = []

    def fake(mean, std, annualization_factor=525600):
        calls.append((mean, std, annualization_factor))
        return 5

    monkeypatch.setattr(vantrobe, "compute_sharpe_from_mean_std", fake)
    result = vantrobe.compute_daily_sharpe([1.0, 3.0], stamps("2024-01-01", "2024-01-02"))
    assert result == 5.0 and type(result) is float
    assert calls == [(2.0, 1.0, 252.0)] and type(calls[0][2]) is float
    monkeypatch.setattr(vantrobe, "compute_sharpe_from_mean_std", lambda *a: math.inf)
    with pytest.raises(ValueError, match="daily Sharpe must be finite"):
        vantrobe.compute_daily_sharpe([1.0, 3.0], stamps("2024-01-01", "2024-01-02"))


def test_concurrent_calls_agree():
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(99)
    n = 200_000
    timestamps = np.datetime64("2021-01-01", "ns") + rng.integers(0, 400 * 86_400 * 10**9, n).astype("timedelta64[ns]")
    pnl = rng.standard_normal(n)
    table = rng.standard_normal((400, 500))
    expected = (vantrobe.compute_daily_sharpe(pnl, timestamps), vantrobe.weight_metrics_from_rows(table),
                vantrobe.compute_sharpe(pnl))

    def work(_):
        return (vantrobe.compute_daily_sharpe(pnl, timestamps), vantrobe.weight_metrics_from_rows(table),
                vantrobe.compute_sharpe(pnl))

    with ThreadPoolExecutor(4) as pool:
        assert all(result == expected for result in pool.map(work, range(16)))
