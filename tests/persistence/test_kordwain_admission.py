"""Admission of prepared events to the outbox on a real store: every revision
of one source record that the adapters make, and refusals that name the
event and the rule the outbox held it to."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.local_server import store as store_module
from zentrovel.persistence import kordwain

from .test_mordaxe_adapters import lifecycle, readiness, retry
from .test_mordaxe_products import finalized, sim_lifecycle, sim_terminal
from .test_pellarin_event_revisions import OLDER_HALMORY, _older_schema

T0 = "2026-01-01T00:00:00.000000Z"

# Each adapter's revisions of one source record: one event per state, status,
# transition ordinal or count.
REVISIONS = {
    "worker lifecycle": lambda: [lifecycle(lifecycle_state=s) for s in ("starting", "running", "stopped")],
    "data readiness": lambda: [readiness(transition_ordinal=n) for n in (1, 2, 3)],
    "retry": lambda: [retry(retry_count=n) for n in (1, 2, 3)],
    "simulation lifecycle": lambda: [sim_lifecycle(lifecycle_state=s) for s in ("queued", "running", "failed")],
    "simulation terminal": lambda: [sim_terminal(terminal_status=s) for s in ("failed", "completed")],
    "submission finalized": lambda: [finalized(status=s) for s in ("x_os_failed", "x_os_passed")],
}


def admit(store, event, **overrides):
    metadata = event.metadata
    arguments = dict(
        event_id=event.event_id, event_type=metadata["event_type"],
        event_schema_version=metadata["event_schema_version"], wallet_address=metadata["wallet_address"],
        instance_id=metadata["instance_id"], occurred_at_utc=metadata["occurred_at_utc"],
        observed_at_utc=metadata["observed_at_utc"], source_record_type=metadata["source_record_type"],
        source_record_id=metadata["source_record_id"], payload_sha256=event.payload_sha256,
        final_envelope_bytes=event.final_envelope_bytes, final_envelope_sha256=event.final_envelope_sha256,
        now_utc=T0)
    arguments.update(overrides)
    return kordwain.admit_contributor_event(store, **arguments)


def stored(store):
    with store.transaction() as cur:
        return cur.execute(
            "SELECT h.event_id, h.instance_sequence, h.payload_sha256, h.final_envelope_sha256, "
            "h.final_envelope_bytes, o.state FROM halmory AS h JOIN contributor_event_outbox AS o "
            "ON o.event_id = h.event_id ORDER BY h.instance_sequence").fetchall()


@pytest.mark.parametrize("adapter", sorted(REVISIONS))
def test_every_revision_of_one_record_is_admitted_byte_exact(migrated_store, adapter):
    events = REVISIONS[adapter]()
    # One record, event type and schema version; one event id per revision.
    assert len({(e.metadata["source_record_type"], e.metadata["source_record_id"], e.metadata["event_type"],
                 e.metadata["event_schema_version"]) for e in events}) == 1
    assert len({e.event_id for e in events}) == len(events)

    assert [admit(migrated_store, e) for e in events] == list(range(1, len(events) + 1))
    assert [admit(migrated_store, e) for e in events] == list(range(1, len(events) + 1))  # again: no change
    assert stored(migrated_store) == [
        (e.event_id, n, e.payload_sha256, e.final_envelope_sha256, e.final_envelope_bytes, "pending")
        for n, e in enumerate(events, start=1)]


def _refusal(store, **overrides):
    with pytest.raises(kordwain.ContributorEventIntegrityConflict) as caught:
        admit(store, lifecycle(), **overrides)
    assert isinstance(caught.value.__cause__, sqlite3.IntegrityError)
    return str(caught.value)


@pytest.mark.parametrize(
    "overrides,rule",
    [
        ({"occurred_at_utc": None}, "NOT NULL constraint: halmory.occurred_at_utc"),
        ({"source_record_id": None}, "NOT NULL constraint: halmory.source_record_id"),
        ({"instance_id": None}, "NOT NULL constraint: contributor_event_sequences.instance_id"),
    ],
)
def test_a_refused_column_is_named(migrated_store, overrides, rule):
    event_id = lifecycle().event_id
    assert _refusal(migrated_store, **overrides) == f"event {event_id} was refused by the outbox's {rule}"
    assert stored(migrated_store) == []


def test_a_refused_lane_sequence_names_its_constraint(migrated_store):
    admit(migrated_store, lifecycle(lifecycle_state="starting"))
    with migrated_store.transaction() as cur:
        cur.execute("UPDATE contributor_event_sequences SET next_sequence = 1")
    event_id = lifecycle().event_id
    assert _refusal(migrated_store) == (
        f"event {event_id} was refused by the outbox's UNIQUE constraint: "
        "halmory.wallet_address, halmory.instance_id, halmory.instance_sequence")
    assert len(stored(migrated_store)) == 1


def test_a_check_names_its_expression(migrated_store):
    with migrated_store.transaction() as cur:
        cur.execute("CREATE TABLE audit (seen TEXT CHECK(seen != 'running'))")
        cur.execute("CREATE TRIGGER halmory_audit AFTER INSERT ON halmory BEGIN "
                    "INSERT INTO audit VALUES (json_extract(NEW.final_envelope_bytes, '$.payload.lifecycle_state')); "
                    "END")
    event_id = lifecycle().event_id
    assert _refusal(migrated_store) == (
        f"event {event_id} was refused by the outbox's CHECK constraint: seen != 'running'")


def test_the_older_constraint_keeps_its_message(tmp_path):
    """A database no start-up has migrated yet still refuses a second revision."""
    conn = sqlite3.connect(tmp_path / "tracking.sqlite3")
    _older_schema(conn, "sqlite", OLDER_HALMORY)
    conn.close()
    store = store_module.Store(tmp_path / "tracking.sqlite3")
    try:
        first, second = REVISIONS["worker lifecycle"]()[:2]
        admit(store, first)
        with pytest.raises(kordwain.ContributorEventIntegrityConflict) as caught:
            admit(store, second)
        assert str(caught.value) == f"event {second.event_id}: its source record already has another event"
        assert isinstance(caught.value.__cause__, sqlite3.IntegrityError)
        assert [row[0] for row in stored(store)] == [first.event_id]
    finally:
        store.close()
