"""The store of a data directory: its migration, transactions, connection
pool and close."""

from __future__ import annotations

import os
import sqlite3
import threading

import pytest

from zentrovel.local_server import store as store_module


@pytest.fixture
def store(tmp_path):
    s = store_module.make_store(tmp_path / "data")
    yield s
    s.close()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_make_store_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    s = store_module.make_store("~/zdata")
    assert s.path == str(tmp_path / "zdata" / store_module.TRACKING_DATABASE_FILENAME)
    assert s.dialect == "sqlite"
    assert not (tmp_path / "zdata").exists()  # nothing is opened before use
    s.close()


def test_a_relative_data_directory_is_fixed_when_the_store_is_made(tmp_path, monkeypatch):
    """A host that changes directory after making its store keeps using the
    store's own database: new pooled connections never open (or create)
    another one under the new working directory."""
    (tmp_path / "first").mkdir()
    (tmp_path / "second" / "data").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "first")
    s = store_module.make_store("data")
    assert s.path == str(tmp_path / "first" / "data" / store_module.TRACKING_DATABASE_FILENAME)
    try:
        s.migrate()
        monkeypatch.chdir(tmp_path / "second")
        held = [s._acquire() for _ in range(3)]  # fresh connections, opened after the change
        for conn in held:
            s._release(conn)
        with s.transaction() as cur:
            assert cur.execute("SELECT count(*) FROM halmory").fetchone() == (0,)
        s.migrate()
        assert os.listdir(tmp_path / "second" / "data") == []
    finally:
        s.close()


def test_migrate_creates_the_contributor_tables_in_wal(store):
    store.migrate()
    store.migrate()  # idempotent
    with store.transaction() as cur:
        tables = {r[0] for r in cur.execute("SELECT name FROM sqlite_schema WHERE type='table'")}
        mode = cur.execute("PRAGMA journal_mode").fetchone()[0]
        timeout = cur.execute("PRAGMA busy_timeout").fetchone()[0]
    for name in ("halmory", "contributor_event_outbox", "contributor_event_sequences", "contributor_uploader_leases",
                 "contributor_upload_attempts", "contributor_status_range_work", "contributor_receipt_trust_manifests",
                 "contributor_receipt_trust_keys", "contributor_rejection_trust_blocks", "contributor_uploader_state"):
        assert name in tables
    assert mode == "wal" and timeout >= 5000


def test_transaction_commits_or_rolls_back(store):
    with store.transaction() as cur:
        cur.execute("CREATE TABLE t (v INTEGER)")
        cur.execute("INSERT INTO t VALUES (1)")
    with pytest.raises(ZeroDivisionError):
        with store.transaction() as cur:
            cur.execute("INSERT INTO t VALUES (2)")
            1 / 0
    with store.transaction() as cur:
        assert cur.execute("SELECT v FROM t").fetchall() == [(1,)]


def test_transactions_are_immediate(store, tmp_path):
    with store.transaction() as cur:
        cur.execute("CREATE TABLE t (v INTEGER)")
    other = sqlite3.connect(store.path, timeout=0)
    try:
        with store.transaction() as cur:
            with pytest.raises(sqlite3.OperationalError, match="locked"):
                other.execute("BEGIN IMMEDIATE")
    finally:
        other.close()


def test_durable_and_bookkeeping_commits(store):
    """Transactions commit with synchronous=FULL; bookkeeping transactions, on
    connections of their own, with NORMAL (the write-ahead log keeps them
    consistent), and only in write-ahead-log mode."""
    with store.transaction() as cur:
        assert cur.execute("PRAGMA synchronous").fetchone() == (2,)
    with store.bookkeeping_transaction() as cur:
        assert cur.execute("PRAGMA synchronous").fetchone() == (1,)
        assert cur.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    with pytest.raises(ZeroDivisionError):
        with store.bookkeeping_transaction():
            1 / 0
    with store.transaction() as cur:
        assert cur.execute("PRAGMA synchronous").fetchone() == (2,)
    assert (len(store._idle), len(store._idle_bookkeeping)) == (1, 1)

    memory = store_module.Store(":memory:")  # no write-ahead log there
    try:
        with memory.bookkeeping_transaction() as cur:
            assert cur.execute("PRAGMA journal_mode").fetchone() == ("memory",)
            assert cur.execute("PRAGMA synchronous").fetchone() == (2,)
    finally:
        memory.close()


def test_the_pool_serves_many_short_threads_without_leaking(store):
    with store.transaction() as cur:
        cur.execute("CREATE TABLE t (v INTEGER)")
    before = open_descriptors()
    errors = []

    def work(i):
        try:
            for j in range(5):
                with store.transaction() as cur:
                    cur.execute("INSERT INTO t VALUES (?)", (i * 10 + j,))
        except BaseException as exc:
            errors.append(exc)

    for _ in range(4):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert errors == []
    with store.transaction() as cur:
        assert cur.execute("SELECT COUNT(*), COUNT(DISTINCT v) FROM t").fetchone() == (160, 40)
    # At most a few idle connections (each a database and a WAL descriptor) stay.
    assert open_descriptors() - before <= 3 * store_module._MAX_IDLE_CONNECTIONS
    assert len(store._idle) <= store_module._MAX_IDLE_CONNECTIONS


def test_close_is_idempotent_and_later_use_raises(store):
    with store.transaction() as cur:
        cur.execute("SELECT 1")
    before = open_descriptors()
    store.close()
    store.close()
    assert open_descriptors() < before
    with pytest.raises(store_module.StoreClosedError):
        with store.transaction():
            pass
    with pytest.raises(store_module.StoreClosedError):
        store.migrate()


def test_a_connection_in_use_at_close_is_closed_when_its_work_ends(store):
    with store.transaction() as cur:
        cur.execute("CREATE TABLE t (v INTEGER)")
        store.close()
        cur.execute("INSERT INTO t VALUES (1)")
    assert store._idle == []
    check = sqlite3.connect(store.path)
    try:
        assert check.execute("SELECT v FROM t").fetchall() == [(1,)]
    finally:
        check.close()
