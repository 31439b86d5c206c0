"""The outcome-accounting migration: the healthy path, recovery from every
broken state, its transactions, locks and rollback sequence, and the summary
backfill, rebuild and validation it runs."""

from __future__ import annotations

import sqlite3

import pytest

from .pellarin_accounting_support import (
    ACCEPTED,
    FAILED,
    REJECTED,
    Db,
    Recorder,
)

from zentrovel.persistence import pellarin

SAVEPOINT = "evaluation_outcome_accounting_recovery"
WRITES = ("INSERT", "UPDATE", "DELETE", "DROP", "CREATE", "LOCK", "SAVEPOINT", "BEGIN")


def unclassified(db, table, **values):
    """Stores a row as an older release did: before the triggers, with the
    default outcome columns."""
    instance_id, author_id = db.identity()
    values.setdefault("passed_thresholds", 0)
    if table == "strategy_evaluations":
        values.setdefault("strategy_pool_name", "pool")
    return db.insert(table, instance_id=instance_id, author_id=author_id, **values)


def legacy_rows(db):
    unclassified(db, "signal_evaluations", passed_thresholds=1)
    unclassified(db, "signal_evaluations", rejection_reason=" low sharpe ")
    unclassified(db, "signal_evaluations", failure_reason=" timeout ", submitted=1)
    unclassified(db, "strategy_evaluations", failure_reason="crash")
    db.conn.commit()


def outcome_columns(db):
    return sorted(
        db.all(
            "SELECT eval_id, terminal_disposition, failure_category, classification_source, "
            "classification_version, timed_out, outcome_bucket FROM signal_evaluations"
        )
    )


def assert_current(db):
    marker = db.marker()
    assert marker[0] == pellarin.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION
    assert marker[2] == pellarin.ATTEMPT_EVIDENCE_MIGRATION_VERSION
    assert db.triggers_present()
    db.assert_consistent()


# --- healthy path and fresh databases ------------------------------------------------


def test_fresh_database_is_rebuilt_then_takes_the_healthy_path(db):
    db.migrate()
    db.conn.commit()
    assert db.summary() == {"signal": (0,) * 6, "strategy": (0,) * 6}
    assert db.rejections() == {}
    assert_current(db)
    rebuilt_at = db.marker()[1]

    recorder = Recorder(db.conn)
    db.migrate(recorder)
    writes = [s for s in recorder.statements if s.startswith(WRITES) and s != "BEGIN IMMEDIATE"]
    assert writes == []
    assert db.marker()[1] == rebuilt_at


def test_legacy_rows_are_classified_and_counted(db):
    legacy_rows(db)
    db.migrate()
    db.conn.commit()
    assert_current(db)
    assert db.summary()["signal"] == (3, 1, 2, 1, 1, 1)
    assert db.rejections() == {
        ("signal", "low sharpe"): 1,
        ("signal", "timeout"): 1,
        ("strategy", "crash"): 1,
    }


# --- recovery from broken states ----------------------------------------------------


def break_missing_marker(db):
    db.conn.execute("DELETE FROM evaluation_outcome_accounting_meta")


def break_stale_marker(db):
    db.conn.execute("UPDATE evaluation_outcome_accounting_meta SET migration_version = 'older'")


def break_missing_trigger(db):
    name = "trg_strategy_evaluations_outcome_update" if db.dialect == "sqlite" else "trg_strategy_evaluations_outcome"
    db.conn.execute(f"DROP TRIGGER {name}" + ("" if db.dialect == "sqlite" else " ON strategy_evaluations"))


def break_altered_trigger(db):
    if db.dialect == "sqlite":
        db.conn.execute(
            "CREATE TRIGGER trg_signal_evaluations_outcome_audit AFTER INSERT ON signal_evaluations BEGIN SELECT 1; END"
        )
    else:
        db.conn.execute("ALTER FUNCTION maintain_evaluation_outcome_summary() STABLE")


BROKEN = [break_missing_marker, break_stale_marker, break_missing_trigger, break_altered_trigger]


