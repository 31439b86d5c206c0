"""The tracking-schema module as a whole: load-time names, statement texts and
their layout, the SQL primitives and the dialect test."""

from __future__ import annotations

import inspect
import re
import sqlite3

import pytest

from zentrovel.persistence import fallowen, pellarin
from zentrovel.simulation import quarlin


def test_imported_outside_names_and_versions():
    assert pellarin.INSTANCES_DDL_SQLITE is fallowen.INSTANCES_DDL_SQLITE
    assert pellarin.AUTHORS_DDL_SQLITE is fallowen.AUTHORS_DDL_SQLITE
    assert pellarin.classify_persisted_evaluation_outcome is quarlin.classify_persisted_evaluation_outcome
    assert pellarin.EVALUATION_CLASSIFICATION_VERSION == quarlin.EVALUATION_CLASSIFICATION_VERSION
    assert pellarin._EVALUATION_OUTCOME_ACCOUNTING_SCHEMA_VERSION == "v2"
    assert pellarin.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION == (
        "zentrovel-evaluation-outcome-accounting/v2;classifier=" + str(quarlin.EVALUATION_CLASSIFICATION_VERSION))
    assert pellarin._ATTEMPT_EVIDENCE_SCHEMA_VERSION == "v1"
    assert pellarin.ATTEMPT_EVIDENCE_MIGRATION_VERSION == "zentrovel-attempt-evidence/v1"
    assert pellarin._EVALUATION_TABLES == (("signal", "signal_evaluations"), ("strategy", "strategy_evaluations"))
    assert pellarin._OUTCOME_TRIGGER_COLUMNS == (
        "terminal_disposition", "failure_category", "classification_source", "classification_version",
        "timed_out", "outcome_bucket")
    assert not hasattr(pellarin, "__all__")


