"""The lifecycle, search-run and retry adapters, and the submission status vocabulary."""

from __future__ import annotations

import hashlib
from collections import UserDict

import pytest

from zentrovel.persistence import halmory, mordaxe

from .mordaxe_support import METADATA_KEYS, WALLET, adapter_table_tests, context, expected_id

INF = float("inf")
NAN = float("nan")


def registered(**overrides):
    arguments = dict(
        context=context(),
        created_at_utc="2026-01-01T00:00:00Z",
        display_name="box",
        os_family="linux",
        os_version="6.1",
        worker_version="w1",
        cpu_architecture="x86_64",
        logical_core_count=8,
    )
    arguments.update(overrides)
    return mordaxe.prepare_instance_registered(**arguments)


def lifecycle(**overrides):
    arguments = dict(
        context=context(), lifecycle_source_id="w-1", lifecycle_state="running",
        changed_at_utc="2026-01-01T00:00:00Z", restart_count=2, reason_code="boot",
    )
    arguments.update(overrides)
    return mordaxe.prepare_worker_lifecycle(**arguments)


def readiness(**overrides):
    arguments = dict(
        context=context(), readiness_source_id="r-1", data_kind="bars", changed_at_utc="2026-01-01T00:00:00Z",
        ready=True, data_version=None, reason_code=None, transition_ordinal=2,
    )
    arguments.update(overrides)
    return mordaxe.prepare_data_readiness(**arguments)


def heartbeat(**overrides):
    arguments = dict(
        context=context(), heartbeat_source_id="h-1", heartbeat_bucket_utc="2026-01-01T00:01:00Z",
        worker_state="idle", restart_count=0, uptime_seconds=12,
    )
    arguments.update(overrides)
    return mordaxe.prepare_instance_heartbeat(**arguments)


HEALTH_VALUES = {
    "outbox_row_count": 3,
    "outbox_byte_count": "4096",
    "oldest_pending_age_seconds": 7,
    "last_attempted_sequence": 11,
    "last_acknowledged_sequence": 10,
    "retry_state": "idle",
    "quarantine_count": 0.9,
    "paused": "no",
    "last_success_at_utc": "2026-01-01T00:00:00Z",
    "last_error_class": None,
}


def health(values=None, **overrides):
    arguments = dict(context=context(), health_source_id="u-1", observed_at_utc="2026-01-01T00:00:00Z",
                     values=dict(HEALTH_VALUES) if values is None else values)
    arguments.update(overrides)
    return mordaxe.prepare_uploader_health(**arguments)


def retry(**overrides):
    arguments = dict(
        context=context(), retry_source_id="rt-1", evaluation_source_id="ev-1", submission_lineage_id="s-1",
        product_type="signal", retry_count=3, reason_code="timeout", happened_at_utc="2026-01-01T00:00:00Z",
        era_number="7", exhausted=False,
    )
    arguments.update(overrides)
    return mordaxe.prepare_retry_event(**arguments)


SEARCH_VALUES = {
    "determinism_metadata": '{"seed": 5}',
    "seed": 5,
    "batch_size": 10,
    "process_count": "4",
    "candidate_count": 100.7,
    "generated_graph_count": 90,
    "unique_graph_count": 80,
    "duplicate_graph_count": 10,
    "unique_ratio": "0.5",
    "improvement_round_count": 2,
    "terminal_reason": "budget",
    "failure_count": 0,
    "elapsed_simulation_seconds": 12,
    "ignored": object(),
}


def search_run(values=None, **overrides):
    arguments = dict(context=context(), search_run_id="run-1", occurred_at_utc="2026-01-01T00:00:00Z",
                     values=dict(SEARCH_VALUES) if values is None else values)
    arguments.update(overrides)
    return mordaxe.prepare_search_run_completed(**arguments)


def typed(payload):
    return [(key, value, type(value)) for key, value in payload.items()]


# --- payloads, with exact key lists and value types -----------------------------------


