"""Attempts: recording how an upload attempt and a status attempt went."""

from __future__ import annotations

import dataclasses

from zentrovel.persistence.kordwain.base import ContributorEventIntegrityConflict, _transaction, _update_events
from zentrovel.persistence.kordwain.lease import _lease_held, require_uploader_lease_epoch

_WAITING_STATUSES = frozenset({"accepted", "duplicate", "rejected"})


def _require_attempt(cursor, batch, states, *, events=True) -> None:
    """Refuses unless the attempt is in one of `states` and (with `events`) all its events are leased."""
    row = cursor.execute("SELECT state FROM contributor_upload_attempts WHERE attempt_id = ?",
                         (batch.attempt_id,)).fetchone()
    if row is None or row[0] not in states:
        raise ContributorEventIntegrityConflict(
            f"upload attempt {batch.attempt_id} is {'missing' if row is None else row[0]}")
    if not events:
        return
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
        _require_attempt(cursor, batch, ("prepared", "sending"), events=False)
        # The updates touch leased rows only, so they prove the events are
        # all still leased by counting what they changed; a shortfall rolls
        # the whole record back.
        changed = _update_events(cursor, "state = 'quarantined', quarantine_code = ?, last_error_code = ?, "
                                         "lease_owner_id = NULL, lease_expires_at_utc = NULL", quarantined,
                                 where="state = 'leased'")
        changed += _update_events(cursor, "state = 'queued_waiting_resolution', next_status_poll_at_utc = ?, "
                                          "last_error_code = NULL, lease_owner_id = NULL, lease_expires_at_utc = NULL",
                                  waiting, where="state = 'leased'")
        changed += _update_events(cursor, "state = 'pending', next_attempt_at_utc = ?, last_error_code = ?, "
                                          "lease_owner_id = NULL, lease_expires_at_utc = NULL",
                                  [row[:3] for row in pending], where="state = 'leased'")
        if changed != len(batch.events):
            raise ContributorEventIntegrityConflict(f"upload attempt {batch.attempt_id}: its events are not leased")
        if waiting:
            state, count = "status_polling", 0
        else:
            state, count = ("quarantined" if item_statuses is None and quarantine else "retryable"), None
        cursor.execute(
            "UPDATE contributor_upload_attempts SET state = ?, attempt_count = COALESCE(?, attempt_count), "
            "next_retry_at_utc = ?, last_error_code = ?, updated_at_utc = ? WHERE attempt_id = ?",
            (state, count, retry_at_utc, error_code, now_utc, batch.attempt_id))


# --- status attempts ------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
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
