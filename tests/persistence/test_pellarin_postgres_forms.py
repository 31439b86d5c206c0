"""PostgreSQL forms of the table statements and of the column additions, and
the index and column-addition tables."""

from __future__ import annotations

import re

import pytest

from zentrovel.persistence import pellarin

translate = pellarin._postgresize_tracker_ddl
column_line = pellarin._postgresize_column_line


def test_mappings():
    jsonb, boolean = pellarin.POSTGRES_JSONB_COLUMNS, pellarin.POSTGRES_BOOLEAN_COLUMNS
    assert len(jsonb) == 12 and sum(len(v) for v in jsonb.values()) == 44
    assert "metaparameters" in jsonb["signal_evaluations"] and "metaparameters_json" in jsonb["sims"]
    assert "contributor_earnings_cache" not in jsonb
    assert {t: set(c) for t, c in boolean.items()} == {
        "signal_evaluations": {"passed_thresholds", "submitted", "timed_out"},
        "strategy_evaluations": {"passed_thresholds", "submitted", "timed_out"},
        "simulation_attempts": {"backtest_completed"},
    }
    assert pellarin.POSTGRES_BOOLEAN_DEFAULTS == {
        ("signal_evaluations", "submitted"): False, ("strategy_evaluations", "submitted"): False,
        ("signal_evaluations", "timed_out"): False, ("strategy_evaluations", "timed_out"): False,
        ("simulation_attempts", "backtest_completed"): False,
    }
    assert pellarin._CREATE_TABLE_RE.pattern == r"CREATE TABLE IF NOT EXISTS\s+([A-Za-z_][A-Za-z0-9_]*)"
    assert pellarin._COLUMN_RE.pattern == r"^(\s*)([A-Za-z_][A-Za-z0-9_]*)(\s+)(.+)$"
    assert pellarin._CREATE_TABLE_RE.flags == pellarin._COLUMN_RE.flags == re.UNICODE


def test_translation_counts_on_the_own_statements():
    own = pellarin._SCHEMA_DDLS[2:]
    assert len(own) == 41
    assert sum(s.count("INTEGER PRIMARY KEY AUTOINCREMENT") for s in own) == 12
    assert sum(s.count("REAL") for s in own) == 78
    assert sum(s.count("BLOB") for s in own) == 7
    jsonb = boolean = 0
    for sqlite_text, pg_text in zip(own, pellarin._POSTGRES_SCHEMA_DDLS[2:]):
        typed = sqlite_text.replace("INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY").replace(
            "REAL", "DOUBLE PRECISION").replace("BLOB", "BYTEA")
        a, b = typed.split("\n"), pg_text.split("\n")
        assert len(a) == len(b)
        for before, after in zip(a, b):
            if before != after:
                if " JSONB" in after:
                    jsonb += 1
                else:
                    assert " BOOLEAN" in after
                    boolean += 1
    assert (jsonb, boolean) == (44, 7)
    for pg_text in pellarin._POSTGRES_SCHEMA_DDLS:
        assert "AUTOINCREMENT" not in pg_text and "BLOB" not in pg_text
        assert re.search(r"\bREAL\b", pg_text) is None


@pytest.mark.parametrize("table, sqlite_line, pg_line", [
    ("signal_evaluations", "        eval_id INTEGER PRIMARY KEY AUTOINCREMENT,", "        eval_id SERIAL PRIMARY KEY,"),
    ("signal_evaluations", "        graph_json TEXT NOT NULL,", "        graph_json JSONB NOT NULL,"),
    ("signal_evaluations", "        submitted INTEGER NOT NULL DEFAULT 0,",
     "        submitted BOOLEAN NOT NULL DEFAULT FALSE,"),
    ("signal_evaluations", "        passed_thresholds INTEGER NOT NULL,", "        passed_thresholds BOOLEAN NOT NULL,"),
    ("simulation_attempts", "        backtest_completed INTEGER NOT NULL DEFAULT 0,",
     "        backtest_completed BOOLEAN NOT NULL DEFAULT FALSE,"),
    ("sims", "        graph_json TEXT,", "        graph_json JSONB,"),
    ("contributor_accepted_checkpoints", "        resolution_evidence_bytes BLOB NOT NULL,",
     "        resolution_evidence_bytes BYTEA NOT NULL,"),
    ("contributor_earnings_cache", "        payload_json TEXT NOT NULL,", "        payload_json TEXT NOT NULL,"),
    ("evaluation_outcome_accounting_meta", "        singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),",
     "        singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),"),
    ("signal_evaluations", "        failure_detail TEXT,", "        failure_detail TEXT,"),
])
def test_translated_lines_in_the_statement_lists(table, sqlite_line, pg_line):
    index = next(i for i, s in enumerate(pellarin._SCHEMA_DDLS) if f"EXISTS {table} (" in s)
    sqlite_lines = pellarin._SCHEMA_DDLS[index].split("\n")
    pg_lines = pellarin._POSTGRES_SCHEMA_DDLS[index].split("\n")
    assert pg_lines[sqlite_lines.index(sqlite_line)] == pg_line


