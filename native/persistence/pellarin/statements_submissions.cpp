// Submission queue, attempt, status and retry tables of both kinds, and the earnings cache.
// Each text is one whole statement, stored exactly as it is run.
#include "statements.hpp"

namespace pellarin::ddl {

// Stores the stages of submitting an evaluation: waiting in a queue, being attempted, having its
// status followed, and waiting for a retry. Each stage has a signal and a strategy table, and a
// row refers to its evaluation by eval_id and optionally to the simulation attempt behind it. No
// foreign key links one stage to another, so moving work from queue to attempt or retry is up to
// the caller, who needs a transaction to keep it in one place. The evaluations,
// simulation_attempts, sims, instances and authors tables must exist first where references are
// checked at creation. The earnings cache stands apart from this flow.
const std::string_view signal_submission_queue = R"sql(CREATE TABLE IF NOT EXISTS signal_submission_queue (
        queue_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        signal_pool_name TEXT NOT NULL,
        payload_json TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        priority INTEGER NOT NULL DEFAULT 0,
        created_at REAL NOT NULL,
        in_flight_owner TEXT,
        in_flight_at REAL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Uniqueness rests on contributor_source_id, not eval_id, so one evaluation can be queued twice
// under different source ids. The in_flight columns are NULL for an unclaimed row; the table
// accepts one without the other, so a claim should set both in a single UPDATE, and a release
// should clear both.
const std::string_view strategy_submission_queue = R"sql(CREATE TABLE IF NOT EXISTS strategy_submission_queue (
        queue_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        strategy_pool_name TEXT NOT NULL,
        payload_json TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        priority INTEGER NOT NULL DEFAULT 0,
        created_at REAL NOT NULL,
        in_flight_owner TEXT,
        in_flight_at REAL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Keeps its own copy of the payload, so the record of what was sent survives removal of the queue
// row. Despite its name, idempotency_key is not unique here: several attempts may carry the same
// key, while contributor_source_id must differ. attempt_id is a number local to this table, unlike
// source_attempt_id, which holds the text key of simulation_attempts.
const std::string_view signal_submission_attempts = R"sql(CREATE TABLE IF NOT EXISTS signal_submission_attempts (
        attempt_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        signal_pool_name TEXT NOT NULL,
        idempotency_key TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        payload_json TEXT NOT NULL,
        started_at REAL NOT NULL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Differs from the signal form only in its evaluation reference and pool column. Only the start
// time is recorded; the result of a submission belongs in the status table.
const std::string_view strategy_submission_attempts = R"sql(CREATE TABLE IF NOT EXISTS strategy_submission_attempts (
        attempt_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        strategy_pool_name TEXT NOT NULL,
        idempotency_key TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        payload_json TEXT NOT NULL,
        started_at REAL NOT NULL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Deleting a row from sims removes its status rows as well, when foreign keys are enforced,
// whereas the evaluation cannot be deleted while a status row refers to it. market_id must be
// present and above zero, although it may be NULL in sims and in the evaluations, so it has to be
// known before a status is written. status_transition_ordinal starts at 1 and can serve to order
// changes, but the writer must raise it. submission_id has no unique constraint, so a lookup by it
// may find several rows.
const std::string_view signal_submission_status = R"sql(CREATE TABLE IF NOT EXISTS signal_submission_status (
        status_id INTEGER PRIMARY KEY AUTOINCREMENT,
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        signal_pool_name TEXT NOT NULL,
        submission_id TEXT NOT NULL,
        sim_id TEXT NOT NULL REFERENCES sims(id) ON DELETE CASCADE,
        era_number INTEGER NOT NULL,
        market_id INTEGER NOT NULL CHECK(market_id > 0),
        status TEXT NOT NULL DEFAULT 'pending',
        status_transition_ordinal BIGINT NOT NULL DEFAULT 1
            CHECK(status_transition_ordinal > 0),
        submitted_at REAL NOT NULL,
        last_polled_at REAL,
        finalized_at REAL,
        is_stats_json TEXT,
        payment_json TEXT,
        payment_usdc REAL,
        useful_flag INTEGER,
        rejection_reason TEXT,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Carries both pool names, as strategy_evaluations does, so an insert needs signal_pool_name in
// addition to the strategy's own pool. The payment, statistics and final time columns are NULL
// while the status is still 'pending'; a NULL payment_usdc means no amount is recorded, which is
// different from 0.
const std::string_view strategy_submission_status = R"sql(CREATE TABLE IF NOT EXISTS strategy_submission_status (
        status_id INTEGER PRIMARY KEY AUTOINCREMENT,
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        strategy_pool_name TEXT NOT NULL,
        signal_pool_name TEXT NOT NULL,
        submission_id TEXT NOT NULL,
        sim_id TEXT NOT NULL REFERENCES sims(id) ON DELETE CASCADE,
        era_number INTEGER NOT NULL,
        market_id INTEGER NOT NULL CHECK(market_id > 0),
        status TEXT NOT NULL DEFAULT 'pending',
        status_transition_ordinal BIGINT NOT NULL DEFAULT 1
            CHECK(status_transition_ordinal > 0),
        submitted_at REAL NOT NULL,
        last_polled_at REAL,
        finalized_at REAL,
        is_stats_json TEXT,
        payment_json TEXT,
        payment_usdc REAL,
        useful_flag INTEGER,
        rejection_reason TEXT,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// Adds to the queue's columns a retry count, the last rejection reason and the earliest time for
// the next try. The reason is required, so a row cannot be stored without saying why the
// submission came back. retry_after may be NULL, and a comparison such as retry_after <= now is
// not true for NULL, so a query for due rows has to handle that case explicitly.
const std::string_view signal_submission_retry = R"sql(CREATE TABLE IF NOT EXISTS signal_submission_retry (
        retry_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        signal_pool_name TEXT NOT NULL,
        payload_json TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        retry_count INTEGER NOT NULL DEFAULT 0,
        last_rejection_reason TEXT NOT NULL,
        retry_after REAL,
        created_at REAL NOT NULL,
        in_flight_owner TEXT,
        in_flight_at REAL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// retry_count starts at 0 and has no upper limit in the table, so any cap on retries has to be
// applied by the code that reads it. There is no priority column, so a priority set in the queue
// is lost unless the payload carries it.
const std::string_view strategy_submission_retry = R"sql(CREATE TABLE IF NOT EXISTS strategy_submission_retry (
        retry_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        source_attempt_id TEXT REFERENCES simulation_attempts(attempt_id),
        strategy_pool_name TEXT NOT NULL,
        payload_json TEXT NOT NULL,
        era_number INTEGER NOT NULL,
        retry_count INTEGER NOT NULL DEFAULT 0,
        last_rejection_reason TEXT NOT NULL,
        retry_after REAL,
        created_at REAL NOT NULL,
        in_flight_owner TEXT,
        in_flight_at REAL,
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id)
    ))sql";

// The fixed key of 1 allows one cached payload in all, not one per wallet. Fetching for another
// wallet replaces the previous entry, so a reader should compare wallet_address, which may be
// NULL, before using the payload, and use fetched_at to judge its age.
const std::string_view contributor_earnings_cache = R"sql(CREATE TABLE IF NOT EXISTS contributor_earnings_cache (
        cache_id INTEGER PRIMARY KEY CHECK(cache_id = 1),
        payload_json TEXT NOT NULL,
        wallet_address TEXT,
        fetched_at REAL NOT NULL
    ))sql";

}  // namespace pellarin::ddl
