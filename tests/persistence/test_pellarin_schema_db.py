"""The statement lists and indexes on real SQLite and real PostgreSQL, and the
constraints the tables enforce."""

from __future__ import annotations

import sqlite3

import pytest

from zentrovel.persistence import pellarin


def _create(db):
    statements = pellarin._SCHEMA_DDLS if db.dialect == "sqlite" else pellarin._POSTGRES_SCHEMA_DDLS
    for statement in statements:
        db.run(statement)
    for statement in pellarin._SCHEMA_INDEXES:
        db.run(statement)
    db.conn.commit()


def _table_names():
    return {s.split()[5] for s in pellarin._SCHEMA_DDLS}


def test_statements_and_indexes_run_twice_without_change(pellarin_db):
    _create(pellarin_db)
    first = pellarin_db.schema_snapshot()
    assert _table_names() <= pellarin_db.tables()
    indexes = pellarin_db.indexes()
    assert len([name for name in indexes if name.startswith("idx_")]) == 74
    assert indexes["idx_signal_pool_name"] == "strategy_evaluations"
    assert indexes["idx_meta_feat_name"] == "strategy_feature_usage"
    _create(pellarin_db)
    assert pellarin_db.schema_snapshot() == first


def test_postgres_column_types(pellarin_postgres):
    _create(pellarin_postgres)
    types = dict(((t, c), (d, dflt)) for t, c, d, dflt in pellarin_postgres.rows(
        "SELECT table_name, column_name, data_type, column_default FROM information_schema.columns "
        "WHERE table_schema = current_schema()"))
    assert types[("signal_evaluations", "graph_json")][0] == "jsonb"
    assert types[("signal_evaluations", "submitted")] == ("boolean", "false")
    assert types[("strategy_evaluations", "passed_thresholds")][0] == "boolean"
    assert types[("simulation_attempts", "backtest_completed")] == ("boolean", "false")
    assert types[("contributor_earnings_cache", "payload_json")][0] == "text"
    assert types[("sims", "progress")][0] == "double precision"
    assert types[("halmory", "final_envelope_bytes")][0] == "bytea"
    assert types[("signal_evaluations", "eval_id")][1].startswith("nextval(")


@pytest.fixture
def schema(pellarin_db):
    _create(pellarin_db)
    if pellarin_db.dialect == "sqlite":
        pellarin_db.run("PRAGMA foreign_keys=ON")
    pellarin_db.run("INSERT INTO instances (instance_key, created_at) VALUES ('i', 1.0)")
    pellarin_db.run("INSERT INTO authors (wallet_address, created_at) VALUES ('w', 1.0)")
    pellarin_db.conn.commit()
    return pellarin_db


def _refused(db, sql, params=()):
    """Whether the database refuses the statement; the transaction is restored."""
    try:
        db.run(sql, params)
    except Exception as exc:  # sqlite3.IntegrityError / psycopg.errors.IntegrityError
        db.conn.rollback()
        return type(exc).__name__
    db.conn.rollback()
    return None


def _one(db, sql):
    value = db.rows(sql)[0][0]
    db.conn.rollback()
    return value


SIMS = "INSERT INTO sims (id, coltheby, status, created_at) VALUES ('s1', 'u', 'done', 1.0)"


def _flag(db, value):
    return ("TRUE" if value else "FALSE") if db.dialect == "postgres" else str(int(value))


def _evaluation(db, kind, passed, source_id="c1"):
    pool = "strategy_pool_name, " if kind == "strategy" else ""
    pool_value = "'sp', " if kind == "strategy" else ""
    return (f"INSERT INTO {kind}_evaluations (contributor_source_id, timestamp, era_number, {pool}signal_pool_name, "
            "graph_json, tree_depth, passed_thresholds, sharpe, annualized_returns, turnover, drawdown, "
            "delta_exposure, max_weight, quality_score, coltheby, metaparameters, instance_id, author_id) "
            f"VALUES ('{source_id}', 1.0, 1, {pool_value}'p', '{{}}', 1, {_flag(db, passed)}, 0, 0, 0, 0, 0, 0, 0, "
            "'u', '{}', 1, 1)")


def test_run_tables(schema):
    db = schema
    for missing in ("coltheby", "status", "created_at"):
        columns = {"id": "'x'", "coltheby": "'u'", "status": "'s'", "created_at": "1.0"}
        del columns[missing]
        assert _refused(db, f"INSERT INTO sims ({', '.join(columns)}) VALUES ({', '.join(columns.values())})")
    db.run(SIMS)
    assert db.rows("SELECT progress FROM sims")[0][0] == 0
    db.conn.rollback()
    db.run("INSERT INTO product_runs (product_run_id, source, lifecycle_state, created_at) VALUES ('r1','s','x',1)")
    db.run("INSERT INTO product_runs (product_run_id, source, lifecycle_state, created_at) VALUES ('r2','s','x',1)")
    attempt = ("INSERT INTO simulation_attempts (attempt_id, product_run_id, ordinal, source_path, lifecycle_state, "
               "created_at, expected_columns_json, inventory_version, classification_version) "
               "VALUES ('{a}', '{r}', 1, 'p', 'x', 1, '[]', 'v', 'v')")
    db.run(attempt.format(a="a1", r="r1"))
    db.run(attempt.format(a="a2", r="r2"))
    db.conn.commit()
    assert _refused(db, attempt.format(a="a3", r="r1"))
    assert _refused(db, attempt.format(a="a4", r="nope"))
    transmission = ("INSERT INTO attempt_transmissions (attempt_id, transmission_ordinal, method, url, transmitted_at) "
                    "VALUES ('a1', 1, 'POST', 'u', 1)")
    db.run(transmission)
    db.conn.commit()
    assert _refused(db, transmission)
    metrics = ("INSERT INTO search_run_metrics (contributor_source_id, timestamp, batch_size, process_count, "
               "candidate_count, improvement_round_count, terminal_reason, failure_count, "
               "elapsed_simulation_seconds) VALUES ('m', 1, 1, 1, 1, 1, 'done', 0, 1.0)")
    db.run(metrics)
    assert db.rows("SELECT generated_graph_count, unique_graph_count, duplicate_graph_count, unique_ratio "
                   "FROM search_run_metrics") == [(0, 0, 0, 0.0)]
    db.conn.commit()
    assert _refused(db, metrics)


def test_evaluation_and_summary_tables(schema):
    db = schema
    db.run(_evaluation(db, "signal", True))
    row = db.rows("SELECT terminal_disposition, classification_source, classification_version, outcome_bucket, "
                  "timed_out, source, submitted, correlation FROM signal_evaluations")[0]
    assert row[:4] == ("unclassified",) * 4 and not row[4] and row[5] == "search" and not row[6] and row[7] is None
    db.run(_evaluation(db, "strategy", False))
    db.conn.commit()
    assert _refused(db, _evaluation(db, "signal", False))
    assert _refused(db, "INSERT INTO signal_function_usage (eval_id, function_name) VALUES (99, 'f')")
    db.run("INSERT INTO signal_function_usage (eval_id, function_name) VALUES (1, 'f')")
    db.conn.commit()
    assert _refused(db, "INSERT INTO signal_function_usage (eval_id, function_name) VALUES (1, 'f')")

    summary = ("INSERT INTO evaluation_outcome_summary (eval_type, total_evaluations, passed_evaluations, "
               "rejected_evaluations, failed_evaluations, timed_out_evaluations, submitted_evaluations) "
               "VALUES ('{}', {}, {}, {}, {}, {}, {})")
    assert _refused(db, summary.format("other", 0, 0, 0, 0, 0, 0))
    assert _refused(db, summary.format("signal", -1, 0, -1, 0, 0, 0))
    assert _refused(db, summary.format("signal", 5, 2, 2, 0, 0, 0))
    assert _refused(db, summary.format("signal", 3, 0, 3, 1, 2, 0))
    assert _refused(db, summary.format("signal", 3, 0, 3, 3, 0, 4))
    assert _refused(db, summary.format("signal", 3, 0, 2, 3, 0, 0))
    assert not _refused(db, summary.format("signal", 4, 1, 3, 0, 0, 3))
    assert _refused(db, "INSERT INTO evaluation_rejection_summary (eval_type, reason, rejection_count) "
                        "VALUES ('signal', 'r', -1)")
    assert _refused(db, "INSERT INTO evaluation_outcome_accounting_meta (singleton_id, migration_version, "
                        "rebuilt_at) VALUES (2, 'v', 1)")
    assert not _refused(db, "INSERT INTO evaluation_outcome_accounting_meta (singleton_id, migration_version, "
                            "rebuilt_at) VALUES (1, 'v', 1)")


