"""The outbox's receipt-trust store and its errors.

Receipt-trust manifests are root-signed key lists with which rejection
receipts of delivered events are verified. A manifest's bytes are exactly
``vesperil.canonical_json_bytes`` of one object::

    {"keys": [{"algorithm": "ed25519", "key_id": ..., "not_after_utc": ...,
               "not_before_utc": ..., "public_key_b64url": ..., "state": ...}, ...],
     "manifest_version": n,
     "previous_manifest_sha256": null or the SHA-256 of version n - 1's bytes}

and its root signature is Ed25519 by the release-pinned root key over
``MANIFEST_SIGNATURE_DOMAIN``, one NUL byte and the manifest bytes. Versions
form a chain: each one names the digest of the one before it. Nothing that
does not verify is ever stored.

Every operation works on the store's database through
``repository.transaction()`` (an immediate transaction on a pooled
connection of its own); lease renewals and delivery bookkeeping use the
store's ``bookkeeping_transaction()`` where it has one (see `_transaction`).
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import threading
import weakref
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from zentrovel.persistence import vesperil

MANIFEST_SIGNATURE_DOMAIN = b"zentrovel:contributor-receipt-trust-manifest:v1"

_MANIFEST_MEMBERS = frozenset({"manifest_version", "previous_manifest_sha256", "keys"})
_KEY_MEMBERS = frozenset({"key_id", "algorithm", "state", "public_key_b64url", "not_before_utc", "not_after_utc"})
_KEY_STATES = frozenset({"active", "retired", "revoked"})
_HEX = frozenset("0123456789abcdef")


class ContributorEventIntegrityConflict(RuntimeError):
    """Raised when stored outbox state contradicts what an operation expects."""


class RejectionProofVerificationError(ValueError):
    """Raised when a rejection proof or the stored trust chain does not verify."""


class RejectionTrustManifestError(ValueError):
    """Raised when a receipt-trust manifest cannot be installed or trust is unhealthy."""


# One write transaction of this process at a time on each store: a thread
# waiting here is woken as soon as the one before it commits, where SQLite's
# busy handler would poll the file lock with sleeps of up to 100 ms.
_writers_lock = threading.Lock()
_writers = weakref.WeakKeyDictionary()


@contextlib.contextmanager
def _transaction(repository, *, bookkeeping=False):
    """A write transaction of the repository, one of this process at a time.

    Admissions and trust installs commit durably. Lease renewals and the
    bookkeeping of claims, attempts and statuses run `bookkeeping=True`: on a
    store that offers `bookkeeping_transaction` they commit on connections of
    their own without waiting for the disk. A machine crash can then undo
    the latest of those commits, but none made before a durable commit (the
    write-ahead log is replayed in commit order up to its first lost frame),
    so what it costs is claiming, sending or asking again about events that
    the service takes again idempotently by their ids.
    """
    with _writers_lock:
        try:
            lock = _writers.setdefault(repository, threading.RLock())
        except TypeError:
            lock = contextlib.nullcontext()  # a repository that cannot be referenced weakly
    begin = getattr(repository, "bookkeeping_transaction", None) if bookkeeping else None
    with lock, (repository.transaction if begin is None else begin)() as cursor:
        yield cursor


def _root_key() -> Ed25519PublicKey:
    # Read at every call: the release pins it, tests swap it.
    raw = vesperil.decode_b64url(vesperil.RELEASE_PINNED_RECEIPT_ROOT_PUBLIC_KEY_B64URL, "receipt trust root key")
    return Ed25519PublicKey.from_public_bytes(raw)


def _signature_verifies(manifest_bytes: bytes, signature: bytes) -> bool:
    try:
        _root_key().verify(bytes(signature), MANIFEST_SIGNATURE_DOMAIN + b"\x00" + bytes(manifest_bytes))
    except InvalidSignature:
        return False
    return True


def _is_digest(value: Any) -> bool:
    return isinstance(value, str) and len(value) == 64 and set(value) <= _HEX


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _parse_manifest(canonical_manifest_bytes: Any) -> tuple[dict, list[tuple]]:
    """The manifest object and its key rows, or RejectionTrustManifestError."""
    if not isinstance(canonical_manifest_bytes, (bytes, bytearray, memoryview)):
        raise RejectionTrustManifestError("receipt trust manifest must be bytes")
    data = bytes(canonical_manifest_bytes)
    try:
        document = vesperil.strict_json_object(data)
    except vesperil.ReceiptTrustValidationError as exc:
        raise RejectionTrustManifestError("receipt trust manifest is not one strict JSON object") from exc
    try:
        canonical = vesperil.canonical_json_bytes(document)
    except ValueError as exc:
        raise RejectionTrustManifestError("receipt trust manifest is not canonical JSON") from exc
    if canonical != data:
        raise RejectionTrustManifestError("receipt trust manifest is not canonical JSON")
    if set(document) != _MANIFEST_MEMBERS:
        raise RejectionTrustManifestError("receipt trust manifest members are invalid")
    version = document["manifest_version"]
    if not _is_count(version) or version < 1:
        raise RejectionTrustManifestError("receipt trust manifest version is invalid")
    previous = document["previous_manifest_sha256"]
    if (version == 1 and previous is not None) or (version > 1 and not _is_digest(previous)):
        raise RejectionTrustManifestError("receipt trust manifest previous digest is invalid")
    keys = document["keys"]
    if not isinstance(keys, list) or not keys:
        raise RejectionTrustManifestError("receipt trust manifest keys are invalid")
    rows = []
    seen = set()
    for key in keys:
        if not isinstance(key, dict) or set(key) != _KEY_MEMBERS:
            raise RejectionTrustManifestError("receipt trust manifest key members are invalid")
        key_id = key["key_id"]
        if not isinstance(key_id, str) or not key_id or key_id in seen:
            raise RejectionTrustManifestError("receipt trust manifest key ids must be distinct text")
        seen.add(key_id)
        if key["algorithm"] != "ed25519":
            raise RejectionTrustManifestError("receipt trust manifest key algorithm is unsupported")
        if key["state"] not in _KEY_STATES:
            raise RejectionTrustManifestError("receipt trust manifest key state is invalid")
        try:
            public_key = vesperil.decode_b64url(key["public_key_b64url"], "receipt trust public key")
        except vesperil.ReceiptTrustValidationError as exc:
            raise RejectionTrustManifestError("receipt trust manifest public key is invalid") from exc
        if len(public_key) != 32:
            raise RejectionTrustManifestError("receipt trust manifest public key is invalid")
        for bound in ("not_before_utc", "not_after_utc"):
            if not isinstance(key[bound], str):
                raise RejectionTrustManifestError(f"receipt trust manifest key {bound} is invalid")
        rows.append((version, key_id, "ed25519", key["state"], public_key, key["not_before_utc"],
                     key["not_after_utc"]))
    return document, rows


class ReceiptTrustStore:
    """The installed receipt-trust manifests of one store."""

    def __init__(self, *, repository) -> None:
        self._repository = repository

    @staticmethod
    def _newest(cursor):
        return cursor.execute(
            "SELECT manifest_version, manifest_sha256, canonical_manifest_bytes, root_signature "
            "FROM contributor_receipt_trust_manifests ORDER BY manifest_version DESC LIMIT 1").fetchone()

    @staticmethod
    def _newest_verifies(row) -> bool:
        _, digest, manifest_bytes, signature = row
        return hashlib.sha256(bytes(manifest_bytes)).hexdigest() == digest and _signature_verifies(
            manifest_bytes, signature)

    def latest_manifest_version(self) -> int:
        """The highest installed version, 0 when none; the newest manifest is verified again."""
        with _transaction(self._repository) as cursor:
            row = self._newest(cursor)
        if row is None:
            return 0
        if not self._newest_verifies(row):
            raise RejectionProofVerificationError("installed receipt trust manifest no longer verifies")
        return int(row[0])

    def install_manifest(self, *, canonical_manifest_bytes, root_signature) -> None:
        """Verifies and installs the next manifest of the chain (the installed one again is a no-op)."""
        document, key_rows = _parse_manifest(canonical_manifest_bytes)
        data = bytes(canonical_manifest_bytes)
        if not isinstance(root_signature, (bytes, bytearray, memoryview)) or not _signature_verifies(
                data, root_signature):
            raise RejectionTrustManifestError("receipt trust manifest root signature does not verify")
        version = document["manifest_version"]
        previous = document["previous_manifest_sha256"]
        digest = hashlib.sha256(data).hexdigest()
        with _transaction(self._repository) as cursor:
            newest = self._newest(cursor)
            latest = 0 if newest is None else int(newest[0])
            if version == 1 and newest is not None and not self._newest_verifies(newest):
                # The stored chain no longer verifies: it is replaced from version 1.
                cursor.execute("DELETE FROM contributor_receipt_trust_keys")
                cursor.execute("DELETE FROM contributor_receipt_trust_manifests")
            elif newest is not None and version == latest:
                if bytes(newest[2]) == data:
                    return
                raise RejectionTrustManifestError("receipt trust manifest differs from the installed version")
            elif version != latest + 1:
                raise RejectionTrustManifestError(
                    f"receipt trust manifest version {version} does not follow installed version {latest}")
            elif version > 1 and previous != newest[1]:
                raise RejectionTrustManifestError("receipt trust manifest does not follow the installed chain")
            cursor.execute(
                "INSERT INTO contributor_receipt_trust_manifests (manifest_version, previous_manifest_sha256, "
                "manifest_sha256, canonical_manifest_bytes, root_signature) VALUES (?, ?, ?, ?, ?)",
                (version, previous, digest, data, bytes(root_signature)))
            cursor.executemany(
                "INSERT INTO contributor_receipt_trust_keys (manifest_version, key_id, algorithm, state, public_key, "
                "not_before_utc, not_after_utc, revoked_at_utc, revocation_reason, revocation_entry_sha256) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL)", key_rows)
            # Evidence the previous keys could not verify is judged again by the new ones.
            _reverify_quarantined(cursor)

    def check_health(self) -> None:
        """Refuses while quarantined rejection evidence blocks a lane."""
        with _transaction(self._repository) as cursor:
            blocked = cursor.execute(
                "SELECT wallet_address, instance_id FROM contributor_rejection_trust_blocks LIMIT 1").fetchone()
        if blocked is not None:
            raise RejectionTrustManifestError(
                "receipt trust has unresolved quarantined evidence for a lane")


# --- the uploader lease -------------------------------------------------------
#
# One row per data directory: the owner holding the lease, until when, and the
# epoch issued at its grant. A grant to another owner (the directory had no
# lease, or its expiry is not after now) issues the next epoch; the holder's
# renewal keeps its epoch. Times are canonical UTC text, so comparing the
# texts compares the times.

# An expiry before every canonical time: a released lease.
_RELEASED_AT_UTC = "0001-01-01T00:00:00.000000Z"


def acquire_uploader_lease(repository, *, data_directory_id, owner_id, now_utc, expires_at_utc):
    """The lease epoch when the lease is (now) this owner's, else None."""
    with _transaction(repository, bookkeeping=True) as cursor:
        # One statement: a renewal runs before every claim and fence.
        row = cursor.execute(
            "INSERT INTO contributor_uploader_leases (data_directory_id, owner_id, expires_at_utc, lease_epoch) "
            "VALUES (?, ?, ?, 1) "
            "ON CONFLICT(data_directory_id) DO UPDATE SET "
            "lease_epoch = CASE WHEN contributor_uploader_leases.owner_id = excluded.owner_id "
            "THEN contributor_uploader_leases.lease_epoch ELSE contributor_uploader_leases.lease_epoch + 1 END, "
            "owner_id = excluded.owner_id, expires_at_utc = excluded.expires_at_utc "
            "WHERE contributor_uploader_leases.owner_id = excluded.owner_id "
            "OR contributor_uploader_leases.expires_at_utc <= ? "
            "RETURNING lease_epoch",
            (data_directory_id, owner_id, expires_at_utc, now_utc)).fetchone()
    return None if row is None else int(row[0])


