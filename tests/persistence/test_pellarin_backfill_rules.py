"""The classification backfill writes only results that obey the rules of a
classified row: a result that breaks one is refused before its UPDATE, and the
recovery leaves rows, summaries, marker and triggers as they were."""

from __future__ import annotations

import types

import pytest

from .pellarin_accounting_support import ACCEPTED, REJECTED, Recorder

from zentrovel.persistence import pellarin

RULES = "classification breaks the classified-row rules: "
GOOD = dict(terminal_disposition="threshold_rejected", failure_category="threshold",
            classification_source="test", classification_version="t2", timed_out=False,
            outcome_bucket="rejected")

# (changes to a valid result, the rule it breaks, the value named)
BROKEN = [
    (dict(outcome_bucket="unknown"), "outcome_bucket must be 'accepted', 'rejected' or 'failed'", "'unknown'"),
    (dict(outcome_bucket=None), "outcome_bucket must be 'accepted', 'rejected' or 'failed'", "None"),
    (dict(outcome_bucket="Rejected"), "outcome_bucket must be 'accepted', 'rejected' or 'failed'", "'Rejected'"),
    (dict(terminal_disposition="unclassified"), "terminal_disposition must be text other than 'unclassified'",
     "'unclassified'"),
    (dict(terminal_disposition=None), "terminal_disposition must be text other than 'unclassified'", "None"),
    (dict(classification_source=None), "classification_source must be text other than 'unclassified'", "None"),
    (dict(classification_version="unclassified"),
     "classification_version must be text other than 'unclassified'", "'unclassified'"),
    (dict(timed_out=2), "timed_out must be 0 or 1", "2"),
    (dict(timed_out=None), "timed_out must be 0 or 1", "None"),
    (dict(timed_out="1"), "timed_out must be 0 or 1", "'1'"),
    (dict(outcome_bucket="accepted"), "terminal_disposition of an accepted row must be 'accepted'",
     "'threshold_rejected'"),
    (dict(terminal_disposition="accepted"), "terminal_disposition of a rejected row must be 'threshold_rejected'",
     "'accepted'"),
    (dict(outcome_bucket="failed"),
     "terminal_disposition of a failed row must be neither 'accepted' nor 'threshold_rejected'",
     "'threshold_rejected'"),
    (dict(timed_out=True), "a timed-out row must be in the bucket 'failed'", "'rejected'"),
    (dict(failure_category=None), "failure_category of a row outside the bucket 'accepted' must be non-empty text",
     "None"),
    (dict(outcome_bucket="failed", terminal_disposition="failed", failure_category=""),
     "failure_category of a row outside the bucket 'accepted' must be non-empty text", "''"),
]


def _state(db):
    columns = "eval_id, terminal_disposition, failure_category, classification_source, " \
              "classification_version, timed_out, outcome_bucket, submitted"
    rows = {t: sorted(db.all(f"SELECT {columns} FROM {t}")) for t in ("signal_evaluations", "strategy_evaluations")}
    return rows, db.summary(), db.rejections(), db.marker(), db.triggers_present()


# The cases alternate between the two tables.
CASES = [(changes, rule, shown, ("signal_evaluations", "strategy_evaluations")[n % 2])
         for n, (changes, rule, shown) in enumerate(BROKEN)]


@pytest.mark.parametrize("changes, rule, shown, table", CASES)
def test_a_result_that_breaks_a_rule_is_refused_and_nothing_changes(migrated, monkeypatch, changes, rule, shown,
                                                                    table):
    db = migrated
    extra = {"strategy_pool_name": "pool"} if table == "strategy_evaluations" else {}
    first = db.evaluation(table, ACCEPTED, **extra)
    bad = db.evaluation(table, REJECTED, rejection_reason="low", **extra)
    db.conn.execute("UPDATE evaluation_outcome_accounting_meta SET migration_version = 'older'")
    db.conn.commit()
    before = _state(db)

    def classifier(**kwargs):
        result = dict(GOOD, **changes) if kwargs["rejection_reason"] == "low" else dict(GOOD)
        return types.SimpleNamespace(**result)

    monkeypatch.setattr(pellarin, "classify_persisted_evaluation_outcome", classifier)
    recorder = Recorder(db.conn)
    with pytest.raises(ValueError) as info:
        db.migrate(recorder)
    assert str(info.value) == f"{table} eval_id={bad} {RULES}{rule}, got {shown}"
    updated = [p[-1] for s, p in zip(recorder.statements, recorder.params) if s.startswith(f"UPDATE {table} SET")]
    assert bad not in updated
    # On PostgreSQL the recovery ran in the caller's transaction, which stays
    # open with the savepoint rolled back; on SQLite its own is rolled back.
    assert _state(db) == before
    assert db.in_transaction() is (db.dialect == "postgres")
    db.conn.rollback()
    # The triggers are still in place and the rows still take ordinary updates.
    db.update(table, bad, submitted=1)
    db.update(table, first, submitted=1)
    db.conn.commit()
    db.assert_consistent()
    monkeypatch.undo()
    db.migrate()
    db.conn.commit()
    db.assert_consistent()


@pytest.mark.parametrize("changes", [
    dict(timed_out=0),
    dict(timed_out=False),
    dict(outcome_bucket="failed", terminal_disposition="timed_out", failure_category="timeout", timed_out=1),
    dict(outcome_bucket="failed", terminal_disposition="timed_out", failure_category="timeout", timed_out=True),
    dict(outcome_bucket="accepted", terminal_disposition="accepted", failure_category=None),
    dict(outcome_bucket="accepted", terminal_disposition="accepted", failure_category=""),
])
def test_results_that_keep_the_rules_are_stored(migrated, monkeypatch, changes):
    db = migrated
    eval_id = db.evaluation("signal_evaluations", REJECTED)
    db.conn.execute("UPDATE evaluation_outcome_accounting_meta SET migration_version = 'older'")
    db.conn.commit()
    # The classifier's 0 and 1 are taken on both dialects: PostgreSQL's
    # boolean column is given the bool.
    result = dict(GOOD, **changes)
    monkeypatch.setattr(pellarin, "classify_persisted_evaluation_outcome",
                        lambda **kwargs: types.SimpleNamespace(**result))
    db.migrate()
    db.conn.commit()
    (row,) = db.all("SELECT outcome_bucket, terminal_disposition, failure_category, timed_out "
                    f"FROM signal_evaluations WHERE eval_id = {eval_id}")
    assert tuple(row[:3]) == (result["outcome_bucket"], result["terminal_disposition"], result["failure_category"])
    assert row[3] == result["timed_out"] and type(row[3]) is (int if db.dialect == "sqlite" else bool)
    db.assert_consistent()
