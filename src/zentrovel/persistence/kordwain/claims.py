"""Claims: the wallet lanes with work, and the next run of due events leased into an upload attempt."""

from __future__ import annotations

import dataclasses
import itertools
import uuid

from zentrovel.persistence.kordwain.base import _transaction, _update_events
from zentrovel.persistence.kordwain.lease import _lease_held

# len(b'{"events":[]}'): what a body holds besides its elements and their commas.
_BODY_FRAME = 13


@dataclasses.dataclass(frozen=True)
class StoredEvent:
    event_id: str
    instance_id: str
    sequence: int
    final_envelope_bytes: bytes
    final_envelope_sha256: str


@dataclasses.dataclass(frozen=True)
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
    # Imported at the call, not at load: loading the outbox does not load the uploader.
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
        # The span's first due sequence, its last sequence and its size, in
        # one row: the leased events a span passes over (a tick's earlier
        # claims) never reach the interpreter.
        first, last, read = cursor.execute(
            "SELECT MIN(CASE WHEN state = 'pending' AND next_attempt_at_utc <= ? THEN instance_sequence END), "
            "MAX(instance_sequence), COUNT(*) FROM (SELECT instance_sequence, state, next_attempt_at_utc "
            "FROM contributor_outbox_claimable WHERE wallet_address = ? AND instance_id = ? "
            "AND instance_sequence > ? ORDER BY instance_sequence LIMIT ?)",
            (now_utc, wallet_address, instance_id, after, span)).fetchone()
        if first is not None:
            return int(first)
        if read < span:
            return None  # nothing of the lane is due
        after = last
        due, lowest = cursor.execute(
            "SELECT COUNT(*), MIN(instance_sequence) FROM (SELECT instance_sequence FROM contributor_outbox_claimable "
            "WHERE wallet_address = ? AND instance_id = ? AND state = 'pending' AND next_attempt_at_utc <= ? LIMIT ?)",
            (wallet_address, instance_id, now_utc, span)).fetchone()
        if due < span:
            return None if lowest is None else int(lowest)
        span *= 2


# A run is read this many claimable entries at a time.
_RUN_CHUNK = 128


def _run(cursor, *, wallet_address, instance_id, start, repairs):
    """The claimable events from the run's start in sequence order, as
    (event, state, due time, attempt count); settled events and events
    waiting for their status are not among them.

    An entry that no longer matches the rows at its position (written by a
    writer the accounting did not see) is noted in `repairs` as (position,
    entry the rows stand for or None), and the walk goes on with what the
    rows say.
    """
    after = start - 1
    while True:
        rows = cursor.execute(
            "SELECT c.instance_sequence, c.event_id, c.state, c.next_attempt_at_utc, h.event_id, o.state, "
            "o.next_attempt_at_utc, o.attempt_count, h.final_envelope_bytes, h.final_envelope_sha256 "
            "FROM contributor_outbox_claimable AS c "
            "LEFT JOIN halmory AS h ON h.wallet_address = c.wallet_address AND h.instance_id = c.instance_id "
            "AND h.instance_sequence = c.instance_sequence "
            "LEFT JOIN contributor_event_outbox AS o ON o.event_id = h.event_id "
            "WHERE c.wallet_address = ? AND c.instance_id = ? AND c.instance_sequence > ? "
            "ORDER BY c.instance_sequence LIMIT ?", (wallet_address, instance_id, after, _RUN_CHUNK)).fetchall()
        for sequence, kept_id, kept_state, kept_due, event_id, state, due_at, count, data, digest in rows:
            claimable = event_id is not None and state in ("pending", "leased")
            if not claimable or (kept_id, kept_state, kept_due) != (event_id, state, due_at):
                entry = (wallet_address, instance_id, sequence, event_id, state, due_at) if claimable else None
                repairs.append(((wallet_address, instance_id, sequence), entry))
                if not claimable:
                    continue
            yield StoredEvent(event_id, instance_id, int(sequence), bytes(data), digest), state, due_at, count
        if len(rows) < _RUN_CHUNK:
            return
        after = rows[-1][0]