def release_uploader_lease(repository, *, data_directory_id, owner_id) -> None:
    """Expires this owner's lease; the epoch counter stays."""
    with _transaction(repository, bookkeeping=True) as cursor:
        cursor.execute(
            "UPDATE contributor_uploader_leases SET expires_at_utc = ? WHERE data_directory_id = ? AND owner_id = ?",
            (_RELEASED_AT_UTC, data_directory_id, owner_id))


def require_uploader_lease_epoch(cursor, *, dialect, data_directory_id, owner_id, lease_epoch, now_utc) -> None:
    """Inside the caller's transaction: refuses unless `owner_id` holds `lease_epoch` unexpired."""
    if dialect != "sqlite":
        raise ValueError("the contributor outbox supports the sqlite dialect only")
    row = cursor.execute(
        "SELECT owner_id, expires_at_utc, lease_epoch FROM contributor_uploader_leases WHERE data_directory_id = ?",
        (data_directory_id,)).fetchone()
    if row is None or row[0] != owner_id or row[2] != lease_epoch or not row[1] > now_utc:
        from zentrovel.persistence.dulvance import ContributorUploaderLeaseLost

        raise ContributorUploaderLeaseLost("uploader lease epoch is no longer held")


# --- the outbox ---------------------------------------------------------------------
#
# Admitted events live in `halmory`; each has one `contributor_event_outbox`
# row: pending -> leased (claimed into an upload attempt) -> pending again
# (retry), queued_waiting_resolution (sent; its status range is due) or
# quarantined. An upload attempt covers a run of one instance's sequence
# numbers; a claim never spans an event leased by another attempt, so the
# events of an attempt are the leased events of its range.
#
# Triggers of the store's schema keep, as rows change, each lane's counts
# (`contributor_outbox_lane_counts`: undelivered and quarantined events, the
# undelivered envelope bytes, the lane's first admission) and its claimable
# events (`contributor_outbox_claimable`: pending and leased, by sequence and
# by due time), so lanes, claims and the uploader's health cost what they
# return, not the history delivered so far.

