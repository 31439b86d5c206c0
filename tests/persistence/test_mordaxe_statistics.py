"""Statistic projection and validation, taxonomy families, failure classes and verdicts."""

from __future__ import annotations

import collections.abc
import inspect
from dataclasses import dataclass
from types import MappingProxyType

import pytest

from zentrovel.persistence import mordaxe

INF = float("inf")
NAN = float("nan")

NOT_RECOGNIZED = "summary statistic key {!r} is not recognized; add it to the canonical contract or explicit ignore list"
RETIRED = "summary statistic key {!r} is retired; use {!r}"


def same(got, want):
    assert got == want and type(got) is type(want), (got, want)


# --- _number ---------------------------------------------------------------------------------


class Convertible:
    def __float__(self):
        return 4.5


@pytest.mark.parametrize(
    "value,expected",
    [(None, None), (True, 1.0), (False, 0.0), (7, 7.0), ("2.5", 2.5), (" 3 ", 3.0), ("1e-3", 0.001), (b"2", 2.0),
     ("nan", None), ("inf", None), (NAN, None), (-INF, None), (1.7e308, 1.7e308), (Convertible(), 4.5)],
)
def test_number(value, expected):
    same(mordaxe._number(value), expected)


@pytest.mark.parametrize("value,error", [("abc", ValueError), ([], TypeError), (10**400, OverflowError)])
def test_number_errors_are_the_hosts(value, error):
    with pytest.raises(error) as got:
        mordaxe._number(value)
    with pytest.raises(error) as want:
        float(value)
    assert str(got.value) == str(want.value)


# --- _value and _summary_statistic_keys over every kind of source --------------------------------


@dataclass
class StatsRecord:
    sharpe: float
    turnover: float


class Slotted:
    __slots__ = ("sharpe", "turnover")

    def __init__(self):
        self.sharpe = 1.5
        self.turnover = 2


class Registered:
    """A mapping only by registration."""

    def __init__(self, data):
        self._data = data

    def get(self, key, default=None):
        return self._data.get(key, default)

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __getitem__(self, key):
        return self._data[key]

    def items(self):
        return self._data.items()


collections.abc.Mapping.register(Registered)

DATA = {"sharpe": 1.5, "turnover": 2}


@pytest.mark.parametrize(
    "source,names,sharpe",
    [
        (dict(DATA), ("sharpe", "turnover"), 1.5),
        (MappingProxyType(dict(DATA)), ("sharpe", "turnover"), 1.5),
        (Registered(dict(DATA)), ("sharpe", "turnover"), 1.5),
        (StatsRecord(1.5, 2), ("sharpe", "turnover"), 1.5),
        (Slotted(), (), 1.5),  # attributes readable, but no names offered
        ([1, 2], (), None),
        (None, (), None),
    ],
)
def test_sources(source, names, sharpe):
    assert mordaxe._summary_statistic_keys(source) == names
    assert mordaxe._value(source, "sharpe") == sharpe
    assert mordaxe._value(source, "missing") is None
    assert mordaxe._value(source=source, name="margin") is None
    mordaxe._validate_summary_statistic_keys(source, ignores=frozenset())