def _repair(cursor, repairs) -> None:
    """Puts the claimable entries noted by a walk right: each stale one goes,
    and the one its rows stand for takes its place."""
    for (wallet_address, instance_id, sequence), entry in repairs:
        cursor.execute("DELETE FROM contributor_outbox_claimable WHERE wallet_address = ? AND instance_id = ? "
                       "AND instance_sequence = ?", (wallet_address, instance_id, sequence))
        if entry is not None:
            cursor.execute(
                "INSERT INTO contributor_outbox_claimable (wallet_address, instance_id, instance_sequence, event_id, "
                "state, next_attempt_at_utc) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(wallet_address, instance_id, instance_sequence) DO UPDATE SET "
                "event_id = excluded.event_id, state = excluded.state, "
                "next_attempt_at_utc = excluded.next_attempt_at_utc", entry)


# --- a claim: a walk that plans it, then one step that writes it --------------

# What one element of the body holds besides its envelope's escaped text:
# '{"final_envelope_bytes":"', '","final_envelope_sha256":"', 64 digits, '"}'.
_ELEMENT_FRAME = 118


@dataclasses.dataclass(frozen=True)
class _ClaimPlan:
    """What a claim's walk chose, no outbox row written yet.

    `taken` is the run to lease, as (event, attempt count so far) in sequence
    order; `quarantined` the events met on the way that cannot be encoded;
    `body` the encoded body of `taken` when the walk made it, else None."""
    taken: tuple
    quarantined: tuple
    body: bytes | None = None


def _walk(events, *, now_utc, request_encoder, max_events, max_bytes) -> _ClaimPlan:
    """The run of due events from `events` (as `_run` yields them), as far as one body holds.

    The run stops at the first leased or not yet due event, at `max_events`,
    or where the envelopes or the encoded body would pass `max_bytes`; an
    event that cannot be encoded alone is quarantined and passed over. The
    result is what encoding each event alone and adding up the elements
    gives, but the events up to where the body could first pass the bound
    (each element holds at least its envelope and its frame) are encoded
    together first, so a run that fits costs one encoding; only past them, or
    when that encoding fails, is each event encoded alone."""
    def due(events):
        for event, state, due_at, count in events:
            if not (state == "pending" and due_at is not None and due_at <= now_utc):
                return  # a leased or not yet due event ends the run
            yield event, count

    run = due(events)
    head = list(itertools.islice(run, max_events))
    # The longest prefix whose body may still be within the bound.
    prefix, least = 0, _BODY_FRAME - 1
    while prefix < len(head):
        least += len(head[prefix][0].final_envelope_bytes) + _ELEMENT_FRAME + 1
        if least > max_bytes:
            break
        prefix += 1
    taken, quarantined, body = [], [], None
    envelope_total, body_length, rest = 0, _BODY_FRAME, itertools.chain(head, run)
    if prefix:
        together = _encodes(request_encoder, tuple(event for event, _ in head[:prefix]))
        if together is not None:
            taken = head[:prefix]
            envelope_total = sum(len(event.final_envelope_bytes) for event, _ in taken)
            body, body_length, rest = together, len(together), itertools.chain(head[prefix:], run)
    for event, count in rest:
        if len(taken) >= max_events:
            break
        alone = _encodes(request_encoder, [event])
        if alone is None:
            quarantined.append(event)
            continue
        element = len(alone) - _BODY_FRAME
        grown = body_length + element + (1 if taken else 0)
        if envelope_total + len(event.final_envelope_bytes) > max_bytes or grown > max_bytes:
            break
        envelope_total += len(event.final_envelope_bytes)
        body_length = grown
        taken.append((event, count))
    if body is not None and len(taken) != prefix:
        body = None  # more than the prefix was taken: the commit encodes the final body
    return _ClaimPlan(taken=tuple(taken), quarantined=tuple(quarantined), body=body)


