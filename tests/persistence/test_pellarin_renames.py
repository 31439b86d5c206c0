"""Column renames of older tables, on real SQLite and real PostgreSQL."""

from __future__ import annotations

import pytest

from zentrovel.persistence import pellarin


def _create_all(db):
    statements = pellarin._SCHEMA_DDLS if db.dialect == "sqlite" else pellarin._POSTGRES_SCHEMA_DDLS
    for statement in statements:
        db.run(statement)


@pytest.mark.parametrize("operation, count", [("apply_pool_column_renames", 13),
                                              ("apply_evaluation_statistic_renames", 10)])
def test_todays_schema_needs_only_catalogue_queries(pellarin_db, pellarin_recorder, operation, count):
    _create_all(pellarin_db)
    conn = pellarin_recorder(pellarin_db.conn)
    getattr(pellarin, operation)(conn, dialect=pellarin_db.dialect)
    assert len(conn.calls) == count
    for call in conn.calls:
        if pellarin_db.dialect == "sqlite":
            assert call[0].startswith('PRAGMA table_info("') and len(call) == 1
        else:
            assert call[0] == ("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                               "current_schema() AND table_name = %s")
            assert len(call) == 2 and isinstance(call[1], tuple)


def test_rename_tables():
    assert len(pellarin.POOL_COLUMN_RENAMES) == 13
    assert pellarin.POOL_COLUMN_RENAMES[0] == ("sims", "pool_id", "signal_pool_name")
    assert pellarin.POOL_COLUMN_RENAMES[6:8] == (
        ("strategy_evaluations", "strategy_pool_id", "strategy_pool_name"),
        ("strategy_evaluations", "strategy_signal_pool", "signal_pool_name"))
    pairs = [("returns", "annualized_returns"), ("agent_is_correlation", "correlation"),
             ("agent_is_pnl_mi", "pnl_mi"), ("is_correlation", "server_correlation"),
             ("is_pnl_mi", "server_pnl_mi")]
    assert pellarin.EVALUATION_STATISTIC_RENAMES == tuple(
        (t, old, new) for t in ("signal_evaluations", "strategy_evaluations") for old, new in pairs)


def test_pool_renames_move_the_stored_values(pellarin_db, pellarin_recorder):
    db = pellarin_db
    db.run("CREATE TABLE sims (id TEXT PRIMARY KEY, pool_id TEXT)")
    db.run("CREATE TABLE strategy_evaluations (eval_id INTEGER PRIMARY KEY, strategy_pool_id TEXT, "
           "strategy_signal_pool TEXT)")
    for n in range(3):
        db.run(f"INSERT INTO sims VALUES ('s{n}', 'pool{n}')")
    db.run("INSERT INTO strategy_evaluations VALUES (1, 'sp', 'sig')")
    conn = pellarin_recorder(db.conn)
    pellarin.apply_pool_column_renames(conn, dialect=db.dialect)
    assert db.columns("sims") == ["id", "signal_pool_name"]
    assert db.rows("SELECT id, signal_pool_name FROM sims ORDER BY id") == [
        ("s0", "pool0"), ("s1", "pool1"), ("s2", "pool2")]
    assert db.columns("strategy_evaluations") == ["eval_id", "strategy_pool_name", "signal_pool_name"]
    assert db.rows("SELECT strategy_pool_name, signal_pool_name FROM strategy_evaluations") == [("sp", "sig")]
    renames = [s for s in conn.statements if s.startswith("ALTER")]
    assert renames == [
        'ALTER TABLE "sims" RENAME COLUMN "pool_id" TO "signal_pool_name"',
        'ALTER TABLE "strategy_evaluations" RENAME COLUMN "strategy_pool_id" TO "strategy_pool_name"',
        'ALTER TABLE "strategy_evaluations" RENAME COLUMN "strategy_signal_pool" TO "signal_pool_name"',
    ]
    # Entry 8 read the columns afresh after entry 7's rename.
    index = conn.statements.index(renames[1])
    assert "strategy_evaluations" in str(conn.calls[index + 1])
    conn.calls.clear()
    pellarin.apply_pool_column_renames(conn, dialect=db.dialect)
    assert not [s for s in conn.statements if s.startswith("ALTER")]
    # Nothing was committed: the caller's transaction decides.
    db.conn.rollback()
    if db.dialect == "postgres":
        assert "sims" not in db.tables()


def test_statistic_renames_and_refusal(pellarin_db, pellarin_recorder):
    db = pellarin_db
    db.run("CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY, returns REAL, annualized_returns REAL, "
           "agent_is_correlation REAL)")
    db.run("CREATE TABLE strategy_evaluations (eval_id INTEGER PRIMARY KEY, returns REAL, is_pnl_mi REAL)")
    conn = pellarin_recorder(db.conn)
    with pytest.raises(ValueError) as info:
        pellarin.apply_evaluation_statistic_renames(conn, dialect=db.dialect)
    assert str(info.value) == ("signal_evaluations carries both 'returns' and 'annualized_returns'; "
                               "refusing to guess which column owns the rows")
    assert not [s for s in conn.statements if s.startswith("ALTER")]
    assert len(conn.calls) == 1
    db.run("ALTER TABLE signal_evaluations DROP COLUMN annualized_returns")
    db.run("INSERT INTO signal_evaluations VALUES (1, 0.5, 0.25)")
    pellarin.apply_evaluation_statistic_renames(conn, dialect=db.dialect)
    assert db.columns("signal_evaluations") == ["eval_id", "annualized_returns", "correlation"]
    assert db.rows("SELECT annualized_returns, correlation FROM signal_evaluations") == [(0.5, 0.25)]
    assert db.columns("strategy_evaluations") == ["eval_id", "annualized_returns", "server_pnl_mi"]


def test_missing_tables_are_skipped(pellarin_db, pellarin_recorder):
    conn = pellarin_recorder(pellarin_db.conn)
    pellarin.apply_pool_column_renames(conn, dialect=pellarin_db.dialect)
    pellarin.apply_evaluation_statistic_renames(conn, dialect=pellarin_db.dialect)
    assert len(conn.calls) == 23


def test_postgres_other_schema_counts_as_absent(pellarin_postgres):
    db = pellarin_postgres
    db.run("CREATE SCHEMA elsewhere")
    db.run("CREATE TABLE elsewhere.sims (id TEXT, pool_id TEXT)")
    pellarin.apply_pool_column_renames(db.conn, dialect="postgres")
    assert [r[0] for r in db.rows("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                  "'elsewhere' AND table_name = 'sims' ORDER BY ordinal_position")] == [
        "id", "pool_id"]


@pytest.mark.parametrize("reader", ["_pool_rename_columns", "_evaluation_table_columns"])
def test_readers(pellarin_sqlite, pellarin_recorder, reader):
    db = pellarin_sqlite
    fn = getattr(pellarin, reader)
    db.run('CREATE TABLE "odd""name" (a, b)')
    assert fn(db.conn, 'odd"name', dialect="sqlite") == {"a", "b"}
    assert fn(conn=db.conn, table_name="missing", dialect="sqlite") is None
    conn = pellarin_recorder(db.conn)
    with pytest.raises(Exception):
        # Any other dialect takes the information-schema path with the "?" marker,
        # which SQLite does not know.
        fn(conn, "sims", dialect="other")
    assert conn.calls == [("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                           "current_schema() AND table_name = ?", ("sims",))]


def test_migration_uses_the_module_reader_at_call_time(pellarin_sqlite, monkeypatch):
    seen = []

    def reader(conn, table_name, *, dialect):
        seen.append((table_name, dialect))
        return None

    monkeypatch.setattr(pellarin, "_evaluation_table_columns", reader)
    pellarin.apply_evaluation_statistic_renames(pellarin_sqlite.conn, dialect="sqlite")
    assert [t for t, _ in seen] == [e[0] for e in pellarin.EVALUATION_STATISTIC_RENAMES]