import dataclasses as _dataclasses
import re as _re
import sqlite3 as _sqlite3
import uuid as _uuid

_UNDELIVERED = ("pending", "leased", "queued_waiting_resolution")
_SETTLED = ("canonically_accepted_acknowledged", "rejected_acknowledged", "quarantined")
_WAITING_STATUSES = frozenset({"accepted", "duplicate", "rejected"})
# len(b'{"events":[]}'): what a body holds besides its elements and their commas.
_BODY_FRAME = 13


@_dataclasses.dataclass(frozen=True)
class StoredEvent:
    event_id: str
    instance_id: str
    sequence: int
    final_envelope_bytes: bytes
    final_envelope_sha256: str


@_dataclasses.dataclass(frozen=True)
class ClaimedUploadBatch:
    attempt_id: str
    data_directory_id: str
    lease_owner_id: str
    lease_epoch: int
    wallet_address: str
    instance_id: str
    sequence_start: int
    sequence_end: int
    attempt_count: int
    events: tuple


# Ids per statement of `_update_events`: far below SQLite's bound on the
# parameters of one statement.
_IDS_PER_STATEMENT = 500


def _update_events(cursor, assignments: str, rows) -> None:
    """Sets `assignments` on outbox rows, from rows of (parameters..., event_id).

    Rows with the same parameters are written by one statement over their
    ids (`event_id IN (...)`): a statement per event costs a round trip
    through the interpreter and SQLite for each. The rows end as a statement
    per row would leave them; the event ids of one call are distinct.
    """
    groups: dict = {}
    for row in rows:
        groups.setdefault(tuple(row[:-1]), []).append(row[-1])
    for parameters, ids in groups.items():
        for first in range(0, len(ids), _IDS_PER_STATEMENT):
            chunk = ids[first:first + _IDS_PER_STATEMENT]
            cursor.execute(f"UPDATE contributor_event_outbox SET {assignments} WHERE event_id IN "
                           f"({','.join('?' * len(chunk))})", parameters + tuple(chunk))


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
_CONSTRAINT_FAILURE = _re.compile(r"(?P<rule>[A-Z][A-Z ]*?) constraint failed(?:: (?P<subject>.+))?", _re.DOTALL)


def _admission_refused(event_id, exc: _sqlite3.IntegrityError) -> ContributorEventIntegrityConflict:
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
        except _sqlite3.IntegrityError as exc:
            raise _admission_refused(event_id, exc) from exc
        return int(sequence)


def original_wallet_lanes(repository) -> tuple:
    """The wallets, as stored, with undelivered events or status attempts, in order of first admission."""
    # The lane counts say which lanes still have undelivered events and where
    # each began, without reading the events.
    with _transaction(repository, bookkeeping=True) as cursor:
        rows = cursor.execute(
            "SELECT c.wallet_address FROM contributor_outbox_lane_counts AS c GROUP BY c.wallet_address "
            "HAVING SUM(c.undelivered_rows) > 0 "
            "OR EXISTS (SELECT 1 FROM contributor_upload_attempts AS a "
            "           WHERE a.wallet_address = c.wallet_address AND a.state = 'status_polling') "
            "ORDER BY MIN(c.first_event_rowid)").fetchall()
    return tuple(row[0] for row in rows)


def _lease_held(cursor, *, data_directory_id, owner_id, lease_epoch, now_utc) -> bool:
    from zentrovel.persistence.dulvance import ContributorUploaderLeaseLost

    try:
        require_uploader_lease_epoch(cursor, dialect="sqlite", data_directory_id=data_directory_id,
                                     owner_id=owner_id, lease_epoch=lease_epoch, now_utc=now_utc)
    except ContributorUploaderLeaseLost:
        return False
    return True


def _forget_process_state() -> None:
    # In a forked child: a lock another thread of the parent held at the fork
    # is never released, and the parent's locks are not the child's.
    global _writers_lock, _writers
    _writers_lock = threading.Lock()
    _writers = weakref.WeakKeyDictionary()


os.register_at_fork(after_in_child=_forget_process_state)


def _release_stale_claims(cursor, *, wallet_address, owner_id, lease_epoch, now_utc) -> None:
    stale = cursor.execute(
        "SELECT attempt_id, instance_id, sequence_start, sequence_end FROM contributor_upload_attempts "
        "WHERE wallet_address = ? AND state IN ('prepared', 'sending') "
        "AND (lease_owner_id IS NOT ? OR lease_epoch != ? OR lease_expires_at_utc IS NULL "
        "     OR lease_expires_at_utc <= ?)", (wallet_address, owner_id, lease_epoch, now_utc)).fetchall()
    for attempt_id, instance_id, start, end in stale:
        cursor.execute(
            "UPDATE contributor_event_outbox SET state = 'pending', next_attempt_at_utc = ?, lease_owner_id = NULL, "
            "lease_expires_at_utc = NULL, last_error_code = 'lease_lost' WHERE state = 'leased' AND event_id IN "
            "(SELECT event_id FROM halmory WHERE wallet_address = ? AND instance_id = ? "
            " AND instance_sequence BETWEEN ? AND ?)", (now_utc, wallet_address, instance_id, start, end))
        cursor.execute(
            "UPDATE contributor_upload_attempts SET state = 'retryable', last_error_code = 'lease_lost', "
            "next_retry_at_utc = ?, updated_at_utc = ? WHERE attempt_id = ?", (now_utc, now_utc, attempt_id))


def _encodes(request_encoder, events) -> bytes | None:
    from zentrovel.persistence.dulvance import ContributorEventUploadError

    try:
        return request_encoder(events)
    except ContributorEventUploadError:
        return None


# --- where a lane's claims start ------------------------------------------------
#
# A claim's run starts at the lowest pending event of the lane that is due.
# The claimable table (kept by triggers on the outbox) holds a lane's pending
# and leased events by sequence, with an index on when the pending ones are
# due. Two searches answer the question: from the lane's lowest claimable
# sequence up to the first due event (short when the lane drains in order),
# and over the due events for the lowest sequence among them (short when
# little is due, as while events wait out a back-off). They take turns over
# growing spans and the first to finish answers, so a search costs about the
# shorter of the two, never the lane's history.

_FIRST_SPAN = 16


