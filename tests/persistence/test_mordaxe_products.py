"""The simulation adapters, the evaluation bundle and the submission adapters."""

from __future__ import annotations

import hashlib
import inspect

import pytest

from zentrovel.persistence import halmory, mordaxe

from .mordaxe_support import (
    METADATA_KEYS,
    UPPER_WALLET,
    WALLET,
    adapter_table_tests,
    context,
    expected_id,
    graph_oracle,
)

INF = float("inf")
NAN = float("nan")
GRAPH = {"op": "add", "args": [{"feature": "close"}, 2.5]}


def lineage_of(metadata):
    return list(metadata)[len(METADATA_KEYS):]


class Calls:
    """Rebinds the schema version on the module and counts its calls."""

    def __init__(self, monkeypatch, version):
        self.calls = []
        self.version = version
        monkeypatch.setattr(mordaxe, "evaluation_event_schema_version", self)

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.version


# --- simulation adapters ------------------------------------------------------------------------

LIFECYCLE_KEYS = ["lifecycle_state", "changed_at_utc", "graph_id", "graph", "resolved_config", "signal_pool_name",
                  "coltheby", "frequency", "failure_classification"]
TERMINAL_KEYS = ["completed", "elapsed_seconds", "terminal_status", "graph", "resolved_config",
                 "failure_classification", "expression_elapsed_seconds", "per_column_statistics"]


def sim_lifecycle(**overrides):
    arguments = dict(context=context(), simulation_id="sim-1", graph=dict(GRAPH), resolved_config={"k": 1},
                     lifecycle_state="running", changed_at_utc="2026-01-01T00:00:00Z", pool_name="pool",
                     coltheby="", frequency=0, era_number=7.9, market_id=42)
    arguments.update(overrides)
    return mordaxe.prepare_simulation_lifecycle(**arguments)


def sim_terminal(**overrides):
    arguments = dict(context=context(), simulation_id="sim-1", completed_at_utc="2026-01-01T00:05:00Z",
                     terminal_status="completed", graph=dict(GRAPH), resolved_config={"k": 1}, elapsed_seconds=3,
                     summary_statistics={"sharpe": 1.0, "_expression_elapsed_seconds": 0.5,
                                         "_custom_stats": {"per_column_stats": {"c": {"m": 1}}}},
                     era_number=7, market_id=None, evaluation_id=None, failure_classification=None)
    arguments.update(overrides)
    return mordaxe.prepare_simulation_terminal(**arguments)


def test_simulation_lifecycle(recorder):
    graph = dict(GRAPH)
    sim_lifecycle(graph=graph)
    payload, metadata = recorder.payload, recorder.metadata
    assert list(payload) == LIFECYCLE_KEYS
    assert payload["graph_id"] == graph_oracle(graph)
    assert payload["graph"] == graph and payload["graph"] is not graph
    assert payload["signal_pool_name"] == "pool" and payload["coltheby"] is None and payload["frequency"] == "0"
    assert payload["failure_classification"] is None
    assert lineage_of(metadata) == ["simulation_id", "market_id", "era_number"]
    assert metadata["era_number"] == 7 and metadata["market_id"] == "42"
    assert metadata["event_schema_version"] == "contributor_event.simulation_lifecycle_changed.v2"
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "simulation_lifecycle_changed", "sim-1",
                                               "lifecycle:running")
    sim_lifecycle(pool_name="", era_number=None, market_id=None, evaluation_id=5, failure_classification="timeout")
    assert recorder.payload["signal_pool_name"] == ""
    assert lineage_of(recorder.metadata) == ["simulation_id", "evaluation_id"]
    assert recorder.payload["failure_classification"] == "timeout"


def test_simulation_lifecycle_identity(recorder):
    ids = []
    for state, changed in [("queued", "t1"), ("running", "t2"), ("running", "t3")]:
        sim_lifecycle(lifecycle_state=state, changed_at_utc=changed)
        ids.append(recorder.metadata["event_id"])
    assert ids[0] != ids[1] and ids[1] == ids[2]


@pytest.mark.parametrize(
    "overrides,error",
    [
        ({"graph": {"x": NAN}}, ValueError),
        ({"graph": [("a", 1)], "resolved_config": 5}, TypeError),  # digestible, then dict(5) fails
        ({"era_number": "x"}, ValueError),
    ],
)
def test_simulation_lifecycle_refusals(recorder, overrides, error):
    with pytest.raises(error):
        sim_lifecycle(**overrides)
    assert recorder.calls == []