def test_value_errors():
    with pytest.raises(TypeError, match="attribute name must be string"):
        mordaxe._value(object(), 5)

    class Broken:
        @property
        def sharpe(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        mordaxe._value(Broken(), "sharpe")


# --- validation -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source,ignores,capture,message",
    [
        ({"sharpe": 1, "passed": True, "_custom_stats": {}}, {"passed"}, {"_custom_stats"}, None),
        ({"sharpe": 1, "is_sharpe": 2}, set(), set(), RETIRED.format("is_sharpe", "sharpe")),
        ({"returns": 1}, set(), set(), RETIRED.format("returns", "annualized_returns")),
        ({"agent_is_pnl_mi": 1}, set(), set(), RETIRED.format("agent_is_pnl_mi", "pnl_mi")),
        ({"bogus": 1}, set(), set(), NOT_RECOGNIZED.format("bogus")),
        ({"first": 1, "is_sharpe": 2, "second": 3}, set(), set(), NOT_RECOGNIZED.format("first")),
        ({"is_sharpe": 2, "first": 1}, set(), set(), RETIRED.format("is_sharpe", "sharpe")),
        ({5: 1}, set(), set(), NOT_RECOGNIZED.format(5)),
        (StatsRecord(1, 2), set(), set(), None),
        ({"passed": True}, set(), set(), NOT_RECOGNIZED.format("passed")),
    ],
)
def test_validation(source, ignores, capture, message):
    call = lambda: mordaxe._validate_summary_statistic_keys(source, ignores=ignores, capture_fields=capture)
    if message is None:
        assert call() is None
        return
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_validation_signature_and_call_time_name_lists(monkeypatch):
    signature = inspect.signature(mordaxe._validate_summary_statistic_keys)
    assert str(signature) == "(source, *, ignores, capture_fields=frozenset())"
    default = signature.parameters["capture_fields"].default
    assert type(default) is frozenset
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'ignores'"):
        mordaxe._validate_summary_statistic_keys({})
    monkeypatch.setattr(mordaxe, "_CANONICAL_STATISTIC_FIELDS", ("novel",))
    monkeypatch.setattr(mordaxe, "_RETIRED_STATISTIC_REPLACEMENTS", {"sharpe": "novel"})
    mordaxe._validate_summary_statistic_keys({"novel": 1}, ignores=())
    with pytest.raises(ValueError, match=r"'sharpe' is retired; use 'novel'"):
        mordaxe._validate_summary_statistic_keys({"sharpe": 1}, ignores=())
    assert list(mordaxe._canonical_statistics_values({"novel": 3})) == ["novel", "pnl_mi"]


# --- _simulation_payload_statistics -----------------------------------------------------------------


@pytest.mark.parametrize(
    "stats,expected",
    [
        (None, (None, None)),
        ({}, (None, None)),
        ({"_expression_elapsed_seconds": 3}, (3.0, None)),
        ({"_expression_elapsed_seconds": NAN, "_custom_stats": {"per_column_stats": None}}, (None, None)),
        ({"_custom_stats": {"per_column_stats": {"a": {"x": NAN}}}}, (None, {"a": {"x": NAN}})),
        ({"_custom_stats": {"other": 1}}, (None, None)),
        ({"_custom_stats": [1]}, ValueError("_custom_stats must be a mapping")),
        ({"_custom_stats": {"per_column_stats": 5}}, ValueError("_custom_stats.per_column_stats must be a mapping")),
        ({"_expression_elapsed_seconds": "unavailable"}, ValueError),
    ],
)
def test_simulation_payload_statistics(stats, expected):
    if isinstance(expected, tuple):
        got = mordaxe._simulation_payload_statistics(stats)
        assert type(got) is tuple and repr(got) == repr(expected)
        return
    error = expected if isinstance(expected, type) else type(expected)
    with pytest.raises(error) as caught:
        mordaxe._simulation_payload_statistics(stats)
    if not isinstance(expected, type):
        assert str(caught.value) == str(expected)


def test_simulation_payload_statistics_copies_the_per_column_mapping():
    per = {"a": 1}
    stats = {"_custom_stats": MappingProxyType({"per_column_stats": per})}
    _, copy = mordaxe._simulation_payload_statistics(stats)
    assert copy == per and copy is not per and type(copy) is dict
    copy["b"] = 2
    assert per == {"a": 1}


# --- _stats_object and _canonical_statistics_values ----------------------------------------------------

STATS_KEYS = [
    "sharpe", "annualized_returns", "turnover", "drawdown", "delta_exposure", "max_weight", "quality_score",
    "is_correlation", "agent_is_correlation", "abs_weight_sum_mean", "margin", "long_count", "short_count",
    "is_pnl_mi", "backtest_row_count", "max_row_elapsed_seconds", "liquidity_score",
]


def test_stats_object_of_nothing():
    record = mordaxe._stats_object(None, is_correlation=0.25, is_pnl_mi="0.5")
    assert list(record) == STATS_KEYS
    assert {k: v for k, v in record.items() if v is not None} == {"is_correlation": 0.25, "is_pnl_mi": 0.5}


