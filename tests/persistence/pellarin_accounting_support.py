"""Shared pieces of the outcome-accounting tests: a database of either dialect
with the tracking schema, rows that fill whatever columns the schema demands,
a recount of the summaries from the rows, and a connection wrapper that
records (and on request fails) the statements it is sent."""

from __future__ import annotations

import itertools
import sqlite3
import uuid

import pytest

from zentrovel.persistence import pellarin

DIALECTS = ("sqlite", "postgres")
FLAG_COLUMNS = ("passed_thresholds", "submitted", "timed_out")
_counter = itertools.count(1)

ACCEPTED = dict(
    passed_thresholds=1,
    outcome_bucket="accepted",
    terminal_disposition="accepted",
    classification_source="test",
    classification_version="t1",
    failure_category=None,
    timed_out=0,
)
REJECTED = dict(
    ACCEPTED,
    passed_thresholds=0,
    outcome_bucket="rejected",
    terminal_disposition="threshold_rejected",
    failure_category="threshold",
)
FAILED = dict(
    ACCEPTED,
    passed_thresholds=0,
    outcome_bucket="failed",
    terminal_disposition="execution_failed",
    failure_category="execution",
)


class Recorder:
    """Wraps a real connection: records every statement, and raises
    `fail[prefix]` instead of running a statement that starts with prefix."""

    def __init__(self, conn, fail=None, before=None):
        self._conn = conn
        self.statements: list[str] = []
        self.params: list = []
        self.fail = dict(fail or {})
        self.before = before

    def execute(self, sql, *args):
        self.statements.append(sql)
        self.params.append(args[0] if args else None)
        if self.before is not None:
            self.before(sql)
        for prefix, exc in self.fail.items():
            if sql.startswith(prefix):
                raise exc
        return self._conn.execute(sql, *args)

    def __getattr__(self, name):
        return getattr(self._conn, name)