@pytest.mark.parametrize("caller_transaction", [False, True])
@pytest.mark.parametrize("breakage", BROKEN, ids=lambda f: f.__name__)
def test_recovery_from_each_broken_state(migrated, breakage, caller_transaction):
    db = migrated
    db.evaluation("signal_evaluations", REJECTED, rejection_reason="r")
    db.evaluation("strategy_evaluations", strategy_pool_name="p")
    breakage(db)
    db.conn.commit()
    old_rebuilt_at = db.marker()[1] if db.marker() else None
    if caller_transaction:
        db.insert("authors")
        earlier_authors = db.one("SELECT count(*) FROM authors")[0]
    db.migrate()
    if caller_transaction:
        assert db.in_transaction()
        assert db.one("SELECT count(*) FROM authors")[0] == earlier_authors
    db.conn.commit()
    assert_current(db)
    assert db.marker()[1] != old_rebuilt_at
    # Every row was classified afresh.
    sources = {r[3] for r in outcome_columns(db)}
    assert sources and "test" not in sources


def test_current_marker_with_bad_summary_is_an_error_and_changes_nothing(migrated):
    db = migrated
    db.conn.execute("DELETE FROM evaluation_outcome_summary WHERE eval_type = 'strategy'")
    db.conn.execute("UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_migration_version = NULL")
    db.conn.commit()
    recorder = Recorder(db.conn)
    with pytest.raises(ValueError, match="^evaluation_outcome_summary must contain exactly signal and strategy rows$"):
        db.migrate(recorder)
    assert [s for s in recorder.statements if s.startswith(WRITES)] == []
    assert db.marker()[2] is None  # the attempt-evidence migration did not run


def test_new_classifier_version_rebuilds(migrated, monkeypatch):
    db = migrated
    monkeypatch.setattr(pellarin, "EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION", "next-version")
    db.migrate()
    db.conn.commit()
    assert db.marker()[0] == "next-version"


# --- transactions and locks ----------------------------------------------------------


def test_sqlite_owned_transaction_statements(sqlite_db, monkeypatch):
    db = sqlite_db
    recorder = Recorder(db.conn)
    seen = []
    real = pellarin.migrate_attempt_evidence_vocabulary

    def spy(conn, *, dialect):
        seen.append((conn.in_transaction, len(recorder.statements)))
        return real(conn, dialect=dialect)

    monkeypatch.setattr(pellarin, "migrate_attempt_evidence_vocabulary", spy)
    db.migrate(recorder)
    assert seen[0][0] is False
    recovery = recorder.statements[: seen[0][1]]
    begin = recovery.index("BEGIN IMMEDIATE")
    assert recovery[begin + 1] == "SAVEPOINT " + SAVEPOINT
    assert recovery[-2:] == ["RELEASE SAVEPOINT " + SAVEPOINT, "COMMIT"]
    insert = next(i for i, s in enumerate(recorder.statements) if s.startswith("INSERT INTO evaluation_outcome_accounting_meta"))
    assert recorder.statements[insert] == (
        "INSERT INTO evaluation_outcome_accounting_meta(singleton_id, migration_version, rebuilt_at) VALUES(?, ?, ?)"
    )
    assert recorder.params[insert][:2] == (1, pellarin.EVALUATION_OUTCOME_ACCOUNTING_MIGRATION_VERSION)


def test_sqlite_caller_transaction_is_left_open(sqlite_db):
    db = sqlite_db
    db.insert("authors")
    recorder = Recorder(db.conn)
    db.migrate(recorder)
    assert "BEGIN IMMEDIATE" not in recorder.statements and "COMMIT" not in recorder.statements
    assert db.conn.in_transaction
    db.conn.rollback()
    assert db.one("SELECT count(*) FROM evaluation_outcome_accounting_meta") == (0,)


def test_postgres_savepoint_then_locks_and_no_transaction_control(postgres_db):
    db = postgres_db
    recorder = Recorder(db.conn)
    db.migrate(recorder)
    statements = recorder.statements
    sp = statements.index("SAVEPOINT " + SAVEPOINT)
    locks = [i for i, s in enumerate(statements) if s.startswith("LOCK TABLE")]
    assert statements[locks[0]] == "LOCK TABLE signal_evaluations, strategy_evaluations IN ACCESS EXCLUSIVE MODE"
    assert statements[locks[1]] == (
        "LOCK TABLE evaluation_outcome_summary, evaluation_rejection_summary, evaluation_outcome_accounting_meta "
        "IN EXCLUSIVE MODE"
    )
    assert sp < locks[0]
    assert not any(s in ("BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK") for s in statements)
    assert db.in_transaction()


