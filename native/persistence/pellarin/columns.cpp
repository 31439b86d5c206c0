// Index statements (one list for both dialects) and the columns that bring a
// table created by an older release up to today's columns, with their
// PostgreSQL ADD COLUMN statements derived from the SQLite definitions.
#include "schema.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace pellarin {

using namespace zn;

namespace {

// Each statement carries IF NOT EXISTS, so the list can be run again, but the check goes by index
// name: editing the columns under an existing name changes nothing in a database that already has
// it. Some indexes cover columns that the lists below add, such as source_attempt_id, so an older
// table needs its columns first. The UNIQUE ones fail to build if the rows already hold duplicate
// keys. idx_signal_pool_name is on strategy_evaluations, despite its name.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_sims_created_at ON sims(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_sims_status ON sims(status)",
    "CREATE INDEX IF NOT EXISTS idx_product_runs_created ON product_runs(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_product_runs_state ON product_runs(lifecycle_state)",
    "CREATE INDEX IF NOT EXISTS idx_attempts_state ON simulation_attempts(lifecycle_state)",
    "CREATE INDEX IF NOT EXISTS idx_attempts_eval ON simulation_attempts(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_attempts_sim ON simulation_attempts(sim_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_era ON signal_evaluations(era_number)",
    "CREATE INDEX IF NOT EXISTS idx_signal_timestamp ON signal_evaluations(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_signal_passed ON signal_evaluations(passed_thresholds)",
    "CREATE INDEX IF NOT EXISTS idx_signal_rejection ON signal_evaluations(rejection_reason)",
    "CREATE INDEX IF NOT EXISTS idx_signal_settings ON signal_evaluations(signal_pool_name, coltheby, metaparameters)",
    "CREATE INDEX IF NOT EXISTS idx_signal_source ON signal_evaluations(source)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_era ON strategy_evaluations(era_number)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_timestamp ON strategy_evaluations(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_passed ON strategy_evaluations(passed_thresholds)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_rejection ON strategy_evaluations(rejection_reason)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_settings ON strategy_evaluations(strategy_pool_name, coltheby, metaparameters)",
    "CREATE INDEX IF NOT EXISTS idx_signal_pool_name ON strategy_evaluations(signal_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_source ON strategy_evaluations(source)",
    "CREATE INDEX IF NOT EXISTS idx_sig_fn_eval ON signal_function_usage(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_sig_fn_name ON signal_function_usage(function_name)",
    "CREATE INDEX IF NOT EXISTS idx_sig_feat_eval ON signal_feature_usage(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_sig_feat_name ON signal_feature_usage(feature_name)",
    "CREATE INDEX IF NOT EXISTS idx_meta_fn_eval ON strategy_function_usage(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_meta_fn_name ON strategy_function_usage(function_name)",
    "CREATE INDEX IF NOT EXISTS idx_meta_feat_eval ON strategy_feature_usage(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_meta_feat_name ON strategy_feature_usage(feature_name)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subq_eval ON signal_submission_queue(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subq_source_attempt ON signal_submission_queue(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subq_pool ON signal_submission_queue(signal_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subq_created ON signal_submission_queue(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subq_priority ON signal_submission_queue(priority DESC, queue_id ASC)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subq_eval ON strategy_submission_queue(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subq_source_attempt ON strategy_submission_queue(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subq_pool ON strategy_submission_queue(strategy_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subq_created ON strategy_submission_queue(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subq_priority ON strategy_submission_queue(priority DESC, queue_id ASC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_signal_subattempt_idempotency ON signal_submission_attempts(idempotency_key)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subattempt_eval ON signal_submission_attempts(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_subattempt_source_attempt ON signal_submission_attempts(source_attempt_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_strategy_subattempt_idempotency ON strategy_submission_attempts(idempotency_key)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subattempt_eval ON strategy_submission_attempts(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_subattempt_source_attempt ON strategy_submission_attempts(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_substatus_pool ON signal_submission_status(signal_pool_name)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_signal_substatus_submission ON signal_submission_status(submission_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_substatus_sim ON signal_submission_status(sim_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_substatus_status ON signal_submission_status(status)",
    "CREATE INDEX IF NOT EXISTS idx_signal_substatus_eval ON signal_submission_status(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_substatus_source_attempt ON signal_submission_status(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_pool ON strategy_submission_status(strategy_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_signal_pool ON strategy_submission_status(signal_pool_name)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_strategy_substatus_submission ON strategy_submission_status(submission_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_sim ON strategy_submission_status(sim_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_status ON strategy_submission_status(status)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_eval ON strategy_submission_status(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_substatus_source_attempt ON strategy_submission_status(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_retry_eval ON signal_submission_retry(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_retry_source_attempt ON signal_submission_retry(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_signal_retry_pool ON signal_submission_retry(signal_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_signal_retry_era ON signal_submission_retry(era_number)",
    "CREATE INDEX IF NOT EXISTS idx_signal_retry_after ON signal_submission_retry(retry_after)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_retry_eval ON strategy_submission_retry(eval_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_retry_source_attempt ON strategy_submission_retry(source_attempt_id)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_retry_pool ON strategy_submission_retry(strategy_pool_name)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_retry_era ON strategy_submission_retry(era_number)",
    "CREATE INDEX IF NOT EXISTS idx_strategy_retry_after ON strategy_submission_retry(retry_after)",
    "CREATE INDEX IF NOT EXISTS idx_search_run_metrics_timestamp ON search_run_metrics(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_evaluation_rejection_summary_rank ON evaluation_rejection_summary(eval_type, rejection_count DESC, reason)",
    "CREATE INDEX IF NOT EXISTS idx_halmory_source ON halmory(source_record_type, source_record_id)",
    "CREATE INDEX IF NOT EXISTS idx_contributor_outbox_due ON contributor_event_outbox(state, next_attempt_at_utc, next_status_poll_at_utc)",
    "CREATE INDEX IF NOT EXISTS idx_contributor_upload_attempts_lane ON contributor_upload_attempts(wallet_address, instance_id, sequence_start)",
    "CREATE INDEX IF NOT EXISTS idx_contributor_status_work_pending ON contributor_status_range_work(wallet_address, instance_id, root_sequence_start, root_sequence_end, state, sequence_start)",
    "CREATE INDEX IF NOT EXISTS idx_contributor_heartbeat_source_bucket ON contributor_instance_heartbeat_sources(heartbeat_bucket_utc)",
};