def _first_due_sequence(cursor, *, wallet_address, instance_id, now_utc) -> int | None:
    span = _FIRST_SPAN
    after = 0
    while True:
        rows = cursor.execute(
            "SELECT instance_sequence, state, next_attempt_at_utc FROM contributor_outbox_claimable "
            "WHERE wallet_address = ? AND instance_id = ? AND instance_sequence > ? "
            "ORDER BY instance_sequence LIMIT ?", (wallet_address, instance_id, after, span)).fetchall()
        for sequence, state, due_at in rows:
            if state == "pending" and due_at is not None and due_at <= now_utc:
                return int(sequence)
        if len(rows) < span:
            return None  # nothing of the lane is due
        after = rows[-1][0]
        due, lowest = cursor.execute(
            "SELECT COUNT(*), MIN(instance_sequence) FROM (SELECT instance_sequence FROM contributor_outbox_claimable "
            "WHERE wallet_address = ? AND instance_id = ? AND state = 'pending' AND next_attempt_at_utc <= ? LIMIT ?)",
            (wallet_address, instance_id, now_utc, span)).fetchone()
        if due < span:
            return None if lowest is None else int(lowest)
        span *= 2


def _run(cursor, *, wallet_address, instance_id, start):
    # The claimable events from the run's start in sequence order; settled
    # events and events waiting for their status are not among them.
    return cursor.execute(
        "SELECT c.event_id, c.instance_sequence, h.final_envelope_bytes, h.final_envelope_sha256, o.state, "
        "o.next_attempt_at_utc, o.attempt_count FROM contributor_outbox_claimable AS c "
        "CROSS JOIN contributor_event_outbox AS o CROSS JOIN halmory AS h "
        "WHERE c.wallet_address = ? AND c.instance_id = ? AND c.instance_sequence >= ? "
        "AND o.event_id = c.event_id AND h.event_id = c.event_id ORDER BY c.instance_sequence",
        (wallet_address, instance_id, start))


def claim_next_upload_batch(repository, *, data_directory_id, owner_id, wallet_address, now_utc,
                            lease_expires_at_utc, lease_epoch, request_encoder):
    """Claims the next run of due events of the wallet's first instance with any, or None."""
    from zentrovel.persistence import dulvance

    max_events = dulvance.MAX_UPLOAD_EVENTS
    max_bytes = dulvance.MAX_UPLOAD_BYTES
    with _transaction(repository, bookkeeping=True) as cursor:
        if not _lease_held(cursor, data_directory_id=data_directory_id, owner_id=owner_id, lease_epoch=lease_epoch,
                           now_utc=now_utc):
            return None
        _release_stale_claims(cursor, wallet_address=wallet_address, owner_id=owner_id, lease_epoch=lease_epoch,
                              now_utc=now_utc)
        instances = [row[0] for row in cursor.execute(
            "SELECT instance_id FROM contributor_event_sequences WHERE wallet_address = ? ORDER BY instance_id",
            (wallet_address,))]
        chosen = []
        for instance_id in instances:
            start = _first_due_sequence(cursor, wallet_address=wallet_address, instance_id=instance_id,
                                        now_utc=now_utc)
            if start is None:
                continue
            taken_so_far = 0
            envelope_total = 0
            body_length = _BODY_FRAME
            for event_id, sequence, data, digest, state, due_at, count in _run(
                    cursor, wallet_address=wallet_address, instance_id=instance_id, start=start):
                due = state == "pending" and due_at is not None and due_at <= now_utc
                if not due or taken_so_far >= max_events:
                    break  # a leased or not yet due event ends the run
                event = StoredEvent(event_id, instance_id, int(sequence), bytes(data), digest)
                alone = _encodes(request_encoder, [event])
                if alone is None:
                    chosen.append(("quarantine", event, count))
                    continue
                element = len(alone) - _BODY_FRAME
                grown = body_length + element + (1 if taken_so_far else 0)
                if envelope_total + len(event.final_envelope_bytes) > max_bytes or grown > max_bytes:
                    break
                envelope_total += len(event.final_envelope_bytes)
                body_length = grown
                chosen.append(("take", event, count))
                taken_so_far += 1
            break
        quarantined = [(event.event_id,) for action, event, _ in chosen if action == "quarantine"]
        _update_events(cursor, "state = 'quarantined', quarantine_code = 'local_envelope_invalid', "
                               "last_error_code = 'local_envelope_invalid'", quarantined)
        taken = [(event, count) for action, event, count in chosen if action == "take"]
        claimed = None
        if taken:
            events = tuple(event for event, _ in taken)
            instance_id = events[0].instance_id
            body = request_encoder(events)
            attempt_count = max(int(count) + 1 for _, count in taken)
            _update_events(cursor, "state = 'leased', attempt_count = attempt_count + 1, lease_owner_id = ?, "
                                   "lease_expires_at_utc = ?",
                           [(owner_id, lease_expires_at_utc, event.event_id) for event in events])
            attempt_id = _uuid.uuid4().hex
            cursor.execute(
                "INSERT INTO contributor_upload_attempts (attempt_id, wallet_address, instance_id, sequence_start, "
                "sequence_end, event_count, uncompressed_bytes, state, attempt_count, created_at_utc, updated_at_utc, "
                "lease_owner_id, lease_epoch, lease_expires_at_utc) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, 'prepared', ?, ?, ?, ?, ?, ?)",
                (attempt_id, wallet_address, instance_id, events[0].sequence, events[-1].sequence, len(events),
                 len(body), attempt_count, now_utc, now_utc, owner_id, lease_epoch, lease_expires_at_utc))
            claimed = ClaimedUploadBatch(
                attempt_id=attempt_id, data_directory_id=data_directory_id, lease_owner_id=owner_id,
                lease_epoch=lease_epoch, wallet_address=wallet_address, instance_id=instance_id,
                sequence_start=events[0].sequence, sequence_end=events[-1].sequence, attempt_count=attempt_count,
                events=events)
    return claimed


def _require_attempt(cursor, batch, states) -> None:
    row = cursor.execute("SELECT state FROM contributor_upload_attempts WHERE attempt_id = ?",
                         (batch.attempt_id,)).fetchone()
    if row is None or row[0] not in states:
        raise ContributorEventIntegrityConflict(
            f"upload attempt {batch.attempt_id} is {'missing' if row is None else row[0]}")
    ids = [event.event_id for event in batch.events]
    marks = ",".join("?" * len(ids))
    (leased,) = cursor.execute(
        f"SELECT COUNT(*) FROM contributor_event_outbox WHERE state = 'leased' AND event_id IN ({marks})",
        ids).fetchone()
    if leased != len(ids):
        raise ContributorEventIntegrityConflict(f"upload attempt {batch.attempt_id}: its events are not leased")


def _require_batch_lease(cursor, batch, now_utc) -> None:
    require_uploader_lease_epoch(cursor, dialect="sqlite", data_directory_id=batch.data_directory_id,
                                 owner_id=batch.lease_owner_id, lease_epoch=batch.lease_epoch, now_utc=now_utc)


def mark_upload_attempt_sending(repository, *, batch, compressed_bytes, now_utc) -> None:
    with _transaction(repository, bookkeeping=True) as cursor:
        _require_batch_lease(cursor, batch, now_utc)
        _require_attempt(cursor, batch, ("prepared",))
        cursor.execute(
            "UPDATE contributor_upload_attempts SET state = 'sending', compressed_bytes = ?, updated_at_utc = ? "
            "WHERE attempt_id = ?", (int(compressed_bytes), now_utc, batch.attempt_id))