def test_translation_is_idempotent_and_keeps_unknown_constructs():
    for ddl in pellarin._SCHEMA_DDLS:
        once = translate(ddl)
        assert translate(once) == once
    single = "CREATE TABLE IF NOT EXISTS sims (graph_json TEXT, x REAL, b BLOB, i INTEGER PRIMARY KEY AUTOINCREMENT)"
    assert translate(single) == (
        "CREATE TABLE IF NOT EXISTS sims (graph_json TEXT, x DOUBLE PRECISION, b BYTEA, i SERIAL PRIMARY KEY)")
    without_if = "CREATE TABLE sims (\n        graph_json TEXT,\n        r REAL\n    )"
    assert translate(without_if) == "CREATE TABLE sims (\n        graph_json TEXT,\n        r DOUBLE PRECISION\n    )"
    assert translate(ddl="CREATE TABLE IF NOT EXISTS sims (\n        graph_json TEXT\n    )\n") == (
        "CREATE TABLE IF NOT EXISTS sims (\n        graph_json JSONB\n    )")


@pytest.mark.parametrize("line, table, expected", [
    ("        graph_json TEXT,", None, "        graph_json TEXT,"),
    ("        graph_json TEXT,", "", "        graph_json TEXT,"),
    ("        graph_json TEXT,", "unlisted", "        graph_json TEXT,"),
    ("        graph_json TEXT,", "sims", "        graph_json JSONB,"),
    ("        graph_json TEXT,   ", "sims", "        graph_json JSONB,"),
    ("        graph_json TEXT,,", "sims", "        graph_json JSONB,"),
    ("        status TEXT,  ", "sims", "        status TEXT,  "),
    ("        status TEXT,,", "sims", "        status TEXT,,"),
    ("        graph_json TEXTUAL,", "sims", "        graph_json TEXTUAL,"),
    ("        submitted INTEGER NOT NULL DEFAULT 1", "signal_evaluations",
     "        submitted BOOLEAN NOT NULL DEFAULT TRUE"),
    ("        submitted INTEGER DEFAULT 10", "signal_evaluations", "        submitted BOOLEAN DEFAULT 10"),
    ("    )", "sims", "    )"),
    ("        PRIMARY KEY(eval_id, function_name)", "signal_function_usage",
     "        PRIMARY KEY(eval_id, function_name)"),
    ("        CHECK(eval_type IN ('signal', 'strategy'))", "evaluation_outcome_summary",
     "        CHECK(eval_type IN ('signal', 'strategy'))"),
])
def test_column_line(line, table, expected):
    assert column_line(line, table) == expected
    assert column_line(line=line, table_name=table) == expected


def test_non_text_input_fails_like_python():
    with pytest.raises(AttributeError):
        translate(5)
    with pytest.raises((AttributeError, TypeError)):
        column_line(5, "sims")


def test_schema_indexes():
    indexes = pellarin._SCHEMA_INDEXES
    assert isinstance(indexes, list) and len(indexes) == 74
    pattern = re.compile(r"CREATE (UNIQUE )?INDEX IF NOT EXISTS (\w+) ON (\w+)\(([^()]+)\)")
    unique = []
    for number, statement in enumerate(indexes, 1):
        match = pattern.fullmatch(statement)
        assert match, statement
        assert "WHERE" not in statement and not statement.endswith(";")
        if match.group(1):
            unique.append(number)
    assert unique == [39, 42, 46, 53]
    assert indexes[0] == "CREATE INDEX IF NOT EXISTS idx_sims_created_at ON sims(created_at DESC)"
    assert indexes[18] == "CREATE INDEX IF NOT EXISTS idx_signal_pool_name ON strategy_evaluations(signal_pool_name)"
    assert indexes[72] == ("CREATE INDEX IF NOT EXISTS idx_contributor_status_work_pending ON "
                           "contributor_status_range_work(wallet_address, instance_id, root_sequence_start, "
                           "root_sequence_end, state, sequence_start)")