def test_instance_registered_payload(recorder):
    registered(memory_capacity_class="large")
    assert typed(recorder.payload) == [
        ("created_at_utc", "2026-01-01T00:00:00Z", str),
        ("display_name", "box", str),
        ("os_family", "linux", str),
        ("os_version", "6.1", str),
        ("worker_version", "w1", str),
        ("cpu_architecture", "x86_64", str),
        ("logical_core_count", 8, int),
        ("memory_capacity_class", "large", str),
        ("runtime_container_class", None, type(None)),
    ]
    metadata = recorder.metadata
    assert metadata["event_type"] == "instance_registered"
    assert metadata["source_record_id"] == "inst-1"
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "instance_registered", "inst-1", "registration")
    assert list(metadata) == METADATA_KEYS


@pytest.mark.parametrize(
    "overrides,key,value",
    [
        ({"os_family": ""}, "os_family", "unknown"),
        ({"os_version": None}, "os_version", "unknown"),
        ({"worker_version": 0}, "worker_version", "unknown"),
        ({"os_version": 6}, "os_version", "6"),
        ({"cpu_architecture": ""}, "cpu_architecture", None),
        ({"cpu_architecture": None}, "cpu_architecture", None),
        ({"cpu_architecture": 0}, "cpu_architecture", "0"),
        ({"logical_core_count": 0}, "logical_core_count", 1),
        ({"logical_core_count": -4}, "logical_core_count", 1),
        ({"logical_core_count": "16"}, "logical_core_count", 16),
        ({"logical_core_count": 3.9}, "logical_core_count", 3),
        ({"logical_core_count": None}, "logical_core_count", None),
        ({"display_name": ""}, "display_name", ""),
        ({"display_name": None}, "display_name", None),
    ],
)
def test_instance_registered_edges(recorder, overrides, key, value):
    registered(**overrides)
    got = recorder.payload[key]
    assert got == value and type(got) is type(value)


def test_registrations_share_one_identifier(recorder):
    registered(os_version="6.1")
    first = recorder.metadata["event_id"]
    registered(os_version="6.2", display_name="other")
    assert recorder.metadata["event_id"] == first


@pytest.mark.parametrize(
    "overrides,payload,rev",
    [
        ({}, [("lifecycle_state", "running"), ("changed_at_utc", "2026-01-01T00:00:00Z"), ("restart_count", 2),
              ("reason_code", "boot")], "lifecycle:running"),
        ({"restart_count": -3, "reason_code": ""}, None, "lifecycle:running"),
        ({"lifecycle_state": 5, "reason_code": None}, None, "lifecycle:5"),
    ],
)
def test_worker_lifecycle(recorder, overrides, payload, rev):
    lifecycle(**overrides)
    if payload is not None:
        assert list(recorder.payload.items()) == payload
    if "restart_count" in overrides:
        assert recorder.payload["restart_count"] == 0
        assert recorder.payload["reason_code"] is None
    if overrides.get("lifecycle_state") == 5:
        assert recorder.payload["lifecycle_state"] == "5"
    metadata = recorder.metadata
    assert metadata["event_type"] == "worker_lifecycle_changed"
    assert metadata["source_record_type"] == "worker"
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "worker_lifecycle_changed", "w-1", rev)


@pytest.mark.parametrize(
    "overrides,event_type,keys,fifth,rev",
    [
        ({}, "data_ready", None, ("data_version", "unknown"), "ready::::2"),
        ({"ready": False, "transition_ordinal": 0}, "data_unavailable", None, ("reason_code", "unavailable"),
         "unavailable::::0"),
        ({"data_version": "v9", "reason_code": "late", "affected_product_type": "signal"}, "data_ready", None,
         ("data_version", "v9"), "ready:v9:late:signal:2"),
        ({"ready": "", "data_version": "v9", "reason_code": "gap", "transition_ordinal": "3"}, "data_unavailable",
         None, ("reason_code", "gap"), "unavailable:v9:gap::3"),
        ({"transition_ordinal": 2.0}, "data_ready", None, ("data_version", "unknown"), "ready::::2.0"),
    ],
)
def test_data_readiness(recorder, overrides, event_type, keys, fifth, rev):
    readiness(**overrides)
    payload = recorder.payload
    assert list(payload)[:4] == ["data_kind", "changed_at_utc", "affected_product_type", "transition_ordinal"]
    assert list(payload)[4:] == [fifth[0]] and payload[fifth[0]] == fifth[1]
    assert type(payload["transition_ordinal"]) is int
    assert recorder.metadata["event_type"] == event_type
    assert recorder.metadata["source_record_type"] == "data_readiness"
    assert recorder.metadata["event_id"] == expected_id(WALLET, "inst-1", event_type, "r-1", rev)


