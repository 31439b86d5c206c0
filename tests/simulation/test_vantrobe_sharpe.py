"""Sharpe ratios, the module's constants and its public names."""

from __future__ import annotations

import inspect
import math
import warnings
from typing import Any

import numpy as np
import pytest

from zentrovel.simulation import vantrobe

ROOT = math.sqrt(525600)


def test_constants_and_public_names():
    assert vantrobe.MINUTES_PER_YEAR == 525600 and type(vantrobe.MINUTES_PER_YEAR) is int
    assert vantrobe._SHARPE_ZERO_STD_EPS == 1e-15
    assert vantrobe._SHARPE_ZERO_VARIANCE_REL_EPS == 1e-12
    assert vantrobe._SHARPE_ZERO_VARIANCE_ABS_FLOOR == 1e-30
    assert vantrobe.__all__ == [
        "MINUTES_PER_YEAR", "compute_sharpe", "compute_daily_sharpe", "compute_sharpe_from_mean_std",
        "compute_sharpe_from_moments", "drawdown_from_series", "finite_running_mean", "max_weight_from_rows",
        "stats_tuple_from_series", "turnover_from_rows", "weight_metrics_from_rows", "weight_distribution_stats",
    ]
    for name in vantrobe.__all__:
        assert hasattr(vantrobe, name)


@pytest.mark.parametrize(
    "name, params",
    [
        ("compute_sharpe_from_mean_std", ["mean", "std", "annualization_factor"]),
        ("compute_sharpe_from_moments", ["total", "total_sq", "count", "annualization_factor"]),
        ("compute_sharpe", ["returns", "annualization_factor"]),
        ("finite_running_mean", ["total", "count"]),
        ("compute_daily_sharpe", ["pnl_series", "timestamps"]),
        ("stats_tuple_from_series", ["series", "annualization_factor"]),
        ("drawdown_from_series", ["series"]),
    ],
)
def test_signatures_and_integer_default(name, params):
    sig = inspect.signature(getattr(vantrobe, name))
    assert list(sig.parameters) == params
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        if p.name == "annualization_factor":
            assert p.default == 525600 and type(p.default) is int
        else:
            assert p.default is inspect.Parameter.empty
    assert sig.parameters[params[0]].annotation in (float, Any)


def test_argument_errors_are_the_hosts():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'std'"):
        vantrobe.compute_sharpe_from_mean_std(1.0)
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given"):
        vantrobe.compute_sharpe_from_mean_std(1.0, 2.0, 3.0, 4.0)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'factor'"):
        vantrobe.compute_sharpe([1.0], factor=2)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'total'"):
        vantrobe.finite_running_mean(1.0, total=2.0)


@pytest.mark.parametrize(
    "mean, std, factor, expected",
    [
        (1.0, 0.0, 525600, 0.0),
        (1.0, 9.9e-16, 525600, 0.0),
        (1.0, 1e-15, 525600, (1.0 / 1e-15) * ROOT),
        (1.0, -2.0, 525600, 0.0),
        (0.001, 0.01, 525600, (0.001 / 0.01) * ROOT),
        (0.001, 0.01, 252.0, (0.001 / 0.01) * math.sqrt(252.0)),
        (1.0, 1e-16, -1, 0.0),
        (1.0, math.inf, 525600, 0.0),
        ("0.5", 2, "4", 0.5),
    ],
)
def test_sharpe_from_mean_std(mean, std, factor, expected):
    result = vantrobe.compute_sharpe_from_mean_std(mean, std, factor)
    assert type(result) is float and result == expected


def test_sharpe_from_mean_std_worked_figures_and_nan():
    assert vantrobe.compute_sharpe_from_mean_std(1.0, 1e-15) == pytest.approx(7.2498e17, rel=1e-4)
    assert vantrobe.compute_sharpe_from_mean_std(0.001, 0.01) == pytest.approx(72.4982758, abs=1e-7)
    assert vantrobe.compute_sharpe_from_mean_std(0.001, 0.01, 252.0) == pytest.approx(1.5874508, abs=1e-7)
    assert math.isnan(vantrobe.compute_sharpe_from_mean_std(1.0, math.nan))
    assert math.isnan(vantrobe.compute_sharpe_from_mean_std(math.nan, 1.0))


def test_sharpe_from_mean_std_conversion_order():
    with pytest.raises(ValueError, match="math domain error"):
        vantrobe.compute_sharpe_from_mean_std(1.0, 1.0, -1)
    # a bad mean is reported before a bad deviation
    with pytest.raises(ValueError, match="could not convert string to float: 'm'"):
        vantrobe.compute_sharpe_from_mean_std("m", "s")
    with pytest.raises(TypeError):
        vantrobe.compute_sharpe_from_mean_std(1.0, None)
    # the factor is only looked at on the division path
    assert vantrobe.compute_sharpe_from_mean_std(1.0, 0.0, "not a number") == 0.0
    with pytest.raises(ValueError):
        vantrobe.compute_sharpe_from_mean_std(1.0, 1.0, "not a number")


def test_sharpe_from_mean_std_reads_epsilon_at_call_time(monkeypatch):
    monkeypatch.setattr(vantrobe, "_SHARPE_ZERO_STD_EPS", 10.0)
    assert vantrobe.compute_sharpe_from_mean_std(1.0, 5.0) == 0.0
    monkeypatch.setattr(vantrobe, "_SHARPE_ZERO_STD_EPS", -1.0)
    with pytest.raises(ZeroDivisionError):
        vantrobe.compute_sharpe_from_mean_std(1.0, 0.0)


def test_sharpe_from_moments():
    assert vantrobe.compute_sharpe_from_moments(0.04, 0.001, 2) == pytest.approx(2 * ROOT, rel=1e-9)
    # a constant series: cancellation noise is below the relative floor
    assert vantrobe.compute_sharpe_from_moments(0.3, 0.03, 3) == 0.0
    assert vantrobe.compute_sharpe_from_moments(0.1 * 3, 0.1 * 0.1 * 3, 3) == 0.0
    for count in (0, -3, 0.5, "-1"):
        assert vantrobe.compute_sharpe_from_moments("not a number", None, count) == 0.0
    # 2.9 counts as 2
    assert vantrobe.compute_sharpe_from_moments(0.04, 0.001, 2.9) == vantrobe.compute_sharpe_from_moments(
        0.04, 0.001, 2
    )
    assert math.isnan(vantrobe.compute_sharpe_from_moments(math.nan, 1.0, 2))
    assert math.isnan(vantrobe.compute_sharpe_from_moments(1.0, math.nan, 2))
    with pytest.raises(ValueError):
        vantrobe.compute_sharpe_from_moments(1.0, 1.0, math.nan)
    with pytest.raises(OverflowError):
        vantrobe.compute_sharpe_from_moments(1.0, 1.0, 10**400)
    assert vantrobe.compute_sharpe_from_moments(1.0, 1.0, -(10**400)) == 0.0


def test_sharpe_from_moments_matches_the_formula_on_random_sums():
    rng = np.random.default_rng(7)
    for _ in range(200):
        values = rng.standard_normal(int(rng.integers(1, 50))) * 10.0 ** rng.uniform(-6, 6)
        total, total_sq, count = float(values.sum()), float((values * values).sum()), len(values)
        mean, mean_sq = total / count, total_sq / count
        variance = mean_sq - mean * mean
        floor = max(abs(mean_sq), abs(mean * mean), 1e-30) * 1e-12
        if variance < floor:
            variance = 0.0
        std = math.sqrt(variance)
        expected = 0.0 if std < 1e-15 else (mean / std) * math.sqrt(252.0)
        assert vantrobe.compute_sharpe_from_moments(total, total_sq, count, 252.0) == expected