def test_simulation_terminal(recorder, monkeypatch):
    versions = Calls(monkeypatch, 3)
    sim_terminal(era_config_version="c1", market_id=5, evaluation_id="e")
    payload, metadata = recorder.payload, recorder.metadata
    assert list(payload) == TERMINAL_KEYS
    assert payload["completed"] is True and payload["elapsed_seconds"] == 3.0
    assert payload["expression_elapsed_seconds"] == 0.5
    assert payload["per_column_statistics"] == {"c": {"m": 1}}
    assert lineage_of(metadata) == ["simulation_id", "evaluation_id", "market_id", "era_number", "era_config_version"]
    assert metadata["event_schema_version"] == "contributor_event.simulation_completed.v3"
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "simulation_completed", "sim-1", "terminal:completed")
    assert versions.calls == [{"market_id": 5, "era_number": 7, "era_config_version": "c1"}]


@pytest.mark.parametrize(
    "overrides,key,value",
    [
        ({"terminal_status": "Completed"}, "completed", False),
        ({"terminal_status": "failed"}, "completed", False),
        ({"elapsed_seconds": -2.5}, "elapsed_seconds", 0.0),
        ({"elapsed_seconds": NAN}, "elapsed_seconds", 0.0),
        ({"elapsed_seconds": 0}, "elapsed_seconds", 0.0),
        ({"elapsed_seconds": "4.5"}, "elapsed_seconds", 4.5),
        ({"elapsed_seconds": INF}, "elapsed_seconds", INF),
        ({"summary_statistics": None}, "per_column_statistics", None),
        ({"summary_statistics": {"_expression_elapsed_seconds": NAN}}, "expression_elapsed_seconds", None),
    ],
)
def test_simulation_terminal_values(recorder, overrides, key, value):
    sim_terminal(**overrides)
    got = recorder.payload[key]
    assert got == value and type(got) is type(value)


class Attributes:
    def __init__(self):
        self.sharpe = 1.0


@pytest.mark.parametrize(
    "summary,error,text",
    [
        ({"passed": True}, ValueError, "summary statistic key 'passed' is not recognized"),
        ({"is_sharpe": 1}, ValueError, "summary statistic key 'is_sharpe' is retired; use 'sharpe'"),
        ({"_expression_elapsed_seconds": "unavailable"}, ValueError, "could not convert"),
        (Attributes(), AttributeError, "get"),
    ],
)
def test_simulation_terminal_refusals(recorder, monkeypatch, summary, error, text):
    versions = Calls(monkeypatch, 2)
    with pytest.raises(error, match=text):
        sim_terminal(summary_statistics=summary)
    assert recorder.calls == []
    assert len(versions.calls) == 1  # asked before the names are checked


def test_simulation_terminal_elapsed_text_is_converted_at_the_payload(recorder):
    with pytest.raises(ValueError):
        sim_terminal(elapsed_seconds="soon")


# --- evaluation bundle ----------------------------------------------------------------------------

SIGNAL_V3 = ["product_type", "graph_id", "graph", "source", "tree_depth", "rotation_families", "metaparameters",
             "per_column_statistics", "detailed_verdicts", "signal_pool_name", "coltheby", "passed", "submitted",
             "elapsed_seconds", "failure_classification", "rejection_code", "liquidity_metrics", "verdicts",
             "statistics"]
SIGNAL_V2 = SIGNAL_V3[:-1] + ["summary_statistics", "is_correlation", "agent_is_correlation", "is_pnl_mi",
                              "agent_is_pnl_mi"]
FUNCTION_KEYS = ["function_id", "display_label", "rotation_family", "function_family", "function_sub_family",
                 "function_family_id", "function_sub_family_id", "product_type", "graph_id"]
FEATURE_KEYS = ["feature_id", "display_label", "feature_family", "feature_sub_family", "feature_family_id",
                "feature_sub_family_id", "product_type", "graph_id"]