class CountedTruth:
    def __init__(self):
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        return True


def test_data_readiness_tests_ready_twice(recorder):
    ready = CountedTruth()
    readiness(ready=ready)
    assert ready.asked == 2


@pytest.mark.parametrize(
    "uptime,expected",
    [(-5, 0.0), (NAN, 0.0), (0, 0.0), (40000000, 31536000.0), (INF, 31536000.0), (12, 12.0), ("1.5", 1.5),
     (None, None)],
)
def test_heartbeat_uptime(recorder, uptime, expected):
    heartbeat(uptime_seconds=uptime, restart_count=-1)
    payload = recorder.payload
    assert list(payload) == ["heartbeat_at_utc", "worker_state", "restart_count", "uptime_seconds"]
    assert payload["restart_count"] == -1
    got = payload["uptime_seconds"]
    assert got == expected and type(got) is type(expected)
    assert recorder.metadata["event_id"] == expected_id(WALLET, "inst-1", "instance_heartbeat", "h-1", "minute")
    assert recorder.metadata["occurred_at_utc"] == "2026-01-01T00:01:00Z"


def test_uploader_health_payload(recorder):
    health()
    assert typed(recorder.payload) == [
        ("outbox_row_count", 3, int),
        ("outbox_byte_count", 4096, int),
        ("oldest_pending_age_seconds", 7.0, float),
        ("last_attempted_sequence", 11, int),
        ("last_acknowledged_sequence", 10, int),
        ("retry_state", "idle", str),
        ("quarantine_count", 0, int),
        ("paused", True, bool),
        ("last_success_at_utc", "2026-01-01T00:00:00Z", str),
        ("last_error_class", None, type(None)),
    ]
    assert recorder.metadata["event_id"] == expected_id(WALLET, "inst-1", "uploader_health", "u-1", "snapshot")


@pytest.mark.parametrize(
    "change,error",
    [
        ({"drop": "last_error_class"}, None),
        ({"drop": "paused"}, KeyError),
        ({"set": ("oldest_pending_age_seconds", None)}, TypeError),
        ({"set": ("outbox_row_count", "abc")}, ValueError),
    ],
)
def test_uploader_health_edges(recorder, change, error):
    values = dict(HEALTH_VALUES)
    if "drop" in change:
        del values[change["drop"]]
    else:
        values[change["set"][0]] = change["set"][1]
    if error is None:
        health(values)
        assert recorder.payload["last_error_class"] is None
        return
    with pytest.raises(error) as caught:
        health(values)
    if error is KeyError:
        assert caught.value.args == ("paused",)
    assert recorder.calls == []


def test_uploader_health_reads_other_mappings_through_their_own_access(recorder):
    class Values(UserDict):
        def get(self, key, default=None):
            return ("got", key)

    health(Values(HEALTH_VALUES))
    assert recorder.payload["last_error_class"] == ("got", "last_error_class")
    assert recorder.payload["outbox_row_count"] == 3


@pytest.mark.parametrize(
    "overrides,event_type,fifth,rev",
    [
        ({"exhausted": True}, "retry_exhausted", ("exhausted_at_utc", "2026-01-01T00:00:00Z"), "exhausted:3"),
        ({}, "retry_scheduled", ("retry_at_utc", "2026-01-01T00:00:00Z"), "scheduled:3"),
        ({"scheduled_for_utc": ""}, "retry_scheduled", ("retry_at_utc", "2026-01-01T00:00:00Z"), "scheduled:3"),
        ({"scheduled_for_utc": "2026-02-01T00:00:00Z", "retry_count": "4"}, "retry_scheduled",
         ("retry_at_utc", "2026-02-01T00:00:00Z"), "scheduled:4"),
    ],
)
def test_retry_event(recorder, overrides, event_type, fifth, rev):
    retry(**overrides)
    payload = recorder.payload
    assert list(payload) == ["retry_id", "retry_count", "reason_code", "product_type", fifth[0]]
    assert payload[fifth[0]] == fifth[1]
    assert type(payload["retry_count"]) is int
    metadata = recorder.metadata
    assert list(metadata) == METADATA_KEYS + ["evaluation_id", "submission_id", "era_number"]
    assert metadata["era_number"] == 7 and metadata["evaluation_id"] == "ev-1" and metadata["submission_id"] == "s-1"
    assert metadata["event_type"] == event_type and metadata["source_record_type"] == "submission_retry"
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", event_type, "rt-1", rev)