def test_version_composed_from_an_integer_classifier_version():
    # The version text is composed once at load: load the module in a fresh
    # interpreter whose classifier reports an integer version.
    import subprocess
    import sys

    code = (
        "import zentrovel.simulation.quarlin as q; q.EVALUATION_CLASSIFICATION_VERSION = 7\n"
        "from zentrovel.persistence import pellarin as p\n"
        "q.EVALUATION_CLASSIFICATION_VERSION = 8\n"
        "print(p.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "zentrovel-evaluation-outcome-accounting/v2;classifier=7"


def test_missing_outside_name_fails_the_import():
    import subprocess
    import sys

    code = (
        "import zentrovel.persistence.fallowen as f; del f.AUTHORS_DDL_SQLITE\n"
        "from zentrovel.persistence import pellarin\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode != 0 and "AUTHORS_DDL_SQLITE" in proc.stderr


CREATION_ORDER = [
    "instances", "authors", "sims", "product_runs", "simulation_attempts", "attempt_transmissions",
    "signal_evaluations", "strategy_evaluations", "evaluation_outcome_summary", "evaluation_rejection_summary",
    "evaluation_outcome_accounting_meta", "signal_function_usage", "signal_feature_usage",
    "strategy_function_usage", "strategy_feature_usage", "signal_submission_queue", "strategy_submission_queue",
    "signal_submission_attempts", "strategy_submission_attempts", "signal_submission_status",
    "strategy_submission_status", "signal_submission_retry", "strategy_submission_retry", "search_run_metrics",
    "contributor_earnings_cache", "contributor_event_sequences", "halmory", "contributor_event_outbox",
    "contributor_uploader_leases", "contributor_upload_attempts", "contributor_status_range_work",
    "contributor_compaction_watermarks", "contributor_accepted_checkpoints", "contributor_rejection_proofs",
    "contributor_rejection_trust_blocks", "contributor_quarantined_rejections", "contributor_backfill_checkpoints",
    "contributor_backfill_skips", "contributor_data_readiness_state", "contributor_uploader_state",
    "contributor_receipt_trust_manifests", "contributor_receipt_trust_keys",
    "contributor_instance_heartbeat_sources",
]


def _table_of(statement: str) -> str:
    return re.match(r"CREATE TABLE IF NOT EXISTS (\w+) \(\n", statement).group(1)


def test_statement_lists_order_and_shape():
    ddls, pg = pellarin._SCHEMA_DDLS, pellarin._POSTGRES_SCHEMA_DDLS
    assert isinstance(ddls, list) and isinstance(pg, list)
    assert isinstance(pellarin.CONTRIBUTOR_STATS_SQLITE_DDLS, tuple)
    assert isinstance(pellarin.CONTRIBUTOR_STATS_POSTGRES_DDLS, tuple)
    assert len(ddls) == len(pg) == 43
    assert [_table_of(s) for s in ddls] == CREATION_ORDER
    assert [_table_of(s) for s in pg] == CREATION_ORDER
    assert ddls[0] == fallowen.INSTANCES_DDL_SQLITE and ddls[1] == fallowen.AUTHORS_DDL_SQLITE
    assert pg[0] == pellarin._postgresize_tracker_ddl(fallowen.INSTANCES_DDL_SQLITE)
    assert ddls[2] is pellarin._SIMS_DDL or ddls[2] == pellarin._SIMS_DDL
    assert tuple(ddls[25:]) == pellarin.CONTRIBUTOR_STATS_SQLITE_DDLS
    assert tuple(pg[25:]) == pellarin.CONTRIBUTOR_STATS_POSTGRES_DDLS
    assert len(pellarin.CONTRIBUTOR_STATS_SQLITE_DDLS) == 18


def test_every_own_statement_follows_the_layout():
    for statement in pellarin._SCHEMA_DDLS[2:]:
        lines = statement.split("\n")
        assert lines[0] == f"CREATE TABLE IF NOT EXISTS {_table_of(statement)} ("
        assert lines[-1] == "    )"
        assert statement.endswith("\n    )")
        assert lines[-2].endswith(",") is False
        for line in lines[1:-1]:
            assert line == line.rstrip() and "\t" not in line
            assert line.startswith("        ")
        # A definition that another one follows (at eight spaces) ends with ",".
        for line, following in zip(lines[1:-2], lines[2:-1]):
            if re.match(r" {8}[A-Za-z]", following):
                assert line.endswith(","), (line, following)


def _statement(table):
    return pellarin._SCHEMA_DDLS[CREATION_ORDER.index(table)]


def test_multi_line_definitions_are_exact():
    assert _statement("contributor_event_outbox") == """CREATE TABLE IF NOT EXISTS contributor_event_outbox (
        event_id TEXT PRIMARY KEY
            REFERENCES halmory(event_id) ON DELETE RESTRICT,
        state TEXT NOT NULL DEFAULT 'pending'
            CHECK(state IN (
                'pending',
                'leased',
                'queued_waiting_resolution',
                'canonically_accepted_acknowledged',
                'rejected_acknowledged',
                'quarantined'
            )),
        lease_owner_id TEXT,
        lease_expires_at_utc TEXT,
        attempt_count BIGINT NOT NULL DEFAULT 0 CHECK(attempt_count >= 0),
        next_attempt_at_utc TEXT,
        next_status_poll_at_utc TEXT,
        last_error_code TEXT,
        quarantine_code TEXT
    )"""
    assert _statement("contributor_status_range_work") == """CREATE TABLE IF NOT EXISTS contributor_status_range_work (
        wallet_address TEXT NOT NULL,
        instance_id TEXT NOT NULL,
        root_sequence_start BIGINT NOT NULL CHECK(root_sequence_start > 0),
        root_sequence_end BIGINT NOT NULL
            CHECK(root_sequence_end >= root_sequence_start),
        sequence_start BIGINT NOT NULL CHECK(sequence_start > 0),
        sequence_end BIGINT NOT NULL CHECK(sequence_end >= sequence_start),
        state TEXT NOT NULL CHECK(state IN (
            'pending',
            'committed',
            'quarantined'
        )),
        last_error_code TEXT,
        PRIMARY KEY(
            wallet_address,
            instance_id,
            root_sequence_start,
            root_sequence_end,
            sequence_start,
            sequence_end
        )
    )"""
    halmory = _statement("halmory")
    assert halmory.endswith("""        final_envelope_bytes BLOB NOT NULL,
        UNIQUE(wallet_address, instance_id, instance_sequence)
    )""")
    assert """        manifest_version BIGINT NOT NULL
            REFERENCES contributor_receipt_trust_manifests(manifest_version)
            ON DELETE RESTRICT,
        key_id TEXT NOT NULL,""" in _statement("contributor_receipt_trust_keys")
    assert """        state TEXT NOT NULL CHECK(state IN (
            'prepared',
            'sending',
            'publish_pending',
            'durably_queued',
            'retryable',
            'durably_rejected',
            'status_polling',
            'complete',
            'quarantined'
        )),
        attempt_count""" in _statement("contributor_upload_attempts")
    for kind in ("signal", "strategy"):
        assert """        status_transition_ordinal BIGINT NOT NULL DEFAULT 1
            CHECK(status_transition_ordinal > 0),
        submitted_at REAL NOT NULL,""" in _statement(f"{kind}_submission_status")


def _lines(table):
    return _statement(table).split("\n")[1:-1]


def test_twin_statements():
    signal, strategy = _lines("signal_evaluations"), _lines("strategy_evaluations")
    assert len(signal) == 52 and len(strategy) == 54
    extra = [l for l in strategy if l not in signal]
    assert extra == ["        strategy_pool_name TEXT NOT NULL,", "        referenced_signal_ids_json TEXT,"]
    assert [l for l in strategy if l in signal] == signal
    assert "        correlation REAL," in signal
    for base in ("submission_queue", "submission_attempts", "submission_retry"):
        expected = [l.replace("signal_evaluations(", "strategy_evaluations(").replace(
            "signal_pool_name", "strategy_pool_name") for l in _lines(f"signal_{base}")]
        assert _lines(f"strategy_{base}") == expected
    status = [l.replace("signal_evaluations(", "strategy_evaluations(") for l in _lines("signal_submission_status")]
    position = status.index("        signal_pool_name TEXT NOT NULL,")
    status.insert(position, "        strategy_pool_name TEXT NOT NULL,")
    assert _lines("strategy_submission_status") == status
    for kind in ("function", "feature"):
        assert _lines(f"strategy_{kind}_usage") == [
            l.replace("signal_evaluations(", "strategy_evaluations(") for l in _lines(f"signal_{kind}_usage")]


def test_sims_statement_is_exact():
    assert pellarin._SIMS_DDL == """CREATE TABLE IF NOT EXISTS sims (
        id TEXT PRIMARY KEY,
        graph_json TEXT,
        era_number INTEGER,
        market_id INTEGER,
        signal_pool_name TEXT,
        coltheby TEXT NOT NULL,
        is_dates_json TEXT,
        metaparameters_json TEXT,
        search_state_json TEXT,
        frequency TEXT,
        resolved_context_json TEXT,
        status TEXT NOT NULL,
        progress REAL DEFAULT 0,
        created_at REAL NOT NULL,
        completed_at REAL,
        eval_id INTEGER,
        stats_json TEXT,
        pnl_json TEXT,
        error_msg TEXT,
        instance_id INTEGER REFERENCES instances(id),
        author_id INTEGER REFERENCES authors(id)
    )"""


@pytest.mark.parametrize("dialect, marker", [("postgres", "%s"), ("sqlite", "?"), ("SQLite", "?"), ("", "?"),
                                             (None, "?")])
def test_placeholder(dialect, marker):
    assert pellarin._placeholder(dialect) == marker


@pytest.mark.parametrize("identifier, quoted", [
    ("signal_evaluations", '"signal_evaluations"'),
    ('a"b', '"a""b"'),
    ("", '""'),
    ('"; DROP TABLE sims; --', '"""; DROP TABLE sims; --"'),
])
def test_quote_db_identifier(identifier, quoted):
    assert pellarin._quote_db_identifier(identifier) == quoted


def test_quoted_identifier_names_exactly_that_table(tmp_path):
    conn = sqlite3.connect(tmp_path / "q.db")
    hostile = 'x" (a); DROP TABLE keep; --'
    conn.execute("CREATE TABLE keep (a)")
    conn.execute(f"CREATE TABLE {pellarin._quote_db_identifier(hostile)} (a)")
    names = {r[0] for r in conn.execute("SELECT name FROM sqlite_schema WHERE type='table'")}
    assert names == {"keep", hostile}
    conn.close()


def test_execute_passes_parameters_only_when_present(tmp_path, pellarin_recorder):
    raw = sqlite3.connect(tmp_path / "e.db")
    conn = pellarin_recorder(raw)
    result = pellarin._execute(conn, "SELECT 1")
    assert isinstance(result, sqlite3.Cursor) and result.fetchone() == (1,)
    pellarin._execute(conn, "SELECT 2", ())
    pellarin._execute(conn, "SELECT 3", [])
    pellarin._execute(conn, "SELECT 4", None)
    assert pellarin._execute(conn, "SELECT ?", (1,)).fetchone() == (1,)
    assert conn.calls == [("SELECT 1",), ("SELECT 2",), ("SELECT 3",), ("SELECT 4",), ("SELECT ?", (1,))]
    with pytest.raises(sqlite3.OperationalError):
        pellarin._execute(conn, "SELECT * FROM missing")
    assert list(inspect.signature(pellarin._execute).parameters) == ["conn", "sql", "params"]
    assert inspect.signature(pellarin._execute).parameters["params"].default == ()
    raw.close()


PUBLIC_OPERATIONS = ["apply_pool_column_renames", "apply_evaluation_statistic_renames",
                     "migrate_nullable_agent_correlation", "migrate_contributor_outbox_accounting"]


@pytest.mark.parametrize("operation", PUBLIC_OPERATIONS)
@pytest.mark.parametrize("dialect", ["SQLite", "", None, "POSTGRES", b"sqlite"])
def test_public_operations_refuse_other_dialects(operation, dialect, tmp_path, pellarin_recorder):
    raw = sqlite3.connect(tmp_path / "d.db")
    conn = pellarin_recorder(raw)
    with pytest.raises(ValueError) as info:
        getattr(pellarin, operation)(conn, dialect=dialect)
    assert str(info.value) == "dialect must be 'sqlite' or 'postgres'"
    assert conn.calls == []
    raw.close()


@pytest.mark.parametrize("operation", PUBLIC_OPERATIONS)
def test_public_operations_take_dialect_as_required_keyword(operation, tmp_path):
    conn = sqlite3.connect(tmp_path / "k.db")
    fn = getattr(pellarin, operation)
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'dialect'"):
        fn(conn)
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        fn(conn, "sqlite")
    params = inspect.signature(fn).parameters
    assert params["dialect"].kind is inspect.Parameter.KEYWORD_ONLY
    conn.close()