def test_other_process_finishing_first_leaves_only_validation(tmp_path, request):
    path = tmp_path / "shared.db"
    first = Db(sqlite3.connect(path), "sqlite")
    request.addfinalizer(first.conn.close)
    first.create_schema()
    second_conn = sqlite3.connect(path)
    request.addfinalizer(second_conn.close)

    def other_process_wins(sql):
        # While this process waits for its lock, the other one completes.
        if sql == "BEGIN IMMEDIATE" and first.marker() is None:
            first.migrate()

    recorder = Recorder(second_conn, before=other_process_wins)
    pellarin.migrate_evaluation_outcome_accounting(recorder, dialect="sqlite")
    rebuilt_at = first.marker()[1]
    recovery = recorder.statements[: recorder.statements.index("COMMIT") + 1]
    assert not any(s.startswith(("DELETE", "DROP", "CREATE", "INSERT")) for s in recovery)
    assert first.marker()[1] == rebuilt_at


def test_sqlite_begin_refused_sends_nothing_more(sqlite_db, tmp_path):
    db = sqlite_db
    db.conn.close()
    holder = sqlite3.connect(tmp_path / "tracking.db")
    holder.execute("BEGIN IMMEDIATE")
    try:
        conn = sqlite3.connect(tmp_path / "tracking.db", timeout=0)
        recorder = Recorder(conn)
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            pellarin.migrate_evaluation_outcome_accounting(recorder, dialect="sqlite")
        assert recorder.statements[-1] == "BEGIN IMMEDIATE"
        assert not any("SAVEPOINT" in s or s == "ROLLBACK" for s in recorder.statements)
        conn.close()
    finally:
        holder.rollback()
        holder.close()


# --- the rollback sequence -----------------------------------------------------------


class Boom(Exception):
    pass


def snapshot(db):
    triggers = (
        db.all("SELECT name, sql FROM sqlite_master WHERE type='trigger' ORDER BY name")
        if db.dialect == "sqlite"
        else db.all("SELECT tgname FROM pg_trigger WHERE NOT tgisinternal ORDER BY tgname")
    )
    return triggers, outcome_columns(db), db.summary(), db.rejections(), db.marker()


@pytest.mark.parametrize("caller_transaction", [False, True])
def test_classifier_error_rolls_everything_back(migrated, monkeypatch, caller_transaction):
    db = migrated
    db.evaluation("signal_evaluations", REJECTED, rejection_reason="r")
    break_stale_marker(db)
    db.conn.commit()
    if caller_transaction and db.dialect == "sqlite":
        db.insert("authors")
    before = snapshot(db)

    def classifier(**kwargs):
        raise Boom("classifier failed")

    monkeypatch.setattr(pellarin, "classify_persisted_evaluation_outcome", classifier)
    recorder = Recorder(db.conn)
    with pytest.raises(Boom, match="classifier failed"):
        db.migrate(recorder)
    owned = db.dialect == "sqlite" and not caller_transaction
    tail = ["ROLLBACK TO SAVEPOINT " + SAVEPOINT, "RELEASE SAVEPOINT " + SAVEPOINT] + (["ROLLBACK"] if owned else [])
    assert recorder.statements[-len(tail):] == tail
    assert db.in_transaction() is (not owned)
    assert snapshot(db) == before


def test_post_install_presence_failure(sqlite_db, monkeypatch):
    db = sqlite_db
    monkeypatch.setattr(pellarin, "_outcome_triggers_present", lambda conn, dialect: False)
    with pytest.raises(RuntimeError, match="^canonical evaluation outcome triggers failed post-install validation$"):
        db.migrate()
    assert not db.conn.in_transaction
    assert db.marker() is None
    assert db.all("SELECT name FROM sqlite_master WHERE type='trigger'") == []