def test_retry_reason_none_becomes_text(recorder):
    retry(reason_code=None)
    assert recorder.payload["reason_code"] == "None"


# --- search run ----------------------------------------------------------------------------


def test_search_run_payload(recorder):
    search_run()
    assert typed(recorder.payload) == [
        ("batch_size", 10, int),
        ("process_count", 4, int),
        ("candidate_count", 100, int),
        ("generated_graph_count", 90, int),
        ("unique_graph_count", 80, int),
        ("duplicate_graph_count", 10, int),
        ("unique_ratio", 0.5, float),
        ("seed", 5, int),
        ("improvement_rounds", 2, int),
        ("terminal_reason", "budget", str),
        ("failure_count", 0, int),
        ("elapsed_simulation_seconds", 12.0, float),
        ("determinism_version", "search-run-determinism.v1", str),
        ("determinism_digest", hashlib.sha256(b'{"seed": 5}').hexdigest(), str),
    ]
    metadata = recorder.metadata
    assert list(metadata) == METADATA_KEYS + ["search_run_id"]
    assert metadata["event_id"] == expected_id(WALLET, "inst-1", "search_run_completed", "run-1", "terminal")
    assert metadata["source_record_type"] == "search_run"


@pytest.mark.parametrize(
    "change,expected",
    [
        ({"seed": 0}, ("seed", 0)),
        ({"seed": "42"}, ("seed", 42)),
        ({"determinism_metadata": ""}, ("determinism_digest", hashlib.sha256(b"").hexdigest())),
        ({"determinism_metadata": None}, ("determinism_digest", hashlib.sha256(b"None").hexdigest())),
        ({"unique_ratio": NAN}, ("unique_ratio", NAN)),
    ],
)
def test_search_run_values(recorder, change, expected):
    values = dict(SEARCH_VALUES)
    values.update(change)
    search_run(values)
    got = recorder.payload[expected[0]]
    assert got == expected[1] or (got != got and expected[1] != expected[1])


@pytest.mark.parametrize(
    "drop,change,error,text",
    [
        (["determinism_metadata", "seed"], {}, KeyError, "'determinism_metadata'"),
        (["seed"], {}, ValueError, "contributor search-run capture requires a deterministic seed"),
        ([], {"seed": None}, ValueError, "contributor search-run capture requires a deterministic seed"),
        (["seed", "batch_size"], {}, ValueError, "contributor search-run capture requires a deterministic seed"),
        (["improvement_round_count"], {"improvement_rounds": 2}, KeyError, "'improvement_round_count'"),
        ([], {"determinism_metadata": "\ud800", "seed": None}, UnicodeEncodeError, None),
        ([], {"batch_size": "abc", "process_count": None}, ValueError, None),
        ([], {"process_count": None, "unique_ratio": "x"}, TypeError, None),
    ],
)
def test_search_run_order_of_errors(recorder, drop, change, error, text):
    values = dict(SEARCH_VALUES)
    for key in drop:
        del values[key]
    values.update(change)
    with pytest.raises(error) as caught:
        search_run(values)
    if text is not None:
        assert str(caught.value) == text
    assert recorder.calls == []


def test_search_run_identity_ignores_counters(recorder):
    search_run()
    first = recorder.metadata["event_id"], dict(recorder.payload)
    values = dict(SEARCH_VALUES, batch_size=11)
    search_run(values)
    assert recorder.metadata["event_id"] == first[0]
    assert recorder.payload != first[1]


# --- every adapter ---------------------------------------------------------------------------

ADAPTERS = {
    "prepare_instance_registered": registered,
    "prepare_worker_lifecycle": lifecycle,
    "prepare_data_readiness": readiness,
    "prepare_instance_heartbeat": heartbeat,
    "prepare_uploader_health": health,
    "prepare_retry_event": retry,
    "prepare_search_run_completed": search_run,
}