def bundle(**overrides):
    arguments = dict(
        context=context(), evaluation_source_id="ev-1", product_type="signal", graph=dict(GRAPH),
        metaparameters={"window": 5}, per_column_statistics=None,
        stats={"sharpe": 1.25, "correlation": 0.4, "pnl_mi": 0.2, "liquidity_metrics": {"liquidity_score": 3}},
        source="search", tree_depth=3.9, rotation_families=["b", "a", "b"], is_correlation=0.1, is_pnl_mi=None,
        agent_is_pnl_mi=None, era_number="7", pool_name=12, coltheby="U1", passed=False, submitted=1,
        elapsed_seconds=2.5, rejection_code="", failure_reason="Timeout", referenced_signal_ids=None,
        signal_pool_name=None, functions=["b", "a", "a", 1], features=["close"], function_families=None,
        feature_families=None, occurred_at_utc="2026-01-01T00:00:00Z",
    )
    arguments.update(overrides)
    return mordaxe.prepare_evaluation_bundle(**arguments)


@pytest.mark.parametrize("version", [2, 3, 4])
@pytest.mark.parametrize("product", ["signal", "strategy"])
def test_bundle_key_orders(recorder, monkeypatch, version, product):
    Calls(monkeypatch, version)
    events = bundle(product_type=product, market_id=None)
    assert type(events) is tuple and len(events) == 5  # the evaluation, functions 1, a, b, feature close
    expected = list(SIGNAL_V3 if version >= 3 else SIGNAL_V2)
    if product == "strategy":
        expected[expected.index("signal_pool_name")] = "strategy_pool_name"
        expected += ["signal_pool_name", "referenced_signal_ids"]
    evaluation = recorder.calls[0][1]
    assert list(evaluation["payload"]) == expected
    assert len(expected) == (19 if version >= 3 else 23) + (2 if product == "strategy" else 0)
    assert lineage_of(evaluation["metadata"]) == ["evaluation_id", "era_number"]
    assert evaluation["metadata"]["event_schema_version"] == f"contributor_event.{product}_evaluation_completed.v{version}"
    assert [list(call[1]["payload"]) for call in recorder.calls[1:]] == [FUNCTION_KEYS] * 3 + [FEATURE_KEYS]
    for call in recorder.calls[1:]:
        assert call[1]["metadata"]["event_schema_version"].endswith(".v2")


def test_bundle_payload_values(recorder, monkeypatch):
    Calls(monkeypatch, 3)
    bundle()
    payload = recorder.calls[0][1]["payload"]
    assert payload["graph_id"] == graph_oracle(GRAPH)
    assert payload["tree_depth"] == 3 and payload["rotation_families"] == ["a", "b"]
    assert payload["signal_pool_name"] == "12" and payload["passed"] is False and payload["submitted"] is True
    assert payload["failure_classification"] == "timeout" and payload["rejection_code"] is None
    assert payload["liquidity_metrics"] == {"liquidity_score": 3.0}
    assert payload["verdicts"] == [{"verdict": "rejected", "reason_code": None, "threshold_version": None,
                                    "passed": False}]
    assert payload["detailed_verdicts"] == {}
    statistics = payload["statistics"]
    assert list(statistics) == ["epoch", "measured_by", "values"]
    assert statistics["epoch"] == "signal_is" and statistics["measured_by"] == "agent"
    assert statistics["values"] == mordaxe._canonical_statistics_values(
        {"sharpe": 1.25, "correlation": 0.4, "pnl_mi": 0.2, "liquidity_metrics": {"liquidity_score": 3}})


@pytest.mark.parametrize(
    "agent,stats_pnl,expected",
    [(None, 0.2, 0.2), (0.5, 0.2, 0.5), (None, None, None)],
)
def test_bundle_below_version_three(recorder, monkeypatch, agent, stats_pnl, expected):
    Calls(monkeypatch, 2)
    stats = {"correlation": 0.4} if stats_pnl is None else {"correlation": 0.4, "pnl_mi": stats_pnl}
    bundle(stats=stats, agent_is_pnl_mi=agent, is_pnl_mi="0.7")
    payload = recorder.calls[0][1]["payload"]
    assert payload["agent_is_pnl_mi"] == expected
    assert payload["agent_is_correlation"] == 0.4 and payload["is_correlation"] == 0.1 and payload["is_pnl_mi"] == 0.7
    assert payload["summary_statistics"]["is_pnl_mi"] == 0.7