@pytest.mark.parametrize(
    "fail, expected_tail, error",
    [
        # SAVEPOINT fails: nothing to roll back to, the owned transaction goes.
        ({"SAVEPOINT": Boom("sp")}, ["SAVEPOINT " + SAVEPOINT, "ROLLBACK"], "sp"),
        # COMMIT fails after the release: no rollback to the savepoint.
        ({"COMMIT": Boom("commit")}, ["RELEASE SAVEPOINT " + SAVEPOINT, "COMMIT", "ROLLBACK"], "commit"),
        # The rollback to the savepoint fails: release and rollback still run,
        # and that failure propagates.
        (
            {"DELETE FROM evaluation_outcome_accounting_meta": Boom("first"), "ROLLBACK TO": Boom("rollback-to")},
            ["ROLLBACK TO SAVEPOINT " + SAVEPOINT, "RELEASE SAVEPOINT " + SAVEPOINT, "ROLLBACK"],
            "rollback-to",
        ),
    ],
)
def test_rollback_sequence_when_statements_fail(sqlite_db, fail, expected_tail, error):
    db = sqlite_db
    recorder = Recorder(db.conn, fail=fail)
    with pytest.raises(Boom, match=f"^{error}$") as info:
        db.migrate(recorder)
    assert recorder.statements[-len(expected_tail):] == expected_tail
    assert not db.conn.in_transaction
    if error == "rollback-to":
        assert str(info.value.__context__) == "first"
    assert db.marker() is None


# --- backfill, rebuild and validation -----------------------------------------------


def test_backfill_refuses_a_stored_two_before_classifying(sqlite_db, monkeypatch):
    db = sqlite_db
    first = unclassified(db, "signal_evaluations", passed_thresholds=1)
    bad = unclassified(db, "signal_evaluations", passed_thresholds=2)
    unclassified(db, "signal_evaluations", passed_thresholds=0)
    db.conn.commit()
    calls = []
    real = pellarin.classify_persisted_evaluation_outcome
    monkeypatch.setattr(
        pellarin, "classify_persisted_evaluation_outcome", lambda **kw: calls.append(kw) or real(**kw)
    )
    with pytest.raises(ValueError) as info:
        db.migrate()
    assert str(info.value) == (
        f"signal_evaluations.passed_thresholds eval_id={bad} must be persisted as bool/0/1, got 2"
    )
    assert len(calls) == 1 and calls[0]["passed_thresholds"] is True and first
    assert db.marker() is None


def test_backfill_passes_stored_values_to_the_classifier(db, monkeypatch):
    unclassified(db, "strategy_evaluations", passed_thresholds=0, stats_verdict_json='{"b": 1,  "a": 2}',
                 failure_detail="d")
    db.conn.commit()
    calls = []
    real = pellarin.classify_persisted_evaluation_outcome
    monkeypatch.setattr(
        pellarin, "classify_persisted_evaluation_outcome", lambda **kw: calls.append(kw) or real(**kw)
    )
    recorder = Recorder(db.conn)
    db.migrate(recorder)
    (call,) = calls
    assert call["passed_thresholds"] is False and call["failure_detail"] == "d"
    expected = '{"b": 1,  "a": 2}' if db.dialect == "sqlite" else {"a": 2, "b": 1}
    assert call["stats_verdict"] == expected
    assert call["correlation_verdict"] is None and call["mi_verdict"] is None
    selects = [s for s in recorder.statements if s.startswith("SELECT eval_id, passed_thresholds")]
    assert [s.rsplit(" ", 1)[1] for s in selects] == ["signal_evaluations", "strategy_evaluations"]
    updates = [s for s in recorder.statements if s.startswith("UPDATE strategy_evaluations SET")]
    ph = db.ph
    assert updates == [
        f"UPDATE strategy_evaluations SET terminal_disposition={ph}, failure_category={ph}, "
        f"classification_source={ph}, classification_version={ph}, timed_out={ph}, outcome_bucket={ph} "
        f"WHERE eval_id={ph}"
    ]


def test_rebuild_counts_flags_as_the_triggers_do(sqlite_db):
    """A stored submitted of 2 is not counted by the triggers; a rebuild must
    not count it either, or the counter drifts once the row goes."""
    db = sqlite_db
    db.migrate()
    eval_id = db.evaluation("signal_evaluations", FAILED, submitted=2)
    db.evaluation("signal_evaluations", submitted=1)
    db.conn.commit()
    db.assert_consistent()
    break_missing_trigger(db)
    db.conn.commit()
    db.migrate()
    db.conn.commit()
    assert db.summary()["signal"][5] == 1
    db.assert_consistent()
    db.delete("signal_evaluations", eval_id)
    db.conn.commit()
    db.assert_consistent()
    assert db.summary()["signal"] == (1, 1, 0, 0, 0, 1)