def test_stats_object_reads():
    stats = {"sharpe": "1.5", "correlation": 0.4, "long_count": 12, "pnl_mi": 0.5, "custom_stats": {},
             "liquidity_metrics": {"liquidity_score": 7}, "drawdown": INF}
    record = mordaxe._stats_object(stats)
    same(record["sharpe"], 1.5)
    same(record["agent_is_correlation"], 0.4)
    same(record["long_count"], 12.0)
    same(record["is_pnl_mi"], 0.5)
    same(record["liquidity_score"], 7.0)
    assert record["is_correlation"] is None and record["drawdown"] is None
    assert mordaxe._stats_object(dict(stats, liquidity_metrics=5))["liquidity_score"] is None
    with pytest.raises(ValueError, match="'is_sharpe' is retired"):
        mordaxe._stats_object({"is_sharpe": 1})


@pytest.mark.parametrize(
    "stats,argument,stats_object,canonical",
    [
        ({"pnl_mi": 0.5}, 0.3, 0.3, 0.5),
        ({}, 0.3, 0.3, 0.3),
        ({"pnl_mi": None}, 0.3, 0.3, 0.3),
        ({"pnl_mi": NAN}, None, None, None),
    ],
)
def test_pnl_mi_precedence(stats, argument, stats_object, canonical):
    assert mordaxe._stats_object(stats, is_pnl_mi=argument)["is_pnl_mi"] == stats_object
    assert mordaxe._canonical_statistics_values(stats, agent_is_pnl_mi=argument)["pnl_mi"] == canonical


def test_canonical_statistics_values():
    from zentrovel.persistence import halmory

    values = mordaxe._canonical_statistics_values(
        StatsRecord(sharpe=2, turnover="0.5"), agent_is_pnl_mi=None)
    assert list(values) == list(halmory._CANONICAL_STATISTIC_FIELDS)
    same(values["sharpe"], 2.0)
    same(values["turnover"], 0.5)
    liquid = mordaxe._canonical_statistics_values({"liquidity_score": 1, "liquidity_metrics": {"liquidity_score": 9}})
    same(liquid["liquidity_score"], 9.0)
    kept = mordaxe._canonical_statistics_values({"liquidity_score": 1, "liquidity_metrics": 9})
    same(kept["liquidity_score"], 1.0)


# --- _numeric_mapping -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,field,expected",
    [
        (None, "f", {}),
        ({"a": True, 5: "2"}, "f", {"a": 1.0, "5": 2.0}),
        ({1: 1, "1": 2}, "f", {"1": 2.0}),  # a later colliding key wins
        (MappingProxyType({"x": 3}), "f", {"x": 3.0}),
        ([1], "metaparameters", TypeError("metaparameters must be a mapping")),
        ("text", 7, TypeError("7 must be a mapping")),
        ({"a": None}, "liquidity_metrics", ValueError("liquidity_metrics.a must be a finite number")),
        ({"k": NAN}, "f", ValueError("f.k must be a finite number")),
        ({"k": "x"}, "f", ValueError),
    ],
)
def test_numeric_mapping(value, field, expected):
    if isinstance(expected, dict):
        got = mordaxe._numeric_mapping(value, field=field)
        assert got == expected and type(got) is dict
        return
    error = expected if isinstance(expected, type) else type(expected)
    with pytest.raises(error) as caught:
        mordaxe._numeric_mapping(value, field=field)
    if not isinstance(expected, type):
        assert str(caught.value) == str(expected)


def test_numeric_mapping_requires_its_field():
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'field'"):
        mordaxe._numeric_mapping({})


# --- _project_summary_statistics ----------------------------------------------------------------------------


def test_project_summary_statistics():
    assert mordaxe._project_summary_statistics(None) is None
    stats = {"sharpe": "unavailable", "passed": True, "_custom_stats": "unavailable", "turnover": 3,
             "_logs": [], "drawdown": "0.1"}
    got = mordaxe._project_summary_statistics(stats)
    assert list(got.items()) == [("sharpe", None), ("_custom_stats", "unavailable"), ("turnover", 3),
                                 ("drawdown", "0.1")]
    assert stats["sharpe"] == "unavailable"
    with pytest.raises(ValueError, match="'bogus' is not recognized"):
        mordaxe._project_summary_statistics({"bogus": 1})


# --- _family --------------------------------------------------------------------------------------------------

F_ID = "zentrovel:taxonomy:v1:function-family:unattributed"
S_ID = "zentrovel:taxonomy:v1:function-sub-family:unattributed"
INVALID = "contributor taxonomy identity is invalid"