@pytest.mark.parametrize("elapsed,expected", [(None, 0.0), (0, 0.0), (-1.5, 0.0), (NAN, 0.0), (2.5, 2.5),
                                              (INF, INF)])
def test_bundle_elapsed_seconds(recorder, elapsed, expected):
    bundle(elapsed_seconds=elapsed)
    assert recorder.calls[0][1]["payload"]["elapsed_seconds"] == expected


def test_bundle_strategy_values(recorder):
    bundle(product_type="strategy", referenced_signal_ids=["s2", 1, "s2"], signal_pool_name=None, pool_name="p")
    payload = recorder.calls[0][1]["payload"]
    assert payload["strategy_pool_name"] == "p" and payload["signal_pool_name"] == "None"
    assert payload["referenced_signal_ids"] == ["s2", "1", "s2"]
    bundle(product_type="strategy", referenced_signal_ids=None)
    assert recorder.calls[-5][1]["payload"]["referenced_signal_ids"] == []


@pytest.mark.parametrize("product", ["Signal", "", None, "strategies"])
def test_bundle_product_type_refused_before_anything(recorder, monkeypatch, product):
    versions = Calls(monkeypatch, 3)
    with pytest.raises(ValueError) as caught:
        bundle(product_type=product, graph={"x": NAN})
    assert str(caught.value) == "product_type must be signal or strategy"
    assert versions.calls == [] and recorder.calls == []


def test_bundle_schema_version_asked_once(recorder, monkeypatch):
    versions = Calls(monkeypatch, 4)
    bundle(market_id=9, era_config_version="c")
    assert versions.calls == [{"market_id": 9, "era_number": "7", "era_config_version": "c"}]
    metadata = recorder.calls[0][1]["metadata"]
    assert lineage_of(metadata) == ["evaluation_id", "era_number", "market_id", "era_config_version"]
    assert metadata["market_id"] == "9" and metadata["era_number"] == 7


def test_bundle_usage_events(recorder):
    families = {"a": ("Fam", "Sub", "fam-id", "sub-id")}
    events = bundle(functions=[1, "1"], features=[], function_families=families)
    assert len(events) == 2
    bundle(functions=["b", "a"], features=["z", "y"], function_families=families)
    calls = recorder.calls[2:]
    names = [c[1]["payload"].get("function_id", c[1]["payload"].get("feature_id")) for c in calls[1:]]
    assert names == ["a", "b", "y", "z"]
    a = calls[1][1]
    assert a["payload"]["rotation_family"] == "Fam" and a["payload"]["function_sub_family_id"] == "sub-id"
    assert a["metadata"]["source_record_id"] == expected_id("ev-1", "function", "a")
    assert a["metadata"]["event_id"] == expected_id(WALLET, "inst-1", "function_usage",
                                                    expected_id("ev-1", "function", "a"), "relation")
    b = calls[2][1]["payload"]
    assert (b["function_family"], b["function_sub_family"], b["function_family_id"], b["function_sub_family_id"]) == (
        "unclassified", None, "zentrovel:taxonomy:v1:function-family:unattributed", None)
    y = calls[3][1]["payload"]
    assert y["feature_family_id"] == "zentrovel:taxonomy:v1:feature-family:unattributed"
    # One lineage and one time for every event.
    assert len({id(c[1]["metadata"]) for c in calls}) == len(calls)
    assert {c[1]["metadata"]["occurred_at_utc"] for c in calls} == {"2026-01-01T00:00:00Z"}
    assert {tuple(lineage_of(c[1]["metadata"])) for c in calls} == {("evaluation_id", "era_number")}


def test_bundle_usage_identity_depends_only_on_context_evaluation_kind_and_name(recorder):
    bundle(functions=["a"], features=[])
    first = recorder.calls[-1][1]["metadata"]["event_id"]
    bundle(functions=["a"], features=[], graph={"other": 1}, source="elsewhere", passed=True,
           occurred_at_utc="2027-01-01T00:00:00Z", function_families={"a": ("X",)})
    assert recorder.calls[-1][1]["metadata"]["event_id"] == first
    bundle(functions=["a"], features=[], evaluation_source_id="ev-2")
    assert recorder.calls[-1][1]["metadata"]["event_id"] != first