def test_column_addition_tables():
    additions = pellarin.SQLITE_COLUMN_MIGRATIONS
    assert list(additions) == [
        "sims", "simulation_attempts", "evaluation_outcome_accounting_meta", "signal_submission_queue",
        "strategy_submission_queue", "signal_submission_attempts", "strategy_submission_attempts",
        "signal_submission_status", "strategy_submission_status", "signal_submission_retry",
        "strategy_submission_retry", "signal_evaluations", "strategy_evaluations", "search_run_metrics",
        "contributor_uploader_leases", "contributor_upload_attempts", "contributor_rejection_proofs"]
    assert [len(v) for v in additions.values()] == [1, 1, 2, 4, 4, 2, 2, 3, 3, 4, 4, 34, 35, 7, 1, 3, 5]
    assert additions["evaluation_outcome_accounting_meta"] == [
        ("attempt_evidence_migration_version", "TEXT"), ("attempt_evidence_completion", "TEXT")]
    assert sum(len(v) for v in additions.values()) == 115
    lists = list(additions.values())
    assert len({id(v) for v in lists}) == len(lists) and all(isinstance(v, list) for v in lists)
    row_model = pellarin.EVALUATION_ROW_MODEL_COLUMNS
    assert isinstance(row_model, tuple) and len(row_model) == 15
    assert row_model[0] == ("correlation", "REAL") and row_model[-1] == ("epoch", "TEXT")
    assert tuple(additions["signal_evaluations"][8:23]) == row_model
    assert tuple(additions["strategy_evaluations"][9:24]) == row_model
    assert additions["strategy_evaluations"][6] == ("referenced_signal_ids_json", "TEXT")
    assert additions["signal_submission_queue"][1] == (
        "source_attempt_id", "TEXT REFERENCES simulation_attempts(attempt_id)")
    assert additions["signal_submission_attempts"] == additions["signal_submission_queue"][:2]
    # Every added column is a column of today's statement of its table.
    for table, pairs in additions.items():
        statement = next(s for s in pellarin._SCHEMA_DDLS if f"EXISTS {table} (" in s)
        for column, _ in pairs:
            assert re.search(rf"^ {{8}}{column} ", statement, re.M), (table, column)


def test_postgres_column_additions():
    statements = pellarin.POSTGRES_COLUMN_MIGRATIONS
    assert isinstance(statements, tuple) and len(statements) == 115
    assert statements[0] == "ALTER TABLE sims ADD COLUMN IF NOT EXISTS eval_id INTEGER"
    assert statements[-1] == "ALTER TABLE contributor_rejection_proofs ADD COLUMN IF NOT EXISTS quarantine_code TEXT"
    by_target = {}
    for s in statements:
        table, column = re.match(r"ALTER TABLE (\w+) ADD COLUMN IF NOT EXISTS (\w+) ", s).groups()
        by_target[(table, column)] = s
        assert '"' not in s and "REAL" not in s
    for table in ("signal_evaluations", "strategy_evaluations"):
        for column in ("timed_out", "submitted"):
            assert by_target[(table, column)].endswith(f"{column} BOOLEAN NOT NULL DEFAULT FALSE")
        assert by_target[(table, "failure_detail")].endswith("failure_detail TEXT")
        assert by_target[(table, "stats_verdict_json")].endswith("stats_verdict_json JSONB")
        assert by_target[(table, "correlation")].endswith("correlation DOUBLE PRECISION")
    assert by_target[("signal_submission_queue", "in_flight_at")].endswith("in_flight_at DOUBLE PRECISION")
    assert by_target[("search_run_metrics", "unique_ratio")].endswith(
        "unique_ratio DOUBLE PRECISION NOT NULL DEFAULT 0.0")
    assert by_target[("signal_submission_queue", "source_attempt_id")].endswith(
        "source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id)")
    assert list(by_target) == [(t, c) for t, pairs in pellarin.SQLITE_COLUMN_MIGRATIONS.items() for c, _ in pairs]
