"""Outcome triggers: their texts and normalisers, the name test, the strict
flag reader, and the triggers at work on real SQLite and PostgreSQL."""

from __future__ import annotations

import sqlite3

import pytest

from .pellarin_accounting_support import (
    ACCEPTED,
    FAILED,
    REJECTED,
    Recorder,
)

from zentrovel.persistence import pellarin

SQLITE_NAMES = [
    f"trg_{t}_outcome_{op}" for t in ("signal_evaluations", "strategy_evaluations") for op in ("insert", "update", "delete")
]


# --- texts --------------------------------------------------------------------


def test_canonical_sqlite_triggers_have_their_names_order_and_lengths():
    canonical = pellarin._sqlite_canonical_outcome_triggers()
    assert list(canonical) == SQLITE_NAMES
    assert [len(v) for v in canonical.values()] == [2659, 4066, 1504, 2667, 4082, 1516]
    assert all(v.startswith("CREATE TRIGGER trg_") for v in canonical.values())
    statements = pellarin._sqlite_outcome_trigger_statements()
    assert isinstance(statements, tuple) and len(statements) == 6
    assert all(s.startswith("CREATE TRIGGER IF NOT EXISTS trg_") for s in statements)


def test_postgres_function_text_and_body():
    function = pellarin._POSTGRES_OUTCOME_TRIGGER_FUNCTION
    assert function.startswith(
        "\nCREATE OR REPLACE FUNCTION maintain_evaluation_outcome_summary()\nRETURNS TRIGGER AS $$"
    )
    assert function.endswith("$$ LANGUAGE plpgsql\n")
    body = pellarin._canonical_postgres_outcome_function_body()
    assert len(body) == 3352 and body.startswith("DECLARE") and body.endswith("END;")


def test_summary_reason_expression():
    assert pellarin._summary_reason_sql("NEW") == (
        "COALESCE(NULLIF(TRIM(NEW.rejection_reason), ''), NULLIF(TRIM(NEW.failure_reason), ''), "
        "NEW.terminal_disposition)"
    )
    assert pellarin._summary_reason_sql(prefix=7).endswith("7.terminal_disposition)")


@pytest.mark.parametrize(
    "stored, equal",
    [
        ("create trigger if not exists {rest};;", True),
        ("  CREATE   TRIGGER\tIF NOT\nEXISTS {rest}\n", True),
        ("CREATE TRIGGER {rest};", True),
        ("create trigger {rest}", False),
    ],
)
def test_sqlite_normaliser(stored, equal):
    canonical = pellarin._sqlite_canonical_outcome_triggers()[SQLITE_NAMES[2]]
    rest = canonical[len("CREATE TRIGGER "):].replace(" BEGIN ", " \n  BEGIN\n\n ")
    normalized = pellarin._normalize_sqlite_trigger_definition(stored.format(rest=rest))
    assert (normalized == canonical) is equal


def test_normalisers_keep_case_and_semicolons():
    assert pellarin._normalize_sqlite_trigger_definition("  a  'x  y' ; ;;") == "a 'x y' ; "  # the space before the removed ';' stays
    assert pellarin._normalize_postgres_function_body("\n\tDECLARE\t x;\n  END;\n") == "DECLARE x; END;"


@pytest.mark.parametrize(
    "name, expected",
    [
        ("trg_signal_evaluations_outcome", True),
        ("trg_signal_evaluations_outcome_update", True),
        ("trg_strategy_evaluations_outcome_x", True),
        ("", False),
        ("trg_signal_outcome", False),
        ("trg_strategy_evaluations", False),
        ("Trg_signal_evaluations_outcome", False),
    ],
)
def test_outcome_trigger_name(name, expected):
    assert pellarin._is_outcome_trigger_name(name) is expected


@pytest.mark.parametrize("value, expected", [(True, True), (1, True), (False, False), (0, False)])
def test_strict_bool_accepts(value, expected):
    assert pellarin._strict_db_bool(value, label="x") is expected


@pytest.mark.parametrize("value, shown", [(2, "2"), (-1, "-1"), (1.0, "1.0"), ("1", "'1'"), (None, "None")])
def test_strict_bool_refuses(value, shown):
    with pytest.raises(ValueError) as info:
        pellarin._strict_db_bool(value, label="t.passed_thresholds eval_id=3")
    assert str(info.value) == f"t.passed_thresholds eval_id=3 must be persisted as bool/0/1, got {shown}"