def test_bundle_current_time_is_shared(recorder):
    bundle(occurred_at_utc="")
    times = {c[1]["metadata"]["occurred_at_utc"] for c in recorder.calls}
    assert len(times) == 1 and times.pop().endswith("Z")


def test_bundle_family_refusal_after_the_evaluation_event(recorder):
    with pytest.raises(ValueError, match="contributor taxonomy identity is invalid"):
        bundle(features=["close"], feature_families={"close": ("F", "S", "x" * 257)})
    # The evaluation event and the function events were prepared; nothing is returned.
    assert recorder.calls[0][1]["metadata"]["event_type"] == "signal_evaluation_completed"


def test_bundle_repeated_calls_give_equal_material(passthrough):
    first = bundle()
    second = bundle()
    assert [e.final_envelope_bytes for e in first] == [e.final_envelope_bytes for e in second]
    assert all(type(e) is halmory.PreparedContributorEvent for e in first)


def test_bundle_signature():
    parameters = list(inspect.signature(mordaxe.prepare_evaluation_bundle).parameters.values())
    assert len(parameters) == 32
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in parameters)
    assert [p.name for p in parameters if p.default is not inspect.Parameter.empty] == [
        "verdicts", "detailed_verdicts", "occurred_at_utc", "market_id", "era_config_version"]


# --- submission adapters ----------------------------------------------------------------------------------


def queued(**overrides):
    arguments = dict(context=context(), queue_source_id="q-1", evaluation_source_id="ev-1",
                     submission_lineage_id=17, product_type="signal", pool_name=5, priority="3",
                     queued_at_utc="2026-01-01T00:00:00Z", era_number="7")
    arguments.update(overrides)
    return mordaxe.prepare_submission_queued(**arguments)


def attempted(**overrides):
    arguments = dict(context=context(), attempt_source_id="a-1", evaluation_source_id="ev-1",
                     submission_lineage_id=17, product_type="strategy", pool_name="p", idempotency_key="Key-1",
                     started_at_utc="2026-01-01T00:00:00Z", era_number=7)
    arguments.update(overrides)
    return mordaxe.prepare_submission_attempted(**arguments)


def status(**overrides):
    arguments = dict(context=context(), evaluation_source_id="ev-1", submission_id=5, simulation_id="sim-1",
                     status="signal_is_validating", transition_ordinal="2", prior_status="queued",
                     observed_at_utc="2026-01-01T00:00:00Z", era_number=7)
    arguments.update(overrides)
    return mordaxe.prepare_submission_status(**arguments)


def finalized(**overrides):
    arguments = dict(context=context(), evaluation_source_id="ev-1", submission_id=5, simulation_id=None,
                     status="x_os_passed", finalized_at_utc="2026-01-02T00:00:00Z", era_number=7)
    arguments.update(overrides)
    return mordaxe.prepare_submission_finalized(**arguments)


@pytest.mark.parametrize("product,key", [("strategy", "strategy_pool_name"), ("signal", "signal_pool_name"),
                                         ("STRATEGY", "signal_pool_name")])
def test_submission_queued(recorder, product, key):
    queued(product_type=product)
    assert list(recorder.payload.items()) == [("queue_id", "q-1"), (key, "5"), ("product_type", product),
                                              ("priority", 3), ("queued_at_utc", "2026-01-01T00:00:00Z")]
    metadata = recorder.metadata
    assert lineage_of(metadata) == ["evaluation_id", "submission_id", "era_number"]
    assert metadata["submission_id"] == 17 and metadata["era_number"] == 7
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "submission_queued", "q-1", "queued")


def test_submission_attempted(recorder):
    attempted()
    payload = recorder.payload
    assert list(payload) == ["attempt_id", "strategy_pool_name", "product_type", "idempotency_reference_sha256",
                             "started_at_utc"]
    assert payload["idempotency_reference_sha256"] == hashlib.sha256(b"Key-1").hexdigest()
    assert recorder.metadata["source_record_type"] == "submission_attempt"
    assert recorder.metadata["submission_id"] == 17
    first = payload["idempotency_reference_sha256"]
    attempted(idempotency_key="key-1")
    assert recorder.payload["idempotency_reference_sha256"] != first
    assert "Key-1" not in repr(recorder.calls[0])
    with pytest.raises(UnicodeEncodeError):
        attempted(idempotency_key="\ud800")


