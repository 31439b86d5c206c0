"""The nullable-correlation rebuild and the store start-up through the three
transaction modes of Python's sqlite3 connections, on real SQLite files."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.local_server import store
from zentrovel.persistence import pellarin

LEGACY = sqlite3.LEGACY_TRANSACTION_CONTROL
MODES = [pytest.param(LEGACY, id="legacy"), pytest.param(False, id="autocommit=False"),
         pytest.param(True, id="autocommit=True")]
TABLES = ("signal_evaluations", "strategy_evaluations")
REFUSED_OPEN = (
    "nullable correlation migration cannot rebuild signal_evaluations on a connection with autocommit=True while a "
    "transaction is open: its commit() does not end that transaction, so commit or roll it back first"
)


def _older_tables(path):
    """Both evaluation tables as an older release stored them: correlation
    NOT NULL, rows, an index, a trigger and a counter above the highest key."""
    setup = sqlite3.connect(path)
    for table in TABLES:
        setup.execute(f"CREATE TABLE {table} (eval_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, "
                      "correlation REAL NOT NULL)")
        setup.execute(f"CREATE INDEX idx_{table}_name ON {table}(name)")
        setup.executemany(f"INSERT INTO {table} (eval_id, name, correlation) VALUES (?, ?, ?)",
                          [(10, "a", 0.1), (20, "b", 0.2)])
    setup.execute("UPDATE sqlite_sequence SET seq = 90 WHERE name = 'signal_evaluations'")
    setup.execute("CREATE TABLE log (n INTEGER)")
    setup.execute("CREATE TRIGGER log_signal AFTER INSERT ON signal_evaluations BEGIN INSERT INTO log VALUES (1); END")
    setup.commit()
    setup.close()


def _look(path):
    """What another connection sees of the database."""
    other = sqlite3.connect(path)
    try:
        schema = other.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name").fetchall()
        rows = {t: other.execute(f"SELECT eval_id, name, correlation FROM {t} ORDER BY eval_id").fetchall()
                for t in TABLES}
        sequence = other.execute("SELECT name, seq FROM sqlite_sequence ORDER BY name").fetchall()
        nullable = {t: [r[3] for r in other.execute(f"PRAGMA table_info({t})") if r[1] == "correlation"][0] == 0
                    for t in TABLES}
        return schema, rows, sequence, nullable
    finally:
        other.close()


@pytest.fixture
def older(tmp_path):
    path = tmp_path / "tracking.db"
    _older_tables(path)
    return path


@pytest.mark.parametrize("mode", MODES)
def test_rebuild_in_each_connection_mode(older, mode):
    before = _look(older)
    conn = sqlite3.connect(older, autocommit=mode)
    try:
        conn.execute("INSERT INTO log VALUES (7)")  # the caller's pending work
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        # The connection is handed back in its own mode: autocommit=False
        # holds a transaction again, the others hold none.
        assert conn.autocommit == mode
        assert conn.in_transaction is (mode is False)
        schema, rows, sequence, nullable = _look(older)
        assert nullable == {t: True for t in TABLES}
        assert rows == before[1] and sequence == before[2]
        assert [s for s in schema if s[0] in ("index", "trigger")] == [s for s in before[0] if s[0] in ("index",
                                                                                                      "trigger")]
        other = sqlite3.connect(older)
        assert other.execute("SELECT n FROM log").fetchall() == [(7,)]  # committed before the rebuild
        other.close()
        # The connection goes on in its own mode; a second call changes nothing.
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        conn.execute("INSERT INTO signal_evaluations (name, correlation) VALUES ('c', NULL)")
        conn.commit()
        assert _look(older)[1]["signal_evaluations"][-1] == (91, "c", None)
    finally:
        conn.close()


def test_autocommit_true_with_the_callers_transaction_open_is_refused(older):
    before = _look(older)
    conn = sqlite3.connect(older, autocommit=True)
    try:
        conn.execute("BEGIN")
        conn.execute("INSERT INTO log VALUES (7)")
        with pytest.raises(ValueError) as info:
            pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert str(info.value) == REFUSED_OPEN
        assert conn.in_transaction and _look(older) == before
        conn.execute("COMMIT")
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert _look(older)[3] == {t: True for t in TABLES}
    finally:
        conn.close()


@pytest.mark.parametrize("mode", MODES)
def test_write_lock_held_elsewhere_leaves_nothing_open(older, mode):
    """BEGIN IMMEDIATE refused by another connection's write lock: the error
    propagates, no transaction of the rebuild's is left open, the setting is
    restored and the connection is in its own mode again."""
    before = _look(older)
    holder = sqlite3.connect(older, autocommit=True)
    holder.execute("BEGIN IMMEDIATE")
    conn = sqlite3.connect(older, autocommit=mode, timeout=0)
    try:
        conn.execute("PRAGMA foreign_keys=ON")  # a no-op inside autocommit=False's transaction
        enforcing = conn.execute("PRAGMA foreign_keys").fetchall()
        assert enforcing == [(int(mode is not False),)]
        with pytest.raises(sqlite3.OperationalError, match="^database is locked$"):
            pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert conn.autocommit == mode and conn.in_transaction is (mode is False)
        assert conn.execute("PRAGMA foreign_keys").fetchall() == enforcing
        holder.execute("ROLLBACK")
        assert _look(older) == before
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert _look(older)[3] == {t: True for t in TABLES}
    finally:
        conn.close()
        holder.close()


class _ModeConnection:
    """A real connection that fails one statement; attributes are read from
    the connection, but set on the wrapper only."""

    def __init__(self, conn, failing=None):
        self._conn = conn
        self.failing = failing
        self.statements = []

    def execute(self, sql, *params):
        self.statements.append(sql)
        if self.failing is not None and sql.startswith(self.failing):
            raise sqlite3.OperationalError("injected")
        return self._conn.execute(sql, *params)

    def __getattr__(self, name):
        return getattr(self._conn, name)


class _SwitchingConnection(_ModeConnection):
    """As above, with `autocommit` set on the connection itself."""

    @property
    def autocommit(self):
        return self._conn.autocommit

    @autocommit.setter
    def autocommit(self, value):
        self._conn.autocommit = value


@pytest.mark.parametrize("mode", [MODES[1], MODES[2]])
@pytest.mark.parametrize("failing", ['DROP TABLE "signal_evaluations"', "ALTER TABLE", "COMMIT"])
def test_failure_inside_the_rebuild_rolls_back(older, mode, failing):
    before = _look(older)
    real = sqlite3.connect(older, autocommit=mode)
    conn = _SwitchingConnection(real, failing)
    try:
        with pytest.raises(sqlite3.OperationalError, match="^injected$"):
            pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert real.autocommit == mode and real.in_transaction is (mode is False)
        real.commit()
        failed_at = max(i for i, sql in enumerate(conn.statements) if sql.startswith(failing))
        assert conn.statements[failed_at + 1] == "ROLLBACK"
        assert conn.statements.count("ROLLBACK") == 1
        assert "PRAGMA foreign_keys=OFF" in conn.statements[failed_at + 2:]
        assert _look(older) == before
    finally:
        real.close()


def test_autocommit_false_through_a_wrapper_that_keeps_its_transaction_is_refused(older):
    before = _look(older)
    real = sqlite3.connect(older, autocommit=False)
    conn = _ModeConnection(real)
    try:
        with pytest.raises(ValueError) as info:
            pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
        assert str(info.value) == (
            "nullable correlation migration cannot rebuild signal_evaluations on a connection with autocommit=False "
            "that still holds a transaction once its autocommit is switched to True")
        assert real.autocommit is False and real.in_transaction and _look(older) == before
    finally:
        real.close()


def _older_release(path):
    """A tracking database of an older release: evaluation tables with
    correlation NOT NULL and an evaluation stored in each."""
    setup = sqlite3.connect(path)
    for table, pool in (("signal_evaluations", ""), ("strategy_evaluations", "strategy_pool_name TEXT NOT NULL, ")):
        setup.execute(f"CREATE TABLE {table} (eval_id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL NOT NULL, "
                      f"era_number INTEGER NOT NULL, {pool}signal_pool_name TEXT NOT NULL, "
                      "passed_thresholds INTEGER NOT NULL, correlation REAL NOT NULL, coltheby TEXT NOT NULL, "
                      "metaparameters TEXT NOT NULL)")
    setup.execute("INSERT INTO signal_evaluations (timestamp, era_number, signal_pool_name, passed_thresholds, "
                  "correlation, coltheby, metaparameters) VALUES (1, 3, 'p', 1, 0.4, 'u', '{}')")
    setup.execute("INSERT INTO strategy_evaluations (timestamp, era_number, strategy_pool_name, signal_pool_name, "
                  "passed_thresholds, correlation, coltheby, metaparameters) VALUES (1, 3, 's', 'p', 0, 0.2, 'u', '{}')")
    setup.commit()
    setup.close()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("older_database", [True, False], ids=["older database", "new database"])
def test_store_start_up_in_each_connection_mode(tmp_path, mode, older_database):
    path = tmp_path / "store.db"
    if older_database:
        _older_release(path)
    conn = sqlite3.connect(path, autocommit=mode)
    try:
        store.migrate_tracking_database(conn, dialect="sqlite")
        assert conn.autocommit == mode and conn.in_transaction is (mode is False)
        other = sqlite3.connect(path)
        try:
            (version,) = other.execute("SELECT migration_version FROM evaluation_outcome_accounting_meta").fetchone()
            assert version == pellarin.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION
            for table in TABLES:
                assert [r[3] for r in other.execute(f"PRAGMA table_info({table})") if r[1] == "correlation"] == [0]
            buckets = other.execute("SELECT outcome_bucket FROM signal_evaluations UNION ALL "
                                    "SELECT outcome_bucket FROM strategy_evaluations").fetchall()
            assert buckets == ([("accepted",), ("rejected",)] if older_database else [])
        finally:
            other.close()
        # A second start-up on the same connection takes the healthy path.
        store.migrate_tracking_database(conn, dialect="sqlite")
    finally:
        conn.close()