def test_rebuild_of_rows_with_trimmed_reasons(db):
    db.migrate()
    s = "signal_evaluations"
    db.evaluation(s, REJECTED, rejection_reason=" same ")
    db.evaluation(s, REJECTED, rejection_reason="same")
    db.evaluation(s)
    db.evaluation(s, FAILED, rejection_reason="", failure_reason=" timeout ", timed_out=1,
                  terminal_disposition="timed_out")
    db.conn.commit()
    pellarin._rebuild_evaluation_outcome_summaries(db.conn, db.dialect)
    assert db.summary()["signal"] == (4, 1, 3, 1, 1, 0)
    assert db.rejections() == {("signal", "same"): 2, ("signal", "timeout"): 1}
    pellarin._validate_fixed_outcome_summary(db.conn)


def summary_table(rows):
    conn = sqlite3.connect(":memory:")
    conn.execute(
        "CREATE TABLE evaluation_outcome_summary (eval_type, total_evaluations, passed_evaluations, "
        "rejected_evaluations, failed_evaluations, timed_out_evaluations, submitted_evaluations)"
    )
    conn.executemany("INSERT INTO evaluation_outcome_summary VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    return conn


GOOD = ("strategy", 0, 0, 0, 0, 0, 0)
ROWS_MESSAGE = "evaluation_outcome_summary must contain exactly signal and strategy rows"
CORRUPT = "evaluation_outcome_summary contains corrupt counts"
ARITHMETIC = "evaluation_outcome_summary arithmetic is inconsistent"


@pytest.mark.parametrize(
    "rows, message",
    [
        ([("signal", 0, 0, 0, 0, 0, 0)], ROWS_MESSAGE),
        ([("signal", 0, 0, 0, 0, 0, 0), ("signal", 0, 0, 0, 0, 0, 0)], ROWS_MESSAGE),
        ([("signal", 0, 0, 0, 0, 0, 0), GOOD, ("strategy", 0, 0, 0, 0, 0, 0)], ROWS_MESSAGE),
        ([("signal", "1", 1, 0, 0, 0, 0), GOOD], CORRUPT),
        ([("signal", 1, 1.0, 0, 0, 0, 0), GOOD], CORRUPT),
        ([("signal", 0, 0, 0, 0, 0, -1), GOOD], CORRUPT),
        ([("signal", 5, 2, 2, 0, 0, 0), GOOD], ARITHMETIC),
        ([("signal", 2, 0, 2, 1, 2, 0), GOOD], ARITHMETIC),
        ([("signal", 2, 1, 1, 1, 0, 3), GOOD], ARITHMETIC),
        # Arithmetic of "signal" is tested before the counts of "strategy".
        ([("signal", 5, 2, 2, 0, 0, 0), ("strategy", -1, 0, 0, 0, 0, 0)], ARITHMETIC),
        ([("signal", 4, 1, 3, 0, 0, 3), GOOD], None),
    ],
)
def test_validation(rows, message):
    conn = summary_table(rows)
    if message is None:
        assert pellarin._validate_fixed_outcome_summary(conn) is None
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            pellarin._validate_fixed_outcome_summary(conn)


def test_validation_refuses_boolean_counts():
    class Conn:
        def execute(self, sql):
            return self

        def fetchall(self):
            return [("signal", 1, True, 0, 0, 0, 0), GOOD]

    with pytest.raises(ValueError, match=f"^{CORRUPT}$"):
        pellarin._validate_fixed_outcome_summary(Conn())


def test_store_start_up_leaves_the_accounting_current(tmp_path, request):
    from zentrovel.local_server import store

    for dialect in ("sqlite", "postgres"):
        if dialect == "sqlite":
            conn = sqlite3.connect(tmp_path / "store.db")
            request.addfinalizer(conn.close)
        else:
            conn = request.getfixturevalue("postgres_connection")
        store.migrate_tracking_database(conn, dialect=dialect)
        store.migrate_tracking_database(conn, dialect=dialect)
        started = Db(conn, dialect)
        assert not started.in_transaction()
        assert_current(started)
