// Tables of evaluations, their function and feature usage, and the outcome accounting.
// Each text is one whole statement, stored exactly as it is run.
#include "statements.hpp"

namespace pellarin::ddl {

// Defines where evaluation results are stored and how they are counted. Signals and strategies
// have parallel evaluation tables, and each usage table points to the one of its kind through
// eval_id. The two summary tables hold running counts by eval_type with no foreign key to the
// evaluations, so whoever writes an evaluation has to update them as well. A one-row table records
// the state of that accounting. The evaluation tables require instances and authors, and have to
// exist before the usage tables where references are checked at creation. IF NOT EXISTS leaves an
// existing table as it is, so a column added here does not reach older databases.
const std::string_view signal_evaluations = R"sql(CREATE TABLE IF NOT EXISTS signal_evaluations (
        eval_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        timestamp REAL NOT NULL,
        era_number INTEGER NOT NULL,
        signal_pool_name TEXT NOT NULL,
        graph_json TEXT NOT NULL,
        tree_depth INTEGER NOT NULL,
        rotation_families_json TEXT,
        passed_thresholds INTEGER NOT NULL,
        sharpe REAL NOT NULL,
        annualized_returns REAL NOT NULL,
        turnover REAL NOT NULL,
        drawdown REAL NOT NULL,
        delta_exposure REAL NOT NULL,
        max_weight REAL NOT NULL,
        quality_score REAL NOT NULL,
        correlation REAL,
        per_column_stats_json TEXT,
        rejection_reason TEXT,
        coltheby TEXT NOT NULL,
        metaparameters TEXT NOT NULL,
        submitted INTEGER NOT NULL DEFAULT 0,
        liquidity_metrics_json TEXT,
        source TEXT NOT NULL DEFAULT 'search',
        expression_elapsed_seconds REAL,
        server_correlation REAL,
        server_pnl_mi REAL,
        pnl_mi REAL,
        failure_reason TEXT,
        failure_detail TEXT,
        stats_verdict_json TEXT,
        correlation_verdict_json TEXT,
        mi_verdict_json TEXT,
        terminal_disposition TEXT NOT NULL DEFAULT 'unclassified',
        failure_category TEXT,
        classification_source TEXT NOT NULL DEFAULT 'unclassified',
        classification_version TEXT NOT NULL DEFAULT 'unclassified',
        timed_out INTEGER NOT NULL DEFAULT 0,
        outcome_bucket TEXT NOT NULL DEFAULT 'unclassified',
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id),
        abs_weight_sum_mean REAL,
        margin REAL,
        long_count REAL,
        short_count REAL,
        backtest_row_count REAL,
        max_row_elapsed_seconds REAL,
        liquidity_score REAL,
        server_recomputed_at REAL,
        market_id INTEGER,
        era_config_version TEXT,
        epoch TEXT
    ))sql";

// Matches signal_evaluations column for column, except that it adds strategy_pool_name and
// referenced_signal_ids_json; a change to a shared column belongs in both texts. The two tables
// number their rows independently, so eval_id 7 can exist in each and means nothing without its
// kind. The referenced signals are kept as JSON text, so the database does not check that they
// exist. Outcome columns start as 'unclassified', which lets a row be inserted before it is
// classified.
const std::string_view strategy_evaluations = R"sql(CREATE TABLE IF NOT EXISTS strategy_evaluations (
        eval_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        timestamp REAL NOT NULL,
        era_number INTEGER NOT NULL,
        strategy_pool_name TEXT NOT NULL,
        signal_pool_name TEXT NOT NULL,
        graph_json TEXT NOT NULL,
        tree_depth INTEGER NOT NULL,
        rotation_families_json TEXT,
        passed_thresholds INTEGER NOT NULL,
        sharpe REAL NOT NULL,
        annualized_returns REAL NOT NULL,
        turnover REAL NOT NULL,
        drawdown REAL NOT NULL,
        delta_exposure REAL NOT NULL,
        max_weight REAL NOT NULL,
        quality_score REAL NOT NULL,
        correlation REAL,
        per_column_stats_json TEXT,
        rejection_reason TEXT,
        coltheby TEXT NOT NULL,
        metaparameters TEXT NOT NULL,
        submitted INTEGER NOT NULL DEFAULT 0,
        liquidity_metrics_json TEXT,
        referenced_signal_ids_json TEXT,
        source TEXT NOT NULL DEFAULT 'search',
        expression_elapsed_seconds REAL,
        server_correlation REAL,
        server_pnl_mi REAL,
        pnl_mi REAL,
        failure_reason TEXT,
        failure_detail TEXT,
        stats_verdict_json TEXT,
        correlation_verdict_json TEXT,
        mi_verdict_json TEXT,
        terminal_disposition TEXT NOT NULL DEFAULT 'unclassified',
        failure_category TEXT,
        classification_source TEXT NOT NULL DEFAULT 'unclassified',
        classification_version TEXT NOT NULL DEFAULT 'unclassified',
        timed_out INTEGER NOT NULL DEFAULT 0,
        outcome_bucket TEXT NOT NULL DEFAULT 'unclassified',
        instance_id INTEGER NOT NULL REFERENCES instances(id),
        author_id INTEGER NOT NULL REFERENCES authors(id),
        abs_weight_sum_mean REAL,
        margin REAL,
        long_count REAL,
        short_count REAL,
        backtest_row_count REAL,
        max_row_elapsed_seconds REAL,
        liquidity_score REAL,
        server_recomputed_at REAL,
        market_id INTEGER,
        era_config_version TEXT,
        epoch TEXT
    ))sql";