def test_moments_and_series_call_mean_std_through_the_module(monkeypatch):
    seen = []

    def fake(mean, std, annualization_factor=525600):
        seen.append((mean, std, annualization_factor))
        return "sentinel"

    monkeypatch.setattr(vantrobe, "compute_sharpe_from_mean_std", fake)
    assert vantrobe.compute_sharpe_from_moments(0.04, 0.001, 2, 9) == "sentinel"
    assert vantrobe.compute_sharpe([3.0, 1.0], annualization_factor="f") == "sentinel"
    assert seen[1] == (2.0, 1.0, "f")
    assert type(seen[0][0]) is float and seen[0][2] == 9


def _numpy_sharpe(returns, factor=525600):
    mean, std = float(np.mean(returns)), float(np.std(returns))
    # a deviation that is rounding noise beside the values counts as none
    if std * std < max(std * std + mean * mean, mean * mean) * 1e-12:
        std = 0.0
    return 0.0 if std < 1e-15 else (mean / std) * math.sqrt(float(factor))


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 127, 128, 129, 1000, 8193, 100_003])
def test_compute_sharpe_is_bit_identical_to_numpy(n):
    rng = np.random.default_rng(n)
    values = rng.standard_normal(n) * 10.0 ** rng.uniform(-4, 4, n) + rng.uniform(-1, 1)
    assert vantrobe.compute_sharpe(values) == _numpy_sharpe(values)
    assert vantrobe.compute_sharpe(values.tolist(), 252) == _numpy_sharpe(values, 252)
    if n % 8 == 0:
        table = values.reshape(8, -1)
        assert vantrobe.compute_sharpe(table) == _numpy_sharpe(table)
        assert vantrobe.compute_sharpe(table.T) == pytest.approx(_numpy_sharpe(table.T), rel=1e-12)


@pytest.mark.parametrize(
    "values",
    [
        np.array([0.25, -1.5, 3.0, 2.0], dtype=np.float32),
        np.arange(10, dtype=np.int64),
        [True, False, True],
        np.array([1.0, 2.0, 4.0], dtype=object),
        np.array([1.0, 2.5, 4.0], dtype=">f8"),
    ],
    ids=["float32", "int64", "bool", "object", "big-endian"],
)
def test_compute_sharpe_other_dtypes_as_numpy_takes_them(values):
    assert vantrobe.compute_sharpe(values) == _numpy_sharpe(values)


class OwnMoments(list):
    """A series that, like a frame column, reduces itself (numpy.mean and numpy.std defer to it)."""

    def mean(self, axis=None, dtype=None, out=None, **kwargs):
        return 2.0

    def std(self, axis=None, dtype=None, out=None, ddof=0, **kwargs):
        return 0.5


@pytest.mark.parametrize(
    "returns, expected",
    [
        (np.ma.masked_array([1.0, 100.0, 3.0], mask=[False, True, False]), 4.0),
        (OwnMoments([1.0, 5.0, 9.0]), 8.0),
    ],
    ids=["masked-array", "own-mean-and-std"],
)
def test_compute_sharpe_defers_to_the_series_own_reductions(returns, expected):
    assert vantrobe.compute_sharpe(returns, 4) == _numpy_sharpe(returns, 4) == expected


@pytest.mark.parametrize("value", [12.3, 100.7, -0.07, 1e-3, 3.3e6])
@pytest.mark.parametrize("n", [3, 7, 129, 1000])
def test_flat_series_give_zero(value, n):
    for series in ([value] * n, np.full(n, value), np.full(n, value).tolist()):
        assert vantrobe.compute_sharpe(series) == 0.0
    assert vantrobe.stats_tuple_from_series(np.full(n, value))[0] == 0.0


def test_flat_series_noise_is_above_the_absolute_epsilon():
    # seven values of 12.3: numpy's deviation is rounding noise of about 1e-15
    assert float(np.std([12.3] * 7)) > 1e-15
    assert vantrobe.compute_sharpe([12.3] * 7) == 0.0
    assert vantrobe.compute_sharpe_from_moments(12.3 * 7, 12.3 * 12.3 * 7, 7) == 0.0


