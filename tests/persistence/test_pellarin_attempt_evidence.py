"""The attempt-evidence vocabulary migration on real SQLite and PostgreSQL,
with its decoder and key rename."""

from __future__ import annotations

import json
import sqlite3

import pytest

from .pellarin_accounting_support import Recorder

from zentrovel.persistence import pellarin

VERSION = pellarin.ATTEMPT_EVIDENCE_MIGRATION_VERSION


def decode(value, attempt_id="a1", column_name="generated_stats_json"):
    return pellarin._decode_attempt_evidence(value, attempt_id=attempt_id, column_name=column_name)


def rename(evidence, attempt_id="a1", column_name="generated_stats_json"):
    return pellarin._rename_attempt_returns_key(evidence, attempt_id=attempt_id, column_name=column_name)


# --- decoding and renaming -----------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ({"a": 1}, {"a": 1}),
        ('{"a": [1, 2]}', {"a": [1, 2]}),
        (b'{"\xc3\xa9": 1}', {"\u00e9": 1}),
        (bytearray(b'{"a": 1, "a": 2}'), {"a": 2}),
    ],
)
def test_decode_accepts(value, expected):
    result = decode(value)
    assert result == expected
    if isinstance(value, dict):
        assert result is not value and type(result) is dict


M1 = "simulation attempt a1 has invalid generated_stats_json JSON"
M2 = "simulation attempt a1 generated_stats_json must be a JSON object"


@pytest.mark.parametrize(
    "value, message, cause",
    [
        ("", M1, json.JSONDecodeError),
        (b"\xff{}", M1, UnicodeDecodeError),
        (7, M1, None),
        ("null", M2, None),
        ("[1]", M2, None),
        ("3", M2, None),
    ],
)
def test_decode_refuses(value, message, cause):
    with pytest.raises(ValueError) as info:
        decode(value)
    assert str(info.value) == message
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)


def test_decode_reads_nan_as_a_number():
    assert decode('{"x": NaN}')["x"] != decode('{"x": NaN}')["x"]


def test_rename_top_level_and_nested():
    evidence = {"returns": 0.1, "sharpe": 2, "backtest_stats": {"returns": 0.2, "n": 1}}
    result, changed = rename(evidence)
    assert changed is True
    assert result == {"annualized_returns": 0.1, "sharpe": 2, "backtest_stats": {"annualized_returns": 0.2, "n": 1}}
    assert evidence == {"returns": 0.1, "sharpe": 2, "backtest_stats": {"returns": 0.2, "n": 1}}


def test_rename_nested_only_keeps_the_top_level():
    evidence = {"sharpe": 2, "backtest_stats": {"returns": 0.2}}
    result, changed = rename(evidence)
    assert changed and result == {"sharpe": 2, "backtest_stats": {"annualized_returns": 0.2}}


@pytest.mark.parametrize("stats", [["returns"], "returns", None])
def test_rename_ignores_a_backtest_stats_that_is_no_mapping(stats):
    evidence = {"backtest_stats": stats, "x": 1}
    result, changed = rename(evidence)
    assert result is evidence and changed is False


@pytest.mark.parametrize(
    "evidence",
    [
        {"returns": 1, "annualized_returns": 1},
        {"annualized_returns": 1, "backtest_stats": {"returns": 1}},
        {"returns": 1, "backtest_stats": {"annualized_returns": 1}},
    ],
)
def test_rename_refuses_both_keys(evidence):
    with pytest.raises(ValueError) as info:
        rename(evidence, attempt_id="x9", column_name="candidate_stats_json")
    assert str(info.value) == (
        "simulation attempt x9 candidate_stats_json carries both 'returns' and 'annualized_returns'; "
        "refusing to guess which statistic owns the stored value"
    )


# --- the migration on real databases ------------------------------------------------


def add_attempt(db, attempt_id, generated=None, candidate=None):
    if not getattr(db, "_product_run", None):
        db._product_run = db.insert("product_runs", product_run_id="run-1") and "run-1"
        db.conn.commit()
    db._ordinal = getattr(db, "_ordinal", 0) + 1
    db.insert("simulation_attempts", attempt_id=attempt_id, product_run_id=db._product_run, ordinal=db._ordinal,
              generated_stats_json=generated, candidate_stats_json=candidate)


def stored(db, attempt_id):
    return db.one(
        f"SELECT generated_stats_json, candidate_stats_json FROM simulation_attempts WHERE attempt_id={db.ph}",
        (attempt_id,),
    )


def as_object(value):
    return value if value is None or isinstance(value, dict) else json.loads(value)


def reset_marker(db, value=None):
    db.conn.execute(
        f"UPDATE evaluation_outcome_accounting_meta SET attempt_evidence_migration_version={db.ph}", (value,)
    )
    db.conn.commit()


def migrate(db, conn=None):
    pellarin.migrate_attempt_evidence_vocabulary(conn or db.conn, dialect=db.dialect)