class Refuses:
    """Every comparison and text form raises, naming the argument it stands for."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        raise RuntimeError(f"{self.name} compared")

    __hash__ = object.__hash__

    def __str__(self):
        raise RuntimeError(f"{self.name} rendered")


@pytest.mark.parametrize("adapter", [queued, attempted])
def test_pool_key_is_chosen_before_the_pool_name_is_rendered(recorder, adapter):
    # The payload is built in table order: the key of the pool entry is decided
    # by the product type before its value, the pool name's text, is made.
    with pytest.raises(RuntimeError, match="^product_type compared$"):
        adapter(product_type=Refuses("product_type"), pool_name=Refuses("pool_name"))
    with pytest.raises(RuntimeError, match="^pool_name rendered$"):
        adapter(pool_name=Refuses("pool_name"))
    assert recorder.calls == []


def test_submission_status(recorder):
    events = status(useful=0, rejection_code=12, is_stats='{"sharpe": 1, "max_drawdown": 0.2, "other": 5}',
                    payment_usdc=3)
    assert type(events) is tuple and len(events) == 1
    payload, metadata = recorder.payload, recorder.metadata
    transition = halmory.derive_submission_transition_id(
        wallet_address=WALLET, instance_id="inst-1", submission_id="5", transition_ordinal=2, prior_status="queued",
        status="pending")
    assert list(payload.items()) == [
        ("transition_id", transition), ("transition_ordinal", 2), ("prior_status", "queued"), ("status", "pending"),
        ("status_observed_at_utc", "2026-01-01T00:00:00Z"), ("useful", False), ("rejection_code", "12"),
        ("is_stats", {"sharpe": 1.0, "annualized_returns": None, "turnover": None, "drawdown": 0.2, "margin": None}),
        ("local_payment", {"asset": "USDC", "amount": 3.0, "payment_reference": None}),
    ]
    assert lineage_of(metadata) == ["evaluation_id", "submission_id", "transition_id", "era_number", "simulation_id"]
    assert metadata["submission_id"] == "5" and metadata["transition_id"] == transition
    assert metadata["source_record_id"] == transition
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "submission_status_changed", transition, "transition")


def test_transition_identifier_does_not_depend_on_the_wallets_case(recorder, monkeypatch):
    seen = []

    def derive(**kwargs):
        seen.append(list(kwargs.items()))
        return halmory.derive_submission_transition_id(**kwargs)

    monkeypatch.setattr(mordaxe, "derive_submission_transition_id", derive)
    for finalize in (False, True):
        upper = status(context=context(UPPER_WALLET), status="x_os_passed", finalized=finalize)
        lower = status(context=context(UPPER_WALLET.lower()), status="x_os_passed", finalized=finalize)
        assert len(upper) == len(lower) == (2 if finalize else 1)
        calls = recorder.calls[-2 * len(upper):]
        # Each event prepared for one spelling is prepared alike for the other.
        assert calls[:len(upper)] == calls[len(upper):]
        first_status, second_status = calls[0][1], calls[len(upper)][1]
        assert first_status["payload"]["transition_id"] == second_status["payload"]["transition_id"]
        assert first_status["metadata"]["event_id"] == second_status["metadata"]["event_id"]
        if finalize:
            assert calls[1][1]["metadata"]["event_id"] == calls[3][1]["metadata"]["event_id"]
    assert seen[0] == [("wallet_address", UPPER_WALLET.lower()), ("instance_id", "inst-1"), ("submission_id", "5"),
                       ("transition_ordinal", 2), ("prior_status", "queued"), ("status", "accepted")]
    assert all(call == seen[0] for call in seen)


def test_submission_status_with_finalize(recorder):
    events = status(status="x_os_passed", finalized=True, simulation_id=0)
    assert len(events) == 2
    final = recorder.calls[1][1]
    assert final["metadata"]["event_type"] == "submission_finalized"
    assert final["payload"]["status"] == "accepted"
    assert final["payload"]["finalized_at_utc"] == "2026-01-01T00:00:00Z"
    assert final["metadata"]["simulation_id"] == "0"


@pytest.mark.parametrize("local", ["pending", "queued", "signal_is_validating"])
def test_status_with_finalize_refusal_returns_no_event(recorder, local):
    with pytest.raises(ValueError) as caught:
        status(status=local, finalized=True)
    assert "cannot be finalized" in str(caught.value)
    assert len(recorder.calls) == 1  # the status event was prepared, and dropped


@pytest.mark.parametrize(
    "overrides,message",
    [
        ({"prior_status": ""}, "submission status '' has no contributor-event mapping"),
        ({"status": "Accepted"}, "submission status 'Accepted' has no contributor-event mapping"),
        ({"is_stats": "[1]"}, "submission evidence must decode to an object"),
        ({"payment": "[]"}, "submission evidence must decode to an object"),
        ({"is_stats": {"is_sharpe": 1}}, "submission statistic key 'is_sharpe' is retired; use 'sharpe'"),
        ({"is_stats": {"returns": 1}}, "submission statistic key 'returns' is retired; use 'annualized_returns'"),
    ],
)
def test_submission_status_refusals(recorder, overrides, message):
    with pytest.raises(ValueError) as caught:
        status(**overrides)
    assert str(caught.value) == message
    assert recorder.calls == []


def test_submission_status_prior_none_and_simulation(recorder, monkeypatch):
    seen = []
    monkeypatch.setattr(mordaxe, "derive_submission_transition_id", lambda **kw: seen.append(kw) or "T-1")
    status(prior_status=None, simulation_id="")
    assert recorder.payload["prior_status"] is None and seen[0]["prior_status"] is None
    assert "simulation_id" not in recorder.metadata
    assert recorder.metadata["source_record_id"] == "T-1" and recorder.metadata["transition_id"] == "T-1"


@pytest.mark.parametrize("useful,expected", [(None, None), (0, False), ("no", True), (True, True)])
def test_usefulness(recorder, useful, expected):
    finalized(useful=useful)
    assert recorder.payload["useful"] is expected


def test_submission_finalized(recorder):
    finalized(rejection_code="")
    payload, metadata = recorder.payload, recorder.metadata
    assert list(payload) == ["status", "finalized_at_utc", "useful", "rejection_code", "is_stats", "local_payment"]
    assert payload["status"] == "accepted" and payload["rejection_code"] is None
    assert lineage_of(metadata) == ["evaluation_id", "submission_id", "era_number"]
    assert metadata["source_record_id"] == "5"
    accepted = metadata["event_id"]
    assert accepted == expected_id(WALLET, "inst-1", "submission_finalized", 5, "final:accepted")
    finalized(status="signal_not_useful")
    assert recorder.metadata["event_id"] != accepted
    with pytest.raises(ValueError, match="nonterminal submission state 'pending' cannot be finalized"):
        finalized(status="x_data_gap_held")


# --- evidence helpers -----------------------------------------------------------------------------------


def test_json_mapping():
    given = {"a": 1}
    assert mordaxe._json_mapping(given) is given
    assert mordaxe._json_mapping(None) is None and mordaxe._json_mapping("") is None
    decoded = mordaxe._json_mapping('{"a": NaN, "a": 2, "b": Infinity}')
    assert decoded == {"a": 2, "b": INF}
    with pytest.raises(ValueError, match="Expecting"):
        mordaxe._json_mapping("{")
    with pytest.raises(ValueError, match="^submission evidence must decode to an object$"):
        mordaxe._json_mapping("3")


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, None), ("", None), ({}, [None] * 5),
        ({"max_drawdown": 0.2}, [None, None, None, 0.2, None]),
        ({"drawdown": None, "max_drawdown": 0.2}, [None] * 5),
        ('{"sharpe": NaN, "turnover": "1.5", "margin": Infinity}', [None, None, 1.5, None, None]),
        ({"unrelated": 1, "sharpe": True}, [1.0, None, None, None, None]),
    ],
)
def test_submission_is_stats(value, expected):
    got = mordaxe._submission_is_stats(value)
    if expected is None:
        assert got is None
        return
    assert list(got) == ["sharpe", "annualized_returns", "turnover", "drawdown", "margin"]
    assert list(got.values()) == expected


@pytest.mark.parametrize(
    "payment,usdc,expected",
    [
        (None, 3, (3.0, None)),
        ({"amount": 9, "payment_reference": "r"}, 3, (3.0, "r")),
        ({"payment_usdc": 4, "reference": 17}, None, (4.0, "17")),
        ({"amount": None, "payment_usdc": 4}, None, None),
        ({"amount": "2.5", "payment_reference": "", "reference": "x"}, None, (2.5, None)),
        ({}, None, None),
        (None, None, None),
        ('{"amount": NaN}', None, ("nan", None)),
    ],
)
def test_local_payment(payment, usdc, expected):
    got = mordaxe._local_payment(payment, usdc)
    if expected is None:
        assert got is None
        return
    assert list(got) == ["asset", "amount", "payment_reference"]
    assert got["asset"] == "USDC"
    assert repr(got["amount"]) == repr(float(expected[0])) and got["payment_reference"] == expected[1]
    with pytest.raises(ValueError):
        mordaxe._local_payment({"amount": "abc"}, None)


def test_submission_signatures():
    text = str(inspect.signature(mordaxe.prepare_submission_finalized))
    assert text.startswith("(*, context: zentrovel.persistence.mordaxe.ContributorSourceContext, "
                           "evaluation_source_id: str, submission_id: str, simulation_id: str | None, status: str")
    assert text.endswith("payment_usdc: float | None = None)")
    assert str(inspect.signature(mordaxe._local_payment)) == (
        "(payment: collections.abc.Mapping[str, typing.Any] | str | None, payment_usdc: float | None) "
        "-> dict[str, typing.Any] | None")


# --- every adapter of this step --------------------------------------------------------------------------------

ADAPTERS = {
    "prepare_simulation_lifecycle": sim_lifecycle,
    "prepare_simulation_terminal": sim_terminal,
    "prepare_evaluation_bundle": bundle,
    "prepare_submission_queued": queued,
    "prepare_submission_attempted": attempted,
    "prepare_submission_status": status,
    "prepare_submission_finalized": finalized,
}


test_positional_arguments_call_nothing, test_lineages_never_replace_metadata_keys = adapter_table_tests(ADAPTERS)


@pytest.mark.parametrize("name", sorted(ADAPTERS))
def test_end_to_end_with_the_real_preparation(name):
    result = ADAPTERS[name]()
    events = result if isinstance(result, tuple) else (result,)
    for event in events:
        assert type(event) is halmory.PreparedContributorEvent
        assert list(event.metadata)[:13] == METADATA_KEYS


@pytest.mark.parametrize(
    "call,where",
    [
        (lambda: sim_terminal(elapsed_seconds=INF), ("payload", "elapsed_seconds", INF)),
        (lambda: bundle(elapsed_seconds=INF), ("payload", "elapsed_seconds", INF)),
        (lambda: status(payment_usdc=NAN), ("payload", "local_payment", "amount", NAN)),
        (lambda: status(payment='{"amount": NaN}'), ("payload", "local_payment", "amount", NAN)),
        (lambda: sim_lifecycle(resolved_config={"x": INF}), ("payload", "resolved_config", "x", INF)),
        (lambda: sim_terminal(summary_statistics={"_custom_stats": {"per_column_stats": {"c": NAN}}}),
         ("payload", "per_column_statistics", "c", NAN)),
    ],
)
def test_non_finite_material_is_refused_by_the_preparation(passthrough, call, where):
    with pytest.raises(ValueError, match="Out of range float"):
        call()
    value = passthrough.calls[0][1][where[0]]
    for key in where[1:-1]:
        value = value[key]
    assert repr(value) == repr(where[-1])


def test_public_names():
    public = sorted(name for name in dir(mordaxe) if not name.startswith("_"))
    assert public == sorted([
        "ContributorSourceContext", "CONTRIBUTOR_SOURCE_EVENT_TYPES", "live_capture_enabled", "utc_from_epoch",
        "graph_identity", "stable_source_id", "prepare_source_event", "prepare_instance_registered",
        "prepare_worker_lifecycle", "prepare_data_readiness", "prepare_instance_heartbeat",
        "prepare_uploader_health", "prepare_retry_event", "prepare_simulation_lifecycle",
        "prepare_simulation_terminal", "prepare_evaluation_bundle", "prepare_search_run_completed",
        "prepare_submission_queued", "prepare_submission_attempted", "prepare_submission_status",
        "prepare_submission_finalized", "canonical_submission_status",
        # the event module's functions, as imported names
        "derive_submission_transition_id", "evaluation_event_schema_version", "prepare_contributor_event",
    ])
