"""Fixtures of the persistence tests: the tracking schema's pellarin_* catalogue
helpers, the outcome-accounting databases (db, sqlite_db, postgres_db,
migrated), and the fact-capture recorders (recorder, passthrough)."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.persistence import mordaxe

from .mordaxe_support import Recorder
from .pellarin_accounting_support import DIALECTS, Db


class PellarinDb:
    """One real database connection with the catalogue questions the tests ask."""

    def __init__(self, conn, dialect: str):
        self.conn = conn
        self.dialect = dialect
        self.marker = "?" if dialect == "sqlite" else "%s"

    def run(self, sql, params=()):
        return self.conn.execute(sql, params) if params else self.conn.execute(sql)

    def rows(self, sql, params=()):
        return [tuple(r) for r in self.run(sql, params).fetchall()]

    def tables(self) -> set[str]:
        if self.dialect == "sqlite":
            return {r[0] for r in self.rows("SELECT name FROM sqlite_schema WHERE type='table'")}
        return {r[0] for r in self.rows(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")}

    def columns(self, table: str) -> list[str]:
        if self.dialect == "sqlite":
            return [r[1] for r in self.rows(f'PRAGMA table_info("{table}")')]
        return [r[0] for r in self.rows(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = %s ORDER BY ordinal_position", (table,))]

    def nullable(self, table: str, column: str) -> bool:
        if self.dialect == "sqlite":
            for r in self.rows(f'PRAGMA table_info("{table}")'):
                if r[1] == column:
                    return r[3] == 0
            raise KeyError(column)
        (value,) = self.rows(
            "SELECT is_nullable FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = %s AND column_name = %s", (table, column))[0]
        return value == "YES"

    def indexes(self) -> dict[str, str]:
        """Index name -> table, for the indexes created by statement."""
        if self.dialect == "sqlite":
            return {r[0]: r[1] for r in self.rows(
                "SELECT name, tbl_name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL")}
        return {r[0]: r[1] for r in self.rows(
            "SELECT indexname, tablename FROM pg_indexes WHERE schemaname = current_schema() "
            "AND indexname LIKE 'idx%%'")}

    def schema_snapshot(self):
        if self.dialect == "sqlite":
            return self.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")
        return self.rows(
            "SELECT table_name, column_name, data_type, is_nullable, column_default "
            "FROM information_schema.columns WHERE table_schema = current_schema() "
            "ORDER BY table_name, ordinal_position") + self.rows(
            "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY indexname")


@pytest.fixture
def pellarin_sqlite(tmp_path):
    conn = sqlite3.connect(tmp_path / "tracking.db")
    try:
        yield PellarinDb(conn, "sqlite")
    finally:
        conn.close()


@pytest.fixture
def pellarin_postgres(postgres_connection):
    return PellarinDb(postgres_connection, "postgres")


@pytest.fixture(params=["sqlite", "postgres"])
def pellarin_db(request):
    """The same test on a file-backed SQLite database and on PostgreSQL."""
    name = "pellarin_sqlite" if request.param == "sqlite" else "pellarin_postgres"
    return request.getfixturevalue(name)


class PellarinRecorder:
    """A real connection that records every execute call, and can make one
    statement fail or substitute one result, to reach failure paths."""

    def __init__(self, conn):
        self._conn = conn
        self.calls: list[tuple] = []
        self.fail_on = None  # predicate(sql) -> exception or None
        self.results = {}  # sql -> result object to return instead
        self.commits = 0
        self.rollbacks = 0

    def execute(self, *args):
        self.calls.append(args)
        sql = args[0]
        if self.fail_on is not None:
            exc = self.fail_on(sql)
            if exc is not None:
                raise exc
        if sql in self.results:
            self._conn.execute(*args)
            return self.results[sql]
        return self._conn.execute(*args)

    @property
    def statements(self) -> list[str]:
        return [c[0] for c in self.calls]

    @property
    def in_transaction(self):
        return self._conn.in_transaction

    def commit(self):
        self.commits += 1
        self._conn.commit()

    def rollback(self):
        self.rollbacks += 1
        self._conn.rollback()


class PellarinFixedResult:
    def __init__(self, rows):
        self._rows = rows
        self.rowcount = -1

    def fetchone(self):
        return self._rows[0] if self._rows else None

    def fetchall(self):
        return list(self._rows)


@pytest.fixture
def pellarin_recorder():
    return PellarinRecorder


@pytest.fixture
def pellarin_fixed_result():
    return PellarinFixedResult


# --- outcome accounting ----------------------------------------------------

def open_db(request, dialect, tmp_path) -> Db:
    if dialect == "sqlite":
        conn = sqlite3.connect(tmp_path / "tracking.db")
        request.addfinalizer(conn.close)
    else:
        conn = request.getfixturevalue("postgres_connection")
    db = Db(conn, dialect)
    db.create_schema()
    return db


@pytest.fixture(params=DIALECTS)
def db(request, tmp_path):
    """A tracking database of each dialect with the schema created."""
    return open_db(request, request.param, tmp_path)


@pytest.fixture
def sqlite_db(request, tmp_path):
    return open_db(request, "sqlite", tmp_path)


@pytest.fixture
def postgres_db(request, tmp_path):
    return open_db(request, "postgres", tmp_path)


@pytest.fixture
def migrated(db):
    """A database of each dialect after its first outcome-accounting migration."""
    db.migrate()
    db.conn.commit()
    return db


# --- fact capture ----------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(mordaxe, "prepare_contributor_event", rec)
    return rec


@pytest.fixture
def passthrough(monkeypatch):
    """Records each call and hands it on to the real event preparation."""
    rec = Recorder(passthrough=True)
    monkeypatch.setattr(mordaxe, "prepare_contributor_event", rec)
    return rec