// Holds at most two rows, one for each eval_type. The checks nest the counts: timed out is within
// failed, failed within rejected, and passed plus rejected equals the total. For example, total
// 10, passed 6, rejected 4, failed 3 and timed out 1 is accepted. Recording another pass must
// raise total and passed in the same UPDATE, because raising total alone gives 11 against 6 + 4
// and is refused. Submitted is limited by the total, not by passed.
const std::string_view evaluation_outcome_summary = R"sql(CREATE TABLE IF NOT EXISTS evaluation_outcome_summary (
        eval_type TEXT PRIMARY KEY,
        total_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(total_evaluations >= 0),
        passed_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(passed_evaluations >= 0),
        rejected_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(rejected_evaluations >= 0),
        failed_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(failed_evaluations >= 0),
        timed_out_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(timed_out_evaluations >= 0),
        submitted_evaluations BIGINT NOT NULL DEFAULT 0 CHECK(submitted_evaluations >= 0),
        CHECK(eval_type IN ('signal', 'strategy')),
        CHECK(total_evaluations = passed_evaluations + rejected_evaluations),
        CHECK(failed_evaluations <= rejected_evaluations),
        CHECK(timed_out_evaluations <= failed_evaluations),
        CHECK(submitted_evaluations <= total_evaluations)
    ))sql";

// Keeps one counter for each pair of kind and reason, so a repeated reason has to update its row;
// a second insert breaks the primary key. No constraint ties the sum of these counts to
// rejected_evaluations, so the writer must keep the two in step. The reason cannot be NULL, which
// means a rejection without one needs some text to be counted.
const std::string_view evaluation_rejection_summary = R"sql(CREATE TABLE IF NOT EXISTS evaluation_rejection_summary (
        eval_type TEXT NOT NULL,
        reason TEXT NOT NULL,
        rejection_count BIGINT NOT NULL DEFAULT 0 CHECK(rejection_count >= 0),
        PRIMARY KEY(eval_type, reason),
        CHECK(eval_type IN ('signal', 'strategy'))
    ))sql";

// The key can only be 1, so the table holds at most one row: another id fails the check and a
// second 1 fails the primary key. Later writes therefore have to update or replace the row. The
// version and rebuild time are required from the start, while the two attempt_evidence columns may
// stay NULL until that step has something to record.
const std::string_view evaluation_outcome_accounting_meta = R"sql(CREATE TABLE IF NOT EXISTS evaluation_outcome_accounting_meta (
        singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
        migration_version TEXT NOT NULL,
        rebuilt_at REAL NOT NULL,
        attempt_evidence_migration_version TEXT,
        attempt_evidence_completion TEXT
    ))sql";

// Has one row for each distinct function in an evaluation. A graph that uses the same function
// three times still gives one row, so names have to be deduplicated before insertion and the
// number of uses is not kept here. With foreign keys enforced, the evaluation must be inserted
// first and cannot be deleted while these rows remain, since the reference has no ON DELETE
// action.
const std::string_view signal_function_usage = R"sql(CREATE TABLE IF NOT EXISTS signal_function_usage (
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        function_name TEXT NOT NULL,
        rotation_family TEXT,
        function_family TEXT,
        function_subfamily TEXT,
        PRIMARY KEY(eval_id, function_name)
    ))sql";

// Follows the same one-row-per-name rule for features, but has no rotation_family column, so an
// insert written for the function table does not fit. The key starts with eval_id: it serves
// lookups by evaluation, not searches by feature_name alone.
const std::string_view signal_feature_usage = R"sql(CREATE TABLE IF NOT EXISTS signal_feature_usage (
        eval_id INTEGER NOT NULL REFERENCES signal_evaluations(eval_id),
        feature_name TEXT NOT NULL,
        feature_family TEXT,
        feature_subfamily TEXT,
        PRIMARY KEY(eval_id, feature_name)
    ))sql";

// The eval_id here must come from strategy_evaluations. A signal's id could happen to match an
// existing strategy row and pass the foreign key, attaching the usage to the wrong evaluation.
const std::string_view strategy_function_usage = R"sql(CREATE TABLE IF NOT EXISTS strategy_function_usage (
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        function_name TEXT NOT NULL,
        rotation_family TEXT,
        function_family TEXT,
        function_subfamily TEXT,
        PRIMARY KEY(eval_id, function_name)
    ))sql";

// The family columns are nullable, so a feature without a known family can still be recorded, and
// queries that group by family must allow for NULL.
const std::string_view strategy_feature_usage = R"sql(CREATE TABLE IF NOT EXISTS strategy_feature_usage (
        eval_id INTEGER NOT NULL REFERENCES strategy_evaluations(eval_id),
        feature_name TEXT NOT NULL,
        feature_family TEXT,
        feature_subfamily TEXT,
        PRIMARY KEY(eval_id, feature_name)
    ))sql";

}  // namespace pellarin::ddl