@pytest.mark.parametrize("dialect", ["SQLite", "", None, "postgresql"])
@pytest.mark.parametrize(
    "operation",
    [
        pellarin.evaluation_outcome_accounting_triggers_present,
        pellarin.migrate_evaluation_outcome_accounting,
        pellarin.migrate_attempt_evidence_vocabulary,
    ],
)
def test_public_operations_refuse_a_bad_dialect_before_any_sql(operation, dialect):
    conn = Recorder(sqlite3.connect(":memory:"))
    with pytest.raises(ValueError, match=r"^dialect must be 'sqlite' or 'postgres'$"):
        operation(conn, dialect=dialect)
    assert conn.statements == []


# --- the triggers at work -------------------------------------------------------


def abort_message(db):
    return "invalid persisted evaluation outcome classification" if db.dialect == "postgres" else None


def expect_abort(db, message, action):
    """Runs action; it must fail with `message` and leave the summaries alone."""
    before = (db.summary(), db.rejections())
    with pytest.raises(Exception, match=message):
        action()
    db.conn.rollback()
    assert (db.summary(), db.rejections()) == before


def test_mixed_changes_keep_the_summaries_equal_to_a_recount(migrated):
    db = migrated
    s = "signal_evaluations"
    t = "strategy_evaluations"
    a = db.evaluation(s)
    r1 = db.evaluation(s, REJECTED, rejection_reason="  low sharpe ")
    r2 = db.evaluation(s, REJECTED, rejection_reason="low sharpe")
    f = db.evaluation(s, FAILED, rejection_reason="   ", failure_reason=" timeout ", timed_out=1, submitted=1,
                      terminal_disposition="timed_out")
    d = db.evaluation(s, FAILED, rejection_reason=None, failure_reason="")
    x = db.evaluation(t, REJECTED, rejection_reason="Low Sharpe", strategy_pool_name="p")
    db.evaluation(t, submitted=1)
    db.conn.commit()
    db.assert_consistent()
    assert db.summary()["signal"] == (5, 1, 4, 2, 1, 1)
    assert db.rejections() == {
        ("signal", "low sharpe"): 2,
        ("signal", "timeout"): 1,
        ("signal", "execution_failed"): 1,
        ("strategy", "Low Sharpe"): 1,
    }

    db.update(s, r1, **ACCEPTED)  # rejected -> accepted
    db.update(s, a, sharpe=1.5)  # no classified column changes
    db.update(s, d, rejection_reason="new reason")
    db.delete(s, r2)  # last row of its reason
    db.delete(t, x)
    db.update(s, f, submitted=0)
    db.conn.commit()
    db.assert_consistent()
    assert db.summary()["signal"] == (4, 2, 2, 2, 1, 0)
    assert db.rejections() == {("signal", "timeout"): 1, ("signal", "new reason"): 1}

    # Accepted rows never touch the rejection summary.
    db.delete(s, a)
    db.evaluation(s)
    db.conn.commit()
    assert db.rejections() == {("signal", "timeout"): 1, ("signal", "new reason"): 1}
    db.assert_consistent()


def test_deleting_one_of_two_rows_of_a_reason_leaves_count_one(migrated):
    db = migrated
    first = db.evaluation("signal_evaluations", REJECTED, rejection_reason="r")
    db.evaluation("signal_evaluations", REJECTED, rejection_reason="r")
    db.delete("signal_evaluations", first)
    assert db.rejections() == {("signal", "r"): 1}


@pytest.mark.parametrize(
    "values, sqlite_message",
    [
        (dict(outcome_bucket="unclassified"), "invalid persisted evaluation outcome_bucket"),
        # Several faults: only the first in table order is named.
        (dict(terminal_disposition="unclassified", classification_source="unclassified"),
         "missing persisted evaluation terminal_disposition"),
        (dict(classification_version="unclassified"), "missing persisted evaluation classification authority"),
        (dict(terminal_disposition="threshold_rejected"), "accepted evaluation disposition mismatch"),
        (dict(REJECTED, terminal_disposition="accepted"), "rejected evaluation disposition mismatch"),
        (dict(FAILED, terminal_disposition="threshold_rejected"), "failed evaluation disposition mismatch"),
        (dict(REJECTED, timed_out=1), "timed out evaluation must be failed"),
        (dict(FAILED, failure_category=""), "nonaccepted evaluation requires failure_category"),
    ],
)
def test_invalid_rows_are_refused_on_insert_and_update(migrated, values, sqlite_message):
    db = migrated
    message = abort_message(db) or sqlite_message
    expect_abort(db, message, lambda: db.evaluation("signal_evaluations", **values))
    eval_id = db.evaluation("signal_evaluations")
    db.conn.commit()
    expect_abort(db, message, lambda: db.update("signal_evaluations", eval_id, **values))