using Pair = std::pair<const char*, const char*>;
using Pairs = std::vector<Pair>;

// The block shared by both evaluation tables, also published on its own as a tuple. None of its 15
// definitions has a default, so rows that predate a column read NULL there. The pairs point at
// string literals, and the static vector is built once, so the returned reference stays valid.
const Pairs& row_model_columns() {
    static const Pairs pairs = {
        {"correlation", "REAL"},
        {"pnl_mi", "REAL"},
        {"abs_weight_sum_mean", "REAL"},
        {"margin", "REAL"},
        {"long_count", "REAL"},
        {"short_count", "REAL"},
        {"backtest_row_count", "REAL"},
        {"max_row_elapsed_seconds", "REAL"},
        {"liquidity_score", "REAL"},
        {"server_correlation", "REAL"},
        {"server_pnl_mi", "REAL"},
        {"server_recomputed_at", "REAL"},
        {"market_id", "INTEGER"},
        {"era_config_version", "TEXT"},
        {"epoch", "TEXT"},
    };
    return pairs;
}

// Order matters here: the submission attempt tables take just the first two pairs through a limit
// of 2. A column inserted ahead of source_attempt_id would push it out of those tables, while one
// added at the end reaches the queue and retry tables alone.
const Pairs& queue_columns() {
    static const Pairs pairs = {
        {"contributor_source_id", "TEXT"},
        {"source_attempt_id", "TEXT REFERENCES simulation_attempts(attempt_id)"},
        {"in_flight_owner", "TEXT"},
        {"in_flight_at", "REAL"},
    };
    return pairs;
}

// SQLite refuses to add a NOT NULL column without a non-null default, so status_transition_ordinal
// needs its DEFAULT 1, which existing rows then read. With foreign keys enforced it also wants a
// REFERENCES column to default to NULL, which is why source_attempt_id has no default.
const Pairs& status_columns() {
    static const Pairs pairs = {
        {"source_attempt_id", "TEXT REFERENCES simulation_attempts(attempt_id)"},
        {"status_transition_ordinal", "BIGINT NOT NULL DEFAULT 1"},
        {"market_id", "INTEGER"},
    };
    return pairs;
}

// Rows older than these columns read 0 for the three counts and 0.0 for the ratio, the same as a
// run that recorded zeros; seed and determinism_metadata read NULL for them.
const Pairs& search_run_columns() {
    static const Pairs pairs = {
        {"contributor_source_id", "TEXT"},
        {"generated_graph_count", "INTEGER NOT NULL DEFAULT 0"},
        {"unique_graph_count", "INTEGER NOT NULL DEFAULT 0"},
        {"duplicate_graph_count", "INTEGER NOT NULL DEFAULT 0"},
        {"unique_ratio", "REAL NOT NULL DEFAULT 0.0"},
        {"seed", "BIGINT"},
        {"determinism_metadata", "TEXT"},
    };
    return pairs;
}

// The evaluation columns in front of the shared row-model block; the strategy
// table has `referenced_signal_ids_json` after `liquidity_metrics_json`.
Pairs evaluation_leading(bool strategy) {
    // Built afresh on each call and returned by value, because the content depends on the
    // argument; a static vector as in the other functions would keep the first caller's choice.
    // The result has 8 pairs for signals and 9 for strategies.
    Pairs pairs = {
        {"contributor_source_id", "TEXT"},
        {"rotation_families_json", "TEXT"},
        {"per_column_stats_json", "TEXT"},
        {"rejection_reason", "TEXT"},
        {"submitted", "INTEGER NOT NULL DEFAULT 0"},
        {"liquidity_metrics_json", "TEXT"},
    };
    if (strategy) pairs.push_back({"referenced_signal_ids_json", "TEXT"});
    // Pushed after the optional strategy column to keep the order the same for both tables
    // otherwise. Existing rows take 'search' as their source.
    pairs.push_back({"source", "TEXT NOT NULL DEFAULT 'search'"});
    pairs.push_back({"expression_elapsed_seconds", "REAL"});
    return pairs;
}

// Four of these columns default to 'unclassified', so older rows carry that text instead of NULL,
// and a query for unclassified rows must compare with it. failure_category has no default and
// stays NULL on the same rows.
const Pairs& evaluation_trailing() {
    static const Pairs pairs = {
        {"failure_reason", "TEXT"},
        {"failure_detail", "TEXT"},
        {"stats_verdict_json", "TEXT"},
        {"correlation_verdict_json", "TEXT"},
        {"mi_verdict_json", "TEXT"},
        {"terminal_disposition", "TEXT NOT NULL DEFAULT 'unclassified'"},
        {"failure_category", "TEXT"},
        {"classification_source", "TEXT NOT NULL DEFAULT 'unclassified'"},
        {"classification_version", "TEXT NOT NULL DEFAULT 'unclassified'"},
        {"timed_out", "INTEGER NOT NULL DEFAULT 0"},
        {"outcome_bucket", "TEXT NOT NULL DEFAULT 'unclassified'"},
    };
    return pairs;
}

// The tuple takes its own references to both objects, so callers may pass temporaries, as
// pair_list does with its new strings.
py::tuple pair_of(py::handle column, py::handle definition) { return py::make_tuple(column, definition); }

// A fresh list object of pairs (every table gets its own list).
py::list pair_list(std::initializer_list<const Pairs*> blocks, std::size_t limit = static_cast<std::size_t>(-1)) {
    py::list out;
    // Blocks are joined in the order given. Their text is copied into Python strings, so a block
    // has to live only until the call returns; evaluation_list relies on this when it passes the
    // address of a local vector.
    for (const Pairs* block : blocks) {
        for (const Pair& p : *block) {
            // The limit counts pairs over the whole output, not per block, and is tested before
            // the append: with a limit of 2 the third pair ends both loops. The default is the
            // largest size_t, which means no limit in practice.
            if (out.size() >= limit) return out;
            out.append(pair_of(py::str(p.first), py::str(p.second)));
        }
    }
    return out;
}

// The evaluation list: leading pairs, every pair of the shared block in
// order, then the trailing pairs.
py::list evaluation_list(bool strategy, py::handle shared_block) {
    Pairs leading = evaluation_leading(strategy);
    py::list out = pair_list({&leading});
    // The tuples of the shared block are appended as they are, not copied, so both evaluation
    // lists and EVALUATION_ROW_MODEL_COLUMNS hold the same pair objects. That does no harm because
    // tuples of strings cannot change; the outer list is still new for each table.
    for (py::handle p : shared_block) out.append(p);
    // The temporary list lives until the loop ends, since the range-for binds it for its whole
    // run.
    for (py::handle p : pair_list({&evaluation_trailing()})) out.append(p);
    return out;
}

}  // namespace

