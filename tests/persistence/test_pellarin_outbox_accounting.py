"""The contributor outbox's accounting (lane counts and claimable events kept
by triggers): created and filled from the rows at start-up on an existing
SQLite database in one exclusive transaction, a no-op once current, rebuilt
when one of its objects is missing or stale, and absent on PostgreSQL."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.local_server.store import make_store
from zentrovel.persistence import dulvance, kordwain, pellarin

from .outbox_plain import PLAIN_BACKLOG, assert_accounting_matches_the_plain_walks, plain_claim

T0 = "2026-01-01T00:00:00.000000Z"
LATER = "2026-01-01T01:00:00.000000Z"
ACCOUNTING = ("contributor_outbox_lane_counts", "contributor_outbox_claimable", "idx_contributor_outbox_claimable_due",
              "idx_contributor_upload_attempts_due", "trg_contributor_outbox_insert_accounting",
              "trg_contributor_outbox_update_counts", "trg_contributor_outbox_update_claimable",
              "trg_contributor_outbox_rekey_accounting", "trg_contributor_outbox_delete_accounting", "trg_halmory_update_outbox_accounting")


def accounting_objects(conn):
    names = ", ".join("?" * len(ACCOUNTING))
    return conn.execute(f"SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name IN ({names}) ORDER BY name",
                        ACCOUNTING).fetchall()


def set_states(store, changes):
    with store.transaction() as cur:
        cur.executemany("UPDATE contributor_event_outbox SET state = ?, next_attempt_at_utc = ? WHERE event_id = ?",
                        changes)


@pytest.fixture
def older_store(tmp_path, monkeypatch, trust_support):
    """A store of a release without the accounting, holding events of two
    wallets and instances in every outbox state."""
    with monkeypatch.context() as patch:
        patch.setattr(pellarin, "migrate_contributor_outbox_accounting", lambda conn, *, dialect: None)
        store = make_store(tmp_path / "data")
        store.migrate()
    for wallet, instance, count in (("0xB", "inst-a", 3), ("0xwallet", "inst-b", 6), ("0xwallet", "inst-a", 5)):
        for n in range(1, count + 1):
            trust_support.admit(kordwain, store, wallet=wallet, instance=instance, n=n,
                                data=trust_support.envelope(n, size=40 * n))
    set_states(store, [("canonically_accepted_acknowledged", T0, "0xwallet-inst-a-1"),
                       ("queued_waiting_resolution", T0, "0xwallet-inst-a-2"),
                       ("quarantined", T0, "0xwallet-inst-a-3"),
                       ("pending", LATER, "0xwallet-inst-a-4"),
                       ("leased", T0, "0xwallet-inst-b-2"),
                       ("rejected_acknowledged", T0, "0xB-inst-a-1")])
    with store.transaction() as cur:
        assert cur.execute("SELECT name FROM sqlite_schema WHERE name = 'contributor_outbox_claimable'").fetchone() \
            is None
    yield store
    store.close()


def test_an_older_database_gets_the_accounting_from_its_rows(older_store, monkeypatch):
    store = older_store
    store.migrate()
    assert_accounting_matches_the_plain_walks(store)
    with store.transaction() as cur:
        assert cur.execute(PLAIN_BACKLOG).fetchone()[0::2] == (11, 1)  # 14 events, 3 of them settled
        assert [r[1] for r in accounting_objects(cur)] == sorted(ACCOUNTING)
    assert kordwain.original_wallet_lanes(store) == ("0xB", "0xwallet")
    # Claims now read the accounting and take what the plain walk takes.
    monkeypatch.setattr(kordwain.claims, "_FIRST_SPAN", 1)
    kordwain.acquire_uploader_lease(store, data_directory_id="d", owner_id="me", now_utc=T0,
                                    expires_at_utc="2026-01-01T00:00:30.000000Z")
    for _ in range(4):  # inst-a's 5, inst-b's 1 (its 2 is leased), inst-b's 3-6, then nothing
        expected = plain_claim(store, wallet="0xwallet", owner="me", epoch=1, now=T0, max_events=128)
        batch = kordwain.claim_next_upload_batch(
            store, data_directory_id="d", owner_id="me", wallet_address="0xwallet", now_utc=T0,
            lease_expires_at_utc="2026-01-01T00:00:30.000000Z", lease_epoch=1,
            request_encoder=dulvance.encode_contributor_event_request)
        assert (None if batch is None else (batch.instance_id, [e.sequence for e in batch.events])) == expected
        assert_accounting_matches_the_plain_walks(store)
    assert expected is None


def test_a_second_start_up_changes_nothing(older_store, pellarin_recorder):
    store = older_store
    store.migrate()
    conn = sqlite3.connect(store.path)
    try:
        snapshot = conn.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY name").fetchall()
        counts = conn.execute("SELECT * FROM contributor_outbox_lane_counts ORDER BY 1, 2").fetchall()
        recorder = pellarin_recorder(conn)
        pellarin.migrate_contributor_outbox_accounting(recorder, dialect="sqlite")
        assert [s.split()[0] for s in recorder.statements] == ["SELECT"]  # the look at the schema alone
        store.migrate()
        assert conn.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY name").fetchall() == snapshot
        assert conn.execute("SELECT * FROM contributor_outbox_lane_counts ORDER BY 1, 2").fetchall() == counts
    finally:
        conn.close()


@pytest.mark.parametrize("damage", [
    "DROP TRIGGER trg_contributor_outbox_update_counts",
    "DROP TRIGGER trg_contributor_outbox_update_claimable",
    "DROP TRIGGER trg_halmory_update_outbox_accounting",
    "DROP INDEX idx_contributor_upload_attempts_due",
    # A trigger of another text under the same name.
    "DROP TRIGGER trg_contributor_outbox_insert_accounting; CREATE TRIGGER trg_contributor_outbox_insert_accounting "
    "AFTER INSERT ON contributor_event_outbox BEGIN SELECT 1; END",
])
def test_a_missing_or_stale_object_is_rebuilt_from_the_rows(older_store, trust_support, damage):
    store = older_store
    store.migrate()
    conn = sqlite3.connect(store.path)
    try:
        conn.executescript(damage)
    finally:
        conn.close()
    # Writers go on meanwhile, with the accounting only partly kept.
    set_states(store, [("canonically_accepted_acknowledged", T0, "0xwallet-inst-b-1"),
                       ("pending", T0, "0xwallet-inst-a-4")])
    trust_support.admit(kordwain, store, wallet="0xC", instance="inst-a", n=1)
    store.migrate()
    assert_accounting_matches_the_plain_walks(store)
    with store.transaction() as cur:
        assert [r[1] for r in accounting_objects(cur)] == sorted(ACCOUNTING)


def test_the_install_is_one_transaction_that_fails_whole(older_store, pellarin_recorder):
    conn = sqlite3.connect(older_store.path, isolation_level=None)
    try:
        recorder = pellarin_recorder(conn)
        recorder.fail_on = lambda sql: (sqlite3.OperationalError("disk I/O error")
                                        if "CREATE TRIGGER trg_halmory_update" in sql else None)
        with pytest.raises(sqlite3.OperationalError, match="disk I/O error"):
            pellarin.migrate_contributor_outbox_accounting(recorder, dialect="sqlite")
        assert not conn.in_transaction
        assert accounting_objects(conn) == []
        assert recorder.statements[1:3] == ["BEGIN IMMEDIATE", "SAVEPOINT contributor_outbox_accounting"]
        assert recorder.statements[-2:] == ["RELEASE SAVEPOINT contributor_outbox_accounting", "ROLLBACK"]

        # Inside a transaction of the caller's it works in a savepoint and
        # leaves the commit (or here the rollback) to the caller.
        recorder.fail_on = None
        conn.execute("BEGIN")
        pellarin.migrate_contributor_outbox_accounting(recorder, dialect="sqlite")
        assert conn.in_transaction and len(accounting_objects(conn)) == len(ACCOUNTING)
        conn.execute("ROLLBACK")
        assert accounting_objects(conn) == []
        pellarin.migrate_contributor_outbox_accounting(recorder, dialect="sqlite")
        assert not conn.in_transaction and len(accounting_objects(conn)) == len(ACCOUNTING)
    finally:
        conn.close()


def test_postgres_has_no_outbox_accounting(tmp_path, pellarin_recorder):
    conn = pellarin_recorder(sqlite3.connect(tmp_path / "p.db"))
    pellarin.migrate_contributor_outbox_accounting(conn, dialect="postgres")
    assert conn.calls == []