# What the outbox keeps of a code or status text the server chose: its first
# characters. The codes the uploader writes itself are far shorter.
MAX_SERVER_CODE_CHARS = 200


def _bounded_code(code):
    if isinstance(code, str) and len(code) > MAX_SERVER_CODE_CHARS:
        return code[:MAX_SERVER_CODE_CHARS]
    return code


def finish_upload_attempt(repository, *, batch, item_statuses, now_utc, retry_at_utc, error_code=None,
                          quarantine=False) -> None:
    """Records the outcome of one upload attempt: statuses by position, or a failure.

    An error code or item status longer than MAX_SERVER_CODE_CHARS is kept as
    its first MAX_SERVER_CODE_CHARS characters: the server's texts are
    written into every event row of the batch, so they must not grow the
    store without bound."""
    error_code = _bounded_code(error_code)
    quarantined, waiting, pending = [], [], []
    for index, event in enumerate(batch.events):
        status = None
        if item_statuses is not None and index < len(item_statuses):
            status = _bounded_code(item_statuses[index])
        if item_statuses is None and quarantine:
            quarantined.append((error_code, error_code, event.event_id))
        elif status in _WAITING_STATUSES:
            waiting.append((retry_at_utc, event.event_id))
        else:
            pending.append((retry_at_utc, error_code if item_statuses is None else status, event.event_id, event))
    with _transaction(repository, bookkeeping=True) as cursor:
        _require_batch_lease(cursor, batch, now_utc)
        _require_attempt(cursor, batch, ("prepared", "sending"))
        _update_events(cursor, "state = 'quarantined', quarantine_code = ?, last_error_code = ?, "
                               "lease_owner_id = NULL, lease_expires_at_utc = NULL", quarantined)
        _update_events(cursor, "state = 'queued_waiting_resolution', next_status_poll_at_utc = ?, "
                               "last_error_code = NULL, lease_owner_id = NULL, lease_expires_at_utc = NULL", waiting)
        _update_events(cursor, "state = 'pending', next_attempt_at_utc = ?, last_error_code = ?, "
                               "lease_owner_id = NULL, lease_expires_at_utc = NULL", [row[:3] for row in pending])
        if waiting:
            state, count = "status_polling", 0
        else:
            state, count = ("quarantined" if item_statuses is None and quarantine else "retryable"), None
        cursor.execute(
            "UPDATE contributor_upload_attempts SET state = ?, attempt_count = COALESCE(?, attempt_count), "
            "next_retry_at_utc = ?, last_error_code = ?, updated_at_utc = ? WHERE attempt_id = ?",
            (state, count, retry_at_utc, error_code, now_utc, batch.attempt_id))


# --- status attempts ------------------------------------------------------------------


@_dataclasses.dataclass(frozen=True)
class PendingStatusAttempt:
    attempt_id: str
    wallet_address: str
    instance_id: str
    sequence_start: int
    sequence_end: int
    attempt_count: int
    lease_epoch: int
    data_directory_id: str
    lease_owner_id: str


def pending_status_attempts(repository, *, data_directory_id, owner_id, lease_epoch, wallet_address, now_utc,
                            limit) -> tuple:
    """At most `limit` of the wallet's status attempts due at `now_utc`, by instance and range.

    Each one handed out counts one more status try and records the lease it
    is handed out under. Empty unless the epoch is held.
    """
    with _transaction(repository, bookkeeping=True) as cursor:
        if not _lease_held(cursor, data_directory_id=data_directory_id, owner_id=owner_id, lease_epoch=lease_epoch,
                           now_utc=now_utc):
            return ()
        (expires,) = cursor.execute("SELECT expires_at_utc FROM contributor_uploader_leases "
                                    "WHERE data_directory_id = ?", (data_directory_id,)).fetchone()
        rows = cursor.execute(
            "SELECT attempt_id, instance_id, sequence_start, sequence_end, attempt_count "
            "FROM contributor_upload_attempts WHERE wallet_address = ? AND state = 'status_polling' "
            "AND next_retry_at_utc <= ? ORDER BY instance_id, sequence_start LIMIT ?",
            (wallet_address, now_utc, int(limit))).fetchall()
        attempts = []
        for attempt_id, instance_id, start, end, count in rows:
            cursor.execute(
                "UPDATE contributor_upload_attempts SET attempt_count = attempt_count + 1, lease_owner_id = ?, "
                "lease_epoch = ?, lease_expires_at_utc = ?, updated_at_utc = ? WHERE attempt_id = ?",
                (owner_id, lease_epoch, expires, now_utc, attempt_id))
            attempts.append(PendingStatusAttempt(
                attempt_id=attempt_id, wallet_address=wallet_address, instance_id=instance_id,
                sequence_start=int(start), sequence_end=int(end), attempt_count=int(count) + 1,
                lease_epoch=lease_epoch, data_directory_id=data_directory_id, lease_owner_id=owner_id))
        return tuple(attempts)


def finish_status_attempt(repository, *, batch, complete, now_utc, retry_at_utc, error_code) -> None:
    """Records one status attempt as complete, or as due again at `retry_at_utc`."""
    error_code = _bounded_code(error_code)
    with _transaction(repository, bookkeeping=True) as cursor:
        _require_batch_lease(cursor, batch, now_utc)
        row = cursor.execute("SELECT state FROM contributor_upload_attempts WHERE attempt_id = ?",
                             (batch.attempt_id,)).fetchone()
        if row is None or row[0] != "status_polling":
            raise ContributorEventIntegrityConflict(
                f"status attempt {batch.attempt_id} is {'missing' if row is None else row[0]}")
        if complete:
            cursor.execute(
                "UPDATE contributor_upload_attempts SET state = 'complete', next_retry_at_utc = NULL, "
                "last_error_code = ?, updated_at_utc = ? WHERE attempt_id = ?", (error_code, now_utc, batch.attempt_id))
        else:
            cursor.execute(
                "UPDATE contributor_upload_attempts SET next_retry_at_utc = ?, last_error_code = ?, updated_at_utc = ? "
                "WHERE attempt_id = ?", (retry_at_utc, error_code, now_utc, batch.attempt_id))


# --- status ranges ---------------------------------------------------------------------

MAX_STATUS_ITEMS = 512


@_dataclasses.dataclass(frozen=True)
class StatusResolution:
    confirmed_through: int
    blocked_reason: str | None


