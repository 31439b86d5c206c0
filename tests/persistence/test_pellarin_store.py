"""Creating and migrating a tracking database through the local server store,
on real SQLite and real PostgreSQL."""

from __future__ import annotations

import pytest

from zentrovel.local_server import store
from zentrovel.persistence import pellarin

from .conftest import PellarinDb


def test_new_database_twice(pellarin_db):
    db = pellarin_db
    store.migrate_tracking_database(db.conn, dialect=db.dialect)
    snapshot = db.schema_snapshot()
    assert {s.split()[5] for s in pellarin._SCHEMA_DDLS} <= db.tables()
    # On SQLite the outbox's accounting adds two indexes of its own.
    assert len([n for n in db.indexes() if n.startswith("idx_")]) == 74 + 2 * (db.dialect == "sqlite")
    assert db.nullable("signal_evaluations", "correlation")
    store.migrate_tracking_database(db.conn, dialect=db.dialect)
    assert db.schema_snapshot() == snapshot
    if db.dialect == "sqlite":
        assert store.add_missing_tracking_columns(db.conn, dialect="sqlite") == []


def _legacy_statements(dialect):
    real = "REAL" if dialect == "sqlite" else "DOUBLE PRECISION"
    flag = "INTEGER" if dialect == "sqlite" else "BOOLEAN"
    key = "INTEGER PRIMARY KEY AUTOINCREMENT" if dialect == "sqlite" else "SERIAL PRIMARY KEY"
    return [
        f"CREATE TABLE sims (id TEXT PRIMARY KEY, pool_id TEXT, coltheby TEXT NOT NULL, status TEXT NOT NULL, "
        f"created_at {real} NOT NULL)",
        f"CREATE TABLE signal_evaluations (eval_id {key}, timestamp {real} NOT NULL, era_number INTEGER NOT NULL, "
        f"signal_pool_id TEXT NOT NULL, passed_thresholds {flag} NOT NULL, returns {real} NOT NULL, "
        f"agent_is_correlation {real} NOT NULL, is_correlation {real}, coltheby TEXT NOT NULL, "
        "metaparameters TEXT NOT NULL)",
        # A release older still: no correlation column at all.
        f"CREATE TABLE strategy_evaluations (eval_id {key}, timestamp {real} NOT NULL, era_number INTEGER NOT NULL, "
        f"strategy_pool_id TEXT NOT NULL, strategy_signal_pool TEXT NOT NULL, passed_thresholds {flag} NOT NULL, "
        f"returns {real} NOT NULL, coltheby TEXT NOT NULL, metaparameters TEXT NOT NULL)",
        f"CREATE TABLE signal_submission_queue (queue_id {key}, eval_id INTEGER NOT NULL, "
        "signal_pool_id TEXT NOT NULL, payload_json TEXT NOT NULL, era_number INTEGER NOT NULL, "
        f"priority INTEGER NOT NULL DEFAULT 0, created_at {real} NOT NULL, instance_id INTEGER NOT NULL, "
        "author_id INTEGER NOT NULL)",
    ]


def test_database_of_an_older_release(pellarin_db):
    db = pellarin_db
    true = "1" if db.dialect == "sqlite" else "TRUE"
    for statement in _legacy_statements(db.dialect):
        db.run(statement)
    db.run("INSERT INTO sims VALUES ('s1', 'pool-a', 'u', 'done', 1.0)")
    db.run("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, passed_thresholds, returns, "
           f"agent_is_correlation, is_correlation, coltheby, metaparameters) VALUES (1, 3, 'pool-a', {true}, 0.12, "
           "0.4, 0.3, 'u', '{}')")
    db.run("INSERT INTO strategy_evaluations (timestamp, era_number, strategy_pool_id, strategy_signal_pool, "
           f"passed_thresholds, returns, coltheby, metaparameters) VALUES (1, 3, 'sp', 'pool-a', {true}, 0.2, 'u', "
           "'{}')")
    db.run("INSERT INTO signal_submission_queue (eval_id, signal_pool_id, payload_json, era_number, created_at, "
           "instance_id, author_id) VALUES (1, 'pool-a', '{}', 3, 1, 1, 1)")
    db.conn.commit()

    store.migrate_tracking_database(db.conn, dialect=db.dialect)

    assert db.rows("SELECT id, signal_pool_name, eval_id FROM sims") == [("s1", "pool-a", None)]
    row = db.rows("SELECT signal_pool_name, annualized_returns, correlation, server_correlation, source, "
                  "outcome_bucket, submitted FROM signal_evaluations")[0]
    # The start-up ends with the outcome accounting, which classifies the row.
    assert row[:6] == ("pool-a", 0.12, 0.4, 0.3, "search", "accepted") and not row[6]
    assert db.rows("SELECT strategy_pool_name, signal_pool_name, annualized_returns, correlation "
                   "FROM strategy_evaluations") == [("sp", "pool-a", 0.2, None)]
    assert db.rows("SELECT signal_pool_name, contributor_source_id, source_attempt_id, in_flight_owner "
                   "FROM signal_submission_queue") == [("pool-a", None, None, None)]
    for table in ("signal_evaluations", "strategy_evaluations"):
        assert db.nullable(table, "correlation")
        columns = db.columns(table)
        assert "returns" not in columns and "agent_is_correlation" not in columns
        assert {c for c, _ in pellarin.SQLITE_COLUMN_MIGRATIONS[table]} <= set(columns)
    indexes = db.indexes()
    assert len([n for n in indexes if n.startswith("idx_")]) == 74 + 2 * (db.dialect == "sqlite")
    assert indexes["idx_signal_subq_pool"] == "signal_submission_queue"
    assert indexes["idx_signal_source"] == "signal_evaluations"
    # A classified row, as the outcome triggers now demand.
    db.run("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_name, passed_thresholds, "
           "annualized_returns, coltheby, metaparameters, outcome_bucket, terminal_disposition, "
           "classification_source, classification_version) "
           f"VALUES (2, 3, 'p', {true}, 0.1, 'u', '{{}}', 'accepted', 'accepted', 'test', 't1')")
    assert db.rows("SELECT COUNT(*) FROM signal_evaluations WHERE correlation IS NULL") == [(1,)]
    db.conn.rollback()

    snapshot = db.schema_snapshot()
    store.migrate_tracking_database(db.conn, dialect=db.dialect)
    assert db.schema_snapshot() == snapshot


def test_store_refuses_other_dialects(pellarin_sqlite):
    for fn in (store.migrate_tracking_database, store.create_tracking_tables, store.add_missing_tracking_columns,
               store.create_tracking_indexes):
        with pytest.raises(ValueError, match=r"^dialect must be 'sqlite' or 'postgres'$"):
            fn(pellarin_sqlite.conn, dialect="SQLite")
    assert pellarin_sqlite.tables() == set()


# --- PostgreSQL start-up in each connection form ---------------------------------------------------


@pytest.fixture(params=[False, True], ids=["default", "autocommit"])
def pg_form(request, postgres_server, postgres_database):
    """A psycopg connection to a fresh database in each form a host opens."""
    conn = postgres_server.connect(postgres_database, autocommit=request.param)
    try:
        yield PellarinDb(conn, "postgres")
    finally:
        conn.close()


def _lay_out(db, form):
    if form == "older release":
        for statement in _legacy_statements("postgres"):
            db.run(statement)
        db.run("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_id, passed_thresholds, returns, "
               "agent_is_correlation, is_correlation, coltheby, metaparameters) VALUES (1, 3, 'pool-a', TRUE, 0.12, "
               "0.4, 0.3, 'u', '{}')")
    elif form == "stale accounting":
        store.migrate_tracking_database(db.conn, dialect="postgres")
        db.run("UPDATE evaluation_outcome_accounting_meta SET migration_version = 'older'")
    if not db.conn.autocommit:
        db.conn.commit()


@pytest.mark.parametrize("form", ["new", "older release", "stale accounting"])
def test_postgres_start_up_commits_in_each_connection_form(pg_form, form):
    import psycopg

    db = pg_form
    _lay_out(db, form)
    store.migrate_tracking_database(db.conn, dialect="postgres")
    assert db.conn.info.transaction_status == psycopg.pq.TransactionStatus.IDLE
    assert db.rows("SELECT migration_version FROM evaluation_outcome_accounting_meta") == [
        (pellarin.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION,)]
    if form == "older release":
        assert db.rows("SELECT signal_pool_name, outcome_bucket FROM signal_evaluations") == [("pool-a", "accepted")]
    snapshot = db.schema_snapshot()
    store.migrate_tracking_database(db.conn, dialect="postgres")
    assert db.schema_snapshot() == snapshot
    if not db.conn.autocommit:
        db.conn.rollback()


def test_a_failed_postgres_start_up_in_autocommit_mode_leaves_nothing_behind(postgres_server, postgres_database,
                                                                              monkeypatch):
    conn = postgres_server.connect(postgres_database, autocommit=True)
    try:
        db = PellarinDb(conn, "postgres")
        _lay_out(db, "older release")
        before = db.schema_snapshot()

        def classifier(**kwargs):
            raise LookupError("classifier down")

        monkeypatch.setattr(pellarin, "classify_persisted_evaluation_outcome", classifier)
        with pytest.raises(LookupError, match="classifier down"):
            store.migrate_tracking_database(conn, dialect="postgres")
        # The steps before the recovery were not committed one by one.
        assert db.schema_snapshot() == before
        monkeypatch.undo()
        store.migrate_tracking_database(conn, dialect="postgres")
        assert db.rows("SELECT outcome_bucket FROM signal_evaluations") == [("accepted",)]
    finally:
        conn.close()


def test_an_autocommit_connection_that_cannot_open_a_transaction_is_refused_up_front(postgres_server,
                                                                                    postgres_database):
    sent = []

    class StatementsOnly:
        """The statement contract of the tracking schema over a real
        autocommit connection, and no way to open a transaction block."""

        autocommit = True

        def __init__(self, conn):
            self._conn = conn

        def execute(self, *args):
            sent.append(args[0])
            return self._conn.execute(*args)

        def commit(self):
            self._conn.commit()

    conn = postgres_server.connect(postgres_database, autocommit=True)
    try:
        with pytest.raises(ValueError, match="autocommit=True and no transaction"):
            store.migrate_tracking_database(StatementsOnly(conn), dialect="postgres")
        assert sent == [] and PellarinDb(conn, "postgres").tables() == set()
    finally:
        conn.close()