def _plan_claim(cursor, *, wallet_address, now_utc, request_encoder, max_events, max_bytes) -> _ClaimPlan:
    """Walks the run of due events of the wallet's first instance with any, as far as one body holds.

    Writes no outbox row. A claimable entry the walk finds stale is put right
    on the way; when that leaves the plan empty, the instance's run is
    searched again."""
    instances = [row[0] for row in cursor.execute(
        "SELECT instance_id FROM contributor_event_sequences WHERE wallet_address = ? ORDER BY instance_id",
        (wallet_address,))]
    for instance_id in instances:
        while True:
            start = _first_due_sequence(cursor, wallet_address=wallet_address, instance_id=instance_id,
                                        now_utc=now_utc)
            if start is None:
                break
            repairs = []
            plan = _walk(_run(cursor, wallet_address=wallet_address, instance_id=instance_id, start=start,
                              repairs=repairs),
                         now_utc=now_utc, request_encoder=request_encoder, max_events=max_events,
                         max_bytes=max_bytes)
            _repair(cursor, repairs)
            if plan.taken or plan.quarantined or not repairs:
                return plan
    return _ClaimPlan(taken=(), quarantined=())


def _commit_claim(cursor, plan: _ClaimPlan, *, data_directory_id, owner_id, wallet_address, now_utc,
                  lease_expires_at_utc, lease_epoch, request_encoder):
    """Writes a planned claim: quarantines what cannot be encoded, leases the run into a new attempt.

    The batch of the new attempt, or None when the plan takes nothing."""
    _update_events(cursor, "state = 'quarantined', quarantine_code = 'local_envelope_invalid', "
                           "last_error_code = 'local_envelope_invalid'",
                   [(event.event_id,) for event in plan.quarantined])
    if not plan.taken:
        return None
    events = tuple(event for event, _ in plan.taken)
    instance_id = events[0].instance_id
    body = request_encoder(events) if plan.body is None else plan.body
    attempt_count = max(int(count) + 1 for _, count in plan.taken)
    _update_events(cursor, "state = 'leased', attempt_count = attempt_count + 1, lease_owner_id = ?, "
                           "lease_expires_at_utc = ?",
                   [(owner_id, lease_expires_at_utc, event.event_id) for event in events])
    attempt_id = uuid.uuid4().hex
    cursor.execute(
        "INSERT INTO contributor_upload_attempts (attempt_id, wallet_address, instance_id, sequence_start, "
        "sequence_end, event_count, uncompressed_bytes, state, attempt_count, created_at_utc, updated_at_utc, "
        "lease_owner_id, lease_epoch, lease_expires_at_utc) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'prepared', ?, ?, ?, ?, ?, ?)",
        (attempt_id, wallet_address, instance_id, events[0].sequence, events[-1].sequence, len(events),
         len(body), attempt_count, now_utc, now_utc, owner_id, lease_epoch, lease_expires_at_utc))
    return ClaimedUploadBatch(
        attempt_id=attempt_id, data_directory_id=data_directory_id, lease_owner_id=owner_id,
        lease_epoch=lease_epoch, wallet_address=wallet_address, instance_id=instance_id,
        sequence_start=events[0].sequence, sequence_end=events[-1].sequence, attempt_count=attempt_count,
        events=events)


def claim_next_upload_batch(repository, *, data_directory_id, owner_id, wallet_address, now_utc,
                            lease_expires_at_utc, lease_epoch, request_encoder):
    """Claims the next run of due events of the wallet's first instance with any, or None."""
    from zentrovel.persistence import dulvance  # the uploader's bounds, read at each claim

    max_events = dulvance.MAX_UPLOAD_EVENTS
    max_bytes = dulvance.MAX_UPLOAD_BYTES
    with _transaction(repository, bookkeeping=True) as cursor:
        if not _lease_held(cursor, data_directory_id=data_directory_id, owner_id=owner_id, lease_epoch=lease_epoch,
                           now_utc=now_utc):
            return None
        _release_stale_claims(cursor, wallet_address=wallet_address, owner_id=owner_id, lease_epoch=lease_epoch,
                              now_utc=now_utc)
        plan = _plan_claim(cursor, wallet_address=wallet_address, now_utc=now_utc, request_encoder=request_encoder,
                           max_events=max_events, max_bytes=max_bytes)
        return _commit_claim(cursor, plan, data_directory_id=data_directory_id, owner_id=owner_id,
                             wallet_address=wallet_address, now_utc=now_utc,
                             lease_expires_at_utc=lease_expires_at_utc, lease_epoch=lease_epoch,
                             request_encoder=request_encoder)