def _status_page(answer, *, sequence_start, sequence_end) -> tuple[list, int | None]:
    """The items and the next sequence of one status answer, or ValueError."""
    if not isinstance(answer, dict) or set(answer) != {"items", "next_sequence"}:
        raise ValueError("contributor status answer must hold exactly items and next_sequence")
    items, following = answer["items"], answer["next_sequence"]
    if not isinstance(items, list) or len(items) > MAX_STATUS_ITEMS:
        raise ValueError("contributor status answer items are invalid")
    if following is not None and not _is_count(following):
        raise ValueError("contributor status answer next_sequence is invalid")
    previous = None
    for item in items:
        if (not isinstance(item, dict) or not {"sequence", "event_id", "delivery_status"} <= set(item)
                or not set(item) <= {"sequence", "event_id", "delivery_status", "receipt"}
                or not _is_count(item["sequence"]) or not isinstance(item["event_id"], str)
                or not isinstance(item["delivery_status"], str)):
            raise ValueError("contributor status answer item is invalid")
        if previous is not None and item["sequence"] <= previous:
            raise ValueError("contributor status answer items are not ascending")
        if not sequence_start <= item["sequence"] <= sequence_end:
            raise ValueError("contributor status answer item lies outside the asked range")
        previous = item["sequence"]
    return items, following


class DeliveryStatusRangeResolver:
    """Judges the events of one instance's sequence range that wait for their status."""

    def __init__(self, repository, *, wallet_address, instance_id, fetch_status, rejection_verifier,
                 transaction_rejection_verifier, lease_fence, transaction_lease_fence):
        self.repository = repository
        self.wallet_address = wallet_address
        self.instance_id = instance_id
        self.fetch_status = fetch_status
        self.rejection_verifier = rejection_verifier
        self.transaction_rejection_verifier = transaction_rejection_verifier
        self.lease_fence = lease_fence
        self.transaction_lease_fence = transaction_lease_fence

    def _items(self, sequence_start, sequence_end) -> dict:
        items = {}
        cursor = sequence_start
        while True:
            answer = self.fetch_status(sequence_start=cursor, sequence_end=sequence_end)
            page, following = _status_page(answer, sequence_start=cursor, sequence_end=sequence_end)
            for item in page:
                items[item["sequence"]] = item
            # Only a next sequence that moves forward inside the range is asked for.
            if following is None or not cursor < following <= sequence_end:
                return items
            cursor = following

    def _local_rows(self, cursor, sequence_start, sequence_end) -> list:
        rows = cursor.execute(
            "SELECT h.instance_sequence, h.event_id, o.state FROM halmory AS h "
            "JOIN contributor_event_outbox AS o ON o.event_id = h.event_id "
            "WHERE h.wallet_address = ? AND h.instance_id = ? AND h.instance_sequence BETWEEN ? AND ? "
            "ORDER BY h.instance_sequence",
            (self.wallet_address, self.instance_id, sequence_start, sequence_end)).fetchall()
        return [(int(sequence), event_id, state) for sequence, event_id, state in rows]

    @staticmethod
    def _check_event_ids(rows, items) -> None:
        local = {sequence: event_id for sequence, event_id, _ in rows}
        for sequence, item in items.items():
            if sequence in local and local[sequence] != item["event_id"]:
                raise ContributorEventIntegrityConflict(
                    f"status item {sequence} names event {item['event_id']}, the outbox holds {local[sequence]}")

    @staticmethod
    def _judged(rows, items):
        """The waiting events confirmation reaches, with their items, up to the first that stops it."""
        for sequence, event_id, state in rows:
            if state != "queued_waiting_resolution":
                continue
            item = items.get(sequence)
            status = "missing" if item is None else item["delivery_status"]
            yield sequence, event_id, item, status
            if status not in ("accepted", "rejected"):
                return

    def _verify_rejections(self, items, sequence_start, sequence_end) -> frozenset:
        """Verifies, before the write, every rejection that confirmation reaches; their sequences.

        The verifier records evidence that does not verify in a transaction of
        its own, so it runs here, never inside the write.
        """
        if not any(item["delivery_status"] == "rejected" for item in items.values()):
            return frozenset()
        with _transaction(self.repository, bookkeeping=True) as cursor:
            rows = self._local_rows(cursor, sequence_start, sequence_end)
        self._check_event_ids(rows, items)
        verified = set()
        for sequence, _, item, status in self._judged(rows, items):
            if status != "rejected":
                continue
            if self.rejection_verifier is None:
                raise RejectionProofVerificationError(
                    f"status item {sequence} is a rejection and the uploader has no rejection verifier")
            self.rejection_verifier(item)
            verified.add(sequence)
        return frozenset(verified)

    def resolve(self, *, sequence_start, sequence_end) -> StatusResolution:
        sequence_start, sequence_end = int(sequence_start), int(sequence_end)
        items = self._items(sequence_start, sequence_end)
        verified = self._verify_rejections(items, sequence_start, sequence_end)
        self.lease_fence()
        with _transaction(self.repository, bookkeeping=True) as cursor:
            self.transaction_lease_fence(cursor, "sqlite")
            rows = self._local_rows(cursor, sequence_start, sequence_end)
            self._check_event_ids(rows, items)
            confirmed, blocked = sequence_end, None
            accepted, rejected = [], []
            for sequence, event_id, item, status in self._judged(rows, items):
                if status == "accepted":
                    accepted.append((event_id,))
                    continue
                if status == "rejected" and sequence in verified:
                    self.transaction_rejection_verifier(cursor, dialect="sqlite", item=item,
                                                        wallet_address=self.wallet_address,
                                                        instance_id=self.instance_id)
                    rejected.append((event_id,))
                    continue
                # Not final, missing, or a rejection that started waiting after
                # the verification: confirmation stops before it.
                confirmed, blocked = sequence - 1, status
                break
            _update_events(cursor, "state = 'canonically_accepted_acknowledged', next_status_poll_at_utc = NULL, "
                                   "last_error_code = NULL", accepted)
            _update_events(cursor, "state = 'rejected_acknowledged', next_status_poll_at_utc = NULL, "
                                   "last_error_code = NULL", rejected)
            cursor.execute(
                "INSERT INTO contributor_status_range_work (wallet_address, instance_id, root_sequence_start, "
                "root_sequence_end, sequence_start, sequence_end, state, last_error_code) "
                "VALUES (?, ?, ?, ?, ?, ?, 'committed', ?) ON CONFLICT (wallet_address, instance_id, root_sequence_start, "
                "root_sequence_end, sequence_start, sequence_end) DO UPDATE SET state = 'committed', "
                "last_error_code = excluded.last_error_code",
                (self.wallet_address, self.instance_id, sequence_start, sequence_end, sequence_start, sequence_end,
                 _bounded_code(blocked)))
        return StatusResolution(confirmed_through=confirmed, blocked_reason=blocked)


# --- rejection receipts ---------------------------------------------------------------
#
# The service answers a rejected event with a receipt signed by one of the
# receipt-trust keys:
#
#     {"rejection_code", "rejection_receipt_id", "signing_key_id", "signature_b64url"}
#
# The signature is Ed25519 over REJECTION_RECEIPT_DOMAIN, one NUL byte and
# the canonical JSON of {"event_id", "final_envelope_sha256" (the local
# digest), "rejection_code", "rejection_receipt_id"}, by a key of the newest
# installed manifest that is active or retired and whose validity window
# holds the verification time. A verified receipt becomes a proof; one that
# does not verify is kept as quarantined evidence, and its lane is blocked
# until a newer manifest verifies every quarantined item of the lane.

