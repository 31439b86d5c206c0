"""Drawdown, the statistics triple, exposure, turnover and weight statistics."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

from zentrovel.simulation import vantrobe

NAN, INF = math.nan, math.inf


# The numpy expressions the operations stand for.
def np_drawdown(series):
    values = np.asarray(series, dtype=np.float64).reshape(-1)
    with np.errstate(all="ignore"):
        cumulative = np.cumsum(values)
        drawdowns = np.maximum.accumulate(cumulative) - cumulative
    if drawdowns.size == 0:
        return 0.0
    largest = float(np.max(drawdowns))
    return largest if math.isfinite(largest) else 0.0


def np_turnover(filled_weights):
    rows = np.asarray(filled_weights, dtype=np.float64)
    if rows.ndim == 1:
        return float(np.sum(np.abs(rows)))
    if rows.ndim != 2 or rows.shape[0] == 0:
        return 0.0
    values = []
    for i in range(rows.shape[0]):
        previous = np.zeros(rows.shape[1]) if i == 0 else rows[i - 1]
        values.append(float(np.sum(np.abs(rows[i] - previous))))
    return float(np.mean(values))


def np_max_weight(filled_weights):
    rows = np.asarray(filled_weights, dtype=np.float64)
    if rows.size == 0:
        return 0.0
    return float(np.max(np.abs(np.nan_to_num(rows, nan=0.0, posinf=0.0, neginf=0.0))))


def np_weight_metrics(weights):
    rows = np.asarray(weights, dtype=np.float64)
    if rows.ndim != 2 or 0 in rows.shape:
        return (0.0, 0.0, 0.0)
    with np.errstate(all="ignore"):
        turnover = np_turnover(rows)
        delta = float(np.max(np.abs(rows.sum(axis=1))))
    out = [turnover, delta, np_max_weight(rows)]
    return tuple(v if math.isfinite(v) else 0.0 for v in out)


def np_weight_distribution(weights):
    array = np.asarray(weights, dtype=np.float64)
    if array.ndim == 1:
        if array.size == 0:
            return (0.0, 0.0, 0.0)
        finite = array[np.isfinite(array)]
        rows = 1
    elif array.ndim != 2 or 0 in array.shape:
        return (0.0, 0.0, 0.0)
    else:
        finite = np.nan_to_num(array, nan=0.0, posinf=0.0, neginf=0.0)
        rows = array.shape[0]
    with np.errstate(over="ignore", invalid="ignore"):
        total = float(np.abs(finite).sum())
    means = [total / rows, float(np.count_nonzero(finite > 0)) / rows, float(np.count_nonzero(finite < 0)) / rows]
    return tuple(v if math.isfinite(v) else 0.0 for v in means)


def random_table(seed, rows, cols, specials=0.0):
    rng = np.random.default_rng(seed)
    table = rng.standard_normal((rows, cols)) * 10.0 ** rng.uniform(-3, 1, (rows, cols))
    table[rng.random((rows, cols)) < 0.2] = 0.0
    if specials:
        mask = rng.random((rows, cols)) < specials
        table[mask] = rng.choice([NAN, INF, -INF], mask.sum())
    return table


@pytest.mark.parametrize(
    "name, doc",
    [
        ("drawdown_from_series", "drawdown_from_series(series: Any) -> float"),
        ("stats_tuple_from_series",
         "stats_tuple_from_series(series: Any, annualization_factor: float = MINUTES_PER_YEAR) -> "
         "tuple[float, float, float]"),
        ("weight_distribution_stats", "weight_distribution_stats(weights: Any) -> tuple[float, float, float]"),
        ("turnover_from_rows", "turnover_from_rows(filled_weights: Any) -> float"),
        ("max_weight_from_rows", "max_weight_from_rows(filled_weights: Any) -> float"),
        ("weight_metrics_from_rows", "weight_metrics_from_rows(weights: Any) -> tuple[float, float, float]"),
    ],
)
def test_docstrings_are_the_signature_lines(name, doc):
    assert getattr(vantrobe, name).__doc__ == doc


@pytest.mark.parametrize(
    "series, expected",
    [
        ([1.0, -2.0, 3.0, -1.0], 2.0),
        ([[1.0, -2.0], [3.0, -1.0]], 2.0),
        ([-5.0, 1.0], 0.0),
        ([], 0.0),
        ([1.0, NAN], 0.0),
        ([2.0, -INF], 0.0),
        ([INF, 1.0], 0.0),
        ([1e308, 1e308, -1.0], 0.0),
        ([1e308, -1e308, -1e308], 0.0),
        (4.0, 0.0),
        (np.array([3.0, -1.0, -1.0, 2.0], dtype=np.float32), 2.0),
    ],
)
def test_drawdown_cases(series, expected):
    result = vantrobe.drawdown_from_series(series)
    assert type(result) is float and result == expected


@pytest.mark.parametrize("seed, specials", [(0, 0.0), (1, 0.0), (2, 0.001), (3, 0.3)])
def test_drawdown_matches_numpy(seed, specials):
    table = random_table(seed, 50, 41, specials)
    assert vantrobe.drawdown_from_series(table[:1, :1]) == np_drawdown(table[:1, :1]) == 0.0
    assert vantrobe.drawdown_from_series(table) == np_drawdown(table)
    assert vantrobe.drawdown_from_series(table.T) == np_drawdown(table.T)
    assert vantrobe.drawdown_from_series(table[:, 0].tolist()) == np_drawdown(table[:, 0])


def test_stats_tuple():
    assert vantrobe.stats_tuple_from_series([3.0, 1.0], 4) == (4.0, 8.0, 0.0)
    assert vantrobe.stats_tuple_from_series([], "not a number") == (0.0, 0.0, 0.0)
    assert vantrobe.stats_tuple_from_series([1.0, NAN]) == (0.0, 0.0, 0.0)
    result = vantrobe.stats_tuple_from_series([[0.01, -0.02], [0.03, 0.0]])
    assert all(type(v) is float for v in result) and type(result) is tuple
    values = np.array([0.01, -0.02, 0.03, 0.0])
    assert result == (
        (float(np.mean(values)) / float(np.std(values))) * math.sqrt(525600),
        float(np.mean(values)) * 525600.0,
        0.02,
    )
    with pytest.raises(ValueError, match="math domain error"):
        vantrobe.stats_tuple_from_series([1.0, 2.0], -1)
    # a factor the sharpe step accepts but float() refuses
    with pytest.raises(TypeError):
        vantrobe.stats_tuple_from_series([1.0, 1.0], None)


def test_stats_tuple_calls_through_module_names(monkeypatch):
    calls = []

    def fake_sharpe(returns, annualization_factor=525600):
        calls.append(("sharpe", returns, annualization_factor))
        return INF

    def fake_drawdown(series):
        calls.append(("drawdown", series))
        return 7

    monkeypatch.setattr(vantrobe, "compute_sharpe", fake_sharpe)
    monkeypatch.setattr(vantrobe, "drawdown_from_series", fake_drawdown)
    result = vantrobe.stats_tuple_from_series([[1.0, 2.0], [3.0, 4.0]], "2")
    assert result == (0.0, 5.0, 7.0) and type(result[2]) is float
    (_, returns, factor), (_, series) = calls
    assert factor == "2"
    for array in (returns, series):
        assert isinstance(array, np.ndarray) and array.dtype == np.float64 and array.tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([0.5, -0.25, NAN, 0.0], (0.75, 1.0, 1.0)),
        ([[0.5, -0.5], [1.0, 0.0]], (1.0, 1.0, 0.5)),
        ([[INF, 1.0]], (1.0, 1.0, 0.0)),
        ([[-0.0, 0.0, -INF]], (0.0, 0.0, 0.0)),
        ([[1e308, 1e308], [1e308, 1.0]], (0.0, 2.0, 0.0)),
        (3.0, (0.0, 0.0, 0.0)),
        (np.ones((2, 2, 2)), (0.0, 0.0, 0.0)),
        ([], (0.0, 0.0, 0.0)),
        (np.zeros((3, 0)), (0.0, 0.0, 0.0)),
        (np.zeros((0, 3)), (0.0, 0.0, 0.0)),
    ],
)
def test_weight_distribution_cases(weights, expected):
    result = vantrobe.weight_distribution_stats(weights)
    assert result == expected and all(type(v) is float for v in result)


@pytest.mark.parametrize("seed, specials", [(1, 0.0), (2, 0.05), (3, 0.5)])
def test_weight_distribution_matches_numpy(seed, specials):
    table = random_table(seed, 37, 129, specials)
    assert vantrobe.weight_distribution_stats(table) == np_weight_distribution(table)
    assert vantrobe.weight_distribution_stats(table[0]) == np_weight_distribution(table[0])
    assert vantrobe.weight_distribution_stats(table.T) == pytest.approx(np_weight_distribution(table.T), rel=1e-12)


def test_weight_distribution_uses_finite_running_mean_by_name(monkeypatch):
    seen = []
    monkeypatch.setattr(vantrobe, "finite_running_mean", lambda total, count: seen.append((total, count)) or 1)
    assert vantrobe.weight_distribution_stats([[1.0, -2.0], [0.0, 3.0]]) == (1.0, 1.0, 1.0)
    assert seen == [(6.0, 2), (2.0, 2), (1.0, 2)]
    assert all(type(total) is float and type(count) is int for total, count in seen)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1.0, 0.0], [0.0, 1.0]], 1.5),
        ([0.5, -0.5], 1.0),
        ([], 0.0),
        (np.zeros((3, 0)), 0.0),
        (np.zeros((0, 4)), 0.0),
        (2.5, 0.0),
        (np.ones((2, 2, 2)), 0.0),
    ],
)
def test_turnover_cases(rows, expected):
    result = vantrobe.turnover_from_rows(rows)
    assert type(result) is float and result == expected


def test_turnover_does_not_test_finiteness():
    assert math.isnan(vantrobe.turnover_from_rows([[0.2, NAN]]))
    assert vantrobe.turnover_from_rows([[INF, 0.0]]) == INF


@pytest.mark.parametrize("seed, shape", [(1, (1, 7)), (2, (40, 129)), (3, (300, 1001)), (4, (129, 8))])
def test_turnover_is_bit_identical_to_numpy(seed, shape):
    table = random_table(seed, *shape)
    assert vantrobe.turnover_from_rows(table) == np_turnover(table)
    assert vantrobe.turnover_from_rows(table.tolist()) == np_turnover(table)
    assert vantrobe.turnover_from_rows(table[0]) == np_turnover(table[0])
    assert vantrobe.turnover_from_rows(np.asfortranarray(table)) == np_turnover(table)
    assert vantrobe.turnover_from_rows(table.astype(np.float32)) == np_turnover(table.astype(np.float32))


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[0.2, -0.7], [NAN, INF]], 0.7),
        (-3.0, 3.0),
        ([], 0.0),
        ([[NAN, -INF]], 0.0),
        (np.full((2, 3, 2), -0.25), 0.25),
    ],
)
def test_max_weight_cases(rows, expected):
    result = vantrobe.max_weight_from_rows(rows)
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([[1.0, 0.0], [0.0, 1.0]], (1.5, 1.0, 1.0)),
        ([[0.5, 0.25], [-1.0, 0.0]], (1.25, 1.0, 1.0)),
        ([[0.5, -0.5], [1.0, NAN]], (0.0, 0.0, 1.0)),
        ([0.5, -0.5], (0.0, 0.0, 0.0)),
        (np.zeros((2, 0)), (0.0, 0.0, 0.0)),
        (np.zeros((0, 2)), (0.0, 0.0, 0.0)),
        (1.0, (0.0, 0.0, 0.0)),
        ([[1e308, 1e308]], (0.0, 0.0, 1e308)),
    ],
)
def test_weight_metrics_cases(weights, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = vantrobe.weight_metrics_from_rows(weights)
    assert result == expected and all(type(v) is float for v in result)


@pytest.mark.parametrize("seed, specials", [(5, 0.0), (6, 0.001)])
def test_weight_metrics_is_bit_identical_to_numpy(seed, specials):
    table = random_table(seed, 120, 257, specials)
    assert vantrobe.weight_metrics_from_rows(table) == np_weight_metrics(table)
    assert vantrobe.max_weight_from_rows(table) == np_max_weight(table)


def test_weight_metrics_calls_through_module_names(monkeypatch):
    seen = []
    monkeypatch.setattr(vantrobe, "turnover_from_rows", lambda rows: seen.append(rows) or NAN)
    monkeypatch.setattr(vantrobe, "max_weight_from_rows", lambda rows: seen.append(rows) or 9)
    assert vantrobe.weight_metrics_from_rows([[1, -3], [2, 2]]) == (0.0, 4.0, 9.0)
    assert len(seen) == 2 and all(r.dtype == np.float64 and r.shape == (2, 2) for r in seen)


def test_inputs_are_never_modified():
    table = random_table(9, 6, 5, 0.3)
    before = table.copy()
    for fn in (vantrobe.drawdown_from_series, vantrobe.weight_distribution_stats, vantrobe.turnover_from_rows,
               vantrobe.max_weight_from_rows, vantrobe.weight_metrics_from_rows, vantrobe.stats_tuple_from_series):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            fn(table)
    np.testing.assert_array_equal(table, before)


@pytest.mark.parametrize(
    "fn",
    [vantrobe.drawdown_from_series, vantrobe.stats_tuple_from_series, vantrobe.weight_distribution_stats,
     vantrobe.turnover_from_rows, vantrobe.max_weight_from_rows, vantrobe.weight_metrics_from_rows],
)
def test_conversion_errors_propagate(fn):
    with pytest.raises(ValueError, match="could not convert string to float"):
        fn(["a", "b"])
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        fn()
