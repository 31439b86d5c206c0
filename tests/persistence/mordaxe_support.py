"""Shared pieces of the capture-module tests: contexts, recorders, oracles."""

from __future__ import annotations

import hashlib
import types
import uuid

import pytest

from zentrovel.persistence import halmory, mordaxe, vesperil

WALLET = "0x" + "ab" * 20
UPPER_WALLET = "0X" + "AB" * 20
NAMESPACE = uuid.UUID("708c0223-4a7d-4ffc-bb32-ad35b860b9f3")

METADATA_KEYS = [
    "event_id",
    "event_type",
    "event_schema_version",
    "wallet_address",
    "instance_id",
    "occurred_at_utc",
    "observed_at_utc",
    "source_record_type",
    "source_record_id",
    "taxonomy_version",
    "status_vocabulary_version",
    "library_version",
    "producer_version",
]


def context(wallet=WALLET, instance="inst-1", library="1.2.3"):
    return mordaxe.ContributorSourceContext(wallet, instance, library)


def expected_id(*parts) -> str:
    """The oracle of stable identifiers."""
    return str(uuid.uuid5(NAMESPACE, "\x1f".join(str(p) for p in parts)))


def graph_oracle(graph) -> str:
    """The digest of the graph's canonical JSON, as the envelopes write it."""
    return hashlib.sha256(vesperil.canonical_json_bytes(graph)).hexdigest()


def outcome(fn, *args, **kwargs):
    """The result, or the exception's class and text."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the class is what is compared
        return ("raised", type(exc), str(exc))


class Recorder:
    """Stands in for the event preparation: records each call and returns a marker."""

    def __init__(self, passthrough=False):
        self.calls = []
        self.passthrough = passthrough

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.passthrough:
            return halmory.prepare_contributor_event(*args, **kwargs)
        return ("prepared", len(self.calls))

    @property
    def metadata(self):
        return self.calls[-1][1]["metadata"]

    @property
    def payload(self):
        return self.calls[-1][1]["payload"]


class StubGate:
    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def live_capture_enabled(self, **kwargs):
        self.asked.append(kwargs)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def stub_delivery(monkeypatch, gate):
    """Puts a fake delivery module in place whose gate loader records its calls."""
    module = types.ModuleType("zentrovel.persistence.dulvance")
    module.calls = []

    def quenlow_gate(*args, **kwargs):
        module.calls.append((args, kwargs))
        return gate

    module.quenlow_gate = quenlow_gate
    monkeypatch.setitem(__import__("sys").modules, "zentrovel.persistence.dulvance", module)
    return module


def assert_fixed_metadata(metadata, wallet=WALLET, instance="inst-1", library="1.2.3"):
    """The thirteen keys hold what event preparation derives: no lineage replaced one."""
    event_type = metadata["event_type"]
    assert list(metadata)[:13] == METADATA_KEYS
    assert metadata["event_schema_version"].startswith(f"contributor_event.{event_type}.v")
    assert metadata["wallet_address"] == wallet.lower() and metadata["instance_id"] == instance
    assert metadata["observed_at_utc"] == metadata["occurred_at_utc"]
    assert metadata["source_record_type"] == mordaxe._SOURCE_RECORD_TYPE_BY_EVENT[event_type]
    assert metadata["taxonomy_version"] == "zentrovel-contributor-taxonomy.v1"
    assert metadata["status_vocabulary_version"] == "zentrovel-contributor-status.v1"
    assert metadata["library_version"] == library
    assert metadata["producer_version"] == "zentrovel-library-contributor-capture.v2"
    assert str(uuid.UUID(metadata["event_id"])) == metadata["event_id"]
    assert not set(list(metadata)[13:]) & set(METADATA_KEYS)


def adapter_table_tests(adapters):
    """The two tests every table of adapters shares (`adapters` maps each
    adapter's name to a call of it with valid arguments), for a test module
    to bind at its top level."""

    @pytest.mark.parametrize("name", sorted(adapters))
    def test_positional_arguments_call_nothing(recorder, name):
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1"):
            getattr(mordaxe, name)(context())
        assert recorder.calls == []

    @pytest.mark.parametrize("name", sorted(adapters))
    def test_lineages_never_replace_metadata_keys(recorder, name):
        adapters[name]()
        first = list(recorder.calls)
        for _, kwargs in first:
            assert_fixed_metadata(kwargs["metadata"])
            assert kwargs["metadata"]["event_type"] in mordaxe.CONTRIBUTOR_SOURCE_EVENT_TYPES
        # Repeated calls give equal material.
        adapters[name]()
        assert recorder.calls[len(first):] == first

    return test_positional_arguments_call_nothing, test_lineages_never_replace_metadata_keys