class Db:
    def __init__(self, conn, dialect):
        self.conn = conn
        self.dialect = dialect
        self.ph = "?" if dialect == "sqlite" else "%s"
        self._columns: dict[str, list[tuple[str, str, bool]]] = {}

    # --- schema -----------------------------------------------------------
    def create_schema(self):
        ddls = pellarin._SCHEMA_DDLS if self.dialect == "sqlite" else pellarin._POSTGRES_SCHEMA_DDLS
        for ddl in ddls:
            self.conn.execute(ddl)
        self.conn.commit()

    def migrate(self, conn=None):
        pellarin.migrate_evaluation_outcome_accounting(conn or self.conn, dialect=self.dialect)

    def columns(self, table):
        """(name, type, needs a value) of each column."""
        if table not in self._columns:
            if self.dialect == "sqlite":
                rows = self.conn.execute(f"PRAGMA table_info({table})").fetchall()
                cols = [(r[1], r[2].upper(), bool(r[3]) and r[4] is None and not r[5]) for r in rows]
            else:
                rows = self.conn.execute(
                    "SELECT column_name, data_type, is_nullable = 'NO' AND column_default IS NULL "
                    "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = %s "
                    "ORDER BY ordinal_position",
                    (table,),
                ).fetchall()
                cols = [(r[0], r[1].upper(), r[2]) for r in rows]
            self._columns[table] = cols
        return self._columns[table]

    def _filler(self, name, type_):
        if "BOOL" in type_:
            return False
        if "INT" in type_ or "SERIAL" in type_:
            return 0
        if "REAL" in type_ or "DOUBLE" in type_ or "NUMERIC" in type_ or "FLOAT" in type_:
            return 0.0
        if "JSON" in type_:
            return "{}"
        if "BYTEA" in type_ or "BLOB" in type_:
            return b""
        return f"{name}-{next(_counter)}-{uuid.uuid4().hex[:8]}"

    def insert(self, table, **values):
        row = {}
        for name, type_, needed in self.columns(table):
            if name in values:
                row[name] = values[name]
            elif needed:
                row[name] = self._filler(name, type_)
        row = {k: self.flag(k, v) for k, v in row.items()}
        if row:
            values_sql = "(" + ", ".join(row) + ") VALUES (" + ", ".join([self.ph] * len(row)) + ")"
        else:
            values_sql = "DEFAULT VALUES"
        params = tuple(row.values())
        if self.dialect == "sqlite":
            cur = self.conn.execute(f"INSERT INTO {table} {values_sql}", params)
            return cur.lastrowid
        key = self.columns(table)[0][0]
        sql = f"INSERT INTO {table} {values_sql} RETURNING {key}"
        return (self.conn.execute(sql, params) if params else self.conn.execute(sql)).fetchone()[0]

    def flag(self, column, value):
        if self.dialect == "postgres" and column in FLAG_COLUMNS and isinstance(value, int):
            return bool(value)
        return value

    def identity(self):
        if not hasattr(self, "_identity"):
            self._identity = (self.insert("instances"), self.insert("authors"))
            self.conn.commit()
        return self._identity

    def evaluation(self, table, outcome=ACCEPTED, **values):
        instance_id, author_id = self.identity()
        merged = dict(outcome, instance_id=instance_id, author_id=author_id)
        merged.update(values)
        return self.insert(table, **merged)

    def update(self, table, eval_id, **values):
        sets = ", ".join(f"{k}={self.ph}" for k in values)
        params = tuple(self.flag(k, v) for k, v in values.items()) + (eval_id,)
        self.conn.execute(f"UPDATE {table} SET {sets} WHERE eval_id={self.ph}", params)

    def delete(self, table, eval_id):
        self.conn.execute(f"DELETE FROM {table} WHERE eval_id={self.ph}", (eval_id,))

    # --- reading ------------------------------------------------------------
    def one(self, sql, params=()):
        return self.conn.execute(sql, params).fetchone() if params else self.conn.execute(sql).fetchone()

    def all(self, sql, params=()):
        return self.conn.execute(sql, params).fetchall() if params else self.conn.execute(sql).fetchall()

    def summary(self):
        rows = self.all(
            "SELECT eval_type, total_evaluations, passed_evaluations, rejected_evaluations, failed_evaluations, "
            "timed_out_evaluations, submitted_evaluations FROM evaluation_outcome_summary ORDER BY eval_type"
        )
        return {r[0]: tuple(r[1:]) for r in rows}

    def rejections(self):
        rows = self.all("SELECT eval_type, reason, rejection_count FROM evaluation_rejection_summary")
        return {(r[0], r[1]): r[2] for r in rows}

    def recount(self):
        """The summaries recomputed in Python from the evaluation rows, with
        the triggers' reading of the flags (SQLite counts a stored 1 only)."""

        def flag(v):
            return v is True if self.dialect == "postgres" else (v == 1 and not isinstance(v, float))

        summary, rejections = {}, {}
        for kind, table in (("signal", "signal_evaluations"), ("strategy", "strategy_evaluations")):
            rows = self.all(
                f"SELECT outcome_bucket, timed_out, submitted, rejection_reason, failure_reason, "
                f"terminal_disposition FROM {table}"
            )
            counts = [0] * 6
            for bucket, timed_out, submitted, rr, fr, td in rows:
                counts[0] += 1
                counts[1] += bucket == "accepted"
                counts[2] += bucket != "accepted"
                counts[3] += bucket == "failed"
                counts[4] += flag(timed_out)
                counts[5] += flag(submitted)
                if bucket != "accepted":
                    reason = (rr or "").strip(" ") or (fr or "").strip(" ") or td
                    rejections[(kind, reason)] = rejections.get((kind, reason), 0) + 1
            summary[kind] = tuple(counts)
        return summary, rejections

    def assert_consistent(self):
        assert (self.summary(), self.rejections()) == self.recount()

    def triggers_present(self, conn=None):
        return pellarin.evaluation_outcome_accounting_triggers_present(conn or self.conn, dialect=self.dialect)

    def marker(self):
        return self.one(
            "SELECT migration_version, rebuilt_at, attempt_evidence_migration_version "
            "FROM evaluation_outcome_accounting_meta WHERE singleton_id = 1"
        )

    def in_transaction(self):
        if self.dialect == "sqlite":
            return self.conn.in_transaction
        import psycopg.pq

        return self.conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE
