// Tables of simulations, product runs, their attempts and transmissions, and search-run metrics.
// Each text is one whole statement, stored exactly as it is run.
#include "statements.hpp"

namespace pellarin::ddl {

// Stores simulations and the trail of work behind them. A product run owns numbered attempts, and
// each attempt owns numbered transmissions; foreign keys enforce this chain, so rows go in from
// the run downwards and come out in reverse. Simulations sit beside the chain: an attempt names
// one through sim_id without a foreign key. Search-run metrics reference no other table. In sims,
// status and created_at are required at insertion, while results, error text and completion time
// can be filled in later.
const std::string_view sims = R"sql(CREATE TABLE IF NOT EXISTS sims (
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
    ))sql";

// A run can be inserted as soon as it has a source, a state and a creation time;
// terminal_disposition and finalized_at stay NULL until they are known. The state is free text
// with no check, so a misspelled value is stored without an error.
const std::string_view product_runs = R"sql(CREATE TABLE IF NOT EXISTS product_runs (
        product_run_id TEXT PRIMARY KEY,
        source TEXT NOT NULL,
        journey_id TEXT,
        lifecycle_state TEXT NOT NULL,
        terminal_disposition TEXT,
        created_at REAL NOT NULL,
        finalized_at REAL,
        instance_id INTEGER REFERENCES instances(id),
        author_id INTEGER REFERENCES authors(id)
    ))sql";

// Ordinals are unique within a run, so run A and run B can both have an attempt 1, but neither can
// have two. eval_id, sim_id and submission_id are plain values without foreign keys, so they can
// be filled in later and may name a row that no longer exists. The expected columns, inventory
// version and classification version have no default and must be given at insertion, even while
// classification_source is still NULL.
const std::string_view simulation_attempts = R"sql(CREATE TABLE IF NOT EXISTS simulation_attempts (
        attempt_id TEXT PRIMARY KEY,
        product_run_id TEXT NOT NULL REFERENCES product_runs(product_run_id),
        ordinal INTEGER NOT NULL,
        source_path TEXT NOT NULL,
        eval_type TEXT,
        algorithm TEXT,
        rotation_identifier TEXT,
        graph_json TEXT,
        expression_identity TEXT,
        era_number INTEGER,
        market_id INTEGER,
        data_shape_json TEXT,
        lifecycle_state TEXT NOT NULL,
        created_at REAL NOT NULL,
        dispatched_at REAL,
        backtest_started_at REAL,
        finalized_at REAL,
        terminal_disposition TEXT,
        backtest_completed INTEGER NOT NULL DEFAULT 0,
        generated_stats_json TEXT,
        candidate_stats_json TEXT,
        stats_construction_blocker_json TEXT,
        expected_columns_json TEXT NOT NULL,
        per_column_inventory_json TEXT,
        inventory_version TEXT NOT NULL,
        threshold_gate_json TEXT,
        failure_category TEXT,
        failure_reason TEXT,
        failure_detail_json TEXT,
        classification_source TEXT,
        classification_version TEXT NOT NULL,
        eval_id INTEGER,
        sim_id TEXT,
        prepared_submission_payload_json TEXT,
        submission_id TEXT,
        submission_disposition TEXT,
        instance_id INTEGER REFERENCES instances(id),
        author_id INTEGER REFERENCES authors(id),
        UNIQUE(product_run_id, ordinal)
    ))sql";

// Repeated sends of one attempt get separate rows, told apart by transmission_ordinal, which
// starts afresh for each attempt. The writer has to pick the next number, because only
// transmission_id is assigned by the database. body_text may be NULL for a request without a body.
const std::string_view attempt_transmissions = R"sql(CREATE TABLE IF NOT EXISTS attempt_transmissions (
        transmission_id INTEGER PRIMARY KEY AUTOINCREMENT,
        attempt_id TEXT NOT NULL REFERENCES simulation_attempts(attempt_id),
        transmission_ordinal INTEGER NOT NULL,
        method TEXT NOT NULL,
        url TEXT NOT NULL,
        body_text TEXT,
        transmitted_at REAL NOT NULL,
        instance_id INTEGER REFERENCES instances(id),
        author_id INTEGER REFERENCES authors(id),
        UNIQUE(attempt_id, transmission_ordinal)
    ))sql";

// The unique contributor_source_id makes a second insert of the same run fail instead of counting
// it twice. The graph counts and unique_ratio are stored separately and no check relates them, so
// the writer must compute them together; with 8 unique graphs out of 10 generated, the matching
// ratio is 0.8. Their zero defaults mean that an omitted value looks the same as a measured zero.
const std::string_view search_run_metrics = R"sql(CREATE TABLE IF NOT EXISTS search_run_metrics (
        run_id INTEGER PRIMARY KEY AUTOINCREMENT,
        contributor_source_id TEXT NOT NULL UNIQUE,
        timestamp REAL NOT NULL,
        batch_size INTEGER NOT NULL,
        process_count INTEGER NOT NULL,
        candidate_count INTEGER NOT NULL,
        generated_graph_count INTEGER NOT NULL DEFAULT 0,
        unique_graph_count INTEGER NOT NULL DEFAULT 0,
        duplicate_graph_count INTEGER NOT NULL DEFAULT 0,
        unique_ratio REAL NOT NULL DEFAULT 0.0,
        seed BIGINT,
        improvement_round_count INTEGER NOT NULL,
        terminal_reason TEXT NOT NULL,
        failure_count INTEGER NOT NULL,
        elapsed_simulation_seconds REAL NOT NULL,
        determinism_metadata TEXT
    ))sql";

}  // namespace pellarin::ddl
