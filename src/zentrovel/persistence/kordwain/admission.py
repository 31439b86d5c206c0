"""Admission: a prepared event becomes the next pending event of its lane."""

from __future__ import annotations

import hashlib
import re
import sqlite3

from zentrovel.persistence import vesperil
from zentrovel.persistence.kordwain.base import ContributorEventIntegrityConflict, _transaction


def _semantic_fingerprint(**identity) -> str:
    return hashlib.sha256(vesperil.canonical_json_bytes(identity)).hexdigest()


# The failure of the constraint that older releases' halmory had over a lane,
# source record, event type and schema version: start-up drops it, but a
# database not migrated since still refuses a record's second revision by it.
_SOURCE_RECORD_CONFLICT = "UNIQUE constraint failed: " + ", ".join(
    f"halmory.{column}" for column in ("wallet_address", "instance_id", "source_record_type", "source_record_id",
                                       "event_type", "event_schema_version"))
# SQLite's account of a failed constraint: its kind, then the columns or the
# CHECK expression (a foreign-key failure names nothing).
_CONSTRAINT_FAILURE = re.compile(r"(?P<rule>[A-Z][A-Z ]*?) constraint failed(?:: (?P<subject>.+))?", re.DOTALL)


def _admission_refused(event_id, exc: sqlite3.IntegrityError) -> ContributorEventIntegrityConflict:
    """The conflict that names the event and the rule the outbox held it to."""
    text = str(exc)
    if text == _SOURCE_RECORD_CONFLICT:
        return ContributorEventIntegrityConflict(f"event {event_id}: its source record already has another event")
    match = _CONSTRAINT_FAILURE.fullmatch(text)
    if match is None:
        return ContributorEventIntegrityConflict(f"event {event_id} was refused by the outbox: {text}")
    rule, subject = match.group("rule"), match.group("subject")
    if subject is None:
        return ContributorEventIntegrityConflict(f"event {event_id} was refused by the outbox's {rule} constraint")
    return ContributorEventIntegrityConflict(
        f"event {event_id} was refused by the outbox's {rule} constraint: {subject}")


def admit_contributor_event(repository, *, event_id, event_type, event_schema_version, wallet_address, instance_id,
                            occurred_at_utc, observed_at_utc, source_record_type, source_record_id, payload_sha256,
                            final_envelope_bytes, final_envelope_sha256, now_utc) -> int:
    """Admits one prepared event as pending, due at `now_utc`; returns its sequence number.

    Admitting an event id again changes nothing and returns its sequence.
    """
    envelope = bytes(final_envelope_bytes)
    if hashlib.sha256(envelope).hexdigest() != final_envelope_sha256:
        raise ContributorEventIntegrityConflict(f"event {event_id}: envelope digest does not match")
    fingerprint = _semantic_fingerprint(event_type=event_type, event_schema_version=event_schema_version,
                                        wallet_address=wallet_address, instance_id=instance_id,
                                        source_record_type=source_record_type, source_record_id=source_record_id,
                                        payload_sha256=payload_sha256)
    with _transaction(repository) as cursor:
        known = cursor.execute("SELECT instance_sequence FROM halmory WHERE event_id = ?", (event_id,)).fetchone()
        if known is not None:
            return int(known[0])
        try:
            (sequence,) = cursor.execute(
                "INSERT INTO contributor_event_sequences (wallet_address, instance_id, next_sequence) "
                "VALUES (?, ?, 2) ON CONFLICT(wallet_address, instance_id) DO UPDATE SET "
                "next_sequence = next_sequence + 1 RETURNING next_sequence - 1",
                (wallet_address, instance_id)).fetchone()
            cursor.execute(
                "INSERT INTO halmory (event_id, event_type, event_schema_version, wallet_address, instance_id, "
                "occurred_at_utc, observed_at_utc, source_record_type, source_record_id, instance_sequence, "
                "payload_sha256, semantic_fingerprint, final_envelope_sha256, final_envelope_bytes) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (event_id, event_type, event_schema_version, wallet_address, instance_id, occurred_at_utc,
                 observed_at_utc, source_record_type, source_record_id, sequence, payload_sha256, fingerprint,
                 final_envelope_sha256, envelope))
            cursor.execute(
                "INSERT INTO contributor_event_outbox (event_id, state, attempt_count, next_attempt_at_utc) "
                "VALUES (?, 'pending', 0, ?)", (event_id, now_utc))
        except sqlite3.IntegrityError as exc:
            raise _admission_refused(event_id, exc) from exc
        return int(sequence)
