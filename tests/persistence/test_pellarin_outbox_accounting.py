"""The contributor outbox's accounting (lane counts and claimable events kept
by triggers): created and filled from the rows at start-up on an existing
SQLite database in one exclusive transaction, a no-op once current, rebuilt
when one of its objects is missing or stale, and absent on PostgreSQL."""

from __future__ import annotations

import hashlib
import sqlite3
import time

import pytest

from zentrovel.local_server.store import make_store
from zentrovel.persistence import dulvance, kordwain, pellarin

from .outbox_plain import PLAIN_BACKLOG, assert_accounting_matches_the_plain_walks, backlog_recorded, plain_claim
from .test_dulvance_tick import make_uploader, service  # noqa: F401 (fixtures: the uploader and the service)

T0 = "2026-01-01T00:00:00.000000Z"
LATER = "2026-01-01T01:00:00.000000Z"
ACCOUNTING = ("contributor_outbox_lane_counts", "contributor_outbox_claimable", "idx_contributor_outbox_claimable_due",
              "idx_contributor_upload_attempts_due", "trg_contributor_outbox_insert_accounting",
              "trg_contributor_outbox_update_counts", "trg_contributor_outbox_update_claimable",
              "trg_contributor_outbox_rekey_accounting", "trg_contributor_outbox_delete_accounting",
              "trg_halmory_update_outbox_accounting", "contributor_outbox_replaced_events",
              "contributor_outbox_replaced_rows", "trg_contributor_outbox_before_insert_accounting",
              "trg_contributor_outbox_before_rekey_accounting", "trg_halmory_before_insert_outbox_accounting",
              "trg_halmory_insert_outbox_accounting", "trg_halmory_delete_outbox_accounting",
              "trg_halmory_before_update_outbox_accounting")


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


# --- writers the schema allows, whatever their connection's settings ---------------------

WALLET, INSTANCE = "0xwallet", "inst-a"


def event_row(trust_support, n, *, size=200):
    data = trust_support.envelope(n, size=size)
    digest = hashlib.sha256(data).hexdigest()
    return {"event_id": f"{WALLET}-{INSTANCE}-{n}", "event_type": "simulation_completed", "event_schema_version": "1",
            "wallet_address": WALLET, "instance_id": INSTANCE, "occurred_at_utc": T0, "observed_at_utc": T0,
            "source_record_type": "simulation", "source_record_id": f"sim-{n}", "instance_sequence": n,
            "payload_sha256": digest, "semantic_fingerprint": digest, "final_envelope_sha256": digest,
            "final_envelope_bytes": data}


def write(conn, verb, table, row):
    conn.execute(f"{verb} INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", tuple(row.values()))


def outbox_row(n, state="pending", due=T0):
    return {"event_id": f"{WALLET}-{INSTANCE}-{n}", "state": state, "attempt_count": 0, "next_attempt_at_utc": due}


def form_outbox_row_first(conn, trust_support):
    conn.execute("UPDATE contributor_event_sequences SET next_sequence = 9 WHERE wallet_address = ?", (WALLET,))
    write(conn, "INSERT", "contributor_event_outbox", outbox_row(8))
    write(conn, "INSERT", "halmory", event_row(trust_support, 8))


def form_outbox_replace_settling(conn, trust_support):
    write(conn, "INSERT OR REPLACE", "contributor_event_outbox", outbox_row(2, "canonically_accepted_acknowledged"))


def form_outbox_replace_pending(conn, trust_support):
    write(conn, "INSERT OR REPLACE", "contributor_event_outbox", outbox_row(4, "pending", LATER))
    write(conn, "REPLACE", "contributor_event_outbox", outbox_row(4))


def form_outbox_replace_many(conn, trust_support):
    # Every row written again as it is, one statement, several rows.
    conn.execute("INSERT OR REPLACE INTO contributor_event_outbox SELECT * FROM contributor_event_outbox")