def test_migration_rewrites_legacy_evidence(migrated):
    db = migrated
    add_attempt(db, "a1", generated='{"z": "\u00e9", "returns": 0.5}')
    add_attempt(db, "a2", candidate='{"backtest_stats": {"returns": 1.5}, "a": 1}')
    add_attempt(db, "a3")
    untouched = '{ "b": 1,   "a": [1, 2] }'
    add_attempt(db, "a4", generated=untouched, candidate='{"annualized_returns": 2}')
    reset_marker(db)
    migrate(db)
    db.conn.commit()
    gen, cand = stored(db, "a1")
    assert as_object(gen) == {"annualized_returns": 0.5, "z": "\u00e9"} and cand is None
    if db.dialect == "sqlite":
        assert gen == '{"annualized_returns":0.5,"z":"\\u00e9"}'
        assert stored(db, "a4") == (untouched, '{"annualized_returns": 2}')
    assert as_object(stored(db, "a2")[1]) == {"a": 1, "backtest_stats": {"annualized_returns": 1.5}}
    assert stored(db, "a3") == (None, None)
    assert db.marker()[2] == VERSION

    # A second run over migrated data with a complete record writes nothing,
    # takes no lock (on SQLite outside a transaction it begins nothing) and
    # reads no attempt.
    recorder = Recorder(db.conn)
    migrate(db, recorder)
    assert not any(s.startswith(("UPDATE", "BEGIN", "COMMIT", "ROLLBACK", "LOCK")) for s in recorder.statements)
    assert not any("FROM simulation_attempts" in s for s in recorder.statements)


def test_only_the_changed_column_is_written(migrated):
    db = migrated
    add_attempt(db, "a1", generated='{"returns": 1}', candidate='{"x": 1}')
    db.conn.commit()
    recorder = Recorder(db.conn)
    migrate(db, recorder)
    (i,) = [i for i, s in enumerate(recorder.statements) if s.startswith("UPDATE simulation_attempts")]
    assert recorder.statements[i] == f"UPDATE simulation_attempts SET generated_stats_json={db.ph} WHERE attempt_id={db.ph}"
    assert len(recorder.params[i]) == 2


def test_empty_database_with_null_marker_gets_the_marker(migrated):
    db = migrated
    reset_marker(db)
    migrate(db)
    db.conn.commit()
    assert db.marker()[2] == VERSION


def test_marker_row_is_required(db):
    recorder = Recorder(db.conn)
    with pytest.raises(RuntimeError, match="^evaluation outcome accounting marker is required before attempt evidence migration$"):
        migrate(db, recorder)
    assert not any("simulation_attempts" in s for s in recorder.statements)
    if db.dialect == "sqlite":
        assert recorder.statements[-1] == "ROLLBACK" and not db.conn.in_transaction


def test_one_bad_row_stops_the_migration_before_any_write(migrated):
    db = migrated
    add_attempt(db, "a1", generated='{"returns": 1}')
    add_attempt(db, "a2", candidate='{"returns": 1, "annualized_returns": 2}')
    reset_marker(db)
    with pytest.raises(ValueError, match="^simulation attempt a2 candidate_stats_json carries both"):
        migrate(db)
    db.conn.rollback()
    assert as_object(stored(db, "a1")[0]) == {"returns": 1}
    assert db.marker()[2] is None


def test_non_finite_evidence_is_refused_naming_its_row_and_can_be_repaired(sqlite_db):
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a1", generated='{"returns": 1}')
    add_attempt(db, "a2", generated='{"returns": NaN}')
    add_attempt(db, "a3", generated='{"sharpe": Infinity}')  # needs no rewrite: left as stored
    reset_marker(db)
    with pytest.raises(ValueError) as info:
        migrate(db)
    assert str(info.value).startswith(
        "simulation attempt a2 generated_stats_json cannot be rewritten as canonical JSON; "
        "repair or remove the stored value: "
    )
    assert isinstance(info.value.__cause__, ValueError)
    assert not db.conn.in_transaction
    assert stored(db, "a1")[0] == '{"returns": 1}' and db.marker()[2] is None

    db.conn.execute("UPDATE simulation_attempts SET generated_stats_json = '{\"returns\": null}' WHERE attempt_id = 'a2'")
    db.conn.commit()
    migrate(db)
    assert stored(db, "a2")[0] == '{"annualized_returns":null}'
    assert stored(db, "a3")[0] == '{"sharpe": Infinity}'
    assert db.marker()[2] == VERSION


def test_update_touching_no_row_is_an_error_and_rolls_back(sqlite_db):
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a1", generated='{"returns": 1}')
    db.conn.execute(
        "CREATE TRIGGER skip_updates BEFORE UPDATE ON simulation_attempts BEGIN SELECT RAISE(IGNORE); END"
    )
    reset_marker(db)
    with pytest.raises(RuntimeError, match="^attempt evidence migration could not update a1$"):
        migrate(db)
    assert not db.conn.in_transaction and db.marker()[2] is None


@pytest.mark.parametrize("fails", [False, True])
def test_inside_a_caller_transaction_nothing_is_committed_or_rolled_back(sqlite_db, fails):
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a1", generated='{"returns": 1, "annualized_returns": 1}' if fails else '{"returns": 1}')
    reset_marker(db)
    db.insert("authors")
    recorder = Recorder(db.conn)
    if fails:
        with pytest.raises(ValueError):
            migrate(db, recorder)
    else:
        migrate(db, recorder)
    assert db.conn.in_transaction
    assert not any(s in ("BEGIN IMMEDIATE", "COMMIT", "ROLLBACK") for s in recorder.statements)


def test_legacy_evidence_after_a_run_is_migrated_by_the_next(migrated):
    db = migrated
    add_attempt(db, "late", generated='{"returns": 3}')
    db.conn.commit()
    db.migrate()  # the outcome migration ends with this migration
    db.conn.commit()
    assert as_object(stored(db, "late")[0]) == {"annualized_returns": 3}