def test_defaults_are_refused_once_triggers_exist(migrated):
    db = migrated
    instance_id, author_id = db.identity()
    db.conn.commit()
    message = abort_message(db) or "invalid persisted evaluation outcome_bucket"
    expect_abort(db, message, lambda: db.insert("signal_evaluations", instance_id=instance_id, author_id=author_id,
                                                  passed_thresholds=1))


def test_sqlite_timed_out_two_is_refused(sqlite_db):
    db = sqlite_db
    db.migrate()
    expect_abort(db, "invalid persisted evaluation timed_out",
                 lambda: db.evaluation("signal_evaluations", FAILED, timed_out=2))


def test_missing_summary_row_aborts_every_change(migrated):
    db = migrated
    eval_id = db.evaluation("strategy_evaluations", strategy_pool_name="p")
    db.conn.execute("DELETE FROM evaluation_outcome_summary WHERE eval_type = 'strategy'")
    db.conn.commit()
    message = "evaluation outcome summary row is missing"
    expect_abort(db, message, lambda: db.evaluation("strategy_evaluations", strategy_pool_name="p"))
    expect_abort(db, message, lambda: db.update("strategy_evaluations", eval_id, sharpe=2.0))
    expect_abort(db, message, lambda: db.delete("strategy_evaluations", eval_id))
    # The other kind is unaffected.
    db.evaluation("signal_evaluations")


def test_missing_rejection_row_aborts_the_removal(migrated):
    db = migrated
    eval_id = db.evaluation("signal_evaluations", REJECTED, rejection_reason="r")
    db.conn.execute("DELETE FROM evaluation_rejection_summary")
    db.conn.commit()
    expect_abort(db, "evaluation rejection summary row is missing", lambda: db.delete("signal_evaluations", eval_id))


# --- presence, removal and installation: SQLite --------------------------------------


def sqlite_triggers(db):
    return {r[0]: r[1] for r in db.all("SELECT name, tbl_name FROM sqlite_master WHERE type='trigger'")}


def test_sqlite_presence_removal_and_installation(sqlite_db):
    db = sqlite_db
    conn = db.conn
    assert not db.triggers_present()
    pellarin._install_outcome_triggers(conn, "sqlite")
    assert db.triggers_present()
    pellarin._install_outcome_triggers(conn, "sqlite")  # existing triggers stay
    assert db.triggers_present() and len(sqlite_triggers(db)) == 6

    conn.execute("CREATE TRIGGER audit_signal AFTER INSERT ON signal_evaluations BEGIN SELECT 1; END")
    assert db.triggers_present()
    conn.execute("CREATE TRIGGER trg_strategy_evaluations_outcome_audit AFTER INSERT ON authors BEGIN SELECT 1; END")
    assert not db.triggers_present()
    pellarin._drop_outcome_triggers(conn, "sqlite")
    assert sqlite_triggers(db) == {"audit_signal": "signal_evaluations"}

    pellarin._install_outcome_triggers(conn, "sqlite")
    conn.execute('DROP TRIGGER "trg_signal_evaluations_outcome_delete"')
    assert not db.triggers_present()


@pytest.mark.parametrize("same", [True, False])
def test_sqlite_presence_compares_normalised_text(sqlite_db, same):
    db = sqlite_db
    pellarin._install_outcome_triggers(db.conn, "sqlite")
    name = SQLITE_NAMES[5]
    canonical = pellarin._sqlite_canonical_outcome_triggers()[name]
    db.conn.execute(f"DROP TRIGGER {name}")
    text = canonical.replace("CREATE TRIGGER ", "create trigger if not exists\n   ", 1).replace(" BEGIN ", "\n\tBEGIN\n  ")
    if not same:
        text = text.replace("rejection_count = 0", "rejection_count <= 0")
    db.conn.execute(text + ";")
    assert db.triggers_present() is same


# --- presence, removal and installation: PostgreSQL ------------------------------------


def pg_triggers(db):
    return sorted(
        db.all(
            "SELECT t.tgname, c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
            "WHERE NOT t.tgisinternal"
        )
    )


def pg_fresh(db):
    pellarin._drop_outcome_triggers(db.conn, "postgres")
    pellarin._install_outcome_triggers(db.conn, "postgres")


def test_postgres_presence_removal_and_installation(postgres_db):
    db = postgres_db
    db.conn.execute(pellarin._POSTGRES_OUTCOME_TRIGGER_FUNCTION)
    recorder = Recorder(db.conn)
    assert not db.triggers_present(recorder)
    assert len(recorder.statements) == 1  # the catalogue query alone

    pg_fresh(db)
    assert db.triggers_present()
    pellarin._drop_outcome_triggers(db.conn, "postgres")
    assert pg_triggers(db) == []
    assert db.one("SELECT count(*) FROM pg_proc WHERE proname = 'maintain_evaluation_outcome_summary'") == (1,)
    pellarin._install_outcome_triggers(db.conn, "postgres")
    assert db.triggers_present()

    # Without a removal the installation meets its own triggers.
    import psycopg

    with pytest.raises(psycopg.errors.DuplicateObject):
        pellarin._install_outcome_triggers(db.conn, "postgres")


ALTERED_TRIGGERS = [
    "CREATE TRIGGER trg_signal_evaluations_outcome AFTER INSERT OR UPDATE OR DELETE ON signal_evaluations "
    "FOR EACH ROW WHEN (true) EXECUTE FUNCTION maintain_evaluation_outcome_summary('signal')",
    "CREATE TRIGGER trg_signal_evaluations_outcome BEFORE INSERT OR UPDATE OR DELETE ON signal_evaluations "
    "FOR EACH ROW EXECUTE FUNCTION maintain_evaluation_outcome_summary('signal')",
    "CREATE TRIGGER trg_signal_evaluations_outcome AFTER INSERT OR UPDATE OF sharpe OR DELETE ON signal_evaluations "
    "FOR EACH ROW EXECUTE FUNCTION maintain_evaluation_outcome_summary('signal')",
    "CREATE TRIGGER trg_signal_evaluations_outcome AFTER INSERT OR UPDATE OR DELETE ON signal_evaluations "
    "FOR EACH ROW EXECUTE FUNCTION maintain_evaluation_outcome_summary('strategy')",
    "CREATE TRIGGER trg_signal_evaluations_outcome AFTER INSERT OR UPDATE OR DELETE ON signal_evaluations "
    "FOR EACH STATEMENT EXECUTE FUNCTION maintain_evaluation_outcome_summary('signal')",
    "DISABLE",
]


@pytest.mark.parametrize("altered", ALTERED_TRIGGERS)
def test_postgres_altered_trigger_is_absent(postgres_db, altered):
    db = postgres_db
    pg_fresh(db)
    if altered == "DISABLE":
        db.conn.execute("ALTER TABLE signal_evaluations DISABLE TRIGGER trg_signal_evaluations_outcome")
    else:
        db.conn.execute("DROP TRIGGER trg_signal_evaluations_outcome ON signal_evaluations")
        db.conn.execute(altered)
    assert not db.triggers_present()
    pg_fresh(db)
    assert db.triggers_present()


def test_postgres_foreign_callers_of_the_function(postgres_db):
    db = postgres_db
    pg_fresh(db)
    db.conn.execute("CREATE TABLE other (x int)")
    db.conn.execute(
        "CREATE TRIGGER elsewhere AFTER INSERT ON other FOR EACH ROW "
        "EXECUTE FUNCTION maintain_evaluation_outcome_summary('signal')"
    )
    assert db.triggers_present()  # not on an evaluation table: not seen
    db.conn.execute(
        "CREATE TRIGGER another_name AFTER INSERT OR UPDATE OR DELETE ON strategy_evaluations FOR EACH ROW "
        "EXECUTE FUNCTION maintain_evaluation_outcome_summary('strategy')"
    )
    assert not db.triggers_present()
    pellarin._drop_outcome_triggers(db.conn, "postgres")
    assert pg_triggers(db) == [("elsewhere", "other")]


@pytest.mark.parametrize(
    "alteration",
    [
        "STRICT",
        "SECURITY DEFINER",
        "STABLE",
        "LEAKPROOF",
        "PARALLEL SAFE",
        "SET search_path = public",
    ],
)
def test_postgres_altered_function_is_absent_until_reinstalled(postgres_db, alteration):
    db = postgres_db
    pg_fresh(db)
    db.conn.execute(f"ALTER FUNCTION maintain_evaluation_outcome_summary() {alteration}")
    assert not db.triggers_present()
    pg_fresh(db)
    assert db.triggers_present()


def test_postgres_altered_body_is_absent(postgres_db):
    db = postgres_db
    pg_fresh(db)
    db.conn.execute(
        pellarin._POSTGRES_OUTCOME_TRIGGER_FUNCTION.replace("rejection_count = 0", "rejection_count <= 0")
    )
    assert not db.triggers_present()