// Fills the module's schema attributes in dependency order: the shared block, then the dictionary
// of columns per table, then the PostgreSQL statements worked out from that dictionary.
// `_postgresize_column_line` must already be set on the module, or the lookup near the end raises
// AttributeError.
void define_indexes_and_columns(py::module_& m) {
    py::list indexes;
    for (std::string_view s : kIndexes) indexes.append(text(s));
    m.attr("_SCHEMA_INDEXES") = indexes;

    // Made a tuple so that the published block cannot be extended or reordered by importing code;
    // the same object feeds both evaluation lists below.
    py::object shared_block = py::tuple(pair_list({&row_model_columns()}));
    m.attr("EVALUATION_ROW_MODEL_COLUMNS") = shared_block;

    static const Pairs sims = {{"eval_id", "INTEGER"}};
    static const Pairs attempts = {{"eval_type", "TEXT"}};
    static const Pairs accounting_meta = {{"attempt_evidence_migration_version", "TEXT"},
                                          {"attempt_evidence_completion", "TEXT"}};
    // Python dictionaries keep insertion order, so the order of these assignments is also the
    // order of the PostgreSQL statements. Assigning the same table twice would replace its first
    // list, not extend it.
    py::dict additions;
    additions["sims"] = pair_list({&sims});
    additions["simulation_attempts"] = pair_list({&attempts});
    additions["evaluation_outcome_accounting_meta"] = pair_list({&accounting_meta});
    additions["signal_submission_queue"] = pair_list({&queue_columns()});
    additions["strategy_submission_queue"] = pair_list({&queue_columns()});
    // The limit of 2 keeps contributor_source_id and source_attempt_id and leaves out
    // in_flight_owner and in_flight_at, which the queue and retry tables do get.
    additions["signal_submission_attempts"] = pair_list({&queue_columns()}, 2);
    additions["strategy_submission_attempts"] = pair_list({&queue_columns()}, 2);
    additions["signal_submission_status"] = pair_list({&status_columns()});
    additions["strategy_submission_status"] = pair_list({&status_columns()});
    additions["signal_submission_retry"] = pair_list({&queue_columns()});
    additions["strategy_submission_retry"] = pair_list({&queue_columns()});
    // The signal list comes to 8 + 15 + 11 = 34 pairs and the strategy list to 35, the extra one
    // being referenced_signal_ids_json.
    additions["signal_evaluations"] = evaluation_list(false, shared_block);
    additions["strategy_evaluations"] = evaluation_list(true, shared_block);
    additions["search_run_metrics"] = pair_list({&search_run_columns()});
    // The defaults for lease_epoch differ on purpose of value: an existing lease reads 1, while an
    // existing upload attempt reads 0 from the list below, so the two do not compare equal by
    // default.
    static const Pairs leases = {{"lease_epoch", "BIGINT NOT NULL DEFAULT 1"}};
    static const Pairs upload_attempts = {
        {"lease_owner_id", "TEXT"},
        {"lease_epoch", "BIGINT NOT NULL DEFAULT 0"},
        {"lease_expires_at_utc", "TEXT"},
    };
    // On rows that predate these columns trust_state reads 'verified' and the other four read
    // NULL.
    static const Pairs rejection_proofs = {
        {"event_schema_version", "TEXT"},
        {"rejection_code", "TEXT"},
        {"signing_key_id", "TEXT"},
        {"trust_state", "TEXT NOT NULL DEFAULT 'verified'"},
        {"quarantine_code", "TEXT"},
    };
    additions["contributor_uploader_leases"] = pair_list({&leases});
    additions["contributor_upload_attempts"] = pair_list({&upload_attempts});
    additions["contributor_rejection_proofs"] = pair_list({&rejection_proofs});
    // SQLite's ADD COLUMN has no IF NOT EXISTS, so code applying these pairs must first find out
    // which columns a table has. The PostgreSQL statements are computed once from this dictionary,
    // so later changes to it do not reach them.
    m.attr("SQLITE_COLUMN_MIGRATIONS") = additions;

    // ALTER TABLE ... ADD COLUMN IF NOT EXISTS, one per pair, with the
    // definition put through the column-line translation.
    py::object translate_line = m.attr("_postgresize_column_line");
    py::list statements;
    for (auto item : additions) {
        py::handle table = item.first;
        for (py::handle pair : item.second) {
            py::object column = field(pair, 0);
            // A plain, case-sensitive text replacement on the definition alone, so a column name
            // is never touched, but REAL inside a default value would be. "REAL NOT NULL DEFAULT
            // 0.0" becomes "DOUBLE PRECISION NOT NULL DEFAULT 0.0".
            py::object definition = field(pair, 1).attr("replace")("REAL", "DOUBLE PRECISION");
            // The translation works on a whole column line, so the name is put in front of the
            // definition and taken off again afterwards.
            py::object line = concat({column, py::str(" "), definition});
            py::object translated = translate_line(line, table);
            // Splits at the first space only: "lease_epoch BIGINT NOT NULL DEFAULT 1" yields
            // "BIGINT NOT NULL DEFAULT 1", where an unlimited split would yield just "BIGINT".
            // This needs the translated line to start with the column name and one space.
            py::object pg_definition = field(translated.attr("split")(" ", 1), 1);
            // Table and column names go in unquoted, so they must be plain identifiers. IF NOT
            // EXISTS makes a second run harmless for a column already there, but it does not
            // correct that column's type or default, and the table itself must exist.
            statements.append(concat({py::str("ALTER TABLE "), table, py::str(" ADD COLUMN IF NOT EXISTS "), column,
                                      py::str(" "), pg_definition}));
        }
    }
    m.attr("POSTGRES_COLUMN_MIGRATIONS") = py::tuple(statements);
}

}  // namespace pellarin