import datetime as _datetime
import json as _json

REJECTION_RECEIPT_DOMAIN = b"zentrovel:contributor-event-rejection-receipt:v1"

_RECEIPT_MEMBERS = frozenset({"rejection_code", "rejection_receipt_id", "signing_key_id", "signature_b64url"})
_SIGNING_STATES = frozenset({"active", "retired"})


class _Unverified(Exception):
    """A receipt that does not verify: its quarantine code, and the manifest version it was checked against."""

    def __init__(self, code: str, message: str, manifest_version: int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.manifest_version = manifest_version


@_dataclasses.dataclass(frozen=True)
class _LocalEvent:
    event_id: str
    wallet_address: str
    instance_id: str
    sequence: int
    payload_sha256: str
    final_envelope_sha256: str
    event_schema_version: str


def _utc_now() -> _datetime.datetime:
    return _datetime.datetime.now(_datetime.timezone.utc)


def _utc_text(moment: _datetime.datetime) -> str:
    return moment.astimezone(_datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _require_rejected_item(item) -> None:
    if (not isinstance(item, dict) or not isinstance(item.get("event_id"), str)
            or not _is_count(item.get("sequence")) or item.get("delivery_status") != "rejected"):
        raise RejectionProofVerificationError("status item is not a rejected event's item")


def _local_event(cursor, item, *, wallet_address=None, instance_id=None) -> _LocalEvent:
    row = cursor.execute(
        "SELECT wallet_address, instance_id, instance_sequence, payload_sha256, final_envelope_sha256, "
        "event_schema_version FROM halmory WHERE event_id = ?", (item["event_id"],)).fetchone()
    if row is None:
        raise ContributorEventIntegrityConflict(f"rejected event {item['event_id']} is not in the outbox")
    event = _LocalEvent(item["event_id"], row[0], row[1], int(row[2]), row[3], row[4], row[5])
    if (event.sequence != item["sequence"] or (wallet_address is not None and event.wallet_address != wallet_address)
            or (instance_id is not None and event.instance_id != instance_id)):
        raise ContributorEventIntegrityConflict(
            f"rejected event {event.event_id} is sequence {event.sequence} of another lane or position")
    return event


def _trusted_keys(cursor) -> tuple[int, dict]:
    """The newest installed manifest's version and keys, once its bytes verify again."""
    newest = ReceiptTrustStore._newest(cursor)
    if newest is None:
        raise _Unverified("receipt_trust_not_installed", "no receipt trust manifest is installed")
    version = int(newest[0])
    if not ReceiptTrustStore._newest_verifies(newest):
        raise _Unverified("receipt_trust_manifest_invalid", "installed receipt trust manifest no longer verifies",
                          version)
    keys = {key_id: (algorithm, state, bytes(public_key), not_before, not_after)
            for key_id, algorithm, state, public_key, not_before, not_after in cursor.execute(
                "SELECT key_id, algorithm, state, public_key, not_before_utc, not_after_utc "
                "FROM contributor_receipt_trust_keys WHERE manifest_version = ?", (version,))}
    return version, keys


def _bound(text, version) -> _datetime.datetime | None:
    """A key's validity bound; None when not given."""
    if text is None or text == "":
        return None
    try:
        moment = _datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        moment = None
    if moment is None or moment.tzinfo is None:
        raise _Unverified("rejection_signing_key_window_invalid", "receipt signing key has an unreadable validity "
                          "window", version)
    return moment


def _verify_receipt(item, event: _LocalEvent, version: int, keys: dict, at: _datetime.datetime) -> dict:
    """The receipt of a rejected item, once it verifies; else _Unverified."""
    receipt = item.get("receipt")
    if receipt is None:
        raise _Unverified("rejection_receipt_missing", f"rejected event {event.event_id} has no receipt", version)
    if (not isinstance(receipt, dict) or set(receipt) != _RECEIPT_MEMBERS
            or not all(isinstance(value, str) and value for value in receipt.values())):
        raise _Unverified("rejection_receipt_invalid", f"rejected event {event.event_id} has a malformed receipt",
                          version)
    key = keys.get(receipt["signing_key_id"])
    if key is None:
        raise _Unverified("rejection_signing_key_unknown",
                          f"receipt signing key {receipt['signing_key_id']} is not in trust manifest {version}", version)
    algorithm, state, public_key, not_before, not_after = key
    if algorithm != "ed25519" or state not in _SIGNING_STATES:
        raise _Unverified("rejection_signing_key_not_trusted",
                          f"receipt signing key {receipt['signing_key_id']} is {state}", version)
    earliest, latest = _bound(not_before, version), _bound(not_after, version)
    if (earliest is not None and at < earliest) or (latest is not None and at > latest):
        raise _Unverified("rejection_signing_key_outside_window",
                          f"receipt signing key {receipt['signing_key_id']} is outside its validity window", version)
    try:
        signature = vesperil.decode_b64url(receipt["signature_b64url"], "rejection receipt signature")
        signed = vesperil.canonical_json_bytes({
            "event_id": event.event_id, "final_envelope_sha256": event.final_envelope_sha256,
            "rejection_code": receipt["rejection_code"], "rejection_receipt_id": receipt["rejection_receipt_id"]})
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, REJECTION_RECEIPT_DOMAIN + b"\x00" + signed)
    except (vesperil.ReceiptTrustValidationError, ValueError, InvalidSignature):
        raise _Unverified("rejection_signature_invalid",
                          f"rejection receipt of event {event.event_id} does not verify", version) from None
    return receipt


def _item_bytes(item) -> bytes:
    try:
        return vesperil.canonical_json_bytes(item)
    except (TypeError, ValueError):
        # Evidence is kept whatever it holds.
        return _json.dumps(item, sort_keys=True, separators=(",", ":"), default=repr).encode("utf-8", "replace")


def _write_proof(cursor, item, event: _LocalEvent, receipt: dict, version: int, at: _datetime.datetime) -> None:
    proof = _item_bytes(item)
    cursor.execute(
        "INSERT INTO contributor_rejection_proofs (event_id, wallet_address, instance_id, instance_sequence, "
        "payload_sha256, final_envelope_sha256, event_schema_version, rejection_code, rejection_receipt_id, "
        "signing_key_id, canonical_proof_bytes, proof_sha256, verified_manifest_version, verified_at_utc, trust_state, "
        "quarantine_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'verified', NULL) "
        "ON CONFLICT (event_id) DO UPDATE SET rejection_code = excluded.rejection_code, "
        "rejection_receipt_id = excluded.rejection_receipt_id, signing_key_id = excluded.signing_key_id, "
        "canonical_proof_bytes = excluded.canonical_proof_bytes, proof_sha256 = excluded.proof_sha256, "
        "verified_manifest_version = excluded.verified_manifest_version, verified_at_utc = excluded.verified_at_utc, "
        "trust_state = 'verified', quarantine_code = NULL",
        (event.event_id, event.wallet_address, event.instance_id, event.sequence, event.payload_sha256,
         event.final_envelope_sha256, event.event_schema_version, receipt["rejection_code"],
         receipt["rejection_receipt_id"], receipt["signing_key_id"], proof, hashlib.sha256(proof).hexdigest(), version,
         _utc_text(at)))


def _refresh_block(cursor, wallet_address, instance_id, manifest_version, at) -> None:
    """The lane's block follows its earliest quarantined item, and goes with the last one."""
    first = cursor.execute(
        "SELECT instance_sequence, event_id, quarantine_code FROM contributor_quarantined_rejections "
        "WHERE wallet_address = ? AND instance_id = ? ORDER BY instance_sequence LIMIT 1",
        (wallet_address, instance_id)).fetchone()
    if first is None:
        cursor.execute("DELETE FROM contributor_rejection_trust_blocks WHERE wallet_address = ? AND instance_id = ?",
                       (wallet_address, instance_id))
        return
    if manifest_version is None:
        return  # without an installed manifest there is nothing to block against yet
    cursor.execute(
        "INSERT INTO contributor_rejection_trust_blocks (wallet_address, instance_id, earliest_quarantined_sequence, "
        "event_id, quarantine_code, manifest_version, updated_at_utc) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (wallet_address, instance_id) DO UPDATE SET "
        "earliest_quarantined_sequence = excluded.earliest_quarantined_sequence, event_id = excluded.event_id, "
        "quarantine_code = excluded.quarantine_code, manifest_version = excluded.manifest_version, "
        "updated_at_utc = excluded.updated_at_utc",
        (wallet_address, instance_id, int(first[0]), first[1], first[2], manifest_version, _utc_text(at)))


def _quarantine(cursor, item, event: _LocalEvent, failure: _Unverified, at) -> None:
    # The range under which the item was fetched: the newest attempt covering its sequence.
    root = cursor.execute(
        "SELECT sequence_start, sequence_end FROM contributor_upload_attempts WHERE wallet_address = ? "
        "AND instance_id = ? AND sequence_start <= ? AND sequence_end >= ? "
        "ORDER BY state = 'status_polling' DESC, updated_at_utc DESC LIMIT 1",
        (event.wallet_address, event.instance_id, event.sequence, event.sequence)).fetchone()
    start, end = (event.sequence, event.sequence) if root is None else (int(root[0]), int(root[1]))
    evidence = _item_bytes(item)
    cursor.execute(
        "INSERT INTO contributor_quarantined_rejections (event_id, wallet_address, instance_id, instance_sequence, "
        "root_sequence_start, root_sequence_end, range_sequence_start, range_sequence_end, "
        "canonical_status_item_bytes, status_item_sha256, quarantine_code, observed_at_utc) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (event_id) DO UPDATE SET "
        "root_sequence_start = excluded.root_sequence_start, root_sequence_end = excluded.root_sequence_end, "
        "range_sequence_start = excluded.range_sequence_start, range_sequence_end = excluded.range_sequence_end, "
        "canonical_status_item_bytes = excluded.canonical_status_item_bytes, "
        "status_item_sha256 = excluded.status_item_sha256, quarantine_code = excluded.quarantine_code, "
        "observed_at_utc = excluded.observed_at_utc",
        (event.event_id, event.wallet_address, event.instance_id, event.sequence, start, end, start, end, evidence,
         hashlib.sha256(evidence).hexdigest(), failure.code, _utc_text(at)))
    _refresh_block(cursor, event.wallet_address, event.instance_id, failure.manifest_version, at)


def verify_rejected_status_item_against_local_event(*, repository, item, trust_store) -> None:
    """Verifies a rejected status item's receipt against the local event and the installed trust.

    A receipt that does not verify is kept as quarantined evidence and blocks
    its lane (committed) before RejectionProofVerificationError is raised.
    """
    _require_rejected_item(item)
    if getattr(trust_store, "_repository", repository) is not repository:
        raise RejectionTrustManifestError("receipt trust store belongs to another store")
    at = _utc_now()
    failure = None
    with _transaction(repository) as cursor:
        event = _local_event(cursor, item)
        try:
            version, keys = _trusted_keys(cursor)
            _verify_receipt(item, event, version, keys, at)
        except _Unverified as exc:
            failure = exc
            _quarantine(cursor, item, event, exc, at)
    if failure is not None:
        raise RejectionProofVerificationError(str(failure)) from None


def verify_rejected_status_item_in_transaction(cursor, *, dialect, item, wallet_address, instance_id) -> None:
    """Inside the resolver's write: checks the event row and the receipt again and stores the proof."""
    if dialect != "sqlite":
        raise ValueError("the contributor outbox supports the sqlite dialect only")
    _require_rejected_item(item)
    event = _local_event(cursor, item, wallet_address=wallet_address, instance_id=instance_id)
    (state,) = cursor.execute("SELECT state FROM contributor_event_outbox WHERE event_id = ?",
                              (event.event_id,)).fetchone()
    if state not in ("queued_waiting_resolution", "rejected_acknowledged"):
        raise ContributorEventIntegrityConflict(f"rejected event {event.event_id} is {state}")
    at = _utc_now()
    try:
        version, keys = _trusted_keys(cursor)
        receipt = _verify_receipt(item, event, version, keys, at)
    except _Unverified as exc:
        raise RejectionProofVerificationError(str(exc)) from None
    _write_proof(cursor, item, event, receipt, version, at)
    # Evidence kept for this event earlier is answered by the proof.
    if cursor.execute("DELETE FROM contributor_quarantined_rejections WHERE event_id = ?",
                      (event.event_id,)).rowcount:
        _refresh_block(cursor, event.wallet_address, event.instance_id, version, at)


def _reverify_quarantined(cursor) -> None:
    """After a manifest is installed: every quarantined item that now verifies becomes a proof."""
    rows = cursor.execute(
        "SELECT event_id, canonical_status_item_bytes FROM contributor_quarantined_rejections "
        "ORDER BY wallet_address, instance_id, instance_sequence").fetchall()
    if not rows:
        return
    at = _utc_now()
    version, keys = _trusted_keys(cursor)
    lanes = set()
    for event_id, data in rows:
        try:
            item = _json.loads(bytes(data))
            _require_rejected_item(item)
            event = _local_event(cursor, item)
        except (ValueError, ContributorEventIntegrityConflict, RejectionProofVerificationError):
            continue  # evidence that no manifest can verify stays quarantined
        lanes.add((event.wallet_address, event.instance_id))
        try:
            receipt = _verify_receipt(item, event, version, keys, at)
        except _Unverified as exc:
            cursor.execute("UPDATE contributor_quarantined_rejections SET quarantine_code = ? WHERE event_id = ?",
                           (exc.code, event_id))
            continue
        _write_proof(cursor, item, event, receipt, version, at)
        cursor.execute("DELETE FROM contributor_quarantined_rejections WHERE event_id = ?", (event_id,))
    for wallet_address, instance_id in sorted(lanes):
        _refresh_block(cursor, wallet_address, instance_id, version, at)
