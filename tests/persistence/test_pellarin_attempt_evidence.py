"""The attempt-evidence vocabulary migration on real SQLite and PostgreSQL,
with its decoder and key rename."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys

import pytest

from .pellarin_accounting_support import Db, Recorder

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


# --- the completion record: start-ups that cost nothing, writes that re-open it ------------


def completion(db):
    return db.one("SELECT attempt_evidence_completion FROM evaluation_outcome_accounting_meta WHERE singleton_id = 1")[0]


def test_a_complete_start_up_reads_no_attempt_whatever_the_history(migrated):
    db = migrated
    for n in range(40):
        add_attempt(db, f"a{n:02d}", generated='{"returns": %d}' % n)
    db.conn.commit()
    migrate(db)
    db.conn.commit()
    assert completion(db) == "complete" and pellarin._attempt_evidence_migration_complete(db.conn, dialect=db.dialect)
    recorder = Recorder(db.conn)
    db.migrate(recorder)  # the whole start-up migration of the outcome accounting
    evidence = [s for s in recorder.statements if "simulation_attempts" in s or "attempt_evidence" in s]
    assert not any(s.startswith(("UPDATE", "INSERT", "DELETE", "BEGIN", "COMMIT", "LOCK")) for s in recorder.statements)
    assert not any("FROM simulation_attempts" in s for s in evidence)
    if db.dialect == "sqlite":
        assert not db.in_transaction()


# (evidence written after a complete migration, whether it re-opens the record,
# and what the next start-up stores). Texts that are not JSON are accepted at
# write time: SQLite stores them, and only the next pass judges them.
LATE_WRITES = [
    ('{"returns": 1, "x": [1]}', True, {"annualized_returns": 1, "x": [1]}),
    ('{"sharpe": 2, "backtest_stats": {"returns": 3}}', True, {"sharpe": 2, "backtest_stats": {"annualized_returns": 3}}),
    ('{"r\\u0065turns": 4}', True, {"annualized_returns": 4}),
    ('{"annualized_returns": 5, "label": "net returns"}', False, None),
    ('{"metric": "returns"}', True, None),  # a false alarm: one more pass, nothing rewritten
]


@pytest.mark.parametrize("text, reopens, rewritten", LATE_WRITES)
@pytest.mark.parametrize("how", ["insert", "update"])
def test_a_late_write_that_may_hold_the_legacy_key_reopens_the_record(migrated, text, reopens, rewritten, how):
    db = migrated
    add_attempt(db, "old", candidate='{"annualized_returns": 0}')
    db.conn.commit()
    migrate(db)
    db.conn.commit()
    assert completion(db) == "complete"
    if how == "insert":
        add_attempt(db, "late", generated=text)
    else:
        db.conn.execute(f"UPDATE simulation_attempts SET generated_stats_json = {db.ph} WHERE attempt_id = 'old'",
                        (text,))
    db.conn.commit()
    assert (completion(db) is None) is reopens
    before = stored(db, "late" if how == "insert" else "old")[0]
    migrate(db)
    db.conn.commit()
    assert completion(db) == "complete" and db.marker()[2] == VERSION
    after = stored(db, "late" if how == "insert" else "old")[0]
    if rewritten is None:
        assert after == before
    else:
        assert as_object(after) == rewritten


def test_writes_that_leave_the_evidence_alone_keep_the_record(migrated):
    db = migrated
    add_attempt(db, "a1", generated='{"returns": 1}')
    db.conn.commit()
    migrate(db)
    db.conn.commit()
    db.conn.execute("UPDATE simulation_attempts SET lifecycle_state = 'done', generated_stats_json = "
                    "generated_stats_json WHERE attempt_id = 'a1'")
    db.conn.execute("UPDATE simulation_attempts SET candidate_stats_json = NULL")
    db.conn.commit()
    assert completion(db) == "complete"


def test_malformed_evidence_is_accepted_at_write_time_and_refused_by_the_next_pass(sqlite_db):
    db = sqlite_db
    db.migrate()
    db.conn.commit()
    add_attempt(db, "bad", generated='{"returns": ')  # not JSON, and it may hold the key
    add_attempt(db, "odd", generated="not JSON at all")  # cannot hold the key
    db.conn.commit()
    assert completion(db) is None
    with pytest.raises(ValueError, match="^simulation attempt bad has invalid generated_stats_json JSON$"):
        migrate(db)
    assert not db.conn.in_transaction and completion(db) is not None and db.marker()[2] == VERSION
    db.conn.execute("DELETE FROM simulation_attempts WHERE attempt_id = 'bad'")
    db.conn.commit()
    with pytest.raises(ValueError, match="^simulation attempt odd has invalid generated_stats_json JSON$"):
        migrate(db)


@pytest.mark.parametrize("dialect_trigger", ["dropped", "altered"])
def test_triggers_not_in_place_send_the_next_start_up_round(migrated, dialect_trigger):
    db = migrated
    migrate(db)
    db.conn.commit()
    if db.dialect == "sqlite":
        db.conn.execute("DROP TRIGGER trg_simulation_attempts_evidence_insert")
        if dialect_trigger == "altered":
            db.conn.execute("CREATE TRIGGER trg_simulation_attempts_evidence_insert AFTER INSERT ON "
                            "simulation_attempts BEGIN SELECT 1; END")
    else:
        db.conn.execute("DROP TRIGGER trg_simulation_attempts_evidence ON simulation_attempts")
        if dialect_trigger == "altered":
            db.conn.execute("CREATE TRIGGER trg_simulation_attempts_evidence AFTER INSERT ON simulation_attempts "
                            "FOR EACH ROW EXECUTE FUNCTION note_attempt_evidence_write()")
    db.conn.commit()
    assert not pellarin._attempt_evidence_migration_complete(db.conn, dialect=db.dialect)
    add_attempt(db, "unseen", generated='{"returns": 7}')  # no trigger saw it
    db.conn.commit()
    migrate(db)
    db.conn.commit()
    assert as_object(stored(db, "unseen")[0]) == {"annualized_returns": 7}
    assert pellarin._attempt_evidence_migration_complete(db.conn, dialect=db.dialect)


def test_postgres_pass_runs_behind_a_table_lock_in_the_callers_transaction(postgres_db):
    db = postgres_db
    db.migrate()
    db.conn.commit()
    add_attempt(db, "a1", generated='{"returns": 1}')
    db.conn.commit()
    recorder = Recorder(db.conn)
    migrate(db, recorder)
    lock = recorder.statements.index("LOCK TABLE simulation_attempts IN SHARE ROW EXCLUSIVE MODE")
    scan = next(i for i, s in enumerate(recorder.statements) if s.startswith("SELECT attempt_id,"))
    assert lock < scan and db.in_transaction()
    assert not any(s in ("BEGIN IMMEDIATE", "COMMIT", "ROLLBACK") for s in recorder.statements)
    db.conn.commit()
    assert as_object(stored(db, "a1")[0]) == {"annualized_returns": 1} and completion(db) == "complete"


# --- SQLite: the pass reads without the write lock -------------------------------------------


def _other_writer(db):
    """A second connection to the database that never waits for a lock."""
    return sqlite3.connect(db.conn.execute("PRAGMA database_list").fetchone()[2], timeout=0, isolation_level=None)


@pytest.mark.parametrize(
    "meanwhile, passes",
    [
        ("nothing", 1),
        ("canonical attempt", 1),  # written between the pass and its lock: no key, no second pass
        ("legacy attempt", 2),  # re-opens the record: the pass goes round again, still without the lock
        ("found row replaced", 1),  # the row the pass found is read again before it is written
    ],
)
def test_the_pass_reads_without_the_lock_and_rewrites_what_it_reads_again(sqlite_db, meanwhile, passes):
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a1", generated='{"returns": 1}')
    add_attempt(db, "a2", generated='{"sharpe": 1}')
    db.conn.commit()
    assert completion(db) is None
    other = _other_writer(db)
    seen = {}

    def before(sql):
        if sql.startswith("SELECT attempt_id,"):
            seen.setdefault("scans", []).append(db.conn.in_transaction)
        if sql.startswith("SELECT attempt_id,") and len(seen["scans"]) == 1:
            # Another connection writes while the pass reads: no busy wait allowed.
            other.execute("BEGIN IMMEDIATE")
            other.execute("UPDATE simulation_attempts SET lifecycle_state = 'busy' WHERE attempt_id = 'a2'")
            other.execute("COMMIT")
        if sql == "BEGIN IMMEDIATE":
            seen["begins"] = seen.get("begins", 0) + 1
            if seen["begins"] == 2 and meanwhile != "nothing":
                if meanwhile == "found row replaced":
                    other.execute("UPDATE simulation_attempts SET generated_stats_json = "
                                  "'{\"annualized_returns\": 9}' WHERE attempt_id = 'a1'")
                else:
                    evidence = '{"returns": 3}' if meanwhile == "legacy attempt" else '{"annualized_returns": 3}'
                    other.execute("INSERT INTO simulation_attempts (attempt_id, product_run_id, ordinal, "
                                  "source_path, lifecycle_state, created_at, expected_columns_json, inventory_version, "
                                  "classification_version, generated_stats_json) SELECT 'a3', product_run_id, 99, "
                                  "source_path, lifecycle_state, created_at, expected_columns_json, inventory_version, "
                                  "classification_version, ? FROM simulation_attempts WHERE attempt_id = 'a1'",
                                  (evidence,))

    recorder = Recorder(db.conn, before=before)
    try:
        migrate(db, recorder)
    finally:
        other.close()
    assert seen["scans"] == [False] * passes and seen["begins"] == 2 * passes
    assert not db.conn.in_transaction
    assert completion(db) == "complete" and db.marker()[2] == VERSION
    expected_a1 = {"annualized_returns": 9} if meanwhile == "found row replaced" else {"annualized_returns": 1}
    assert as_object(stored(db, "a1")[0]) == expected_a1
    if meanwhile.endswith("attempt"):
        assert as_object(stored(db, "a3")[0]) == {"annualized_returns": 3}
    assert db.one("SELECT lifecycle_state FROM simulation_attempts WHERE attempt_id = 'a2'") == ("busy",)


def test_writes_that_keep_re_opening_the_record_get_a_pass_under_the_lock(sqlite_db):
    """Three passes without the lock, each re-opened by a legacy write while
    it read; the fourth runs under the lock and sees every row."""
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a0", generated='{"returns": 0}')
    db.conn.commit()
    other = _other_writer(db)
    scans = []

    def before(sql):
        if sql.startswith("SELECT attempt_id,"):
            scans.append(db.conn.in_transaction)
            if not db.conn.in_transaction:
                other.execute(
                    "INSERT INTO simulation_attempts (attempt_id, product_run_id, ordinal, source_path, "
                    "lifecycle_state, created_at, expected_columns_json, inventory_version, classification_version, "
                    "generated_stats_json) SELECT ?, product_run_id, ?, source_path, lifecycle_state, created_at, "
                    "expected_columns_json, inventory_version, classification_version, '{\"returns\": 1}' "
                    "FROM simulation_attempts WHERE attempt_id = 'a0'", (f"w{len(scans)}", 100 + len(scans)))

    recorder = Recorder(db.conn, before=before)
    try:
        migrate(db, recorder)
    finally:
        other.close()
    assert scans == [False, False, False, True]
    assert completion(db) == "complete" and not db.conn.in_transaction
    assert [as_object(r[0]) for r in db.all("SELECT generated_stats_json FROM simulation_attempts ORDER BY 1")] == [
        {"annualized_returns": 0}] + [{"annualized_returns": 1}] * 3


def test_two_start_ups_share_one_armed_pass(sqlite_db):
    """Another start-up that arms while this pass reads shares its token; the
    first to take the lock finishes, the other finds the record complete."""
    db = sqlite_db
    db.migrate()
    add_attempt(db, "a1", generated='{"returns": 1}')
    db.conn.commit()
    other = _other_writer(db)
    other.execute("PRAGMA busy_timeout = 10000")
    state = {}

    def before(sql):
        if sql.startswith("SELECT attempt_id,") and not state:
            state["token"] = completion(db)
            pellarin.migrate_attempt_evidence_vocabulary(other, dialect="sqlite")

    recorder = Recorder(db.conn, before=before)
    try:
        migrate(db, recorder)
    finally:
        other.close()
    assert state["token"].startswith("armed:")
    assert not any(s.startswith("UPDATE simulation_attempts") for s in recorder.statements)
    assert as_object(stored(db, "a1")[0]) == {"annualized_returns": 1} and completion(db) == "complete"


# --- real processes -------------------------------------------------------------------------

# A store start-up in a child process that stops at its first decoded attempt
# (inside the pass) until the parent lets it go.
PAUSED_START_UP = """
import os, sys
from zentrovel.local_server.store import Store
from zentrovel.persistence import pellarin