class Entry:
    """A sequence read only through len() and item access."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "families,expected",
    [
        (None, ("unclassified", None, F_ID, None)),
        ({}, ("unclassified", None, F_ID, None)),
        ({"other": ("X",)}, ("unclassified", None, F_ID, None)),
        ({"f": ()}, ("unclassified", None, F_ID, None)),
        ({"f": ("F",)}, ("F", None, F_ID, None)),
        ({"f": ("F", "S")}, ("F", "S", F_ID, S_ID)),
        ({"f": (None, "S", "  I  ")}, ("unclassified", "S", "I", S_ID)),
        ({"f": ("F", None, "I", "J")}, ("F", None, "I", "J")),
        ({"f": ("F", "", "", "")}, ("F", None, F_ID, None)),
        ({"f": (3, 4, 5, 6)}, ("3", "4", "5", "6")),
        ({"f": Entry("F", " S ", "I")}, ("F", " S ", "I", S_ID)),
        ({"f": ("F", "S", "a" * 256)}, ("F", "S", "a" * 256, S_ID)),
        ({"f": ("F", "S", "é" * 128)}, ("F", "S", "é" * 128, S_ID)),
        ({"f": ("x" * 300, "y" * 300)}, ("x" * 300, "y" * 300, F_ID, S_ID)),
        ({"f": ("F", "S", "a" * 257)}, INVALID),
        ({"f": ("F", "S", "中" * 86)}, INVALID),
        ({"f": ("F", "S", "   ")}, INVALID),
        ({"f": ("F", "S", "I", " \t ")}, INVALID),
        ({"f": ("F", "S", "I", "b" * 257)}, INVALID),
    ],
)
def test_family(families, expected):
    call = lambda: mordaxe._family(families, "f", unattributed_family_id=F_ID, unattributed_sub_family_id=S_ID)
    if expected == INVALID:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == INVALID
        return
    assert call() == expected


def test_family_early_result_ignores_an_invalid_default():
    assert mordaxe._family(None, "f", unattributed_family_id="", unattributed_sub_family_id="x") == (
        "unclassified", None, "", None)
    with pytest.raises(AttributeError):
        mordaxe._family([("F",)], "f", unattributed_family_id=F_ID, unattributed_sub_family_id=S_ID)


# --- _failure_classification and _verdicts --------------------------------------------------------------------


@pytest.mark.parametrize(
    "reason,expected",
    [
        (None, None), ("", None), ("TimeOut while loading data", "timeout"), ("out of Memory", "resource_exhausted"),
        ("disk full", "resource_exhausted"), ("resource", "resource_exhausted"),
        ("validation of data failed", "data_unavailable"), ("bad metadata", "data_unavailable"),
        ("CONFIG missing", "configuration"), ("not validated", "configuration"), ("boom", "evaluation_failed"),
        (0, "evaluation_failed"),
    ],
)
def test_failure_classification(reason, expected):
    assert mordaxe._failure_classification(reason) == expected


@pytest.mark.parametrize(
    "items,passed,code,expected",
    [
        (None, True, None, [("passed", None, None, True)]),
        ([], False, "R", [("rejected", "R", None, False)]),
        (None, False, "", [("rejected", None, None, False)]),
        ([{"verdict": "", "reason_code": "", "passed": 1}], False, "R", [("evaluated", None, None, True)]),
        ([{"verdict": "V", "threshold_version": 3, "extra": 1}], True, None, [("V", None, "3", False)]),
        ([{"verdict": 1}, MappingProxyType({"verdict": "b", "passed": "yes", "reason_code": 9})], True, None,
         [("1", None, None, False), ("b", "9", None, True)]),
    ],
)
def test_verdicts(items, passed, code, expected):
    got = mordaxe._verdicts(items, passed=passed, rejection_code=code)
    assert type(got) is list
    assert [list(r) for r in got] == [["verdict", "reason_code", "threshold_version", "passed"]] * len(expected)
    assert [tuple(r.values()) for r in got] == expected


def test_verdict_item_without_get():
    with pytest.raises(AttributeError):
        mordaxe._verdicts([("verdict", "x")], passed=True, rejection_code=None)