@pytest.mark.parametrize("relative", [1e-5, 1e-3, 0.1])
@pytest.mark.parametrize("base", [12.3, 1e-4, 5e5])
def test_near_flat_series_keep_their_exact_ratio(relative, base):
    values = base * (1.0 + relative * np.array([1.0, -1.0, 0.5, 0.0, -0.5, 1.0, 0.25]))
    mean, std = float(np.mean(values)), float(np.std(values))
    assert vantrobe.compute_sharpe(values) == (mean / std) * ROOT


@pytest.mark.parametrize("relative, flat", [(5e-7, True), (2e-6, False)])
def test_flat_means_a_deviation_below_a_millionth_of_the_values(relative, flat):
    # variance below 1e-12 times the mean of squares: a deviation under about 1e-6 of the values
    values = 40.0 * (1.0 + relative * np.array([1.0, -1.0, 1.0, -1.0]))
    mean, std = float(np.mean(values)), float(np.std(values))
    assert vantrobe.compute_sharpe(values) == (0.0 if flat else (mean / std) * ROOT)


def test_flat_rule_reads_the_module_constants(monkeypatch):
    monkeypatch.setattr(vantrobe, "_SHARPE_ZERO_VARIANCE_REL_EPS", 0.0)
    assert vantrobe.compute_sharpe([12.3] * 7) > 1e16
    monkeypatch.setattr(vantrobe, "_SHARPE_ZERO_VARIANCE_REL_EPS", 0.5)
    assert vantrobe.compute_sharpe([1.0, 1.5]) == 0.0


class DuckSeries:
    """An array-like that implements numpy's array-function protocol: numpy hands it mean and std."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.values, dtype=dtype)

    def __array_function__(self, func, types, args, kwargs):
        if func is np.mean:
            return 0.001
        if func is np.std:
            return 0.01
        return NotImplemented


class PlainSubclass(np.ndarray):
    pass


def test_compute_sharpe_hands_duck_arrays_to_numpy():
    duck = DuckSeries([1.0, 2.0, 4.0])
    assert vantrobe.compute_sharpe(duck) == _numpy_sharpe(duck) == (0.001 / 0.01) * ROOT
    assert vantrobe.compute_sharpe(duck) == pytest.approx(72.4982758, abs=1e-7)
    # an ndarray subclass keeps ndarray's own protocol and numpy's result
    plain = np.array([1.0, 2.0, 4.0]).view(PlainSubclass)
    assert vantrobe.compute_sharpe(plain) == _numpy_sharpe(np.array([1.0, 2.0, 4.0]))


def test_compute_sharpe_edge_values():
    with pytest.warns(RuntimeWarning):
        assert math.isnan(vantrobe.compute_sharpe([]))
    assert vantrobe.compute_sharpe([0.5, 0.5]) == 0.0
    assert math.isnan(vantrobe.compute_sharpe([1.0, math.nan]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert math.isnan(vantrobe.compute_sharpe([1.0, math.inf]))
    assert vantrobe.compute_sharpe(2.0) == 0.0
    with pytest.raises(ValueError, match="math domain error"):
        vantrobe.compute_sharpe([1.0, 2.0], -4)
    with pytest.raises((TypeError, ValueError)):
        vantrobe.compute_sharpe(["a", "b"])


def test_finite_running_mean():
    assert vantrobe.finite_running_mean(3, 2) == 1.5
    assert vantrobe.finite_running_mean(3, 0) == 0.0
    assert vantrobe.finite_running_mean("junk", -1) == 0.0
    assert vantrobe.finite_running_mean(math.inf, 2) == 0.0
    assert vantrobe.finite_running_mean(math.nan, 1) == 0.0
    assert vantrobe.finite_running_mean(1e308, 0.5) == 0.0
    assert vantrobe.finite_running_mean("7", "2") == 3.5
    assert type(vantrobe.finite_running_mean(4, 2)) is float
    with pytest.raises(ValueError):
        vantrobe.finite_running_mean(1.0, "2.5")