path, ready, go = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
real = pellarin._decode_attempt_evidence
paused = []

def decode(value, *, attempt_id, column_name):
    if not paused:
        paused.append(attempt_id)
        os.write(ready, b"in the pass\\n")
        os.read(go, 1)
    return real(value, attempt_id=attempt_id, column_name=column_name)

pellarin._decode_attempt_evidence = decode
store = Store(path)
store.migrate()
store.close()
"""

START_UP = """
import sys
from zentrovel.local_server.store import Store
store = Store(sys.argv[1])
store.migrate()
store.close()
"""


def _store_with_attempts(path, attempts):
    from zentrovel.local_server.store import Store

    store = Store(path)
    store.migrate()
    conn = sqlite3.connect(store.path)
    db = Db(conn, "sqlite")
    for n, evidence in enumerate(attempts):
        add_attempt(db, f"a{n:04d}", generated=evidence)
    conn.commit()
    return store, db


def _read_line(fd, timeout=60.0):
    import select

    ready, _, _ = select.select([fd], [], [], timeout)
    assert ready, "the child did not reach its pass in time"
    return os.read(fd, 64)


def test_an_admission_from_another_process_succeeds_during_a_start_up(tmp_path):
    from zentrovel.persistence import kordwain

    from .test_pellarin_event_revisions import T0, _event

    store, db = _store_with_attempts(tmp_path / "tracking.sqlite3",
                                     ['{"sharpe": %d}' % n for n in range(200)] + ['{"returns": 1}'])
    assert completion(db) is None  # the legacy row re-opened the record: this start-up has a pass to make
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", PAUSED_START_UP, store.path, str(ready_w), str(go_r)],
                             pass_fds=(ready_w, go_r))
    os.close(ready_w)
    os.close(go_r)
    try:
        assert _read_line(ready_r) == b"in the pass\n"
        # The child is inside its pass: this process writes meanwhile.
        assert kordwain.admit_contributor_event(store, now_utc=T0, **_event(1)) == 1
    finally:
        os.write(go_w, b"g")
        os.close(go_w)
        os.close(ready_r)
        assert child.wait(timeout=60) == 0
        store.close()
    assert as_object(stored(db, "a0200")[0]) == {"annualized_returns": 1}
    assert completion(db) == "complete"
    assert db.one("SELECT count(*) FROM halmory") == (1,) and db.one("SELECT count(*) FROM simulation_attempts") == (201,)
    db.conn.close()


def test_start_ups_racing_legacy_writers_never_leave_a_complete_record_over_legacy_evidence(tmp_path):
    """Rounds of start-ups in three processes while this one keeps writing
    attempts, some with the legacy key: whenever the record reads complete,
    no stored evidence holds the key, and no row is ever lost."""
    store, db = _store_with_attempts(tmp_path / "tracking.sqlite3", ['{"returns": %d}' % n for n in range(300)])
    store.close()
    db.conn.execute("PRAGMA busy_timeout = 10000")
    written = 300
    for _ in range(2):
        children = [subprocess.Popen([sys.executable, "-c", START_UP, store.path]) for _ in range(3)]
        while any(c.poll() is None for c in children) and written < 600:
            add_attempt(db, f"a{written:04d}", generated='{"returns": 1}' if written % 3 == 0 else '{"x": 1}')
            db.conn.commit()
            written += 1
        assert [c.wait(timeout=60) for c in children] == [0, 0, 0]
        legacy = [r[0] for r in db.all("SELECT attempt_id, generated_stats_json FROM simulation_attempts")
                  if "returns" in (json.loads(r[1]) if r[1] else {})]
        if completion(db) == "complete":
            assert legacy == []
        assert db.one("SELECT count(*) FROM simulation_attempts") == (written,)
    migrate(db)
    assert completion(db) == "complete"
    assert not [r for r in db.all("SELECT generated_stats_json FROM simulation_attempts") if '"returns"' in r[0]]
    db.conn.close()


# --- a database of an older release -----------------------------------------------------------------


def test_an_older_database_migrates_with_nothing_lost(db):
    """The marker row of an older release has neither attempt-evidence column
    and no trigger watches the attempts; the store's start-up adds both and
    rewrites the legacy evidence, keeping every other row and text."""
    from zentrovel.local_server import store as store_module

    db.migrate()
    db.conn.commit()
    rows = {
        "legacy": ('{"returns": 0.25, "n": "\u00e9"}', '{"backtest_stats": {"returns": 2}, "k": 1}'),
        "canonical": ('{ "annualized_returns": 1,  "z": 0 }', None),
        "empty": (None, None),
        "nested-list": ('{"backtest_stats": ["returns"]}', '{"x": 1}'),
    }
    for attempt_id, (generated, candidate) in rows.items():
        add_attempt(db, attempt_id, generated=generated, candidate=candidate)
    if db.dialect == "sqlite":
        db.conn.execute("DROP TRIGGER trg_simulation_attempts_evidence_insert")
        db.conn.execute("DROP TRIGGER trg_simulation_attempts_evidence_update")
    else:
        db.conn.execute("DROP TRIGGER trg_simulation_attempts_evidence ON simulation_attempts")
        db.conn.execute("DROP FUNCTION note_attempt_evidence_write()")
    for column in ("attempt_evidence_completion", "attempt_evidence_migration_version"):
        db.conn.execute(f"ALTER TABLE evaluation_outcome_accounting_meta DROP COLUMN {column}")
    db.conn.commit()
    other_tables = ("product_runs", "signal_evaluations", "evaluation_outcome_summary")
    before = {t: db.all(f"SELECT * FROM {t} ORDER BY 1") for t in other_tables}

    store_module.migrate_tracking_database(db.conn, dialect=db.dialect)

    assert {t: db.all(f"SELECT * FROM {t} ORDER BY 1") for t in other_tables} == before
    assert db.one("SELECT count(*) FROM simulation_attempts") == (len(rows),)
    assert [as_object(v) for v in stored(db, "legacy")] == [
        {"annualized_returns": 0.25, "n": "\u00e9"}, {"backtest_stats": {"annualized_returns": 2}, "k": 1}]
    for attempt_id in ("canonical", "empty", "nested-list"):
        assert [as_object(v) for v in stored(db, attempt_id)] == [as_object(v) for v in rows[attempt_id]]
    if db.dialect == "sqlite":
        assert stored(db, "canonical") == rows["canonical"]  # not rewritten: byte for byte
    assert db.marker()[2] == VERSION and completion(db) == "complete"
    recorder = Recorder(db.conn)
    pellarin.migrate_attempt_evidence_vocabulary(recorder, dialect=db.dialect)
    assert not any("FROM simulation_attempts" in s for s in recorder.statements)