test_positional_arguments_call_nothing, test_lineages_never_replace_metadata_keys = adapter_table_tests(ADAPTERS)


def test_adapters_end_to_end_with_the_real_preparation():
    for name, call in ADAPTERS.items():
        event = call()
        assert type(event) is halmory.PreparedContributorEvent, name
        assert event.event_id == event.metadata["event_id"]
        assert hashlib.sha256(event.final_envelope_bytes).hexdigest() == event.final_envelope_sha256


@pytest.mark.parametrize(
    "call,key,value",
    [
        (lambda: search_run(dict(SEARCH_VALUES, unique_ratio=NAN)), "unique_ratio", NAN),
        (lambda: search_run(dict(SEARCH_VALUES, unique_ratio="-inf")), "unique_ratio", -INF),
        (lambda: search_run(dict(SEARCH_VALUES, elapsed_simulation_seconds=INF)), "elapsed_simulation_seconds", INF),
        (lambda: registered(memory_capacity_class=INF), "memory_capacity_class", INF),
        (lambda: registered(display_name={"a"}), "display_name", {"a"}),
        (lambda: registered(display_name="\udc80"), "display_name", "\udc80"),
    ],
)
def test_material_canonical_json_cannot_carry_is_refused(passthrough, call, key, value):
    with pytest.raises((ValueError, TypeError, UnicodeEncodeError)):
        call()
    # The adapter handed the value on unchanged; the preparation refused it.
    got = passthrough.payload[key]
    assert got == value or (got != got and value != value)


# --- submission status vocabulary ------------------------------------------------------------

VOCABULARY = ["queued", "submitted", "pending", "accepted", "rejected", "failed", "cancelled"]


@pytest.mark.parametrize(
    "status,expected",
    [(word, word) for word in VOCABULARY]
    + [
        ("signal_is_validating", "pending"), ("x_os_validating", "pending"), ("_is_passed", "accepted"),
        ("strategy_os_passed", "accepted"), ("alpha_data_gap_held", "pending"), ("signal_found", "accepted"),
        ("signal_useful", "accepted"), ("strategy_found", "accepted"), ("strategy_useful", "accepted"),
        ("paid", "accepted"), ("signal_is_rejected", "rejected"), ("signal_not_useful", "rejected"),
        ("strategy_is_rejected", "rejected"), ("strategy_not_useful", "rejected"), ("x_os_failed", "failed"),
        ("a_server_side_error", "failed"), ("b_useful_transition_failed", "failed"),
        # the first matching rule wins
        ("passed_is_validating_os_failed", "failed"), ("x_is_passed_data_gap_held", "pending"),
    ],
)
def test_canonical_submission_status_maps(status, expected):
    got = mordaxe.canonical_submission_status(status)
    assert got == expected and type(got) is str
    assert mordaxe.canonical_submission_status(status=status) == expected


class Word:
    def __str__(self):
        return "accepted"

    def __repr__(self):
        return "Word()"


@pytest.mark.parametrize(
    "status,shown",
    [("Accepted", "'Accepted'"), (" queued", "' queued'"), ("queued\n", "'queued\\n'"), ("canceled", "'canceled'"),
     ("", "''"), ("PAID", "'PAID'"), (7, "7"), ("x_IS_passed", "'x_IS_passed'")],
)
def test_canonical_submission_status_refuses(status, shown):
    with pytest.raises(ValueError) as caught:
        mordaxe.canonical_submission_status(status)
    assert str(caught.value) == f"submission status {shown} has no contributor-event mapping"


def test_status_of_a_non_text_argument():
    assert mordaxe.canonical_submission_status(Word()) == "accepted"
    assert type(mordaxe.canonical_submission_status(Word())) is str


@pytest.mark.parametrize("status", ["accepted", "rejected", "failed", "cancelled"])
def test_terminal_status_returns_itself(status):
    assert mordaxe._terminal_submission_status(status) is status


@pytest.mark.parametrize("status,shown", [("queued", "'queued'"), ("submitted", "'submitted'"),
                                          ("pending", "'pending'"), (3, "3")])
def test_terminal_status_refuses(status, shown):
    with pytest.raises(ValueError) as caught:
        mordaxe._terminal_submission_status(status)
    assert str(caught.value) == f"nonterminal submission state {shown} cannot be finalized"
