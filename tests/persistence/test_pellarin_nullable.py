"""The nullable agent-correlation migration on real SQLite and PostgreSQL."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.persistence import pellarin

TEMP_PREFIX = "__zentrovel_nullable_agent_correlation_"


def _legacy(table, correlation="correlation REAL NOT NULL", header=None):
    header = header or f"CREATE TABLE IF NOT EXISTS {table}"
    return (f"{header} (\n        eval_id INTEGER PRIMARY KEY AUTOINCREMENT,\n        name TEXT,\n"
            f"        {correlation},\n        note TEXT\n    )")


def _stored(db, table):
    return db.rows("SELECT sql FROM sqlite_schema WHERE type='table' AND name=?", (table,))[0][0]


def _dependents(db, table):
    return db.rows("SELECT type, name, sql FROM sqlite_schema WHERE tbl_name=? AND type IN ('index','trigger') "
                   "ORDER BY type, name", (table,))


@pytest.fixture
def legacy(pellarin_sqlite):
    """Both evaluation tables with correlation NOT NULL, rows, an index, a
    trigger, a counter above the highest key and a referencing table."""
    db = pellarin_sqlite
    for table in ("signal_evaluations", "strategy_evaluations"):
        db.run(_legacy(table))
        db.run(f"CREATE INDEX idx_{table}_name ON {table}(name)")
        for n in range(1, 4):
            db.run(f"INSERT INTO {table} (eval_id, name, correlation, note) VALUES (?, ?, ?, NULL)",
                   (n * 100, f"n{n}", n / 10))
    db.run("UPDATE sqlite_sequence SET seq = 500 WHERE name = 'signal_evaluations'")
    db.run("CREATE TABLE counter (n INTEGER)")
    db.run("INSERT INTO counter VALUES (0)")
    db.run("CREATE TRIGGER signal_count AFTER INSERT ON signal_evaluations BEGIN UPDATE counter SET n = n + 1; END")
    db.run("CREATE TABLE usage (eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id))")
    db.run("INSERT INTO usage VALUES (100)")
    db.conn.commit()
    return db


def test_rebuild_keeps_rows_counter_indexes_and_triggers(legacy, pellarin_recorder):
    db = legacy
    before_rows = {t: db.rows(f"SELECT * FROM {t} ORDER BY eval_id") for t in ("signal_evaluations",
                                                                                "strategy_evaluations")}
    before_deps = {t: _dependents(db, t) for t in ("signal_evaluations", "strategy_evaluations")}
    conn = pellarin_recorder(db.conn)
    pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    for table in ("signal_evaluations", "strategy_evaluations"):
        assert db.nullable(table, "correlation")
        assert db.rows(f"SELECT * FROM {table} ORDER BY eval_id") == before_rows[table]
        assert _dependents(db, table) == before_deps[table]
        assert _stored(db, table) == _legacy(table, "correlation REAL", header=f'CREATE TABLE "{table}"')
    assert db.rows("SELECT name, seq FROM sqlite_sequence ORDER BY name") == [
        ("signal_evaluations", 500), ("strategy_evaluations", 300)]
    assert not [t for t in db.tables() if t.startswith(TEMP_PREFIX)]
    assert db.rows("SELECT n FROM counter") == [(0,)]
    db.run("INSERT INTO signal_evaluations (name, correlation) VALUES ('x', NULL)")
    assert db.rows("SELECT MAX(eval_id) FROM signal_evaluations") == [(501,)]
    assert db.rows("SELECT n FROM counter") == [(1,)]
    # Each rebuild ends the transaction it began the way it began it, by
    # statement; the connection's commit() and rollback() are not used.
    assert conn.commits == 0 and conn.rollbacks == 0
    assert conn.statements.count("BEGIN IMMEDIATE") == 2 and conn.statements.count("COMMIT") == 2
    assert "ROLLBACK" not in conn.statements
    copy = [s for s in conn.statements if s.startswith("INSERT INTO \"" + TEMP_PREFIX + "signal")]
    assert copy == [f'INSERT INTO "{TEMP_PREFIX}signal_evaluations" ("eval_id", "name", "correlation", "note") '
                    f'SELECT "eval_id", "name", "correlation", "note" FROM "signal_evaluations"']
    # Idempotent: a second call reads the two column lists and nothing else.
    conn.calls.clear()
    pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    assert conn.statements == ['PRAGMA table_info("signal_evaluations")', 'PRAGMA table_info("strategy_evaluations")']


def test_views_and_other_tables_triggers_naming_the_table_survive(legacy):
    """A view or a trigger on another table that names the rebuilt table does
    not stop the rebuild, and names the rebuilt table afterwards."""
    db = legacy
    db.run("CREATE VIEW signal_names AS SELECT eval_id, name FROM signal_evaluations")
    db.run("CREATE TABLE inbox (name TEXT)")
    db.run("CREATE TRIGGER inbox_to_signal AFTER INSERT ON inbox BEGIN "
           "INSERT INTO signal_evaluations (name, correlation) VALUES (NEW.name, NULL); END")
    db.conn.commit()
    others = db.rows("SELECT type, name, sql FROM sqlite_schema WHERE name IN ('signal_names', 'inbox_to_signal') "
                     "ORDER BY name")
    pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert db.nullable("signal_evaluations", "correlation")
    assert db.nullable("strategy_evaluations", "correlation")
    assert db.rows("SELECT type, name, sql FROM sqlite_schema WHERE name IN ('signal_names', 'inbox_to_signal') "
                   "ORDER BY name") == others
    db.run("INSERT INTO inbox VALUES ('via trigger')")
    assert db.rows("SELECT eval_id, name FROM signal_names ORDER BY eval_id") == [
        (100, "n1"), (200, "n2"), (300, "n3"), (501, "via trigger")]
    assert db.rows("PRAGMA legacy_alter_table") == [(0,)]


class _PlainConnection:
    """A connection without an `in_transaction` member."""

    def __init__(self, conn):
        self._conn = conn
        self.execute = conn.execute
        self.commit = conn.commit
        self.rollback = conn.rollback


def test_connection_without_in_transaction_counts_as_idle(legacy):
    pellarin.migrate_nullable_agent_correlation(_PlainConnection(legacy.conn), dialect="sqlite")
    assert legacy.nullable("signal_evaluations", "correlation")
    assert legacy.nullable("strategy_evaluations", "correlation")


def test_nullable_tables_leave_the_callers_transaction_open(pellarin_sqlite, pellarin_recorder):
    db = pellarin_sqlite
    for table in ("signal_evaluations", "strategy_evaluations"):
        db.run(_legacy(table, "correlation REAL"))
    db.conn.commit()
    db.run("INSERT INTO signal_evaluations (name, correlation) VALUES ('pending', 1)")
    assert db.conn.in_transaction
    conn = pellarin_recorder(db.conn)
    pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    assert len(conn.calls) == 2 and conn.commits == 0 and db.conn.in_transaction
    db.conn.rollback()
    assert db.rows("SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_only_the_table_that_needs_it_is_rebuilt_and_caller_work_is_committed(pellarin_sqlite, tmp_path):
    db = pellarin_sqlite
    db.run(_legacy("signal_evaluations", "correlation REAL"))
    db.run(_legacy("strategy_evaluations", "correlation REAL NOT NULL DEFAULT 0"))
    db.conn.commit()
    signal_sql = _stored(db, "signal_evaluations")
    db.run("INSERT INTO signal_evaluations (name, correlation) VALUES ('caller', 1)")
    pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert _stored(db, "signal_evaluations") == signal_sql
    assert _stored(db, "strategy_evaluations") == _legacy(
        "strategy_evaluations", "correlation REAL DEFAULT 0", header='CREATE TABLE "strategy_evaluations"')
    other = sqlite3.connect(tmp_path / "tracking.db")
    assert other.execute("SELECT name FROM signal_evaluations").fetchall() == [("caller",)]
    other.close()


@pytest.mark.parametrize("header", [
    "CREATE TABLE IF NOT EXISTS signal_evaluations",
    'CREATE TABLE IF NOT EXISTS "signal_evaluations"',
    "CREATE TABLE IF NOT EXISTS `signal_evaluations`",
    "CREATE TABLE IF NOT EXISTS [signal_evaluations]",
    "  create   table\n  signal_evaluations",
])
@pytest.mark.parametrize("column, nullable_column", [
    ("correlation REAL NOT NULL", "correlation REAL"),
    ("correlation Real Not Null", "correlation Real"),
    ('"correlation" REAL NOT NULL', '"correlation" REAL'),
    ("`correlation` REAL  NOT\n NULL", "`correlation` REAL"),
    ("[correlation] REAL NOT NULL DEFAULT 0", "[correlation] REAL DEFAULT 0"),
])
def test_statement_forms(pellarin_sqlite, header, column, nullable_column):
    db = pellarin_sqlite
    db.run(_legacy("signal_evaluations", column, header=header))
    db.run(_legacy("strategy_evaluations", "correlation REAL"))
    db.run("INSERT INTO signal_evaluations (name, correlation) VALUES ('a', 1)")
    db.conn.commit()
    pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert db.nullable("signal_evaluations", "correlation")
    assert db.rows("SELECT name, correlation FROM signal_evaluations") == [("a", 1.0)]
    assert _stored(db, "signal_evaluations") == _legacy(
        "signal_evaluations", nullable_column, header='CREATE TABLE "signal_evaluations"')


def test_rename_then_migrate(pellarin_sqlite):
    """An older table renamed to `correlation` stores the quoted name; the
    migration still finds its NOT NULL."""
    db = pellarin_sqlite
    for table in ("signal_evaluations", "strategy_evaluations"):
        db.run(_legacy(table, "agent_is_correlation REAL NOT NULL"))
        db.run(f"INSERT INTO {table} (name, agent_is_correlation) VALUES ('a', 0.5)")
    db.conn.commit()
    pellarin.apply_evaluation_statistic_renames(db.conn, dialect="sqlite")
    assert '"correlation" REAL NOT NULL' in _stored(db, "signal_evaluations")
    pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    for table in ("signal_evaluations", "strategy_evaluations"):
        assert db.nullable(table, "correlation")
        assert db.rows(f"SELECT name, correlation FROM {table}") == [("a", 0.5)]


@pytest.mark.parametrize("enforcing", [True, False])
def test_foreign_key_setting_is_restored(legacy, pellarin_recorder, enforcing):
    db = legacy
    db.run(f"PRAGMA foreign_keys={'ON' if enforcing else 'OFF'}")
    conn = pellarin_recorder(db.conn)
    pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    assert db.rows("PRAGMA foreign_keys") == [(int(enforcing),)]
    assert ("PRAGMA foreign_key_check" in conn.statements) is enforcing
    assert conn.statements.count(f"PRAGMA foreign_keys={'ON' if enforcing else 'OFF'}") == (2 if enforcing else 4)


def test_foreign_key_violation_is_reported_after_commit(legacy):
    db = legacy
    db.run("INSERT INTO usage VALUES (999)")
    db.conn.commit()
    db.run("PRAGMA foreign_keys=ON")
    with pytest.raises(RuntimeError) as info:
        pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert str(info.value) == ("nullable correlation migration left foreign-key violations: "
                               "[('usage', 2, 'signal_evaluations', 0)]")
    assert db.nullable("signal_evaluations", "correlation")
    assert not db.nullable("strategy_evaluations", "correlation")
    with pytest.raises(RuntimeError):
        pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert db.nullable("strategy_evaluations", "correlation")
    assert db.rows("PRAGMA foreign_keys") == [(1,)]


def _count_query(table):
    return f'SELECT COUNT(*) FROM "{TEMP_PREFIX}{table}"'


@pytest.mark.parametrize("fault, error, message", [
    ("count", RuntimeError, "nullable correlation migration row-count mismatch for signal_evaluations"),
    ("content", RuntimeError, "nullable correlation migration changed rows for signal_evaluations"),
    ("drop", sqlite3.OperationalError, "injected"),
    ("begin", sqlite3.OperationalError, "injected"),
    ("rename", sqlite3.OperationalError, "injected"),
])
def test_failure_in_the_rebuild_rolls_back(legacy, pellarin_recorder, pellarin_fixed_result, fault, error, message):
    db = legacy
    db.run("PRAGMA foreign_keys=ON")
    before = db.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name")
    rows = db.rows("SELECT * FROM signal_evaluations ORDER BY eval_id")
    conn = pellarin_recorder(db.conn)
    if fault == "count":
        conn.results[_count_query("signal_evaluations")] = pellarin_fixed_result([(2,)])
    elif fault == "content":
        def substitute(sql):
            if sql.startswith("SELECT EXISTS("):
                conn.results[sql] = pellarin_fixed_result([(1,)])
            return None

        conn.fail_on = substitute
    else:
        target = {"drop": 'DROP TABLE "signal_evaluations"', "begin": "BEGIN IMMEDIATE",
                  "rename": f'ALTER TABLE "{TEMP_PREFIX}signal_evaluations" RENAME TO "signal_evaluations"'}[fault]
        conn.fail_on = lambda sql: sqlite3.OperationalError("injected") if sql == target else None
    with pytest.raises(error) as info:
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    assert str(info.value) == message
    # A refused BEGIN leaves no transaction of the rebuild's to roll back.
    assert conn.statements.count("ROLLBACK") == (0 if fault == "begin" else 1) and conn.rollbacks == 0
    assert db.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name") == before
    assert db.rows("SELECT * FROM signal_evaluations ORDER BY eval_id") == rows
    assert db.rows("PRAGMA foreign_keys") == [(1,)]
    assert db.rows("PRAGMA legacy_alter_table") == [(0,)]
    assert not db.conn.in_transaction


def test_rollback_failure_replaces_the_error_and_chains(legacy, pellarin_recorder):
    db = legacy
    conn = pellarin_recorder(db.conn)

    def fail(sql):
        if sql == 'DROP TABLE "signal_evaluations"':
            return sqlite3.OperationalError("injected")
        if sql == "ROLLBACK":
            db.conn.rollback()
            return sqlite3.OperationalError("rollback failed")
        return None

    conn.fail_on = fail
    with pytest.raises(sqlite3.OperationalError) as info:
        pellarin.migrate_nullable_agent_correlation(conn, dialect="sqlite")
    assert str(info.value) == "rollback failed"
    assert str(info.value.__context__) == "injected"
    assert db.rows("PRAGMA foreign_keys") == [(0,)]


@pytest.mark.parametrize("setup, message", [
    ([], "signal_evaluations.correlation is missing"),
    (["CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY, Correlation REAL NOT NULL)"],
     "signal_evaluations.correlation is missing"),
    (["CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY, correlation REAL CHECK(1) NOT NULL)"],
     "cannot locate signal_evaluations.correlation NOT NULL definition"),
    (["CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY, correlation DOUBLE NOT NULL)"],
     "cannot locate signal_evaluations.correlation NOT NULL definition"),
])
def test_refusals(pellarin_sqlite, setup, message):
    db = pellarin_sqlite
    for statement in setup:
        db.run(statement)
    db.conn.commit()
    before = db.rows("SELECT sql FROM sqlite_schema")
    with pytest.raises(ValueError) as info:
        pellarin.migrate_nullable_agent_correlation(db.conn, dialect="sqlite")
    assert str(info.value) == message
    assert db.rows("SELECT sql FROM sqlite_schema") == before


def test_postgres_drops_not_null_in_place(pellarin_postgres, pellarin_recorder):
    db = pellarin_postgres
    for table in ("signal_evaluations", "strategy_evaluations"):
        db.run(f"CREATE TABLE {table} (eval_id SERIAL PRIMARY KEY, correlation DOUBLE PRECISION NOT NULL)")
        db.run(f"INSERT INTO {table} (correlation) VALUES (0.5)")
    db.conn.commit()
    conn = pellarin_recorder(db.conn)
    pellarin.migrate_nullable_agent_correlation(conn, dialect="postgres")
    pellarin.migrate_nullable_agent_correlation(conn, dialect="postgres")
    expected = [f'ALTER TABLE "{t}" ALTER COLUMN correlation DROP NOT NULL'
                for t in ("signal_evaluations", "strategy_evaluations")]
    assert conn.statements == expected * 2
    assert conn.commits == 0
    assert db.nullable("signal_evaluations", "correlation")
    db.conn.rollback()
    assert not db.nullable("signal_evaluations", "correlation")
    assert db.rows("SELECT correlation FROM strategy_evaluations") == [(0.5,)]