def test_submission_tables(schema):
    db = schema
    db.run(SIMS)
    db.run(_evaluation(db, "signal", True))
    db.run(_evaluation(db, "strategy", True))
    db.conn.commit()
    queue = ("INSERT INTO signal_submission_queue (contributor_source_id, eval_id, signal_pool_name, payload_json, "
             "era_number, created_at, instance_id, author_id) VALUES ('{}', {}, 'p', '{{}}', 1, 1, 1, 1)")
    db.run(queue.format("q1", 1))
    assert db.rows("SELECT priority FROM signal_submission_queue") == [(0,)]
    db.conn.commit()
    assert _refused(db, queue.format("q1", 1))
    assert _refused(db, queue.format("q2", 42))
    status = ("INSERT INTO {kind}_submission_status (eval_id, {pool}signal_pool_name, submission_id, sim_id, "
              "era_number, market_id{extra}, submitted_at, instance_id, author_id) "
              "VALUES (1, {poolv}'p', '{sub}', 's1', 1, {market}{extrav}, 1, 1, 1)")
    assert _refused(db, status.format(kind="signal", pool="", poolv="", sub="x", market=0, extra="", extrav=""))
    assert _refused(db, status.format(kind="signal", pool="", poolv="", sub="x", market=1,
                                      extra=", status_transition_ordinal", extrav=", 0"))
    db.run(status.format(kind="signal", pool="", poolv="", sub="x", market=1, extra="", extrav=""))
    db.run(status.format(kind="strategy", pool="strategy_pool_name, ", poolv="'sp', ", sub="y", market=1,
                         extra="", extrav=""))
    assert db.rows("SELECT status, status_transition_ordinal FROM signal_submission_status") == [("pending", 1)]
    db.conn.commit()
    db.run("DELETE FROM sims WHERE id = 's1'")
    assert db.rows("SELECT COUNT(*) FROM signal_submission_status")[0][0] == 0
    assert db.rows("SELECT COUNT(*) FROM strategy_submission_status")[0][0] == 0
    db.conn.commit()
    cache = "INSERT INTO contributor_earnings_cache (cache_id, payload_json, fetched_at) VALUES ({}, 'p', 1)"
    assert _refused(db, cache.format(2))
    db.run(cache.format(1))
    db.conn.commit()
    assert _refused(db, cache.format(1))


def _blob(db):
    return "X'00'" if db.dialect == "sqlite" else "'\\x00'::bytea"