def form_outbox_insert_ignored(conn, trust_support):
    write(conn, "INSERT OR IGNORE", "contributor_event_outbox", outbox_row(6, "quarantined"))


def form_event_replace_longer(conn, trust_support):
    write(conn, "INSERT OR REPLACE", "halmory", event_row(trust_support, 3, size=900))


def form_event_rewritten(conn, trust_support):
    conn.execute("DELETE FROM halmory WHERE event_id = ?", (f"{WALLET}-{INSTANCE}-5",))
    write(conn, "INSERT", "halmory", event_row(trust_support, 5, size=50))


WRITER_FORMS = [form_outbox_row_first, form_outbox_replace_settling, form_outbox_replace_pending,
                form_outbox_replace_many, form_outbox_insert_ignored, form_event_replace_longer, form_event_rewritten]


@pytest.mark.parametrize("recursive", [False, True], ids=["plain", "recursive-triggers"])
@pytest.mark.parametrize("foreign_keys", ["off", "on", "deferred"])
def test_every_writer_form_keeps_the_accounting_exact_and_every_event_is_delivered(
        migrated_store, trust_support, make_uploader, service, foreign_keys, recursive):
    """Another program's writer, with its own connection settings, writes
    each form the schema lets it (an outbox row before its event row, REPLACE
    of outbox and event rows, a longer envelope, an event row deleted and
    written again): after each one the lanes, the recorded backlog and the
    claimable events equal the plain recount from the rows; forms the
    foreign keys refuse change nothing. Then the uploader delivers every
    event still undelivered and stops with nothing left."""
    store = migrated_store
    for n in range(1, 8):
        trust_support.admit(kordwain, store, wallet=WALLET, instance=INSTANCE, n=n, now=T0)
    set_states(store, [("canonically_accepted_acknowledged", T0, f"{WALLET}-{INSTANCE}-1")])
    conn = sqlite3.connect(store.path, isolation_level=None)
    try:
        conn.execute(f"PRAGMA foreign_keys = {'OFF' if foreign_keys == 'off' else 'ON'}")
        conn.execute(f"PRAGMA recursive_triggers = {'ON' if recursive else 'OFF'}")
        refused = []
        for form in WRITER_FORMS:
            conn.execute("BEGIN IMMEDIATE")
            if foreign_keys == "deferred":
                conn.execute("PRAGMA defer_foreign_keys = ON")
            try:
                form(conn, trust_support)
                conn.execute("COMMIT")
            except sqlite3.IntegrityError as exc:
                assert "FOREIGN KEY" in str(exc) and foreign_keys != "off", form.__name__
                conn.execute("ROLLBACK")
                refused.append(form.__name__)
            assert_accounting_matches_the_plain_walks(store, form.__name__)
    finally:
        conn.close()
    # Immediate foreign keys refuse writing the outbox row first and deleting
    # or replacing an event row under its outbox row; deferred ones allow all.
    assert refused == ([] if foreign_keys != "on" else
                       ["form_outbox_row_first", "form_event_replace_longer", "form_event_rewritten"])
    written = 7 if "form_outbox_row_first" in refused else 8

    uploader = make_uploader(clock=lambda: 1767225600.0 + time.monotonic())
    for _ in range(40):
        uploader.tick()
        assert_accounting_matches_the_plain_walks(store)
        if not kordwain.original_wallet_lanes(store):
            break
        time.sleep(0.05)
    assert kordwain.original_wallet_lanes(store) == ()
    delivered = {n for (_, n) in service.received}
    assert delivered == set(range(3, written + 1))  # 1 and 2 were settled before, by the outbox and the writer
    with store.transaction() as cur:
        states = dict(cur.execute("SELECT event_id, state FROM contributor_event_outbox"))
        backlog = cur.execute(PLAIN_BACKLOG).fetchone()
    assert set(states.values()) == {"canonically_accepted_acknowledged"} and len(states) == written
    assert backlog == (0, 0, 0)
    assert backlog_recorded(store) == (0, 0, 0)
