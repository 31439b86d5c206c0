"""The plain walks over the outbox's rows that its accounting (lane counts and
claimable events, kept by triggers) stands for: what the lanes, the recorded
backlog, the claimable events and a claim's choice are when every row is read."""

from __future__ import annotations

from zentrovel.persistence import kordwain

PLAIN_LANES = (
    "SELECT h.wallet_address FROM halmory AS h GROUP BY h.wallet_address "
    "HAVING EXISTS (SELECT 1 FROM contributor_event_outbox AS o JOIN halmory AS e ON e.event_id = o.event_id "
    "               WHERE e.wallet_address = h.wallet_address "
    "               AND o.state IN ('pending', 'leased', 'queued_waiting_resolution')) "
    "OR EXISTS (SELECT 1 FROM contributor_upload_attempts AS a "
    "           WHERE a.wallet_address = h.wallet_address AND a.state = 'status_polling') "
    "ORDER BY MIN(h.rowid)")

PLAIN_BACKLOG = (
    "SELECT (SELECT COUNT(*) FROM contributor_event_outbox "
    "        WHERE state IN ('pending', 'leased', 'queued_waiting_resolution')), "
    "(SELECT COALESCE(SUM(length(h.final_envelope_bytes)), 0) FROM contributor_event_outbox AS o "
    " JOIN halmory AS h ON h.event_id = o.event_id "
    " WHERE o.state IN ('pending', 'leased', 'queued_waiting_resolution')), "
    "(SELECT COUNT(*) FROM contributor_event_outbox WHERE state = 'quarantined')")


class _Rollback(Exception):
    pass


def plain_claim(store, *, wallet, owner, epoch, now, max_events):
    """What a claim takes by the plain walk: the wallet's instances in order,
    each walked from its first event in sequence order, after the stale
    claims are released (in a transaction that is rolled back)."""
    found = None
    try:
        with store.transaction() as cur:
            kordwain._release_stale_claims(cur, wallet_address=wallet, owner_id=owner, lease_epoch=epoch,
                                           now_utc=now)
            instances = [r[0] for r in cur.execute(
                "SELECT instance_id FROM contributor_event_sequences WHERE wallet_address = ? ORDER BY instance_id",
                (wallet,))]
            for instance in instances:
                run = []
                for sequence, state, due_at in cur.execute(
                        "SELECT h.instance_sequence, o.state, o.next_attempt_at_utc FROM halmory AS h "
                        "JOIN contributor_event_outbox AS o ON o.event_id = h.event_id "
                        "WHERE h.wallet_address = ? AND h.instance_id = ? ORDER BY h.instance_sequence",
                        (wallet, instance)).fetchall():
                    due = state == "pending" and due_at is not None and due_at <= now
                    if not run:
                        if due:
                            run.append(sequence)
                        continue
                    if state not in ("pending", "leased"):
                        continue  # settled, or waiting for its status
                    if not due or len(run) >= max_events:
                        break
                    run.append(sequence)
                if run:
                    found = (instance, run)
                    break
            raise _Rollback
    except _Rollback:
        pass
    return found


def backlog_recorded(store):
    """The backlog figures of a health record taken now."""
    store.capture_uploader_health_state(data_directory_id="d", now_utc="2026-01-01T00:00:00.000000Z", paused=False,
                                        pause_reason_code=None, last_success_at_utc=None, last_error_code=None,
                                        admission_depth=0, admission_bytes=0)
    with store.transaction() as cur:
        return cur.execute("SELECT pending_rows, pending_bytes, quarantine_count FROM contributor_uploader_state "
                           "WHERE data_directory_id = 'd'").fetchone()


PLAIN_CLAIMABLE = (
    "SELECT h.wallet_address, h.instance_id, h.instance_sequence, o.event_id, o.state, o.next_attempt_at_utc "
    "FROM contributor_event_outbox AS o JOIN halmory AS h ON h.event_id = o.event_id "
    "WHERE o.state IN ('pending', 'leased') ORDER BY 1, 2, 3")

KEPT_CLAIMABLE = ("SELECT wallet_address, instance_id, instance_sequence, event_id, state, next_attempt_at_utc "
                  "FROM contributor_outbox_claimable ORDER BY 1, 2, 3")


def assert_accounting_matches_the_plain_walks(store, where=None):
    """The lanes, the recorded backlog and the claimable events equal the plain queries."""
    with store.transaction() as cur:
        lanes = tuple(r[0] for r in cur.execute(PLAIN_LANES))
        backlog = cur.execute(PLAIN_BACKLOG).fetchone()
        plain_claimable = cur.execute(PLAIN_CLAIMABLE).fetchall()
        kept = cur.execute(KEPT_CLAIMABLE).fetchall()
    assert kordwain.original_wallet_lanes(store) == lanes, where
    assert backlog_recorded(store) == backlog, where
    assert kept == plain_claimable, where
