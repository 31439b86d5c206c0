"""Loading, the vocabulary, event preparation, the binder's refusals and the live-capture question."""

from __future__ import annotations

import dataclasses
import hashlib
import inspect
import json
import subprocess
import sys
import textwrap
import uuid
from types import MappingProxyType

import pytest

from zentrovel.persistence import halmory, mordaxe

from .mordaxe_support import (
    METADATA_KEYS,
    UPPER_WALLET,
    WALLET,
    StubGate,
    context,
    expected_id,
    stub_delivery,
)

HALMORY_NAMES = [
    "_CANONICAL_STATISTIC_FIELDS",
    "_RETIRED_STATISTIC_REPLACEMENTS",
    "derive_submission_transition_id",
    "evaluation_event_schema_version",
    "prepare_contributor_event",
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


# --- loading ---------------------------------------------------------------------


def test_load_fails_without_the_event_module():
    result = run_python(
        """
        import sys
        sys.modules["zentrovel.persistence.halmory"] = None
        try:
            from zentrovel.persistence import mordaxe
        except ModuleNotFoundError as exc:
            print(type(exc).__name__, exc.name)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ModuleNotFoundError", "zentrovel.persistence.halmory"]


@pytest.mark.parametrize("missing", HALMORY_NAMES)
def test_load_fails_naming_each_missing_event_module_name(missing):
    result = run_python(
        f"""
        import sys, types
        from zentrovel.persistence import halmory
        fake = types.ModuleType("zentrovel.persistence.halmory")
        for name in {HALMORY_NAMES!r}:
            if name != {missing!r}:
                setattr(fake, name, getattr(halmory, name))
        sys.modules["zentrovel.persistence.halmory"] = fake
        try:
            from zentrovel.persistence import mordaxe
        except ImportError as exc:
            print(type(exc).__name__)
            print(exc)
        """
    )
    assert result.returncode == 0, result.stderr
    kind, message = result.stdout.splitlines()
    assert kind == "ImportError"
    assert message.startswith(f"cannot import name '{missing}' from 'zentrovel.persistence.halmory'")


def test_load_never_touches_the_delivery_module():
    result = run_python(
        """
        import sys
        sys.modules["zentrovel.persistence.dulvance"] = None
        from zentrovel.persistence import mordaxe
        print(mordaxe.stable_source_id("abc"))
        try:
            mordaxe.live_capture_enabled("/tmp", occurred_at_utc="2026-01-01T00:00:00Z")
        except ModuleNotFoundError as exc:
            print(type(exc).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["416c526e-edac-50dc-95d8-f729d7357a98", "ModuleNotFoundError"]
    fresh = run_python(
        """
        import sys
        from zentrovel.persistence import mordaxe
        print("zentrovel.persistence.dulvance" in sys.modules)
        """
    )
    assert fresh.stdout.split() == ["False"]


def test_event_module_names_are_the_objects_it_holds():
    for name in HALMORY_NAMES:
        assert getattr(mordaxe, name) is getattr(halmory, name)


# --- vocabulary ---------------------------------------------------------------------

EVENT_TABLE = [
    ("instance_registered", "instance"),
    ("instance_heartbeat", "instance"),
    ("worker_lifecycle_changed", "worker"),
    ("simulation_lifecycle_changed", "simulation"),
    ("simulation_completed", "simulation"),
    ("signal_evaluation_completed", "signal_evaluation"),
    ("strategy_evaluation_completed", "strategy_evaluation"),
    ("function_usage", "evaluation"),
    ("feature_usage", "evaluation"),
    ("submission_queued", "submission"),
    ("submission_attempted", "submission_attempt"),
    ("submission_status_changed", "submission"),
    ("submission_finalized", "submission"),
    ("retry_scheduled", "submission_retry"),
    ("retry_exhausted", "submission_retry"),
    ("search_run_completed", "search_run"),
    ("uploader_health", "uploader"),
    ("data_ready", "data_readiness"),
    ("data_unavailable", "data_readiness"),
]


def test_vocabulary_constants():
    assert mordaxe._EVENT_ID_NAMESPACE == uuid.UUID("708c0223-4a7d-4ffc-bb32-ad35b860b9f3")
    assert type(mordaxe._EVENT_ID_NAMESPACE) is uuid.UUID
    table = mordaxe._SOURCE_RECORD_TYPE_BY_EVENT
    assert type(table) is MappingProxyType
    assert list(table.items()) == EVENT_TABLE
    with pytest.raises(TypeError):
        table["x"] = "y"
    assert mordaxe.CONTRIBUTOR_SOURCE_EVENT_TYPES == frozenset(table)
    assert type(mordaxe.CONTRIBUTOR_SOURCE_EVENT_TYPES) is frozenset
    assert "instance" not in mordaxe.CONTRIBUTOR_SOURCE_EVENT_TYPES
    assert mordaxe._EVENT_SCHEMA_VERSION == 2
    assert mordaxe._TAXONOMY_VERSION == "zentrovel-contributor-taxonomy.v1"
    assert mordaxe._STATUS_VOCABULARY_VERSION == "zentrovel-contributor-status.v1"
    assert mordaxe._PRODUCER_VERSION == "zentrovel-library-contributor-capture.v2"
    ids = [
        mordaxe._UNATTRIBUTED_FUNCTION_FAMILY_ID,
        mordaxe._UNATTRIBUTED_FUNCTION_SUB_FAMILY_ID,
        mordaxe._UNATTRIBUTED_FEATURE_FAMILY_ID,
        mordaxe._UNATTRIBUTED_FEATURE_SUB_FAMILY_ID,
    ]
    assert ids == [
        f"zentrovel:taxonomy:v1:{kind}-{level}:unattributed"
        for kind in ("function", "feature")
        for level in ("family", "sub-family")
    ]
    sets = {
        "_LOCAL_SUMMARY_STATISTIC_IGNORES": {
            "passed", "rejection_reason", "failure_reason", "failure_detail", "stats_verdict",
            "correlation_verdict", "mi_verdict", "_threshold_checks", "_logs",
        },
        "_LOCAL_SUMMARY_STATISTIC_CAPTURE_FIELDS": {"_expression_elapsed_seconds", "_custom_stats"},
        "_EVALUATION_SUMMARY_STATISTIC_IGNORES": {"liquidity_metrics", "custom_stats"},
    }
    for name, members in sets.items():
        value = getattr(mordaxe, name)
        assert type(value) is frozenset and value == members
    retired = mordaxe._RETIRED_SUBMISSION_STATISTIC_REPLACEMENTS
    assert dict(retired) == {"is_sharpe": "sharpe", "returns": "annualized_returns"}
    with pytest.raises(TypeError):
        retired["x"] = "y"


# --- prepare_source_event -------------------------------------------------------------------


def prepare(**overrides):
    arguments = dict(
        context=context(),
        event_type="instance_registered",
        source_record_id="record-1",
        occurred_at_utc="2026-01-02T03:04:05Z",
        payload={"p": 1},
        semantic_revision="registration",
    )
    arguments.update(overrides)
    return mordaxe.prepare_source_event(**arguments)


def test_prepare_source_event_metadata(recorder):
    payload = {"any": object()}
    result = prepare(context=context(UPPER_WALLET, "inst-9", ""), payload=payload, source_record_id=17)
    assert result == ("prepared", 1)
    args, kwargs = recorder.calls[0]
    assert args == () and list(kwargs) == ["metadata", "payload"]
    assert kwargs["payload"] is payload
    metadata = kwargs["metadata"]
    assert type(metadata) is dict and list(metadata) == METADATA_KEYS
    wallet = UPPER_WALLET.lower()
    assert metadata == {
        "event_id": expected_id(wallet, "inst-9", "instance_registered", 17, "registration"),
        "event_type": "instance_registered",
        "event_schema_version": "contributor_event.instance_registered.v2",
        "wallet_address": wallet,
        "instance_id": "inst-9",
        "occurred_at_utc": "2026-01-02T03:04:05Z",
        "observed_at_utc": "2026-01-02T03:04:05Z",
        "source_record_type": "instance",
        "source_record_id": "17",
        "taxonomy_version": "zentrovel-contributor-taxonomy.v1",
        "status_vocabulary_version": "zentrovel-contributor-status.v1",
        "library_version": "unknown",
        "producer_version": "zentrovel-library-contributor-capture.v2",
    }
    # The same fact under the caller's lower-case wallet is the same event.
    prepare(context=context(wallet, "inst-9", "4.5"), source_record_id="17")
    assert recorder.metadata["event_id"] == metadata["event_id"]
    assert recorder.metadata["library_version"] == "4.5"


def test_prepare_source_event_schema_version(recorder):
    prepare(event_type="submission_queued", event_schema_version=3)
    assert recorder.metadata["event_schema_version"] == "contributor_event.submission_queued.v3"
    assert recorder.metadata["source_record_type"] == "submission"
    # As an f-string formats them, also after the default's text was made.
    for version in (2, 2.0, True, 10**20, 2, None):
        prepare(event_type="data_ready", event_schema_version=version)
        assert recorder.metadata["event_schema_version"] == f"contributor_event.data_ready.v{version}"
    signature = inspect.signature(mordaxe.prepare_source_event)
    assert str(signature) == (
        "(*, context, event_type, source_record_id, occurred_at_utc, payload, semantic_revision, "
        "lineage=None, event_schema_version=2)"
    )


@pytest.mark.parametrize(
    "lineage,keys,replaced",
    [
        (None, METADATA_KEYS, {}),
        ({}, METADATA_KEYS, {}),
        ({"evaluation_id": "e", "era_number": 4}, METADATA_KEYS + ["evaluation_id", "era_number"], {}),
        ({"event_id": "mine"}, METADATA_KEYS, {"event_id": "mine"}),
        ({"z": 1, "instance_id": "other"}, METADATA_KEYS + ["z"], {"instance_id": "other"}),
        (MappingProxyType({"k": "v"}), METADATA_KEYS + ["k"], {}),
        ([("pair", 2)], METADATA_KEYS + ["pair"], {}),  # as dict.update takes pairs
    ],
)
def test_prepare_source_event_lineage_positions(recorder, lineage, keys, replaced):
    prepare(lineage=lineage)
    metadata = recorder.metadata
    assert list(metadata) == keys
    for key, value in replaced.items():
        assert metadata[key] == value
    if not replaced:
        assert metadata["event_id"] == expected_id(WALLET, "inst-1", "instance_registered", "record-1", "registration")


def test_prepare_source_event_unknown_event_type(recorder):
    with pytest.raises(ValueError) as caught:
        prepare(event_type="foo")
    assert str(caught.value) == "event type 'foo' has no local-source adapter"
    assert isinstance(caught.value.__cause__, KeyError)
    assert caught.value.__context__ is caught.value.__cause__
    with pytest.raises(ValueError, match=r"^event type 'instance' has no local-source adapter$"):
        prepare(event_type="instance")
    # Only a failed lookup becomes the refusal.
    with pytest.raises(TypeError, match="unhashable"):
        prepare(event_type=["instance_registered"])
    assert recorder.calls == []


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def test_prepare_source_event_identifier_comes_first(recorder):
    with pytest.raises(RuntimeError, match="no text"):
        prepare(event_type="foo", source_record_id=Unprintable())
    with pytest.raises(AttributeError):
        prepare(context=object())
    assert recorder.calls == []


def test_prepare_source_event_passes_refusals_of_the_preparation(monkeypatch):
    failure = LookupError("refused")

    def refuse(**kwargs):
        raise failure

    monkeypatch.setattr(mordaxe, "prepare_contributor_event", refuse)
    with pytest.raises(LookupError) as caught:
        prepare()
    assert caught.value is failure


def test_prepare_source_event_with_the_real_preparation():
    ctx = context()
    payload = {"b": 1.5, "a": "é"}
    event = prepare(context=ctx, payload=payload, lineage={"evaluation_id": "e-1"})
    assert type(event) is halmory.PreparedContributorEvent
    assert event.payload is payload
    assert event.event_id == event.metadata["event_id"]
    assert list(event.metadata) == METADATA_KEYS + ["evaluation_id"]
    envelope = json.loads(event.final_envelope_bytes)
    assert envelope == {"metadata": event.metadata, "payload": payload}
    with pytest.raises(ValueError, match="Out of range float"):
        prepare(payload={"x": float("nan")})


# --- the binder ------------------------------------------------------------------------

# Every operation of the module, public and private.
OPERATIONS = sorted(
    name for name, value in vars(mordaxe).items()
    if callable(value) and not isinstance(value, type) and getattr(value, "__module__", None) == mordaxe.__name__
)

WRONG_CALLS = [((), {}), ((1,), {}), ((1, 2), {}), ((), {"unexpected": 1}), ((), {"context": 1, "nope": 2})]


def dummy_def(name):
    fn = getattr(mordaxe, name)
    signature = inspect.signature(fn)
    plain = signature.replace(
        parameters=[p.replace(annotation=inspect.Parameter.empty) for p in signature.parameters.values()],
        return_annotation=inspect.Signature.empty,
    )
    namespace = {"None": None, "frozenset": frozenset, "False": False}
    exec(f"def {name}{plain}: pass", namespace)
    return namespace[name]


@pytest.mark.parametrize("name", OPERATIONS)
def test_binder_messages_equal_a_def(name):
    assert len(OPERATIONS) == 36
    reference = dummy_def(name)
    native = getattr(mordaxe, name)
    for args, kwargs in WRONG_CALLS:
        try:
            reference(*args, **kwargs)
        except TypeError as exc:
            expected = str(exc)
        else:
            continue
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == expected, (args, kwargs)


def test_status_vocabulary_signatures():
    assert str(inspect.signature(mordaxe.canonical_submission_status)) == "(status: str) -> str"
    assert str(inspect.signature(mordaxe._terminal_submission_status)) == "(status: str) -> str"


# --- live capture --------------------------------------------------------------------------


@pytest.mark.parametrize("answer,expected", [(True, True), (0, False), ("x", True), (None, False)])
def test_live_capture_asks_the_gate(monkeypatch, answer, expected):
    gate = StubGate(answer)
    delivery = stub_delivery(monkeypatch, gate)
    got = mordaxe.live_capture_enabled("/data", occurred_at_utc="2026-01-01T00:00:00Z")
    assert got is expected
    assert delivery.calls == [(("/data",), {})]
    assert gate.asked == [{"occurred_at_utc": "2026-01-01T00:00:00Z"}]


def test_live_capture_without_an_approval_is_false(monkeypatch):
    delivery = stub_delivery(monkeypatch, None)
    assert mordaxe.live_capture_enabled(data_dir="/d", occurred_at_utc="not even read") is False
    assert delivery.calls == [(("/d",), {})]


def test_live_capture_passes_errors_unchanged(monkeypatch):
    failure = ValueError("not canonical")
    stub_delivery(monkeypatch, StubGate(failure))
    with pytest.raises(ValueError) as caught:
        mordaxe.live_capture_enabled("/d", occurred_at_utc="x")
    assert caught.value is failure


def test_live_capture_resolves_the_loader_on_every_call(monkeypatch):
    stub_delivery(monkeypatch, StubGate(True))
    assert mordaxe.live_capture_enabled("/d", occurred_at_utc="t") is True
    second = stub_delivery(monkeypatch, StubGate(False))
    assert mordaxe.live_capture_enabled("/d", occurred_at_utc="t") is False
    assert len(second.calls) == 1
    del second.quenlow_gate
    with pytest.raises(ImportError, match="cannot import name 'quenlow_gate'"):
        mordaxe.live_capture_enabled("/d", occurred_at_utc="t")
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        mordaxe.live_capture_enabled("/d", "t")


def test_live_capture_against_the_real_gate(monkeypatch, tmp_path):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    from zentrovel.distribution import tembrisk
    from zentrovel.persistence import quenlow

    from .test_quenlow_approval import b64url, base_claims, raw_public, sign

    key = Ed25519PrivateKey.generate()
    monkeypatch.setattr(quenlow, "RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL", b64url(raw_public(key)))
    claims = base_claims()
    empty = tmp_path / "empty"
    empty.mkdir()
    assert mordaxe.live_capture_enabled(str(empty), occurred_at_utc="2026-05-01T00:00:00Z") is False

    data = tmp_path / "data"
    data.mkdir()
    (data / "b2-consent-approval.json").write_text(json.dumps(sign(claims, key)))
    effective = claims["effective_at_utc"]
    assert mordaxe.live_capture_enabled(str(data), occurred_at_utc="2026-04-27T12:34:55Z") is False
    assert mordaxe.live_capture_enabled(str(data), occurred_at_utc=effective) is True
    assert mordaxe.live_capture_enabled(str(data), occurred_at_utc="2026-06-01T00:00:00.250000Z") is True
    with pytest.raises(quenlow.ContributorStatsConsentError):
        mordaxe.live_capture_enabled(str(data), occurred_at_utc="2026-06-01 00:00:00")
    tembrisk.save_rotation_settings(str(data), contributor_stats_upload_opt_out=True)
    assert mordaxe.live_capture_enabled(str(data), occurred_at_utc="2026-06-01T00:00:00Z") is False
    # Opted out, the time is not examined.
    assert mordaxe.live_capture_enabled(str(data), occurred_at_utc="2026-06-01 00:00:00") is False


# --- the event module ------------------------------------------------------------------


def test_event_module_refusals():
    metadata = {key: "x" for key in METADATA_KEYS}
    with pytest.raises(TypeError):
        halmory.prepare_contributor_event(metadata=[], payload={})
    with pytest.raises(TypeError):
        halmory.prepare_contributor_event(metadata=metadata, payload="text")
    for key in METADATA_KEYS:
        partial = dict(metadata)
        del partial[key]
        with pytest.raises(ValueError, match=repr(key)):
            halmory.prepare_contributor_event(metadata=partial, payload={})
    event = halmory.prepare_contributor_event(metadata=metadata, payload={"a": [1, 2]})
    assert event.payload_sha256 == hashlib.sha256(b'{"a":[1,2]}').hexdigest()
    with pytest.raises(dataclasses.FrozenInstanceError):
        event.event_id = "y"


def test_event_module_transition_identifier_and_schema_version():
    arguments = dict(wallet_address=WALLET, instance_id="i", submission_id=5, transition_ordinal=2,
                     prior_status=None, status="accepted")
    name = "\x1f".join(["submission_transition", WALLET, "i", "5", "2", "", "accepted"])
    assert halmory.derive_submission_transition_id(**arguments) == str(uuid.uuid5(mordaxe._EVENT_ID_NAMESPACE, name))
    assert halmory.derive_submission_transition_id(**arguments) == halmory.derive_submission_transition_id(**arguments)
    assert halmory.evaluation_event_schema_version(market_id=1, era_number=2, era_config_version=None) == 2
    assert halmory.evaluation_event_schema_version(market_id=None, era_number=None, era_config_version="c1") == 3
    assert halmory._CANONICAL_STATISTIC_FIELDS[:2] == ("sharpe", "annualized_returns")
    assert len(halmory._CANONICAL_STATISTIC_FIELDS) == 16
    assert halmory._RETIRED_STATISTIC_REPLACEMENTS.get("is_sharpe") == "sharpe"
    assert halmory._RETIRED_STATISTIC_REPLACEMENTS.get("sharpe") is None
    with pytest.raises(TypeError):
        halmory._RETIRED_STATISTIC_REPLACEMENTS["x"] = "y"