def test_contributor_tables(schema):
    db = schema
    b = _blob(db)
    event = ("INSERT INTO halmory VALUES ('{id}', 't', 'v1', 'w', 'i', 'o', 'o', 'rt', '{rid}', {seq}, 'p', 'f', "
             f"'e', {b})")
    assert _refused(db, event.format(id="e0", rid="r0", seq=0))
    db.run(event.format(id="e1", rid="r1", seq=1))
    db.run(event.format(id="e2", rid="r2", seq=2))
    db.conn.commit()
    assert _refused(db, event.format(id="e3", rid="r3", seq=1))  # same lane and sequence
    db.run(event.format(id="e3", rid="r1", seq=3))  # another revision of one record, type and version
    db.conn.commit()
    assert _refused(db, event.format(id="e3", rid="r3", seq=4))  # same event id
    db.run("INSERT INTO contributor_event_outbox (event_id) VALUES ('e1')")
    assert db.rows("SELECT state, attempt_count FROM contributor_event_outbox") == [("pending", 0)]
    db.conn.commit()
    assert _refused(db, "INSERT INTO contributor_event_outbox (event_id, state) VALUES ('e2', 'lost')")
    assert _refused(db, "DELETE FROM halmory WHERE event_id = 'e1'")
    db.run("INSERT INTO contributor_quarantined_rejections VALUES ('e2', 'w', 'i', 2, 1, 2, 1, 2, "
           f"{b}, 's', 'q', 'o')")
    db.run("DELETE FROM halmory WHERE event_id = 'e2'")
    assert db.rows("SELECT COUNT(*) FROM contributor_quarantined_rejections") == [(0,)]
    db.conn.rollback()
    assert _refused(db, "INSERT INTO contributor_quarantined_rejections VALUES ('e2', 'w', 'i', 2, 1, 0, 1, 2, "
                        f"{b}, 's', 'q', 'o')")

    db.run("INSERT INTO contributor_uploader_leases (data_directory_id, owner_id, expires_at_utc) VALUES ('d','o','x')")
    assert db.rows("SELECT lease_epoch FROM contributor_uploader_leases") == [(1,)]
    attempt = ("INSERT INTO contributor_upload_attempts (attempt_id, wallet_address, instance_id, sequence_start, "
               "sequence_end, event_count, uncompressed_bytes, state, created_at_utc, updated_at_utc) "
               "VALUES ('{}', 'w', 'i', {}, {}, 1, 1, '{}', 'c', 'u')")
    db.run(attempt.format("a1", 1, 1, "prepared"))
    assert db.rows("SELECT lease_epoch, attempt_count FROM contributor_upload_attempts") == [(0, 0)]
    db.conn.commit()
    assert _refused(db, attempt.format("a2", 1, 1, "lost"))
    assert _refused(db, attempt.format("a2", 2, 1, "prepared"))
    assert _refused(db, attempt.format("a2", 0, 1, "prepared"))
    work = ("INSERT INTO contributor_status_range_work VALUES ('w', 'i', 1, 2, 1, 2, '{}', NULL)")
    assert _refused(db, work.format("unknown"))
    assert not _refused(db, work.format("committed"))
    assert _refused(db, "INSERT INTO contributor_backfill_checkpoints (source_family, consent_version, "
                        "consent_effective_at_utc, completed, updated_at_utc) VALUES ('f', 'v', 'e', 2, 'u')")
    assert _refused(db, "INSERT INTO contributor_uploader_state (data_directory_id, paused, updated_at_utc) "
                        "VALUES ('d', 2, 'u')")
    assert not _refused(db, "INSERT INTO contributor_compaction_watermarks (wallet_address, instance_id, "
                            "updated_at_utc) VALUES ('w', 'i', 'u')")
    assert _refused(db, "INSERT INTO contributor_compaction_watermarks (wallet_address, instance_id, "
                        "confirmed_sequence, updated_at_utc) VALUES ('w', 'i', -1, 'u')")
    proof = ("INSERT INTO contributor_rejection_proofs VALUES ('e1', 'w', 'i', 1, 'p', 'f', 'v', 'c', 'r', 'k', "
             f"{b}, 's', 1, 'at', '{{}}', NULL)")
    assert _refused(db, proof.format("revoked"))
    assert not _refused(db, proof.format("quarantined"))
    db.run(f"INSERT INTO contributor_receipt_trust_manifests VALUES (1, NULL, 'm', {b}, {b})")
    db.conn.commit()
    key = f"INSERT INTO contributor_receipt_trust_keys VALUES (1, '{{}}', 'ed25519', '{{}}', {b}, 'a', 'b', NULL, NULL, NULL)"
    assert _refused(db, key.format("k0", "lost"))
    db.run(key.format("k1", "active"))
    db.conn.commit()
    assert _refused(db, "DELETE FROM contributor_receipt_trust_manifests WHERE manifest_version = 1")
    assert _refused(db, f"INSERT INTO contributor_receipt_trust_manifests VALUES (0, NULL, 'm0', {b}, {b})")
